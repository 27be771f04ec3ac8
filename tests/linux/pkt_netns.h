// Network namespaces for tests on real interfaces. A ctest entry is one
// process per test case: private_netns() moves the whole process into a new
// network namespace, which dies with it (nothing is left behind, even on a
// crash). A peer_ns is a second namespace held by a child process that dies
// with the test (PR_SET_PDEATHSIG), for traffic that must cross a real
// link between two IP stacks. Commands run through /bin/sh in the
// namespace they name. Standard library and POSIX only.
#pragma once
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pkt_test {

// Enters a private network namespace with lo up and IPv6 off (quiet
// captures). "" on success, else why not (the caller skips).
inline std::string private_netns() {
  if (geteuid() != 0) return "needs root (network namespaces, AF_PACKET, nftables)";
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  if (std::system("ip link set lo up && sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                  "net.ipv6.conf.default.disable_ipv6=1") != 0)
    return "ip/sysctl failed in the new namespace";
  return "";
}

// Exit status of cmd, run by /bin/sh (output to the test's log).
inline int sh(const std::string &cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What cmd prints.
inline std::string out(const std::string &cmd) {
  std::string s;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  pclose(f);
  return s;
}

// The ifindex of a device of the calling process's namespace (sysfs shows
// the namespace it was mounted in, so ask rtnetlink through ip), 0 if none.
inline int ifindex(const std::string &dev) {
  return std::atoi(out("ip -o link show dev " + dev + " 2>/dev/null | cut -d: -f1").c_str());
}

// Polls cond until it holds or the deadline passes (conditions, never a
// fixed sleep: the wait is a poll on nothing with a short timeout).
template <class F>
bool wait_for(F cond, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    poll(nullptr, 0, 2);
  }
  return true;
}

// A second network namespace, held by a child process.
class peer_ns {
 public:
  peer_ns() {
    int ready[2], hold[2];
    if (pipe(ready) || pipe(hold)) return;
    pid_t p = fork();
    if (p == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      close(hold[1]);
      char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char ok = 'n';
    if (p > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y') pid_ = p;
    close(ready[0]);
    if (pid_ > 0)
      run("ip link set lo up; sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
  }
  ~peer_ns() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  peer_ns(const peer_ns &) = delete;
  peer_ns &operator=(const peer_ns &) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // cmd run by /bin/sh inside the namespace.
  int run(const std::string &cmd) const { return sh(wrap(cmd)); }
  std::string out(const std::string &cmd) const { return pkt_test::out(wrap(cmd)); }

 private:
  std::string wrap(const std::string &cmd) const {
    std::string q;
    for (char c : cmd) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "nsenter -t " + std::to_string(pid_) + " -n sh -c '" + q + "'";
  }
  pid_t pid_ = -1;
  int hold_ = -1;
};

}  // namespace pkt_test
