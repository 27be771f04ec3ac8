/*
 * Turns the daemon's command line into options and supplies small helpers for its startup: sizing
 * the worker pool, checking capabilities and reporting state over a Unix datagram socket. The
 * helpers share no state and leave reading files or the environment to the caller. Capability
 * checking takes two steps: parse_cap_eff extracts the mask from status text, then
 * missing_capabilities names what it lacks. Failures come back as a message, false or a negative
 * errno.
 */
#include "qel_linux/daemon_opts.h"

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qel_linux {

namespace {
bool parse_uint(const std::string &s, unsigned int *out) {
  // Nine digits give at most 999999999, so the sum below cannot overflow 32 bits; leading zeros
  // count towards the limit.
  if (s.empty() || s.size() > 9) return false;
  unsigned int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (unsigned int)(c - '0');
  }
  *out = v;
  return true;
}
}  // namespace

// Returns an empty string on success, otherwise the error text with *out untouched. A repeated
// option takes its last value.
std::string parse_daemon_args(const std::vector<std::string> &args, daemon_opts *out) {
  daemon_opts o;
  std::string params;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    std::string value;
    // Gives 1 with value set, 0 for no match, or -1 when the value is missing; -1 is also true, so
    // the caller's branch still runs and reports it.
    auto take = [&](const char *flag) -> int {
      size_t n = strlen(flag);
      if (a == flag) {
        if (i + 1 >= args.size()) return -1;
        value = args[++i];
        return 1;
      }
      if (a.compare(0, n, flag) == 0 && a.size() > n && a[n] == '=') {
        value = a.substr(n + 1);
        return 1;
      }
      return 0;
    };
    int r;
    if ((r = take("--socket"))) {
      if (r < 0) return "--socket needs a name";
      if (value.empty() || value.size() > sizeof(((struct sockaddr_un *)nullptr)->sun_path) - 2)
        return "--socket: the name must have 1 to 106 characters";
      o.socket = value;
    } else if ((r = take("--cpus"))) {
      if (r < 0) return "--cpus needs a number";
      unsigned int n;
      if (!parse_uint(value, &n) || n < 1 || n > 64)
        return "--cpus: expected a number from 1 to 64, got \"" + value + "\"";
      o.cpus = n;
    } else if ((r = take("--busy-poll"))) {
      if (r < 0) return "--busy-poll needs a number of microseconds";
      unsigned int n;
      if (!parse_uint(value, &n) || n > 10000000)
        return "--busy-poll: expected microseconds from 0 to 10000000, got \"" + value + "\"";
      o.busy_poll_us = n;
    } else if (a.size() > 1 && a[0] == '-') {
      return "unknown option " + a +
             " (usage: qel_vynad [--socket NAME] [--cpus N] [--busy-poll USEC] [param=value ...])";
    } else {
      if (!params.empty()) params += ' ';
      params += a;
    }
  }
  o.params = params;
  *out = o;
  return "";
}

// An explicit request is not capped here; zero means choose by online CPUs, so 0 gives 1 and 16
// gives 8.
unsigned int worker_count(unsigned int requested, unsigned int online) {
  if (requested) return requested;
  if (online < 1) online = 1;
  return online > 8 ? 8 : online;
}

std::string missing_capabilities(uint64_t cap_eff) {
  bool admin = cap_eff & (1ull << CAP_NET_ADMIN);
  bool raw = cap_eff & (1ull << CAP_NET_RAW);
  if (admin && raw) return "";
  if (!admin && !raw) return "CAP_NET_ADMIN and CAP_NET_RAW";
  return admin ? "CAP_NET_RAW" : "CAP_NET_ADMIN";
}

bool parse_cap_eff(const std::string &text, uint64_t *out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "CapEff:") != 0) continue;
    const char *p = line.c_str() + 7;
    while (*p == ' ' || *p == '\t') p++;
    char *end;
    // strtoull reports overflow only through errno, so an old value must be cleared first.
    errno = 0;
    unsigned long long v = strtoull(p, &end, 16);
    if (end == p || errno) return false;
    *out = v;
    return true;
  }
  return false;
}

int notify_service_manager(const char *notify_socket, const std::string &state) {
  if (!notify_socket || !*notify_socket) return 0;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  size_t n = strlen(notify_socket);
  if (n >= sizeof sa.sun_path) return -EINVAL;
  if (notify_socket[0] != '/' && notify_socket[0] != '@') return -EAFNOSUPPORT;
  memcpy(sa.sun_path, notify_socket, n);
  // A leading '@' selects Linux's abstract namespace, marked by a zero first byte.
  if (sa.sun_path[0] == '@') sa.sun_path[0] = 0;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // The length stops after the n name bytes because in an abstract name trailing zeros would count
  // as part of it.
  ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, (struct sockaddr *)&sa,
                        (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n));
  // Saved before close, which may overwrite errno.
  int err = sent < 0 ? -errno : 0;
  close(fd);
  return err;
}

}  // namespace qel_linux
