// The world both ingress fuzz targets run in, loaded and configured once per
// process: client interfaces of a SoftGRE (keyed), a VXLAN, a GENEVE and a
// VLAN-mode tunnel, a wired port, the upstream eth0 192.0.2.2/24 with a
// default route, wired to a scripted gateway 192.0.2.1, and a learned client
// behind each interface.
//
// Input: records of [selector][length, 2 bytes big-endian][frame]; a
// length beyond the input takes the rest. Selector bits 0-2: the device
// (downstream target; the upstream target always uses eth0), bit 3: CPU 1,
// bit 6: the clock moves 10 s before the frame (so reassembly queues age
// part way). Bit 7 of the first selector: a checkpoint after the frames:
// the MAC table is flushed, the clock moves past the reassembly timeout, and
// every byte the inputs left allocated must be gone; the clients are then
// learned again.
//
// Checked beyond the sanitizers: at a checkpoint nothing is left allocated
// and every device has the references it had after the configuration (in
// between, frames waiting in queues hold some).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "kern/rtnetlink.h"
#include "qel_vyna.h"
#include "sim/frame.h"
#include "sim/gateway.h"
#include "sim/host.h"

namespace dpfuzz {

namespace fr = sim::frame;

[[noreturn]] inline void finding(const char *what) {
  fprintf(stderr, "ingress fuzz: %s\n", what);
  abort();
}

constexpr fr::mac_t UP_MAC = fr::mac("02:00:00:00:00:e0");
constexpr fr::mac_t GW_MAC = fr::mac("02:00:00:00:0a:01");
constexpr u32 GW = fr::ip4("192.0.2.1");
constexpr u32 AP_IP = fr::ip4("192.0.2.2");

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

struct world {
  sim::host h{{.cpus = 2, .on_failure = [](const std::string &w) { finding(w.c_str()); }}};
  sim::gateway gw{{.mac = GW_MAC, .ip = GW}};
  struct net_device *devs[n_ifaces + 1] = {};
  struct net_device *up = nullptr;
  long baseline = 0;
  std::vector<int> baseline_refs;

  world() {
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
    learn();
    for (const auto &c : ifaces)
      h.rx(*dev_by(c.name),
           fr::eth(fr::broadcast_mac, c.mac).ipv4(fr::ip4("10.0.0.1"), GW).udp(1, 2).payload(20).build());
    settle();
    // Each tunnel keeps its previous route beside the current one: two
    // expiries of the route cache reach the steady state of two each.
    for (int i = 0; i < 2; i++) {
      h.advance(3001);
      learn();
    }
    qel_mac_flush();
    rcu_barrier();
    baseline = kern::host::allocations().live_kmalloc;
    baseline_refs = refs();
    learn();
  }

  struct net_device *dev_by(const char *name) {
    return h.dev(name);
  }

  // A frame from each client to nowhere on its segment.
  void learn() {
    for (const auto &c : ifaces)
      h.rx(*dev_by(c.name), fr::eth(fr::mac("02:00:00:00:01:ff"), c.mac)
                                .ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2"))
                                .udp(1, 2)
                                .payload(20)
                                .build());
    settle();
  }

  // Every capture emptied, and what the gateway and the log keep.
  void settle() {
    h.run_pending();
    for (auto *d : devs) {
      while (!h.tx(*d).empty()) h.tx(*d).pop();
      while (!h.stack(*d).empty()) h.stack(*d).pop();
      while (!h.local(*d).empty()) h.local(*d).pop();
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

  void run(const uint8_t *data, size_t size, bool upstream) {
    bool checkpoint = size && (data[0] & 0x80);
    size_t off = 0;
    while (off + 3 <= size) {
      uint8_t sel = data[off];
      size_t len = (size_t)data[off + 1] << 8 | data[off + 2];
      off += 3;
      if (len > size - off) len = size - off;
      std::vector<u8> f(data + off, data + off + len);
      off += len;
      if (f.size() < 14) continue;  // a driver drops runts before the stack
      if (sel & 0x40) h.advance(1000);
      struct net_device *dev = upstream ? up : devs[(sel & 7) % n_ifaces];
      h.rx(*dev, f, {.cpu = (sel >> 3) & 1});
      settle();
    }
    if (checkpoint) {
      qel_mac_flush();
      h.advance(3001);
      settle();
      rcu_barrier();
      if (kern::host::allocations().live_kmalloc != baseline) finding("memory left allocated at a checkpoint");
      if (refs() != baseline_refs) finding("device references left at a checkpoint");
      learn();
    }
  }
};

inline void run(const uint8_t *data, size_t size, bool upstream) {
  static world *w = new world();
  w->run(data, size, upstream);
}

}  // namespace dpfuzz
