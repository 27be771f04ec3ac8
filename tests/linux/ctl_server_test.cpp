// The control socket end to end on a real AF_UNIX socket: framing of
// requests and replies, error replies for datagrams that are no whole
// message, GENL_ADMIN_PERM from the peer's credentials, bounded replies for
// a peer that stops reading, and the network namespace of the name. The
// requests reach a test family through kern's real genl core.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kern/genetlink.h"
#include "kern/host.h"
#include "qel_linux/ctl_server.h"
#include "sim/netlink.h"

namespace {

using sim::nl::bytes;
using sim::nl::message;
using sim::nl::msg;

// --- the test family
enum { T_UNSPEC, T_U32, T_BLOB, __T_MAX };
enum { C_UNSPEC, C_ECHO, C_ADMIN, C_LIST };
constexpr int T_MAX = __T_MAX - 1;
constexpr u8 kVersion = 2;
constexpr size_t kBlob = 200;  // bytes of padding per dumped record

struct nla_policy policy[__T_MAX];
struct genl_family fam;
std::atomic<int> echo_calls{0};
std::atomic<int> records{0};

// Answers T_U32 + 1.
int do_echo(struct sk_buff *, struct genl_info *info) {
  echo_calls++;
  u32 v = info->attrs[T_U32] ? nla_get_u32(info->attrs[T_U32]) : 0;
  struct sk_buff *skb = genlmsg_new(64, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  void *hdr = genlmsg_put_reply(skb, info, &fam, 0, C_ECHO);
  if (!hdr || nla_put_u32(skb, T_U32, v + 1)) {
    nlmsg_free(skb);
    return -EMSGSIZE;
  }
  genlmsg_end(skb, hdr);
  return genlmsg_reply(skb, info);
}

int do_admin(struct sk_buff *, struct genl_info *) { return 0; }

int dump_list(struct sk_buff *skb, struct netlink_callback *cb) {
  static const unsigned char blob[kBlob] = {0x5a};
  long i = cb->args[0];
  for (; i < records; i++) {
    void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &fam, NLM_F_MULTI, C_LIST);
    if (!hdr) break;
    if (nla_put_u32(skb, T_U32, (u32)i) || nla_put(skb, T_BLOB, kBlob, blob)) {
      genlmsg_cancel(skb, hdr);
      break;
    }
    genlmsg_end(skb, hdr);
  }
  cb->args[0] = i;
  return (int)skb->len;
}

const struct genl_ops ops[] = {
    {.doit = do_echo, .cmd = C_ECHO},
    {.doit = do_admin, .cmd = C_ADMIN, .flags = GENL_ADMIN_PERM},
    {.dumpit = dump_list, .cmd = C_LIST},
};

bytes blob_bytes() {
  bytes b(kBlob, 0);
  b[0] = 0x5a;
  return b;
}

// --- a client
int connect_to(const std::string &name) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path + 1, name.data(), name.size());
  if (connect(fd, (struct sockaddr *)&a, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + name.size())) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool wait_fd(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  return poll(&p, 1, 20000) == 1;  // a failure guard, not a timing
}

// The next datagram; empty when none came (or the socket ended).
bytes recv_one(int fd) {
  if (!wait_fd(fd, POLLIN)) return {};
  bytes b(1 << 17);
  ssize_t n = recv(fd, b.data(), b.size(), 0);
  b.resize(n > 0 ? (size_t)n : 0);
  return b;
}

// Datagrams until one ends with an ack, an error or NLMSG_DONE.
std::vector<bytes> answers(int fd) {
  std::vector<bytes> out;
  for (;;) {
    bytes d = recv_one(fd);
    if (d.empty()) return out;
    out.push_back(d);
    auto m = sim::nl::parse(d);
    if (m.empty() || m.back().is_error() || m.back().is_done()) return out;
  }
}

bool send_all(int fd, const bytes &b) { return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size(); }

bytes error_msg(uint32_t seq, uint32_t portid, int err, const bytes &echoed_header) {
  return msg(NLMSG_ERROR, NLM_F_CAPPED)
      .seq(seq)
      .pid(portid)
      .append(&err, sizeof(err))
      .append(echoed_header.data(), echoed_header.size());
}

