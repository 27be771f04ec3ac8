// The control socket's thread (see ctl_server.h for framing and
// backpressure). Everything a connection owns (its descriptor, its kern
// socket, its held reply) is touched only by the control thread; stats()
// reads a snapshot the thread publishes under `mu` after every round.
#include "qel_linux/ctl_server.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kern/host.h"

namespace qel::ctl {

namespace {

struct conn {
  int fd = -1;
  peer_info peer;
  std::unique_ptr<kern::host::netlink_socket> nl;
  std::vector<unsigned char> held;  // the one reply datagram not yet written
  bool holding = false;
  bool stalled = false;  // the last write of `held` found no room

  // Answers of the last request are still to be written: read no request.
  bool busy() const { return holding || nl->queued() > 0 || nl->dump_running(); }
};

size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// Whether a datagram is whole netlink messages only, each at its aligned
// place (the last one's padding may be missing, as the kernel allows).
bool whole_messages(const unsigned char *d, size_t n) {
  if (n == 0) return false;
  size_t off = 0;
  while (off < n) {
    if (n - off < NLMSG_HDRLEN) return false;
    struct nlmsghdr h;
    memcpy(&h, d + off, sizeof(h));
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > n - off) return false;
    off += align4(h.nlmsg_len);
  }
  return true;
}

// NLMSG_ERROR with `err` echoing the request's header as far as it is
// there (what the kernel echoes with NETLINK_CAP_ACK).
std::vector<unsigned char> error_reply(const unsigned char *d, size_t n, int err, unsigned int portid) {
  struct nlmsghdr req {};
  memcpy(&req, d, n < sizeof(req) ? n : sizeof(req));
  struct nlmsghdr h {};
  h.nlmsg_len = NLMSG_HDRLEN + sizeof(struct nlmsgerr);
  h.nlmsg_type = NLMSG_ERROR;
  h.nlmsg_flags = NLM_F_CAPPED;
  h.nlmsg_seq = req.nlmsg_seq;
  h.nlmsg_pid = portid;
  struct nlmsgerr e {};
  e.error = err;
  e.msg = req;
  std::vector<unsigned char> out(h.nlmsg_len);
  memcpy(out.data(), &h, sizeof(h));
  memcpy(out.data() + NLMSG_HDRLEN, &e, sizeof(e));
  return out;
}

}  // namespace

struct server::impl {
  server_opts opts;
  int lfd = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread th;
  std::vector<std::unique_ptr<conn>> conns;
  mutable std::mutex mu;
  server_stats snap;
  unsigned long served = 0, rejected = 0;

  void run();
  void accept_one();
  // false: the connection is over.
  bool read_request(conn &c, short revents);
  bool flush(conn &c);
  void publish();
};

void server::impl::accept_one() {
  int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  auto c = std::make_unique<conn>();
  c->fd = fd;
  if (!peer_admin(fd, &c->peer)) c->peer = peer_info{};
  kern::host::netlink_opts o;
  o.net_admin = c->peer.admin;
  c->nl = std::make_unique<kern::host::netlink_socket>(o);
  conns.push_back(std::move(c));
}

bool server::impl::read_request(conn &c, short revents) {
  std::vector<unsigned char> buf(opts.max_request + 1);
  ssize_t n = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0 && (revents & (POLLHUP | POLLRDHUP))) return false;
  size_t len = (size_t)n;
  if (len > opts.max_request || !whole_messages(buf.data(), len)) {
    rejected++;
    c.held = error_reply(buf.data(), len < buf.size() ? len : buf.size(), -EINVAL, c.nl->portid());
    c.holding = true;
    return true;
  }
  served++;
  buf.resize(len);
  int r = c.nl->send(buf);
  if (opts.after_request) opts.after_request();
  if (r < 0) {
    c.held = error_reply(buf.data(), len, r, c.nl->portid());
    c.holding = true;
  }
  return true;
}

