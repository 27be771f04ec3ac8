// Frames in and out of one host interface through AF_PACKET sockets.
//
// A pkt_port is one host interface (by ifindex) with one socket per worker:
// bound with ETH_P_ALL, PACKET_VNET_HDR (GSO and partial checksums arrive as
// metadata, and leave as such), a TPACKET_V2 receive ring, PACKET_AUXDATA,
// PACKET_IGNORE_OUTGOING (what we send does not come back), all of the port's
// sockets in one PACKET_FANOUT_HASH group (no defragmentation flag: fragments
// are the module's to reassemble), so a flow always reaches the same worker.
//
// Latency. A V2 ring hands each frame over by itself: its slot turns to the
// user as soon as the kernel has written it and poll() wakes for it, so a
// lone frame waits for nothing (a V3 block waits until it fills or its retire
// timer fires). Slots are of one size; a frame larger than a slot (a GSO
// frame, a jumbo frame) is queued whole on the socket instead
// (PACKET_COPY_THRESH: its slot says TP_STATUS_COPY) and read from there in
// ring order with recvmsg, its vnet header and PACKET_AUXDATA as a slot's.
//
// Threads. pkt_port_rx(port, w, ...) is worker w's alone (the ring's cursor is
// not shared); pkt_port_xmit may be called from any kern-registered thread at
// once. A thread inside a pkt_tx_batch scope (a worker) collects its
// transmissions and sends them with sendmmsg when the batch fills, at the
// end of each receive step and when the scope ends; any other thread sends
// at once. Transmission never blocks (MSG_DONTWAIT): a full socket drops the
// frame and counts it. A port is closed (pkt_port_close) only after every
// thread that transmitted on it has flushed (workers stopped): a batch holds
// the port's socket descriptors.
//
// Memory: received frames are copied from the ring (or the socket's queue)
// into kern sk_buffs from
// netdev_alloc_skb (NET_SKB_PAD of headroom, which covers the module's
// outer headers: Ethernet + IPv4 + UDP + VXLAN/GENEVE, or GRE with key, plus
// a tag); a transmitted frame is sent from its own head (no copy) and freed
// once the kernel has taken it.
#pragma once
#include <atomic>
#include <cstdint>

#include "kern/netdevice.h"
#include "kern/skbuff.h"

namespace qel_linux {

struct pkt_ring_opts {
  // 1024 slots of 2 KiB: a slot holds an MTU-sized frame (1518 bytes with a
  // tag) behind the ring's headers; larger ones go through the socket's
  // queue. Slots never straddle a block.
  unsigned int block_size = 1u << 16;
  unsigned int block_nr = 32;
  unsigned int frame_size = 2048;
  // SO_RCVBUF(FORCE) of each socket: what the queue of larger-than-a-slot
  // frames may hold before such frames arrive cut (rx_truncated); 0: the
  // system's default.
  int rcvbuf = 4 << 20;
  int sndbuf = 0;  // SO_SNDBUF of each socket; 0: the system's default
};

// Counters of one port, updated with relaxed atomics from any thread.
struct pkt_counters {
  std::atomic<std::uint64_t> rx_frames{0};     // handed to the callback
  std::atomic<std::uint64_t> rx_truncated{0};  // tp_snaplen < tp_len, or a queued frame missing: dropped
  std::atomic<std::uint64_t> rx_queued{0};     // of rx_frames: larger than a slot, read from the queue
  std::atomic<std::uint64_t> rx_bad_vnet{0};   // vnet header refused (pkt_vnet_to_skb): dropped
  std::atomic<std::uint64_t> rx_nomem{0};      // no sk_buff: dropped
  std::atomic<std::uint64_t> tx_frames{0};     // taken by the host kernel
  std::atomic<std::uint64_t> tx_segmented{0};  // GSO frames segmented before sending
  std::atomic<std::uint64_t> tx_full{0};       // dropped: socket full (EAGAIN, ENOBUFS)
  std::atomic<std::uint64_t> tx_errors{0};     // dropped: refused by the kernel, or not expressible
};

struct pkt_port;

// Opens a port on the host interface ifindex with `workers` sockets
// (1..64) in fanout group fanout_id (unique among the namespace's ports:
// the daemon uses the ifindex's low 16 bits). 0 and *out, or a negative
// errno (nothing left open): -EINVAL for bad options, the socket calls'
// errors otherwise (-EPERM without CAP_NET_RAW, -ENODEV for a gone
// interface, -EBUSY/-EINVAL for a fanout group of another kind).
int pkt_port_open(int ifindex, unsigned int workers, std::uint16_t fanout_id, const pkt_ring_opts &opts,
                  pkt_port **out);
// Closes the sockets and unmaps the rings. NULL is accepted.
void pkt_port_close(pkt_port *port);

int pkt_port_ifindex(const pkt_port *port);
unsigned int pkt_port_workers(const pkt_port *port);
// Worker w's socket, to poll for POLLIN (a frame is ready).
int pkt_port_fd(const pkt_port *port, unsigned int worker);
pkt_counters &pkt_port_counters(pkt_port *port);

// Receives a frame: owns skb (data at the network header, eth_type_trans
// done, skb->dev the port's device, offload state and tag from the ring).
using pkt_rx_fn = void (*)(void *ctx, struct sk_buff *skb);

// One receive step of worker w: walks the ready slots in ring order (at most
// max_frames), turns each whole frame into an sk_buff for dev and hands it to
// fn, gives each slot back to the kernel, then flushes the calling thread's
// transmit batch. Returns the slots walked. Call on a kern-registered thread;
// fn runs in the caller's context (the daemon: softirq on worker w's CPU).
unsigned int pkt_port_rx(pkt_port *port, unsigned int worker, struct net_device *dev, pkt_rx_fn fn, void *ctx,
                         unsigned int max_frames = 256);

// Transmits skb (data at the MAC header) on the port; consumes it on every
// path. An out-of-band tag is written into the frame (AF_PACKET sends
// bytes); GSO the vnet header cannot carry is segmented first with
// skb_gso_segment (fully in software); the vnet header follows
// pkt_vnet_from_skb. Uses the socket of the calling thread's CPU when it has
// one (a worker), else socket 0. Returns 0 when the frame was queued or
// sent, -ENOBUFS when it was dropped for a full socket (counted), or another
// negative errno when it was dropped for another reason (counted in
// tx_errors). In a batch, a later drop is only counted.
int pkt_port_xmit(pkt_port *port, struct sk_buff *skb);

// Sends the calling thread's batch now. Threads outside a batch scope have
// none.
void pkt_tx_flush();

// The calling thread batches its transmissions for the scope (flushed when
// it ends). Not nestable.
class pkt_tx_batch {
 public:
  pkt_tx_batch();
  ~pkt_tx_batch();
  pkt_tx_batch(const pkt_tx_batch &) = delete;
  pkt_tx_batch &operator=(const pkt_tx_batch &) = delete;
};

}  // namespace qel_linux
