// Network namespaces for end-to-end tests that leave nothing behind.
//
// A namespace here has no name: it is held by a small child process that
// unshared it and waits. The child dies with the test process
// (PR_SET_PDEATHSIG), and with it the namespace and every interface, route,
// nftables table and socket inside it, however the test ends: a failed
// assertion, a crash, ctest's timeout kill, Ctrl-C. Programs run inside a
// namespace by joining it (setns) before exec, and also die with the test.
// The test's own threads can join a namespace for a scope (ns_scope), e.g.
// to open a socket there.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Why namespaces cannot be made here ("" when they can): tests skip with it.
inline std::string netns_unavailable() {
  if (geteuid() != 0) return "end-to-end tests need root to make network namespaces";
  pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + strerror(errno);
  if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "unshare(CLONE_NEWNET) is refused on this machine";
  if (access("/sbin/ip", X_OK) != 0 && access("/usr/sbin/ip", X_OK) != 0 && access("/bin/ip", X_OK) != 0)
    return "iproute2's ip is not installed";
  return "";
}

// Polls pred until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

struct result {
  int status = -1;  // exit status, 128 + signal when killed, -1 when it could not run or timed out
  std::string out;  // stdout and stderr, interleaved
  bool ok() const { return status == 0; }
};

class netns;

namespace detail {
// In a child between fork and exec: die with the parent, join ns.
inline void child_setup(int ns_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) _exit(127);
  if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  signal(SIGPIPE, SIG_DFL);
}
}  // namespace detail

// One network namespace, held by a child process.
class netns {
 public:
  explicit netns(std::string label) : label_(std::move(label)) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      if (write(p[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(p[1]);
    char ok = 0;
    if (pid_ > 0 && read(p[0], &ok, 1) == 1 && ok) {
      fd_ = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    }
    close(p[0]);
    if (fd_ >= 0) {
      // Quiet captures and the kernel's defaults for a host that has several
      // interfaces on one link. Ephemeral ports come from a range no tshark
      // dissector is registered on: a client port that happened to be one
      // (34980 is EtherCAT's) had its payload dissected as that protocol
      // and reported malformed.
      run("ip link set lo up; sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
          "net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 "
          "net.ipv4.ip_local_port_range='50000 54000'");
    }
  }
  ~netns() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  netns(const netns &) = delete;
  netns &operator=(const netns &) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }
  const std::string &label() const { return label_; }

  // A shell command inside the namespace, waited for (at most `limit`).
  result run(const std::string &cmd, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return exec({"/bin/sh", "-c", cmd}, limit);
  }
  result exec(const std::vector<std::string> &argv, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    result r;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
      detail::child_setup(fd_);
      dup2(p[1], 1);
      dup2(p[1], 2);
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(p[1]);
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    bool timed_out = false;
    for (;;) {
      int left =
          (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      struct pollfd pfd = {p[0], POLLIN, 0};
      int n = poll(&pfd, 1, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      ssize_t got = read(p[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      r.out.append(buf, (size_t)got);
    }
    close(p[0]);
    if (timed_out) kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) r.status = -1;
    else if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
    return r;
  }

 private:
  std::string label_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The calling thread inside ns for the scope (sockets opened meanwhile
// belong to ns).
class ns_scope {
 public:
  explicit ns_scope(const netns &ns) {
    old_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = old_ >= 0 && setns(ns.fd(), CLONE_NEWNET) == 0;
  }
  ~ns_scope() {
    if (old_ >= 0) {
      if (ok_ && setns(old_, CLONE_NEWNET) != 0) abort();
      close(old_);
    }
  }
  bool ok() const { return ok_; }
  ns_scope(const ns_scope &) = delete;
  ns_scope &operator=(const ns_scope &) = delete;

 private:
  int old_ = -1;
  bool ok_ = false;
};

// A program running in the background inside a namespace; its stdout and
// stderr are collected. Stopped (SIGTERM, then SIGKILL) when it goes out of
// scope, and killed with the test process in any case.
class process {
 public:
  process(const netns &ns, const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      detail::child_setup(ns.fd());
      dup2(p[1], 1);
      dup2(p[1], 2);
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      for (const std::string &e : env) putenv(strdup(e.c_str()));
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(p[1]);
    out_fd_ = p[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  }
  ~process() {
    stop(std::chrono::seconds(10));
    if (out_fd_ >= 0) close(out_fd_);
  }
  process(const process &) = delete;
  process &operator=(const process &) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    reap(false);
    return pid_ > 0 && !exited_;
  }
  // Everything it printed so far.
  const std::string &output() {
    drain();
    return out_;
  }
  bool output_has(const std::string &needle) { return output().find(needle) != std::string::npos; }
  // Sends sig and waits up to limit for the exit; SIGKILL after that.
  // Returns the exit status (128 + signal when killed).
  int stop(std::chrono::milliseconds limit, int sig = SIGTERM) {
    if (pid_ <= 0) return status_;
    if (!reap(false)) {
      kill(pid_, sig);
      if (!wait_until([&] { return reap(false); }, limit)) {
        kill(pid_, SIGKILL);
        reap(true);
      }
    }
    drain();
    return status_;
  }
  // Waits up to limit for it to exit on its own.
  bool wait_exit(std::chrono::milliseconds limit) {
    bool done = wait_until([&] { return reap(false); }, limit);
    drain();
    return done;
  }
  int status() const { return status_; }

 private:
  bool reap(bool block) {
    if (pid_ <= 0) return true;
    if (exited_) return true;
    int st = 0;
    pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return exited_;
  }
  void drain() {
    if (out_fd_ < 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        out_.append(buf, (size_t)n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string out_;
};

// A veth pair: a in na, b in nb (both down and without addresses).
inline bool veth(const netns &na, const std::string &a, const netns &nb, const std::string &b) {
  return na
      .run("ip link add " + a + " type veth peer name " + b + " && ip link set " + b + " netns " +
           std::to_string(nb.pid()))
      .ok();
}

}  // namespace e2e
