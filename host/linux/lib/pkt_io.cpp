// AF_PACKET ports: TPACKET_V2 receive rings, vnet headers, sendmmsg batches.
// See qel_linux/pkt_io.h.
#include "qel_linux/pkt_io.h"

#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kern/err.h"
#include "kern/etherdevice.h"
#include "kern/gso.h"
#include "kern/host.h"
#include "kern/if_vlan.h"
#include "qel_linux/pkt_vnet.h"

// A fanout group's sockets receive through the group's hook, which ignores
// each socket's PACKET_IGNORE_OUTGOING: the group says it (kernels from 6.9;
// the system headers are older).
#ifndef PACKET_FANOUT_FLAG_IGNORE_OUTGOING
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#endif

namespace qel_linux {

namespace {

constexpr unsigned int kMaxWorkers = 64;
constexpr unsigned int kBatchMax = 64;
constexpr std::size_t kVnetLen = sizeof(struct virtio_net_hdr);

struct ring {
  int fd = -1;
  unsigned char *map = nullptr;
  std::size_t map_len = 0;
  unsigned int cur = 0;  // next slot to look at: worker's own
};

void count(std::atomic<std::uint64_t> &c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

}  // namespace

struct pkt_port {
  int ifindex = 0;
  unsigned int workers = 0;
  unsigned int block_size = 0;
  unsigned int frame_size = 0;
  unsigned int per_block = 0;  // slots in a block
  unsigned int frame_nr = 0;
  ring rings[kMaxWorkers];
  pkt_counters ctr;
};

namespace {

void ring_close(ring &r) {
  if (r.map) munmap(r.map, r.map_len);
  if (r.fd >= 0) close(r.fd);
  r = ring{};
}

int set_int(int fd, int level, int name, int v) { return setsockopt(fd, level, name, &v, sizeof(v)) ? -errno : 0; }

// The order matters: PACKET_VNET_HDR and PACKET_VERSION only before the ring
// (EBUSY after), the ring before bind (nothing is received into a socket
// without one), fanout after bind. PACKET_COPY_THRESH and the receive buffer
// before bind too: from then on a frame larger than a slot may come.
int ring_open(ring &r, int ifindex, std::uint16_t fanout_id, const pkt_ring_opts &o) {
  // Protocol 0: receives nothing until bound with ETH_P_ALL below.
  r.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (r.fd < 0) return -errno;
  int err = 0;
  if ((err = set_int(r.fd, SOL_PACKET, PACKET_VNET_HDR, 1))) return err;
  if ((err = set_int(r.fd, SOL_PACKET, PACKET_VERSION, TPACKET_V2))) return err;
  struct tpacket_req req = {};
  req.tp_block_size = o.block_size;
  req.tp_block_nr = o.block_nr;
  req.tp_frame_size = o.frame_size;
  req.tp_frame_nr = o.block_size / o.frame_size * o.block_nr;
  if (setsockopt(r.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req))) return -errno;
  r.map_len = (std::size_t)o.block_size * o.block_nr;
  void *m = mmap(nullptr, r.map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.fd, 0);
  if (m == MAP_FAILED) {
    r.map_len = 0;
    return -errno;
  }
  r.map = static_cast<unsigned char *>(m);
  if ((err = set_int(r.fd, SOL_PACKET, PACKET_AUXDATA, 1))) return err;
  // Any value turns it on: a frame larger than a slot is queued whole.
  if ((err = set_int(r.fd, SOL_PACKET, PACKET_COPY_THRESH, 1))) return err;
  // FORCE passes rmem_max (CAP_NET_ADMIN); without it, what rmem_max allows.
  if (o.rcvbuf > 0 && set_int(r.fd, SOL_SOCKET, SO_RCVBUFFORCE, o.rcvbuf) &&
      (err = set_int(r.fd, SOL_SOCKET, SO_RCVBUF, o.rcvbuf)))
    return err;
  if ((err = set_int(r.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1))) return err;
  if (o.sndbuf > 0 && (err = set_int(r.fd, SOL_SOCKET, SO_SNDBUF, o.sndbuf))) return err;
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifindex;
  if (bind(r.fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll))) return -errno;
  // No PACKET_FANOUT_FLAG_DEFRAG: fragments are the module's to reassemble.
  int fanout = fanout_id | (PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_IGNORE_OUTGOING) << 16;
  err = set_int(r.fd, SOL_PACKET, PACKET_FANOUT, fanout);
  // An older kernel without the flag: rx_frame drops outgoing frames.
  if (err == -EINVAL) err = set_int(r.fd, SOL_PACKET, PACKET_FANOUT, fanout_id | PACKET_FANOUT_HASH << 16);
  return err;
}

// --- transmit batches (per thread)
struct tx_entry {
  pkt_port *port;
  int fd;
  struct sk_buff *skb;
  struct virtio_net_hdr vnet;
};

struct tx_batch {
  bool active = false;
  unsigned int n = 0;
  tx_entry e[kBatchMax];
  struct iovec iov[kBatchMax][2];
  struct mmsghdr msgs[kBatchMax];
};

thread_local tx_batch t_batch;

// Sends entries [from, to) of b, all on one socket. A full socket drops the
// rest of the run: it stays full for the next few microseconds.
void send_run(tx_batch &b, unsigned int from, unsigned int to) {
  for (unsigned int i = from; i < to; i++) {
    tx_entry &e = b.e[i];
    b.iov[i][0] = {&e.vnet, kVnetLen};
    b.iov[i][1] = {e.skb->data, e.skb->len};
    b.msgs[i] = {};
    b.msgs[i].msg_hdr.msg_iov = b.iov[i];
    b.msgs[i].msg_hdr.msg_iovlen = 2;
  }
  unsigned int i = from;
  while (i < to) {
    int r = sendmmsg(b.e[i].fd, &b.msgs[i], to - i, MSG_DONTWAIT);
    if (r > 0) {
      for (int k = 0; k < r; k++, i++) {
        count(b.e[i].port->ctr.tx_frames);
        consume_skb(b.e[i].skb);
      }
      continue;
    }
    int err = errno;
    if (r < 0 && err == EINTR) continue;
    if (r < 0 && (err == EAGAIN || err == ENOBUFS)) {
      for (; i < to; i++) {
        count(b.e[i].port->ctr.tx_full);
        kfree_skb(b.e[i].skb);
      }
      break;
    }
    count(b.e[i].port->ctr.tx_errors);
    kfree_skb(b.e[i].skb);
    i++;
  }
}

void flush(tx_batch &b) {
  unsigned int from = 0;
  while (from < b.n) {
    unsigned int to = from + 1;
    while (to < b.n && b.e[to].fd == b.e[from].fd) to++;
    send_run(b, from, to);
    from = to;
  }
  b.n = 0;
}

// One frame, ready to go (no out-of-band tag, GSO the header carries).
int queue_one(pkt_port *port, int fd, struct sk_buff *skb, const struct virtio_net_hdr &vnet) {
  tx_batch &b = t_batch;
  if (b.active) {
    if (b.n == kBatchMax) flush(b);
    b.e[b.n++] = {port, fd, skb, vnet};
    return 0;
  }
  tx_batch one;
  one.n = 1;
  one.e[0] = {port, fd, skb, vnet};
  std::uint64_t full = port->ctr.tx_full.load(std::memory_order_relaxed);
  std::uint64_t errs = port->ctr.tx_errors.load(std::memory_order_relaxed);
  flush(one);
  // Other threads count at the same time: this is a hint, the counters are
  // what is exact.
  if (port->ctr.tx_full.load(std::memory_order_relaxed) != full) return -ENOBUFS;
  if (port->ctr.tx_errors.load(std::memory_order_relaxed) != errs) return -EIO;
  return 0;
}

}  // namespace

