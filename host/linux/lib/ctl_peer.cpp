// Peer credentials of a control connection (see peer_admin() in
// ctl_server.h). Everything is read once, when the peer connects.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

extern "C" {
#include <sys/pidfd.h>
}

#include "qel_linux/ctl_server.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; missing from older headers
#endif

namespace qel::ctl {
namespace {

constexpr int kCapNetAdmin = 12;  // CAP_NET_ADMIN's bit in the capability sets

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// CapEff of /proc/<pid>/status; false when it cannot be read.
bool cap_eff(pid_t pid, unsigned long long *caps) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    char *end = nullptr;
    *caps = strtoull(line.c_str() + 7, &end, 16);
    return end != line.c_str() + 7;
  }
  return false;
}

}  // namespace

bool peer_admin(int fd, peer_info *out) {
  *out = peer_info{};
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  out->pid = cred.pid;
  out->uid = cred.uid;
  int pidfd = -1;
  len = sizeof(pidfd);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) return true;  // no pidfd: not admin
  std::string proc = "/proc/" + std::to_string(cred.pid);
  bool admin = same_file(proc + "/ns/user", "/proc/self/ns/user");
  if (admin && cred.uid != 0) {
    unsigned long long caps = 0;
    admin = cap_eff(cred.pid, &caps) && (caps >> kCapNetAdmin & 1);
  }
  // The pid named the peer while /proc was read only if the peer is still
  // alive now (its pid cannot have been reused while it lives).
  if (admin && pidfd_send_signal(pidfd, 0, nullptr, 0) != 0) admin = false;
  close(pidfd);
  out->admin = admin;
  return true;
}

}  // namespace qel::ctl