bool server::impl::flush(conn &c) {
  c.stalled = false;
  for (;;) {
    if (!c.holding) {
      if (!c.nl->recv(&c.held)) return true;
      c.holding = true;
    }
    ssize_t n = send(c.fd, c.held.data(), c.held.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        c.stalled = true;
        return true;
      }
      if (errno != EMSGSIZE) return false;  // the peer has gone
      // Larger than the peer's socket can ever take: lost, as a reply that
      // does not fit a receive buffer is lost.
    }
    c.holding = false;
    c.held.clear();
  }
}

void server::impl::publish() {
  server_stats s;
  s.connections = conns.size();
  for (auto &c : conns) {
    s.held_bytes += c->holding ? c->held.size() : 0;
    s.kern_queued += c->nl->queued();
    s.stalled += c->stalled ? 1 : 0;
  }
  s.served = served;
  s.rejected = rejected;
  std::lock_guard<std::mutex> g(mu);
  snap = s;
}

void server::impl::run() {
  kern::host::thread_scope control(-1);
  std::vector<struct pollfd> pfd;
  while (!stopping.load(std::memory_order_acquire)) {
    pfd.clear();
    pfd.push_back({wake[0], POLLIN, 0});
    pfd.push_back({lfd, POLLIN, 0});
    for (auto &c : conns) pfd.push_back({c->fd, (short)(c->busy() ? POLLOUT : POLLIN | POLLRDHUP), 0});
    if (poll(pfd.data(), pfd.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfd[0].revents & POLLIN) continue;  // stop() was called
    // Connections first: pfd[2..] matches conns as they were polled.
    std::vector<std::unique_ptr<conn>> keep;
    for (size_t i = 0; i < conns.size(); i++) {
      conn &c = *conns[i];
      short ev = pfd[i + 2].revents;
      bool alive = true;
      if (ev & POLLNVAL) alive = false;
      else if (!c.busy() && (ev & (POLLIN | POLLHUP | POLLRDHUP | POLLERR))) alive = read_request(c, ev);
      else if (c.busy() && (ev & (POLLHUP | POLLERR))) alive = false;
      if (alive && c.busy()) alive = flush(c);  // a send that would block holds one datagram
      if (alive) {
        keep.push_back(std::move(conns[i]));
      } else {
        close(c.fd);
        conns[i].reset();  // the kern socket ends a running dump here, on this thread
      }
    }
    conns = std::move(keep);
    if (pfd[1].revents & POLLIN) accept_one();
    publish();
  }
  for (auto &c : conns) close(c->fd);
  conns.clear();
  publish();
}

server::server(server_opts opts) : p_(std::make_unique<impl>()) { p_->opts = std::move(opts); }

server::~server() { stop(); }

int server::start() {
  if (p_->lfd >= 0) return -EALREADY;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  size_t n = p_->opts.name.size();
  if (n == 0 || n + 1 > sizeof(a.sun_path)) {
    close(fd);
    return -EINVAL;
  }
  memcpy(a.sun_path + 1, p_->opts.name.data(), n);  // abstract: sun_path[0] is NUL
  socklen_t alen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
  if (bind(fd, (struct sockaddr *)&a, alen) != 0 || listen(fd, 64) != 0 || pipe2(p_->wake, O_CLOEXEC) != 0) {
    int err = -errno;
    close(fd);
    return err;
  }
  p_->lfd = fd;
  p_->stopping = false;
  p_->th = std::thread([this] { p_->run(); });
  return 0;
}

void server::stop() {
  if (p_->lfd < 0) return;
  p_->stopping.store(true, std::memory_order_release);
  char b = 1;
  (void)!write(p_->wake[1], &b, 1);
  p_->th.join();
  close(p_->lfd);
  close(p_->wake[0]);
  close(p_->wake[1]);
  p_->lfd = -1;
  p_->wake[0] = p_->wake[1] = -1;
}

server_stats server::stats() const {
  std::lock_guard<std::mutex> g(p_->mu);
  return p_->snap;
}

}  // namespace qel::ctl
