// A control-socket client for end-to-end tests: generic netlink requests as
// bytes (sim/netlink.h) over qel_vynad's abstract SEQPACKET socket, opened
// inside the daemon's network namespace, and the datagrams that come back.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "e2e/netns.h"
#include "sim/netlink.h"

namespace e2e {

using sim::nl::bytes;
using sim::nl::message;
using sim::nl::msg;

class ctl {
 public:
  // Connects to the abstract name from inside ns (the calling thread joins
  // ns only while it opens the socket).
  ctl(const netns &ns, const std::string &name) {
    ns_scope in(ns);
    if (!in.ok()) {
      err_ = -EPERM;
      return;
    }
    connect_to(name);
  }
  // Connects from the caller's own namespace.
  explicit ctl(const std::string &name) { connect_to(name); }
  ~ctl() {
    if (fd_ >= 0) close(fd_);
  }
  ctl(const ctl &) = delete;
  ctl &operator=(const ctl &) = delete;

  bool connected() const { return fd_ >= 0; }
  int connect_error() const { return err_; }  // -errno of socket/connect
  int fd() const { return fd_; }

  bool send(const bytes &b) { return fd_ >= 0 && ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size(); }
  // The next datagram, waiting up to limit.
  std::optional<bytes> recv(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (fd_ < 0) return std::nullopt;
    struct pollfd p = {fd_, POLLIN, 0};
    int n;
    do n = poll(&p, 1, (int)limit.count());
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    bytes buf(1 << 17);
    ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
    if (got <= 0) return std::nullopt;
    buf.resize((size_t)got);
    return buf;
  }
  // Sends req and gathers every message until the answer ends: the
  // acknowledgement (or error) of a request that asked for one, NLMSG_DONE
  // of a dump, or the reply of a request without an acknowledgement.
  // Datagrams stay whole; *datagrams (optional) receives them as they came.
  std::vector<message> ask(const bytes &req, std::vector<bytes> *datagrams = nullptr) {
    std::vector<message> all;
    if (!send(req)) return all;
    struct nlmsghdr h;
    memcpy(&h, req.data(), sizeof h);
    bool dump = h.nlmsg_flags & NLM_F_DUMP;
    bool acked = h.nlmsg_flags & NLM_F_ACK;
    for (;;) {
      auto d = recv();
      if (!d) break;
      if (datagrams) datagrams->push_back(*d);
      bool whole = false;
      auto ms = sim::nl::parse(*d, &whole);
      bool end = false;
      for (auto &m : ms) {
        all.push_back(m);
        if (m.is_error() || (dump && m.is_done())) end = true;
      }
      if (end) break;
      if (!dump && !acked) break;
    }
    return all;
  }
  // The error of the acknowledgement that ends the answer (1 when none came).
  int call(const bytes &req) {
    auto ms = ask(req);
    if (ms.empty() || !ms.back().is_error()) return 1;
    return ms.back().error();
  }
  // A family's id through the controller (0 when unknown).
  uint16_t resolve(const std::string &family) {
    auto r = ask(msg(GENL_ID_CTRL).seq(++seq_).genl(CTRL_CMD_GETFAMILY).str(CTRL_ATTR_FAMILY_NAME, family));
    if (r.size() != 1 || r[0].is_error()) return 0;
    auto id = r[0].find(CTRL_ATTR_FAMILY_ID);
    return id ? id->u16() : 0;
  }
  uint32_t next_seq() { return ++seq_; }

 private:
  void connect_to(const std::string &name) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      err_ = -errno;
      return;
    }
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path + 1, name.data(), name.size());
    if (connect(fd_, (struct sockaddr *)&sa, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + name.size())) !=
        0) {
      err_ = -errno;
      close(fd_);
      fd_ = -1;
    }
  }
  int fd_ = -1;
  int err_ = 0;
  uint32_t seq_ = 100;
};

}  // namespace e2e