bytes header_of(const bytes &req, size_t n) {
  bytes h(NLMSG_HDRLEN, 0);
  if (!req.empty()) memcpy(h.data(), req.data(), std::min({n, req.size(), h.size()}));
  return h;
}

template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);  // failure guard
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    sched_yield();
  }
  return true;
}

class ctl : public ::testing::Test {
 protected:
  kern::host::thread_scope scope{-1};
  std::string name = "qel_ctl_test_" + std::to_string(getpid());
  qel::ctl::server srv{{.name = name}};

  void SetUp() override {
    static bool once = (kern::host::set_cpus(1), true);
    (void)once;
    kern::host::set_failure_handler([](const std::string &w) { ADD_FAILURE() << "kernel world: " << w; });
    policy[T_U32] = {NLA_U32, 0, 0, nullptr};
    policy[T_BLOB] = {NLA_BINARY, 0, 0, nullptr};
    fam = {};
    strcpy(fam.name, "qctl_test");
    fam.version = kVersion;
    fam.maxattr = T_MAX;
    fam.policy = policy;
    fam.ops = ops;
    fam.n_ops = ARRAY_SIZE(ops);
    echo_calls = 0;
    records = 0;
    ASSERT_EQ(genl_register_family(&fam), 0);
    ASSERT_EQ(srv.start(), 0);
  }
  void TearDown() override {
    srv.stop();
    EXPECT_EQ(genl_unregister_family(&fam), 0);
  }

  bytes echo(uint32_t seq, uint32_t v, bool ack = false) {
    msg m = msg((u16)fam.id).seq(seq).genl(C_ECHO).u32(T_U32, v);
    if (ack) m.ack();
    return m;
  }
  bytes echo_reply(uint32_t seq, uint32_t portid, uint32_t v) {
    return msg((u16)fam.id, 0).seq(seq).pid(portid).genl(C_ECHO, kVersion).u32(T_U32, v + 1);
  }
  // A connection and its kern port id (from the ack of a first request).
  int open_conn(uint32_t *portid) {
    int fd = connect_to(name);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0) return fd;
    EXPECT_TRUE(send_all(fd, echo(1, 0, true)));
    auto a = answers(fd);
    EXPECT_EQ(a.size(), 2u);
    *portid = a.empty() ? 0 : sim::nl::parse(a.back()).at(0).hdr.nlmsg_pid;
    return fd;
  }
};

bool root() { return geteuid() == 0; }

// A reply and its ack come back as two datagrams, byte for byte; two whole
// requests in one datagram are both answered; a request split over two
// datagrams is two malformed datagrams, each refused without reaching the
// family; the connection serves on after each.
TEST_F(ctl, requests_whole_split_and_several_per_datagram) {
  uint32_t pid = 0;
  int fd = open_conn(&pid);
  ASSERT_GE(fd, 0);
  ASSERT_NE(pid, 0u);

  bytes req = echo(5, 41, true);
  ASSERT_TRUE(send_all(fd, req));
  auto a = answers(fd);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], echo_reply(5, pid, 41));
  bytes req_hdr = header_of(req, NLMSG_HDRLEN);
  EXPECT_EQ(a[1], error_msg(5, pid, 0, req_hdr));

  // Two requests in one datagram: two replies, in order.
  ASSERT_TRUE(send_all(fd, sim::nl::concat({echo(6, 1), echo(7, 2)})));
  EXPECT_EQ(recv_one(fd), echo_reply(6, pid, 1));
  EXPECT_EQ(recv_one(fd), echo_reply(7, pid, 2));

  // Split: the header alone, then the rest.
  int calls = echo_calls;
  bytes split = echo(8, 3);
  bytes first(split.begin(), split.begin() + NLMSG_HDRLEN), rest(split.begin() + NLMSG_HDRLEN, split.end());
  ASSERT_TRUE(send_all(fd, first));
  EXPECT_EQ(recv_one(fd), error_msg(8, pid, -EINVAL, first));
  ASSERT_TRUE(send_all(fd, rest));
  // What stands where a header's seq would be is echoed as the seq.
  uint32_t rest_seq;
  memcpy(&rest_seq, rest.data() + 8, 4);
  EXPECT_EQ(recv_one(fd), error_msg(rest_seq, pid, -EINVAL, header_of(rest, rest.size())));
  EXPECT_EQ(echo_calls, calls);

  ASSERT_TRUE(send_all(fd, echo(9, 4)));
  EXPECT_EQ(recv_one(fd), echo_reply(9, pid, 4));
  close(fd);
}

