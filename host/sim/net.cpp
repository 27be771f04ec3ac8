// The simulator's packet side: device transmit into captures, wires, the
// receive entry, the stack observer, and IPv4 configuration from text.
//
// Lock rules. wire_mu guards every device's wire ends (dev_state::peer,
// ::gw) and the frames in flight; it is a leaf lock, never held while a
// frame enters a receive path or a gateway.
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "kern/checksum.h"
#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/if_vlan.h"
#include "kern/inetdevice.h"
#include "kern/jiffies.h"
#include "kern/netlink.h"
#include "kern/route.h"
#include "kern/rtnetlink.h"
#include "kern/skbuff.h"
#include "kern/smp.h"
#include "sim/gateway.h"
#include "sim/host.h"
#include "sim_dev.h"

namespace sim {

namespace {

// A frame on a wire: toward a device's receive path, or toward a gateway
// (`from`: the device its answers go back to).
struct flight {
  // At most one of `to` and `gw` is set, because both connect() overloads unwire a device before
  // giving it a new end.
  struct net_device *to = nullptr;
  gateway *gw = nullptr;
  // Kept for device-to-device frames too, so drop_flights_locked() can also remove what a
  // vanishing device has sent. A gateway's answer leaves it null and is found through `to`.
  struct net_device *from = nullptr;
  std::vector<u8> bytes;
  int cpu = 0;
};

std::mutex wire_mu;
std::deque<flight> in_flight;            // wire_mu
std::atomic<size_t> in_flight_count{0};  // lets deliver() skip the lock when idle
std::atomic<int> wire_ends{0};           // wired devices: transmit skips the lock while none is
// Makes deliver() return 0 when a receive path or gateway calls it again on the same thread.
// Frames queued meanwhile are picked up by the outer loop.
thread_local bool delivering = false;
// Upper bound on the frames one deliver() call moves, since two devices that forward to each other
// would keep the queue filled forever.
constexpr size_t kStorm = 100000;

void enqueue_locked(flight f) {
  // The caller holds wire_mu. The count is stored after the queue changes and under the same lock,
  // so the two agree whenever the lock is free.
  in_flight.push_back(std::move(f));
  in_flight_count.store(in_flight.size(), std::memory_order_release);
}

// wire_mu held. Takes dev off its wire (both ends).
void unwire_locked(struct net_device *dev) {
  dev_state *st = state_of(dev);
  if (!st) return;
  if (st->peer) {
    // The far end is cleared as well, otherwise it would keep a pointer to a device that may be
    // about to be destroyed.
    if (dev_state *p = state_of(st->peer)) p->peer = nullptr;
    st->peer = nullptr;
    // wire_ends counts devices, not wires: a device pair adds 2, a gateway wire 1.
    wire_ends.fetch_sub(2, std::memory_order_relaxed);
  }
  if (st->gw) {
    st->gw = nullptr;
    wire_ends.fetch_sub(1, std::memory_order_relaxed);
  }
}

// wire_mu held. Drops what is in flight to or from dev.
void drop_flights_locked(struct net_device *dev) {
  // Survivors keep their order. The dropped frames are freed with the old queue after the swap.
  std::deque<flight> keep;
  for (auto &f : in_flight)
    if (f.to != dev && f.from != dev) keep.push_back(std::move(f));
  in_flight.swap(keep);
  in_flight_count.store(in_flight.size(), std::memory_order_release);
}

// Transmit side: a wired device's frame goes on its wire.
void wire_send(struct net_device *dev, const std::vector<u8> &bytes, int cpu) {
  std::lock_guard<std::mutex> g(wire_mu);
  dev_state *st = state_of(dev);
  // Checked again under the lock: wire_ends told the caller that some device is wired, not that
  // this one is, and the wire may have gone since.
  if (!st || (!st->peer && !st->gw)) return;
  flight f;
  f.to = st->peer;
  f.gw = st->gw;
  f.from = dev;
  f.bytes = bytes;
  // A control thread's -1 becomes CPU 0, because rx() later runs the frame on this CPU.
  f.cpu = cpu < 0 ? 0 : cpu;
  enqueue_locked(std::move(f));
}

// Copies the bytes from `start` to the tail pointer plus the metadata. Transmit passes skb->data,
// the sinks pass the MAC header, so that received captures begin at the Ethernet header too.
captured frame_of(const struct sk_buff *skb, const unsigned char *start) {
  captured f;
  const unsigned char *end = skb_tail_pointer(skb);
  f.bytes.assign(start, end);
  f.protocol = ntohs(skb->protocol);
  f.vlan_present = skb->vlan_present;
  f.vlan_proto = ntohs(skb->vlan_proto);
  f.vlan_tci = skb->vlan_tci;
  f.ip_summed = skb->ip_summed;
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    // The skb counts csum_start from its head, the capture from its first byte. With 64 bytes
    // before `start`, a stored 98 becomes 34, the transport header after 14 bytes of Ethernet and
    // 20 of IPv4.
    f.csum_start = (u16)(skb->head + skb->csum_start - start);
    f.csum_offset = skb->csum_offset;
  }
  const struct skb_shared_info *sh = skb_shinfo(skb);
  f.gso_size = sh->gso_size;
  f.gso_segs = sh->gso_segs;
  f.gso_type = sh->gso_type;
  f.pkt_type = skb->pkt_type;
  f.hash = skb->hash;
  f.l4_hash = skb->l4_hash;
  f.sw_hash = skb->sw_hash;
  f.skb_iif = skb->skb_iif;
  f.ignore_df = skb->ignore_df;
  f.cpu = kern::host::current_cpu();  // -1 when a control thread sent it
  f.at = jiffies;
  return f;
}

netdev_tx_t sim_start_xmit(struct sk_buff *skb, struct net_device *dev) {
  dev_state *st = state_of(dev);
  // A relaxed read serves as a hint: wire_send() decides under the lock. A transmit racing with
  // connect() may still miss the new wire.
  bool wired = wire_ends.load(std::memory_order_relaxed);
  if (!st->keep_tx && !wired) {
    // A device that only counts (benchmarks) copies nothing.
    st->tx.count();
    consume_skb(skb);
    return NETDEV_TX_OK;
  }
  captured f = frame_of(skb, skb->data);
  // Must come before the push, which moves the frame and its bytes away.
  if (wired) wire_send(dev, f.bytes, f.cpu);
  st->tx.push(std::move(f), st->keep_tx);
  consume_skb(skb);
  return NETDEV_TX_OK;
}

void sim_priv_destructor(struct net_device *dev) {
  {
    // The device leaves its wire and the queue before its state is deleted, since peers and
    // flights refer to it by plain pointer.
    std::lock_guard<std::mutex> g(wire_mu);
    unwire_locked(dev);
    drop_flights_locked(dev);
  }
  dev_state **slot = static_cast<dev_state **>(netdev_priv(dev));
  delete *slot;
  *slot = nullptr;
}

void sim_rx_sink(struct net_device *dev, const struct sk_buff *skb) {
  dev_state *st = state_of(dev);
  if (st) st->stack.push(frame_of(skb, skb_mac_header(skb)), true);
}

void sim_local_sink(struct net_device *dev, const struct sk_buff *skb) {
  dev_state *st = state_of(dev);
  if (st) st->local.push(frame_of(skb, skb_mac_header(skb)), true);
}

bool parse_ip(const std::string &s, __be32 *out) {
  unsigned int a, b, c, d;
  char tail;
  if (sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return false;
  *out = htonl((a << 24) | (b << 16) | (c << 8) | d);
  return true;
}

bool parse_cidr(const std::string &s, __be32 *addr, int *plen) {
  size_t slash = s.find('/');
  // The outputs count only when the result is true: *addr may already be written when the length
  // turns out bad.
  if (slash == std::string::npos || !parse_ip(s.substr(0, slash), addr)) return false;
  std::string len = s.substr(slash + 1);
  // Two digits at most, and nothing but digits, so stoi() below cannot throw. Values from 33 to 99
  // pass here and fail the final comparison.
  if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos) return false;
  *plen = std::stoi(len);
  return *plen <= 32;
}

// For callers that cannot go on without the state: a foreign device ends the process instead of
// yielding a null reference.
dev_state &must_state(struct net_device &dev) {
  dev_state *st = state_of(&dev);
  if (!st) {
    kern::host::report_failure(std::string("sim: ") + dev.name + " is not a simulator device");
    abort();
  }
  return *st;
}

}  // namespace

