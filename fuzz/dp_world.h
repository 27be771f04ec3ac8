// The world the ingress fuzz targets run in, loaded and configured once per
// process: client interfaces of a SoftGRE (keyed), a VXLAN, a GENEVE and a
// VLAN-mode tunnel, a wired port, the upstream eth0 192.0.2.2/24 with a
// default route, wired to a scripted gateway 192.0.2.1, and a learned client
// behind each interface.
//
// Input of the frame targets: records of [selector][length, 2 bytes
// big-endian][frame], at most max_frames of them (longer sequences reach
// nothing a shorter one does not, and slow every input down); a length
// beyond the input takes the rest. Selector
// bits 0-2: the device (downstream target; the upstream target always uses
// eth0), bit 3: CPU 1, bit 6: the clock moves 10 s before the frame (so
// reassembly queues age part way). Bit 7 of the first selector: after the
// frames the clock moves past the reassembly timeout (queues expire within
// the input).
//
// Between inputs (checkpoint.h) the reset flushes the MAC table and learns
// the clients again as the hooks do, and drops every reassembly queue: each
// input starts from the same table and no queue. The checkpoint (every 4096
// inputs and at exit): the MAC table flushed, the clock past the reassembly
// timeout, a grace period, and then nothing the inputs allocated may be
// left, neither kmalloc'ed nor per-CPU, and every device has the references
// it had after the configuration (in between, frames waiting in queues hold
// some).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "kern/rtnetlink.h"
#include "qel_vyna.h"
#include "reasm_input.h"
#include "sim/frame.h"
#include "sim/gateway.h"
#include "sim/host.h"

namespace dpfuzz {

namespace fr = sim::frame;

[[noreturn]] inline void finding(const char *what) {
  fprintf(stderr, "ingress fuzz: %s\n", what);
  abort();
}

using reasm::AP_IP;
using reasm::GW;
using reasm::GW_MAC;
using reasm::UP_MAC;

struct client_iface {
  const char *name;
  u16 vlan;
  u8 encap;       // of the tunnel; QEL_ENCAP_NONE for the port (VLAN 20's)
  fr::mac_t mac;  // the learned client behind it
};

// Index = selector bits 0-2 (mod the count); eth0 is the last.
inline const client_iface ifaces[] = {
    {"wlan0-v20", 20, QEL_ENCAP_SOFTGRE, fr::mac("02:00:00:00:01:0a")},
    {"wlan0-v30", 30, QEL_ENCAP_VXLAN, fr::mac("02:00:00:00:01:0b")},
    {"wlan0-v40", 40, QEL_ENCAP_GENEVE, fr::mac("02:00:00:00:01:0c")},
    {"wlan0-v50", 50, QEL_ENCAP_VLAN, fr::mac("02:00:00:00:01:0d")},
    {"eth2", 20, QEL_ENCAP_NONE, fr::mac("02:00:00:00:01:0e")},
};
constexpr size_t n_ifaces = sizeof(ifaces) / sizeof(ifaces[0]);

// Hands one input's frames to the world's devices.
struct world;
using feed_fn = void (*)(world &w, const uint8_t *data, size_t size);

struct world final : fuzzck::world_ops {
  sim::host h{{.cpus = 2, .on_failure = [](const std::string &w) { finding(w.c_str()); }}};
  sim::gateway gw{{.mac = GW_MAC, .ip = GW}};
  struct net_device *devs[n_ifaces + 1] = {};
  struct net_device *up = nullptr;
  feed_fn feed;
  u64 learned[n_ifaces] = {};  // incarnation of each client's record as learn() left it
  long baseline = 0;
  long baseline_percpu = 0;
  std::vector<int> baseline_refs;

  explicit world(feed_fn f) : feed(f) {
    for (size_t i = 0; i < n_ifaces; i++) devs[i] = &h.add_dev(ifaces[i].name, {.mtu = 1500});
    up = devs[n_ifaces] = &h.add_dev("eth0", {.mtu = 1500, .mac = UP_MAC});
    if (h.add_addr(*up, "192.0.2.2/24") != 0 || h.add_route("0.0.0.0/0", "192.0.2.1", *up) != 0)
      finding("no upstream address");
    h.connect(*up, gw);
    gw.set_peer(UP_MAC, AP_IP);
    if (h.load() != 0) finding("the module does not load");
    for (const auto &c : ifaces) {
      if (c.encap == QEL_ENCAP_NONE) continue;
      bool udp = c.encap == QEL_ENCAP_VXLAN || c.encap == QEL_ENCAP_GENEVE;
      bool ip = c.encap != QEL_ENCAP_VLAN;
      __be16 port = c.encap == QEL_ENCAP_VXLAN ? htons(4789) : c.encap == QEL_ENCAP_GENEVE ? htons(6081) : 0;
      if (qel_tunnel_add(c.vlan, c.encap, ip ? htonl(GW) : 0, 0, ip || udp ? c.vlan : 0, port, QEL_LS_ON) != 0)
        finding("a tunnel is refused");
      qel_hook_apply_tunnel(c.vlan, c.encap);
    }
    if (qel_hook_add_port(dev_by("eth2"), 20) != 0) finding("the port is refused");
    // The set-eth command: the context's reference, then the upstream hook.
    struct net_device *d = dev_get_by_name(&init_net, "eth0");
    rtnl_lock();
    WRITE_ONCE(qel_ctx.eth_dev, d);
    rtnl_unlock();
    if (qel_eth_hook_register(d) != 0) finding("the upstream hook is refused");
    // Everything the first frames allocate for good (the gateway's
    // neighbour entry, route caches) before the baseline.
    learn_by_frames();
    for (const auto &c : ifaces)
      h.rx(*dev_by(c.name),
           fr::eth(fr::broadcast_mac, c.mac).ipv4(fr::ip4("10.0.0.1"), GW).udp(1, 2).payload(20).build());
    settle();
    // Each tunnel keeps its previous route beside the current one: two
    // expiries of the route cache reach the steady state of two each.
    for (int i = 0; i < 2; i++) {
      h.advance(3001);
      learn_by_frames();
    }
    rebase();
  }