int pkt_port_open(int ifindex, unsigned int workers, std::uint16_t fanout_id, const pkt_ring_opts &opts,
                  pkt_port **out) {
  *out = nullptr;
  long page = sysconf(_SC_PAGESIZE);
  // A slot holds its headers and at least a minimal frame behind them.
  constexpr unsigned int kMinSlot = TPACKET_ALIGN(TPACKET2_HDRLEN + 16 + kVnetLen) + ETH_ZLEN;
  if (workers == 0 || workers > kMaxWorkers || ifindex <= 0 || opts.frame_size < kMinSlot ||
      opts.frame_size % TPACKET_ALIGNMENT || opts.block_size < opts.frame_size || opts.block_size % page ||
      opts.block_nr == 0)
    return -EINVAL;
  auto *p = new pkt_port;
  p->ifindex = ifindex;
  p->workers = workers;
  p->block_size = opts.block_size;
  p->frame_size = opts.frame_size;
  p->per_block = opts.block_size / opts.frame_size;
  p->frame_nr = p->per_block * opts.block_nr;
  for (unsigned int w = 0; w < workers; w++) {
    int err = ring_open(p->rings[w], ifindex, fanout_id, opts);
    if (err) {
      pkt_port_close(p);
      return err;
    }
  }
  *out = p;
  return 0;
}