const struct net_device_ops sim_netdev_ops = {sim_start_xmit};

void dev_state_attach(struct net_device *dev, bool keep_tx) {
  // The private area holds just a pointer to this state, so the device must be allocated with room
  // for one. sim_priv_destructor() frees the state.
  auto *st = new dev_state;
  st->keep_tx = keep_tx;
  *static_cast<dev_state **>(netdev_priv(dev)) = st;
  dev->netdev_ops = &sim_netdev_ops;
  dev->priv_destructor = sim_priv_destructor;
}

void net_attach() {
  kern::host::net_init();
  kern::host::set_rx_sink(sim_rx_sink);
  kern::host::set_local_sink(sim_local_sink);
  kern::host::set_host_stack_owns_local(false);  // kern is this host's only stack
}

void net_detach() {
  kern::host::set_rx_sink(nullptr);
  kern::host::set_local_sink(nullptr);
  kern::host::set_host_stack_owns_local(false);
}

// --- capture
captured capture::pop() {
  std::lock_guard<std::mutex> g(mu_);
  // An empty capture is reported as a failure and yields a default frame, so the caller can
  // continue.
  if (q_.empty()) {
    kern::host::report_failure("capture: pop() on an empty capture");
    return captured{};
  }
  captured f = std::move(q_.front());
  q_.pop_front();
  return f;
}

