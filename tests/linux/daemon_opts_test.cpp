// qel_vynad's command line, capability check and readiness message.
#include "qel_linux/daemon_opts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// One command line and what parsing it must give. The fields after error are compared only when
// error is "", so failing rows fill them with placeholders.
struct args_case {
  std::vector<std::string> args;
  std::string error;  // "" for success
  std::string socket;
  unsigned int cpus;
  std::string params;
  // Defaulted so that rows without --busy-poll can leave it out and still have 0 checked.
  unsigned int busy_poll_us = 0;
};

TEST(daemon_opts, command_lines) {
  // Both spellings, "--opt value" and "--opt=value", are covered, as are values on each side of a
  // limit: 10000000 passes, 10000001 does not. Arguments that are not options may stand before or
  // after them and are joined by single spaces in their order. Without --cpus, cpus is 0, which
  // worker_count() takes as no request.
  const args_case cases[] = {
      {{}, "", "qel_vyna", 0, ""},
      {{"tunnel_mtu=1400", "local_switch=0"}, "", "qel_vyna", 0, "tunnel_mtu=1400 local_switch=0"},
      {{"--socket", "ap1", "--cpus", "2", "debug=1"}, "", "ap1", 2, "debug=1"},
      {{"--socket=ap2", "--cpus=8"}, "", "ap2", 8, ""},
      {{"debug=1", "--cpus", "3", "tunnel_mtu=1000"}, "", "qel_vyna", 3, "debug=1 tunnel_mtu=1000"},
      {{"--socket"}, "--socket needs a name", "", 0, ""},
      {{"--socket="}, "--socket: the name must have 1 to 106 characters", "", 0, ""},
      {{"--socket", std::string(107, 'x')}, "--socket: the name must have 1 to 106 characters", "", 0, ""},
      {{"--cpus"}, "--cpus needs a number", "", 0, ""},
      {{"--cpus", "0"}, "--cpus: expected a number from 1 to 64, got \"0\"", "", 0, ""},
      {{"--cpus", "65"}, "--cpus: expected a number from 1 to 64, got \"65\"", "", 0, ""},
      {{"--cpus", "2x"}, "--cpus: expected a number from 1 to 64, got \"2x\"", "", 0, ""},
      {{"--busy-poll", "200", "debug=1"}, "", "qel_vyna", 0, "debug=1", 200},
      {{"--busy-poll=10000000", "--cpus=1"}, "", "qel_vyna", 1, "", 10000000},
      {{"--busy-poll", "0"}, "", "qel_vyna", 0, "", 0},
      {{"--busy-poll"}, "--busy-poll needs a number of microseconds", "", 0, ""},
      {{"--busy-poll", "10000001"},
       "--busy-poll: expected microseconds from 0 to 10000000, got \"10000001\"",
       "",
       0,
       ""},
      {{"--busy-poll=-5"}, "--busy-poll: expected microseconds from 0 to 10000000, got \"-5\"", "", 0, ""},
      {{"--verbose"},
       "unknown option --verbose (usage: qel_vynad [--socket NAME] [--cpus N] [--busy-poll USEC] [param=value ...])",
       "",
       0,
       ""},
  };
  for (const args_case &c : cases) {
    qel_linux::daemon_opts o;
    // A marker with two uses: a failed parse must leave it alone, and a successful one must
    // overwrite it even without --socket, with the default name.
    o.socket = "untouched";
    std::string err = qel_linux::parse_daemon_args(c.args, &o);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(err, c.error) << label;
    if (!c.error.empty()) {
      EXPECT_EQ(o.socket, "untouched") << label;
      continue;
    }
    EXPECT_EQ(o.socket, c.socket) << label;
    EXPECT_EQ(o.cpus, c.cpus) << label;
    EXPECT_EQ(o.params, c.params) << label;
    EXPECT_EQ(o.busy_poll_us, c.busy_poll_us) << label;
  }
}

// A first argument of 0 leaves the choice to the online count, held between 1 and 8: 15 online
// give 8, and 0 give 1. An explicit 12 stands even with 2 online.
TEST(daemon_opts, workers_default_to_the_online_cpus_up_to_eight) {
  EXPECT_EQ(qel_linux::worker_count(0, 1), 1u);
  EXPECT_EQ(qel_linux::worker_count(0, 8), 8u);
  EXPECT_EQ(qel_linux::worker_count(0, 15), 8u);
  EXPECT_EQ(qel_linux::worker_count(0, 0), 1u);
  EXPECT_EQ(qel_linux::worker_count(12, 2), 12u);
}

TEST(daemon_opts, capabilities_from_the_effective_set) {
  struct {
    const char *status;
    bool parsed;
    std::string missing;
  } cases[] = {
      {"Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t000001ffffffffff\n", true, ""},
      {"CapEff:\t0000000000003000\n", true, ""},  // CAP_NET_ADMIN (12) and CAP_NET_RAW (13) alone
      {"CapEff:\t0000000000001000\n", true, "CAP_NET_RAW"},
      {"CapEff:\t0000000000002000\n", true, "CAP_NET_ADMIN"},
      {"CapPrm:\t0000000000003000\nCapEff:\t0000000000000000\n", true, "CAP_NET_ADMIN and CAP_NET_RAW"},
      {"CapPrm:\t0000000000003000\n", false, ""},
      {"CapEff:\tzz\n", false, ""},
  };
  for (auto &c : cases) {
    uint64_t eff = 0;
    // A fatal check, as eff means something only after a successful parse.
    ASSERT_EQ(qel_linux::parse_cap_eff(c.status, &eff), c.parsed) << c.status;
    if (c.parsed) {
      EXPECT_EQ(qel_linux::missing_capabilities(eff), c.missing) << c.status;
    }
  }
}

TEST(daemon_opts, readiness_reaches_an_abstract_notify_socket) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::string name = "qel_notify_test_" + std::to_string(getpid());
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // The name starts at the second byte: the zero left in sun_path[0] makes the address abstract,
  // and the "@" passed below stands for it.
  memcpy(sa.sun_path + 1, name.data(), name.size());
  // An abstract name is as long as the address length says, so trailing zeros would count as part
  // of it. Passing sizeof sa would bind another name.
  ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + name.size())), 0);
  EXPECT_EQ(qel_linux::notify_service_manager(("@" + name).c_str(), "READY=1"), 0);
  char buf[64] = {};
  // The datagram is already queued when the send returns, so a missing one fails at once and does
  // not hang the test. 7 is the length of READY=1 without a terminator; the zeroed buf supplies
  // that.
  ASSERT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 7);
  EXPECT_STREQ(buf, "READY=1");
  close(fd);
  // Having no socket to notify counts as success, while a named one without a listener is an
  // error.
  EXPECT_EQ(qel_linux::notify_service_manager(nullptr, "READY=1"), 0);
  EXPECT_LT(qel_linux::notify_service_manager("@qel_nobody_listens_here", "READY=1"), 0);
}

}  // namespace
