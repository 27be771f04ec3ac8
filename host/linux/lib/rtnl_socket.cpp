// NETLINK_ROUTE sockets through libmnl: one dump per object kind on a
// socket of its own, and the event subscription. Kern-free.
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "qel_linux/rtnl_mirror.h"

namespace qel::rtnl {
namespace {

// MNL_SOCKET_BUFFER_SIZE is a call (it reads the page size), not a constant.
size_t buffer_size() { return (size_t)MNL_SOCKET_BUFFER_SIZE < 32768 ? 32768 : (size_t)MNL_SOCKET_BUFFER_SIZE; }

struct dump_ctx {
  snapshot *s;
};

int on_msg(const struct nlmsghdr *nlh, void *data) {
  snapshot *s = ((dump_ctx *)data)->s;
  size_t n = nlh->nlmsg_len;
  rtnl_link l;
  rtnl_addr a;
  rtnl_route r;
  if (parse_link(nlh, n, &l)) s->links.push_back(l);
  else if (parse_addr(nlh, n, &a)) s->addrs.push_back(a);
  else if (parse_route(nlh, n, &r)) s->routes.push_back(r);
  return MNL_CB_OK;
}

// One dump request of `type` for `family`, its answers into *s.
int dump_one(uint16_t type, uint8_t family, snapshot *s) {
  struct mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return -errno;
  int err = 0;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    err = -errno;
    mnl_socket_close(nl);
    return err;
  }
  std::vector<char> buf(buffer_size());
  struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  unsigned int seq = (unsigned int)time(nullptr);
  nlh->nlmsg_seq = seq;
  // Every dump request's family header starts with the family byte; an
  // rtgenmsg-sized header is what the kernel reads for the three dumps.
  size_t hdr = type == RTM_GETLINK   ? sizeof(struct ifinfomsg)
               : type == RTM_GETADDR ? sizeof(struct ifaddrmsg)
                                     : sizeof(struct rtmsg);
  unsigned char *fh = (unsigned char *)mnl_nlmsg_put_extra_header(nlh, hdr);
  fh[0] = family;
  unsigned int portid = mnl_socket_get_portid(nl);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
    err = -errno;
  } else {
    dump_ctx ctx{s};
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
      if (n < 0) {
        err = -errno;
        break;
      }
      int rc = mnl_cb_run(buf.data(), (size_t)n, seq, portid, on_msg, &ctx);
      if (rc == MNL_CB_STOP) break;
      if (rc < 0) {
        err = -errno;
        break;
      }
    }
  }
  mnl_socket_close(nl);
  return err;
}

}  // namespace

int dump(snapshot *out) {
  snapshot s;
  int err = dump_one(RTM_GETLINK, AF_UNSPEC, &s);
  if (!err) err = dump_one(RTM_GETADDR, AF_INET, &s);
  if (!err) err = dump_one(RTM_GETROUTE, AF_INET, &s);
  if (err) return err;
  *out = std::move(s);
  return 0;
}

events::~events() {
  if (sock_) mnl_socket_close(sock_);
}

int events::open() {
  if (sock_) return -EALREADY;
  sock_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (!sock_) return -errno;
  if (mnl_socket_bind(sock_, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE, MNL_SOCKET_AUTOPID) < 0) {
    int err = -errno;
    mnl_socket_close(sock_);
    sock_ = nullptr;
    return err;
  }
  return 0;
}

int events::fd() const { return sock_ ? mnl_socket_get_fd(sock_) : -1; }

int events::read(std::vector<event> *out) {
  if (!sock_) return -EBADF;
  std::vector<char> buf(buffer_size());
  int got = 0;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return got;
      if (errno == EINTR) continue;
      return -errno;  // -ENOBUFS: the kernel dropped events for us
    }
    std::vector<event> e = parse_events(buf.data(), (size_t)n);
    if (!e.empty()) got = 1;
    out->insert(out->end(), e.begin(), e.end());
  }
}

}  // namespace qel::rtnl