size_t capture::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return q_.size();
}

void capture::clear() {
  std::lock_guard<std::mutex> g(mu_);
  q_.clear();
}

// Counts frames pushed so far, including those not kept, popped or cleared. The slots are summed
// without the lock, so the sum is exact only while no frame is arriving.
unsigned long capture::total() const {
  unsigned long n = 0;
  for (const slot &s : total_) n += s.n.load(std::memory_order_relaxed);
  return n;
}

// The +1 puts a this_cpu of -1 in slot 0 and CPU 0 in slot 1. CPUs that wrap onto one slot still
// count correctly, as the addition is atomic.
std::atomic<unsigned long> &capture::my_slot() { return total_[(kern::this_cpu + 1) % SLOTS].n; }

void capture::count() { my_slot().fetch_add(1, std::memory_order_relaxed); }

std::vector<captured> capture::frames() const {
  std::lock_guard<std::mutex> g(mu_);
  return std::vector<captured>(q_.begin(), q_.end());
}

std::vector<pcap::frame> capture::pcap() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<pcap::frame> out;
  for (auto &f : q_) out.push_back({f.bytes, f.at});
  return out;
}

void capture::push(captured f, bool keep) {
  // Without keeping, the queue and its lock are left alone, so counting CPUs do not contend for
  // it.
  if (!keep) {
    count();
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  count();  // with the frame, for a reader that holds the lock
  q_.push_back(std::move(f));
}

namespace {

// The driver's part of a received frame (data at its Ethernet header).
// False for a partial-checksum range outside the frame (reported).
bool rx_meta(struct sk_buff *skb, const rx_opts &o) {
  skb->ip_summed = o.ip_summed;
  if (o.ip_summed == CHECKSUM_PARTIAL) {
    // The 2 is the size of the checksum field. In a 60-byte frame, start 34 with offset 6 ends at
    // 42 and passes; start 54 ends at 62 and is refused.
    if (o.csum_start < ETH_HLEN || (unsigned int)o.csum_start + o.csum_offset + 2 > skb->len) {
      kern::host::report_failure("rx: partial checksum at " + std::to_string(o.csum_start) + "+" +
                                 std::to_string(o.csum_offset) + " outside a frame of " + std::to_string(skb->len));
      return false;
    }
    // The reverse of frame_of(): the option counts from the frame's first byte, the skb from its
    // head, hence the headroom.
    skb->csum_start = (u16)(skb_headroom(skb) + o.csum_start);
    skb->csum_offset = o.csum_offset;
  } else if (o.ip_summed == CHECKSUM_COMPLETE) {
    // A complete checksum covers what follows the Ethernet header. A frame with nothing there gets
    // 0, which also avoids a negative length.
    skb->csum = skb->len > ETH_HLEN ? csum_partial(skb->data + ETH_HLEN, (int)(skb->len - ETH_HLEN), 0) : 0;
  }
  if (o.gso_size) {
    skb_shinfo(skb)->gso_size = o.gso_size;
    skb_shinfo(skb)->gso_type = o.gso_type;
    skb_shinfo(skb)->gso_segs = o.gso_segs;
  }
  // The tag goes into the skb's metadata, as if the hardware had stripped it; the frame bytes stay
  // as given.
  if (o.vlan) __vlan_hwaccel_put_tag(skb, htons(o.vlan_proto), o.vlan_tci);
  return true;
}

// A main-table unicast route as `ip route` describes it.
struct fib_config route_cfg(__be32 dst, int plen, __be32 gw, const struct net_device &dev) {
  // Fields not set here stay zero. A zero `gw` means a route without a next hop, which is what an
  // empty `via` leads to.
  struct fib_config cfg = {};
  cfg.fc_family = AF_INET;
  cfg.fc_type = RTN_UNICAST;
  cfg.fc_table = RT_TABLE_MAIN;
  cfg.fc_dst = dst;
  cfg.fc_dst_len = (u8)plen;
  cfg.fc_gw4 = gw;
  cfg.fc_oif = dev.ifindex;
  return cfg;
}

}  // namespace

// --- host
capture &host::tx(struct net_device &dev) { return must_state(dev).tx; }
capture &host::stack(struct net_device &dev) { return must_state(dev).stack; }
capture &host::local(struct net_device &dev) { return must_state(dev).local; }

int host::rx(struct net_device &dev, const std::vector<u8> &bytes, rx_opts opts) {
  if (!netif_running(&dev)) {
    // A driver whose device is down hands nothing up: the frame is lost
    // at the device, counted as its drop.
    atomic64_inc(&dev.rx_dropped);
    return NET_RX_DROP;
  }
  // Stays the result when the allocation fails or rx_meta() refuses the options. The lambda writes
  // it by reference, so on_cpu() has to finish before the return.
  int rc = -ENOMEM;
  on_cpu(opts.cpu, [&] {
    // The extra NET_IP_ALIGN bytes make up for the reserve below. With a value of 2, the IP header
    // starts at 2 + 14 = 16, a 4-byte boundary.
    struct sk_buff *skb = netdev_alloc_skb(&dev, (unsigned int)bytes.size() + NET_IP_ALIGN);
    if (!skb) return;
    skb_reserve(skb, NET_IP_ALIGN);
    skb_put_data(skb, bytes.data(), (unsigned int)bytes.size());
    skb->dev = &dev;
    if (!rx_meta(skb, opts)) {
      kfree_skb(skb);
      return;
    }
    // Hands the skb over to the stack, so it must not be touched or freed afterwards. The metadata
    // has to be in place by now.
    rc = netif_receive_skb(skb);
  });
  return rc;
}

void host::connect(struct net_device &a, struct net_device &b) {
  must_state(a);
  must_state(b);
  if (&a == &b) {
    kern::host::report_failure(std::string("connect: ") + a.name + " to itself");
    return;
  }
  std::lock_guard<std::mutex> g(wire_mu);
  // Old wires go first, which keeps wire_ends right. If a was wired to b and is now connected to
  // c, the count goes from 2 to 0 and back to 2, and b is left unwired. Frames already in flight
  // are not dropped.
  unwire_locked(&a);
  unwire_locked(&b);
  state_of(&a)->peer = &b;
  state_of(&b)->peer = &a;
  wire_ends.fetch_add(2, std::memory_order_relaxed);
}

void host::connect(struct net_device &dev, gateway &gw) {
  must_state(dev);
  std::lock_guard<std::mutex> g(wire_mu);
  unwire_locked(&dev);
  // Stored as a plain pointer that queued frames copy, so the gateway must outlive both.
  // disconnect() removes the wire and those frames.
  state_of(&dev)->gw = &gw;
  wire_ends.fetch_add(1, std::memory_order_relaxed);
}

void host::disconnect(struct net_device &dev) {
  must_state(dev);
  std::lock_guard<std::mutex> g(wire_mu);
  unwire_locked(&dev);
  // Without this, frames queued earlier would still arrive after the wire is gone.
  drop_flights_locked(&dev);
}

// Runs until the queue is empty, including frames sent in response to delivered ones. A frame to a
// gateway that gives one answer counts as 2.
size_t host::deliver() {
  if (delivering || !in_flight_count.load(std::memory_order_acquire)) return 0;
  delivering = true;
  size_t moved = 0;
  for (;;) {
    flight f;
    {
      // Held just to take one frame: receiving may transmit again, and wire_send() locks the same
      // non-recursive mutex.
      std::lock_guard<std::mutex> g(wire_mu);
      if (in_flight.empty()) break;
      // Tested after the empty check, so exactly kStorm deliveries that drain the queue are no
      // failure.
      if (moved == kStorm) {
        in_flight.clear();
        in_flight_count.store(0, std::memory_order_release);
        kern::host::report_failure("wire: frames still moving after " + std::to_string(kStorm) +
                                   " deliveries (a loop?); the rest dropped");
        break;
      }
      f = std::move(in_flight.front());
      in_flight.pop_front();
      in_flight_count.store(in_flight.size(), std::memory_order_release);
    }
    moved++;
    if (f.to) {
      rx(*f.to, f.bytes, {.cpu = f.cpu});
    } else if (f.gw) {
      // The answers go back over the same wire, if it is still there.
      for (auto &answer : f.gw->receive(f.bytes, jiffies)) {
        // Locked anew for each answer, because the device may have been disconnected or rewired
        // while the gateway worked.
        std::lock_guard<std::mutex> g(wire_mu);
        dev_state *st = state_of(f.from);
        if (st && st->gw == f.gw) enqueue_locked({f.from, nullptr, nullptr, std::move(answer), f.cpu});
      }
    }
  }
  delivering = false;
  return moved;
}

int host::add_addr(struct net_device &dev, const std::string &cidr) {
  __be32 a;
  int plen;
  if (!parse_cidr(cidr, &a, &plen)) return -EINVAL;
  // Taken after parsing, so malformed text returns -EINVAL without the lock, and held across the
  // address change.
  kern::rtnl_guard g;
  return inet_addr_add(&dev, a, plen);
}

int host::del_addr(struct net_device &dev, const std::string &cidr) {
  __be32 a;
  int plen;
  if (!parse_cidr(cidr, &a, &plen)) return -EINVAL;
  kern::rtnl_guard g;
  return inet_addr_del(&dev, a, plen);
}

int host::add_route(const std::string &prefix, const std::string &via, struct net_device &dev, route_opts opts) {
  __be32 dst, gw = 0;
  int plen;
  // An empty `via` skips its parsing and leaves gw at 0; a non-empty one must be a plain address
  // without a prefix length.
  if (!parse_cidr(prefix, &dst, &plen) || (!via.empty() && !parse_ip(via, &gw))) return -EINVAL;
  struct fib_config cfg = route_cfg(dst, plen, gw, dev);
  cfg.fc_priority = opts.metric;
  cfg.fc_mtu = opts.mtu;
  cfg.fc_flags = opts.onlink ? RTNH_F_ONLINK : 0;
  kern::rtnl_guard g;
  // Receives the extended error text, which is dropped here: callers get the return code alone.
  struct netlink_ext_ack ack = {};
  return fib_table_insert(&init_net, &cfg, &ack);
}

int host::del_route(const std::string &prefix, const std::string &via, struct net_device &dev) {
  __be32 dst, gw = 0;
  int plen;
  if (!parse_cidr(prefix, &dst, &plen) || (!via.empty() && !parse_ip(via, &gw))) return -EINVAL;
  // Takes no route_opts, so metric, MTU and flags go into the lookup as zero.
  struct fib_config cfg = route_cfg(dst, plen, gw, dev);
  kern::rtnl_guard g;
  struct netlink_ext_ack ack = {};
  return fib_table_delete(&init_net, &cfg, &ack);
}

}  // namespace sim