// Each kind of datagram that is no whole message gets one -EINVAL error
// echoing its header as far as it is there; nothing of it reaches the
// family, and the next request is answered.
TEST_F(ctl, malformed_datagrams_get_error_replies_and_the_connection_goes_on) {
  uint32_t pid = 0;
  int fd = open_conn(&pid);
  ASSERT_GE(fd, 0);
  bytes good = echo(33, 7);
  struct tcase {
    const char *what;
    bytes datagram;
    uint32_t seq;  // echoed in the error's header
  };
  bytes trailing = good;
  trailing.resize(sim::nl::align4(good.size()) + 6, 0xee);
  bytes huge(70000, 0);
  bytes huge_req = msg((u16)fam.id).seq(44).len((uint32_t)huge.size()).genl(C_ECHO);
  memcpy(huge.data(), huge_req.data(), huge_req.size());
  const tcase cases[] = {
      {"empty datagram", {}, 0},
      {"ten bytes of a header", bytes(good.begin(), good.begin() + 10), 0},
      {"nlmsg_len below a header", msg((u16)fam.id).seq(34).len(8).genl(C_ECHO), 34},
      {"nlmsg_len beyond the datagram", msg((u16)fam.id).seq(35).len(200).genl(C_ECHO), 35},
      {"nlmsg_len four bytes beyond the datagram", msg((u16)fam.id).seq(36).len(32).genl(C_ECHO).u32(T_U32, 1), 36},
      {"a whole message and bytes after it", trailing, 33},
      {"larger than any request", huge, 44},
  };
  for (const tcase &c : cases) {
    SCOPED_TRACE(c.what);
    int calls = echo_calls;
    ASSERT_EQ(send(fd, c.datagram.data(), c.datagram.size(), MSG_NOSIGNAL), (ssize_t)c.datagram.size());
    bytes h = header_of(c.datagram, c.datagram.size());
    if (c.datagram.size() >= 10 && c.datagram.size() < NLMSG_HDRLEN) {
      // the seq field is cut: its first two bytes are echoed
      EXPECT_EQ(recv_one(fd), error_msg(h[8] | h[9] << 8, pid, -EINVAL, h));
    } else {
      EXPECT_EQ(recv_one(fd), error_msg(c.seq, pid, -EINVAL, h));
    }
    EXPECT_EQ(echo_calls, calls);
    ASSERT_TRUE(send_all(fd, good));
    EXPECT_EQ(recv_one(fd), echo_reply(33, pid, 7));
  }
  EXPECT_EQ(srv.stats().rejected, std::size(cases));
  close(fd);
}

// A dump comes back as parts, each one datagram of several NLM_F_MULTI
// messages, then NLMSG_DONE: together exactly the records in order.
TEST_F(ctl, a_dump_part_is_one_datagram_of_several_messages) {
  uint32_t pid = 0;
  int fd = open_conn(&pid);
  ASSERT_GE(fd, 0);
  records = 50;
  ASSERT_TRUE(send_all(fd, msg((u16)fam.id).seq(12).dump().genl(C_LIST)));
  auto parts = answers(fd);
  ASSERT_GE(parts.size(), 3u);
  std::vector<bytes> expected;
  for (int i = 0; i < records; i++)
    expected.push_back(msg((u16)fam.id, NLM_F_MULTI)
                           .seq(12)
                           .pid(pid)
                           .genl(C_LIST, kVersion)
                           .u32(T_U32, (u32)i)
                           .raw(T_BLOB, blob_bytes()));
  int done = 0;
  expected.push_back(msg(NLMSG_DONE, NLM_F_MULTI).seq(12).pid(pid).append(&done, sizeof(done)));
  bytes all;
  for (size_t i = 0; i < parts.size(); i++) {
    bool whole = false;
    auto m = sim::nl::parse(parts[i], &whole);
    EXPECT_TRUE(whole);
    if (i + 1 < parts.size()) {
      EXPECT_GT(m.size(), 1u) << "part " << i;
    }
    all.insert(all.end(), parts[i].begin(), parts[i].end());
  }
  EXPECT_EQ(all, sim::nl::concat(expected));
  close(fd);
}