  // Only a test ends a world; the fuzz targets keep theirs to the end.
  ~world() { h.disconnect(*up); }

  struct net_device *dev_by(const char *name) {
    return h.dev(name);
  }

  // A frame from each client to nowhere on its segment.
  void learn_by_frames() {
    for (const auto &c : ifaces)
      h.rx(*dev_by(c.name), fr::eth(fr::mac("02:00:00:00:01:ff"), c.mac)
                                .ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2"))
                                .udp(1, 2)
                                .payload(20)
                                .build());
    settle();
  }

  // The clients as the hooks learn them from those frames, without the
  // frames: the reset between inputs.
  void learn() {
    h.on_cpu(0, [this] {
      for (size_t i = 0; i < n_ifaces; i++)
        qel_mac_learn(ifaces[i].mac.data(), devs[i], ifaces[i].vlan, ifaces[i].encap == QEL_ENCAP_NONE);
      for (size_t i = 0; i < n_ifaces; i++) learned[i] = incarnation(i);
    });
  }

  // Client i's record now (0: none); inside a read section.
  u64 incarnation(size_t i) {
    auto *e = (struct qel_mac_entry *)rhashtable_lookup(&qel_ctx.mac_table, ifaces[i].mac.data(), qel_mac_params);
    return e ? e->incarnation : 0;
  }

  // Whether the table holds the clients' records as learn() left them and
  // nothing else (a record that moved and came back is a new one). Most
  // inputs leave it so; flushing and learning again would allocate and
  // free through grace periods every input.
  bool table_as_learned() {
    if (atomic_read(&qel_ctx.mac_table.nelems) != (int)n_ifaces) return false;
    bool same = true;
    rcu_read_lock();
    for (size_t i = 0; i < n_ifaces && same; i++) same = incarnation(i) == learned[i];
    rcu_read_unlock();
    return same;
  }

  // Every capture emptied, and what the gateway and the log keep.
  void settle() {
    h.run_pending();
    for (auto *d : devs) {
      if (!h.tx(*d).empty()) h.tx(*d).clear();
      if (!h.stack(*d).empty()) h.stack(*d).clear();
      if (!h.local(*d).empty()) h.local(*d).clear();
    }
    gw.decapsulated().clear();
    gw.others().clear();
    gw.errors().clear();
    h.log_clear();
  }

  std::vector<int> refs() {
    std::vector<int> out;
    for (auto *d : devs) out.push_back(netdev_refcnt_read(d));
    return out;
  }

  // One frame into dev's receive path, and what it caused taken away.
  void rx(struct net_device &dev, const std::vector<u8> &f, int cpu) {
    h.rx(dev, f, {.cpu = cpu});
    settle();
  }

  void input(const uint8_t *data, size_t size) override {
    feed(*this, data, size);
    if (kern::host::ipfrag_queues()) kern::host::ipfrag_reset();
    if (!table_as_learned()) {
      qel_mac_flush();
      learn();
    }
    settle();
  }

  // The state a checkpoint measures: no MAC entry, every queue expired,
  // every deferred free run.
  void quiesce() {
    qel_mac_flush();
    h.advance(3001);
    settle();
    rcu_barrier();
  }

  const char *checkpoint() override {
    quiesce();
    const char *what = nullptr;
    if (kern::host::allocations().live_kmalloc != baseline) what = "memory left allocated at a checkpoint";
    else if (kern::host::allocations().live_percpu != baseline_percpu)
      what = "per-CPU memory left allocated at a checkpoint";
    else if (refs() != baseline_refs) what = "device references left at a checkpoint";
    learn();
    return what;
  }

  void rebase() override {
    quiesce();
    baseline = kern::host::allocations().live_kmalloc;
    baseline_percpu = kern::host::allocations().live_percpu;
    baseline_refs = refs();
    learn();
  }
};

constexpr size_t max_frames = 8;

// The frame targets' input (above): records into the device each names.
template <bool upstream>
void feed_records(world &w, const uint8_t *data, size_t size) {
  size_t off = 0;
  for (size_t n = 0; n < max_frames && off + 3 <= size; n++) {
    uint8_t sel = data[off];
    size_t len = (size_t)data[off + 1] << 8 | data[off + 2];
    off += 3;
    if (len > size - off) len = size - off;
    std::vector<u8> f(data + off, data + off + len);
    off += len;
    if (f.size() < 14) continue;  // a driver drops runts before the stack
    if (sel & 0x40) w.h.advance(1000);
    w.rx(upstream ? *w.up : *w.devs[(sel & 7) % n_ifaces], f, (sel >> 3) & 1);
  }
  if (size && (data[0] & 0x80)) {
    w.h.advance(3001);
    w.settle();
  }
}

// One input of a target: the world is made at the first.
inline void run(feed_fn feed, const uint8_t *data, size_t size) {
  static world *w = new world(feed);
  static fuzzck::runner &r = fuzzck::make_runner(*w, 4096, finding);
  r.input(data, size);
}

}  // namespace dpfuzz