void pkt_port_close(pkt_port *port) {
  if (!port) return;
  for (unsigned int w = 0; w < port->workers; w++) ring_close(port->rings[w]);
  delete port;
}

int pkt_port_ifindex(const pkt_port *port) { return port->ifindex; }
unsigned int pkt_port_workers(const pkt_port *port) { return port->workers; }
int pkt_port_fd(const pkt_port *port, unsigned int worker) { return port->rings[worker].fd; }
pkt_counters &pkt_port_counters(pkt_port *port) { return port->ctr; }

namespace {

// Hands skb (filled from the MAC header, vnet header and status beside it)
// to fn, or drops it as a bad vnet header.
void rx_deliver(pkt_port *port, struct sk_buff *skb, const struct virtio_net_hdr *vnet, const pkt_rx_status &st,
                struct net_device *dev, pkt_rx_fn fn, void *ctx) {
  if (skb->len < ETH_HLEN || pkt_rx_meta_to_skb(skb, vnet, st)) {
    count(port->ctr.rx_bad_vnet);
    kfree_skb(skb);
    return;
  }
  skb->protocol = eth_type_trans(skb, dev);
  skb_reset_network_header(skb);
  count(port->ctr.rx_frames);
  fn(ctx, skb);
}

// The frame a TP_STATUS_COPY slot stands for: the head of the socket's
// queue (the kernel queues it under the same lock that takes the slot, so
// queue and slots are in one order). It is taken off the queue on every
// path, so the next such slot finds its own.
void rx_queued(pkt_port *port, int fd, struct net_device *dev, pkt_rx_fn fn, void *ctx) {
  int len = 0;
  if (ioctl(fd, SIOCINQ, &len) < 0 || len <= 0) {
    count(port->ctr.rx_truncated);  // nothing queued: the frame is lost
    return;
  }
  struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned int)len + NET_IP_ALIGN);
  struct virtio_net_hdr vnet;
  struct sockaddr_ll sll = {};
  union {
    struct cmsghdr align;
    unsigned char buf[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
  } cbuf;
  struct iovec iov[2] = {{&vnet, kVnetLen}, {nullptr, 0}};
  if (skb) {
    skb_reserve(skb, NET_IP_ALIGN);
    // The tailroom is not the caller's to write: put first, fill after.
    iov[1] = {skb_put(skb, (unsigned int)len), (std::size_t)len};
  }
  struct msghdr m = {};
  m.msg_name = &sll;
  m.msg_namelen = sizeof(sll);
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  m.msg_control = cbuf.buf;
  m.msg_controllen = sizeof(cbuf.buf);
  ssize_t got;
  do {
    got = recvmsg(fd, &m, MSG_DONTWAIT | MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (!skb) {
    count(port->ctr.rx_nomem);
    return;
  }
  const struct tpacket_auxdata *aux = nullptr;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
        c->cmsg_len >= CMSG_LEN(sizeof(struct tpacket_auxdata)))
      aux = reinterpret_cast<const struct tpacket_auxdata *>(CMSG_DATA(c));
  if (got != (ssize_t)kVnetLen + len || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || !aux ||
      aux->tp_snaplen < aux->tp_len) {
    count(port->ctr.rx_truncated);
    kfree_skb(skb);
    return;
  }
  if (sll.sll_pkttype == PACKET_OUTGOING) {
    kfree_skb(skb);
    return;
  }
  pkt_rx_status st;
  st.tp_status = aux->tp_status;
  st.vlan_tci = aux->tp_vlan_tci;
  st.vlan_tpid = aux->tp_vlan_tpid;
  count(port->ctr.rx_queued);
  rx_deliver(port, skb, &vnet, st, dev, fn, ctx);
}

void rx_slot(pkt_port *port, int fd, struct tpacket2_hdr *h, std::uint32_t status, struct net_device *dev, pkt_rx_fn fn,
             void *ctx) {
  if (status & TP_STATUS_COPY) {
    rx_queued(port, fd, dev, fn, ctx);
    return;
  }
  // What the host (or another socket) sent on the device is not received.
  const auto *sll = reinterpret_cast<const struct sockaddr_ll *>(reinterpret_cast<unsigned char *>(h) +
                                                                 TPACKET_ALIGN(sizeof(struct tpacket2_hdr)));
  if (sll->sll_pkttype == PACKET_OUTGOING) return;
  if (h->tp_snaplen < h->tp_len) {
    count(port->ctr.rx_truncated);
    return;
  }
  unsigned char *frame = reinterpret_cast<unsigned char *>(h) + h->tp_mac;
  const auto *vnet = reinterpret_cast<const struct virtio_net_hdr *>(frame - kVnetLen);
  unsigned int len = h->tp_snaplen;
  struct sk_buff *skb = netdev_alloc_skb(dev, len + NET_IP_ALIGN);
  if (!skb) {
    count(port->ctr.rx_nomem);
    return;
  }
  skb_reserve(skb, NET_IP_ALIGN);
  skb_put_data(skb, frame, len);
  pkt_rx_status st;
  st.tp_status = status;
  st.vlan_tci = h->tp_vlan_tci;
  st.vlan_tpid = h->tp_vlan_tpid;
  rx_deliver(port, skb, vnet, st, dev, fn, ctx);
}

}  // namespace