// --- credentials
using setup_fn = std::function<bool()>;  // runs in the child before it connects; false: skip

struct cred_case {
  const char *what;
  setup_fn setup;
  int admin_ack;  // what the admin-only command acks
};

bool drop_to_nobody(bool keep_net_admin) {
  if (keep_net_admin && prctl(PR_SET_KEEPCAPS, 1) != 0) return false;
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return false;
  if (!keep_net_admin) return true;
  struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct d[2] = {};
  d[0].effective = d[0].permitted = 1u << CAP_NET_ADMIN;
  return syscall(SYS_capset, &h, d) == 0;
}

// The child connects, sends the admin-only command and a plain one, and
// exits with: 0 as expected, 1 wrong ack, 2 plain command refused, 3 no
// answer, 4 setup failed.
int child_asks(const std::string &name, const cred_case &c, uint16_t family) {
  if (!c.setup()) return 4;
  int fd = connect_to(name);
  if (fd < 0) return 3;
  if (!send_all(fd, msg(family).seq(2).ack().genl(C_ADMIN))) return 3;
  auto a = answers(fd);
  if (a.size() != 1) return 3;
  auto m = sim::nl::parse(a[0]);
  if (m.size() != 1 || !m[0].is_error() || m[0].error() != c.admin_ack) return 1;
  if (!send_all(fd, msg(family).seq(3).genl(C_ECHO).u32(T_U32, 1))) return 3;
  auto r = sim::nl::parse(recv_one(fd));
  if (r.size() != 1 || r[0].is_error()) return 2;
  return 0;
}

int run_child(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

TEST_F(ctl, admin_commands_follow_the_peers_uid_capabilities_and_user_namespace) {
  if (!root()) GTEST_SKIP() << "needs root: peers change their uid and capabilities";
  const cred_case cases[] = {
      {"uid 0", [] { return true; }, 0},
      {"uid 0 without CAP_NET_ADMIN",
       [] {
         struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
         struct __user_cap_data_struct d[2] = {};
         return syscall(SYS_capset, &h, d) == 0;
       },
       0},
      {"uid 65534 without capabilities", [] { return drop_to_nobody(false); }, -EPERM},
      {"uid 65534 with CAP_NET_ADMIN effective", [] { return drop_to_nobody(true); }, 0},
      {"uid 0 of another user namespace", [] { return unshare(CLONE_NEWUSER) == 0; }, -EPERM},
  };
  for (const cred_case &c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t id = (uint16_t)fam.id;
    EXPECT_EQ(run_child([&] { return child_asks(name, c, id); }), 0);
  }
}

// peer_admin() on its own: a live root peer is admin; a peer that has gone
// before its connection is accepted is not (its pid may name another
// process by now), although its credentials say uid 0.
TEST_F(ctl, a_peer_that_is_gone_when_accepted_is_not_admin) {
  if (!root()) GTEST_SKIP() << "needs root: uid 0 peers";
  std::string lname = name + "_l";
  int l = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path + 1, lname.data(), lname.size());
  ASSERT_EQ(bind(l, (struct sockaddr *)&a, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + lname.size())), 0);
  ASSERT_EQ(listen(l, 4), 0);
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "alive");
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(hold[1]);
      int fd = connect_to(lname);
      char b;
      if (!gone) (void)!read(hold[0], &b, 1);  // stays until the parent has looked
      _exit(fd < 0);
    }
    close(hold[0]);
    int st = 0;
    if (gone) {
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
    }
    ASSERT_TRUE(wait_fd(l, POLLIN));
    int fd = accept(l, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    qel::ctl::peer_info info;
    EXPECT_TRUE(qel::ctl::peer_admin(fd, &info));
    EXPECT_EQ(info.pid, pid);
    EXPECT_EQ(info.uid, 0u);
    EXPECT_EQ(info.admin, !gone);
    close(fd);
    close(hold[1]);
    if (!gone) waitpid(pid, &st, 0);
  }
  close(l);
}

