// The control socket: an abstract AF_UNIX SOCK_SEQPACKET listener whose
// connections each speak generic netlink through a kern netlink socket of
// their own (its own port id). Abstract names belong to the network
// namespace the listener was bound in, so a peer elsewhere cannot connect.
//
// Framing. Each datagram a peer sends is one netlink request handed whole
// to the kern socket (send()); each datagram the kern socket then yields
// (recv(): a reply, an ack, or one dump part with several NLM_F_MULTI
// messages) goes back as one SEQPACKET datagram: exactly what one recvmsg
// on a generic netlink socket returns. A datagram that is no whole netlink
// message (shorter than a header, nlmsg_len below a header or beyond the
// datagram, or bytes left after the last whole message) is answered with
// an NLMSG_ERROR of -EINVAL that echoes the request's header as far as the
// datagram holds it (zero-filled beyond; seq and pid 0 when not there) and
// nothing of it is handed on; the connection goes on.
//
// Credentials are taken once, when the peer connects (see peer_admin()).
//
// Backpressure. One control thread serves every connection with poll().
// A connection holds at most one reply datagram in user space: the next
// datagram is pulled from the kern socket only when the peer's socket is
// writable, and the next request is read from the peer only when every
// answer to the previous one has been written. A peer that stops reading
// thus stops its dump where it is (it resumes when the peer reads) and,
// once the socket buffers are full, blocks its own sends.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qel::ctl {

// What the server knows of a peer.
struct peer_info {
  pid_t pid = 0;
  uid_t uid = (uid_t)-1;
  bool admin = false;  // GENL_ADMIN_PERM granted
};

// GENL_ADMIN_PERM for the peer of a connected AF_UNIX socket: its
// SO_PEERCRED uid is 0 or its effective capabilities (CapEff of
// /proc/<pid>/status) hold CAP_NET_ADMIN, and it lives in our own user
// namespace (/proc/<pid>/ns/user is ours). The peer's pidfd
// (SO_PEERPIDFD) must still name a live process after /proc was read, so
// the reads were of the peer and not of a process that took its pid; a
// peer without a pidfd, or one that has gone, is not admin. Fills *out
// (pid and uid even when not admin); false when SO_PEERCRED fails.
bool peer_admin(int fd, peer_info *out);

struct server_opts {
  std::string name = "qel_vyna";  // abstract name (without the leading NUL)
  size_t max_request = 65536;     // a larger request datagram: -EINVAL reply
  // Runs on the control thread after each request was handled and before
  // its answers go back (the daemon brings its own state in line with
  // what the request changed). Empty: none.
  std::function<void()> after_request{};
};

struct server_stats {
  size_t connections = 0;
  size_t held_bytes = 0;       // reply bytes in user space, waiting for a peer to read
  size_t kern_queued = 0;      // datagrams queued in the connections' kern sockets
  unsigned long served = 0;    // request datagrams handled
  unsigned long rejected = 0;  // request datagrams that were no whole message
  size_t stalled = 0;          // connections holding a reply their peer has no room for
};

class server {
 public:
  explicit server(server_opts opts = {});
  ~server();  // stop()
  server(const server &) = delete;
  server &operator=(const server &) = delete;

  // Binds, listens and starts the control thread: 0, or -errno (-EADDRINUSE
  // when the name is taken in this network namespace).
  int start();
  // Ends the thread and closes every connection (their kern sockets end
  // running dumps). Idempotent.
  void stop();
  server_stats stats() const;

  struct impl;

 private:
  std::unique_ptr<impl> p_;
};

}  // namespace qel::ctl