unsigned int pkt_port_rx(pkt_port *port, unsigned int worker, struct net_device *dev, pkt_rx_fn fn, void *ctx,
                         unsigned int max_frames) {
  ring &r = port->rings[worker];
  unsigned int frames = 0;
  for (; frames < max_frames; frames++) {
    auto *h =
        reinterpret_cast<struct tpacket2_hdr *>(r.map + (std::size_t)(r.cur / port->per_block) * port->block_size +
                                                (std::size_t)(r.cur % port->per_block) * port->frame_size);
    // Acquire: the slot's bytes (and a queued frame) are the kernel's
    // before its status says TP_STATUS_USER.
    std::uint32_t status = __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
    if (!(status & TP_STATUS_USER)) break;
    rx_slot(port, r.fd, h, status, dev, fn, ctx);
    // Release: done with the bytes before the kernel may write the slot.
    __atomic_store_n(&h->tp_status, (std::uint32_t)TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    r.cur = r.cur + 1 == port->frame_nr ? 0 : r.cur + 1;
  }
  pkt_tx_flush();
  return frames;
}

int pkt_port_xmit(pkt_port *port, struct sk_buff *skb) {
  int cpu = kern::host::current_cpu();
  int fd = port->rings[cpu >= 0 && (unsigned int)cpu < port->workers ? cpu : 0].fd;
  if (skb_vlan_tag_present(skb)) {
    skb = __vlan_hwaccel_push_inside(skb);
    if (!skb) {
      count(port->ctr.tx_errors);
      return -ENOMEM;
    }
  }
  struct virtio_net_hdr vnet;
  if (pkt_vnet_from_skb(skb, &vnet) == 0) return queue_one(port, fd, skb, vnet);

  // GSO a vnet header cannot carry: segment in software, send each.
  struct sk_buff *segs = skb_gso_segment(skb, 0);
  if (IS_ERR_OR_NULL(segs)) {
    count(port->ctr.tx_errors);
    kfree_skb(skb);
    return segs ? (int)PTR_ERR(segs) : -EINVAL;
  }
  count(port->ctr.tx_segmented);
  consume_skb(skb);
  int rc = 0;
  struct sk_buff *seg, *next;
  skb_list_walk_safe(segs, seg, next) {
    skb_mark_not_on_list(seg);
    int err = pkt_vnet_from_skb(seg, &vnet);
    if (err) {
      count(port->ctr.tx_errors);
      kfree_skb(seg);
    } else {
      err = queue_one(port, fd, seg, vnet);
    }
    if (err && !rc) rc = err;
  }
  return rc;
}

void pkt_tx_flush() {
  tx_batch &b = t_batch;
  if (b.n) flush(b);
}

pkt_tx_batch::pkt_tx_batch() { t_batch.active = true; }
pkt_tx_batch::~pkt_tx_batch() {
  pkt_tx_flush();
  t_batch.active = false;
}

}  // namespace qel_linux