TEST_F(ctl, a_peer_in_another_network_namespace_cannot_connect) {
  if (!root()) GTEST_SKIP() << "needs root to make a network namespace";
  int rc = run_child([&] {
    if (unshare(CLONE_NEWNET) != 0) return 4;
    int fd = connect_to(name);
    return fd < 0 && errno == ECONNREFUSED ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  // The same name from here still connects.
  int fd = connect_to(name);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

// --- bounded replies
// The peer sends 10^4 requests and reads nothing until it cannot send
// more: the daemon holds at most one reply datagram and one queued answer
// for it meanwhile; once the peer reads, every request is answered, in order.
TEST_F(ctl, a_peer_that_does_not_read_holds_bounded_memory_and_is_answered_later) {
  uint32_t pid = 0;
  int fd = open_conn(&pid);
  ASSERT_GE(fd, 0);
  constexpr uint32_t kRequests = 10000;
  size_t max_held = 0, max_queued = 0;
  auto sample = [&] {
    auto s = srv.stats();
    max_held = std::max(max_held, s.held_bytes);
    max_queued = std::max(max_queued, s.kern_queued);
    return s;
  };
  uint32_t sent = 0;
  auto try_send = [&] {
    bytes r = echo(100 + sent, sent);
    if (send(fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != (ssize_t)r.size()) return false;
    sent++;
    return true;
  };
  // Phase 1: send until the daemon is stalled on this peer and the peer's
  // sends no longer go through: nothing moves until the peer reads.
  ASSERT_TRUE(eventually([&] {
    while (sent < kRequests && try_send()) sample();
    return sent == kRequests || (sample().stalled == 1 && !try_send());
  }));
  size_t reply_size = echo_reply(0, pid, 0).size();
  EXPECT_LE(max_held, reply_size);
  EXPECT_LE(max_queued, 1u);
  EXPECT_LT(sent, kRequests) << "the socket buffers took every request: nothing was bounded here";

  // Phase 2: read everything, sending the rest as room appears.
  for (uint32_t got = 0; got < kRequests; got++) {
    while (sent < kRequests && try_send()) sample();
    bytes d = recv_one(fd);
    ASSERT_EQ(d, echo_reply(100 + got, pid, got)) << "reply " << got;
    sample();
  }
  EXPECT_LE(max_held, reply_size);
  EXPECT_LE(max_queued, 1u);
  close(fd);
}

// A dump larger than the socket buffers stops where the peer stopped
// reading and goes on when it reads again, nothing lost or repeated.
TEST_F(ctl, a_dump_resumes_when_the_peer_reads_again) {
  uint32_t pid = 0;
  int fd = open_conn(&pid);
  ASSERT_GE(fd, 0);
  records = 4000;  // about 900 KB of messages
  ASSERT_TRUE(send_all(fd, msg((u16)fam.id).seq(21).dump().genl(C_LIST)));
  ASSERT_TRUE(eventually([&] { return srv.stats().stalled == 1; }));
  auto s = srv.stats();
  EXPECT_LE(s.held_bytes, (size_t)NLMSG_GOODSIZE);
  EXPECT_LE(s.kern_queued, 1u);
  int next = 0;
  bool done = false;
  while (!done) {
    bytes d = recv_one(fd);
    ASSERT_FALSE(d.empty());
    for (const message &m : sim::nl::parse(d)) {
      if (m.is_done()) {
        done = true;
        break;
      }
      ASSERT_EQ(m.hdr.nlmsg_seq, 21u);
      auto v = m.find(T_U32);
      ASSERT_TRUE(v);
      ASSERT_EQ(v->u32(), (u32)next) << "records out of order";
      next++;
    }
    EXPECT_LE(srv.stats().held_bytes, (size_t)NLMSG_GOODSIZE);
  }
  EXPECT_EQ(next, records);
  close(fd);
}

}  // namespace
