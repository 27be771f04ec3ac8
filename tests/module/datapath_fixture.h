// The datapath world: a loaded module with client interfaces of two VLANs,
// two wired ports, an upstream interface wired to a scripted gateway, and the
// tunnels and hooks configured as the add-tunnel, add-port and set-eth
// commands configure them. Frames go into the devices' real receive paths
// (the module's hooks run there) and are read back as bytes from what the
// devices sent and from what their stacks accepted.
//
//   A --wlan0-v20--+                    +-- C  eth2 (port, VLAN 20)
//   B --wlan1-v20--+-- [AP] --eth0 192.0.2.2/24-- gateway 192.0.2.1
//   E --wlan0-v10--+                    +-- D  eth3 (port, VLAN 20)
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook_fixture.h"
#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/netdevice.h"
#include "pcap_check.h"
#include "qel_vyna.h"
#include "qtest.h"
#include "sim/frame.h"
#include "sim/gateway.h"

namespace dp {

namespace fr = sim::frame;
using fr::bytes;
using fr::ip4;
using fr::mac;
using fr::mac_t;
using fr::view;

constexpr mac_t A = mac("02:00:00:00:01:0a");  // behind wlan0-v20
constexpr mac_t B = mac("02:00:00:00:01:0b");  // behind wlan1-v20
constexpr mac_t C = mac("02:00:00:00:01:0c");  // behind port eth2
constexpr mac_t D = mac("02:00:00:00:01:0d");  // behind port eth3
constexpr mac_t E = mac("02:00:00:00:01:0e");  // behind wlan0-v10
constexpr mac_t X = mac("02:00:00:00:01:ff");  // nowhere
constexpr mac_t BCAST = fr::broadcast_mac;
constexpr mac_t UP_MAC = mac("02:00:00:00:00:e0");
constexpr mac_t GW_MAC = mac("02:00:00:00:0a:01");
constexpr u32 AP_IP = ip4("192.0.2.2");
constexpr u32 GW = ip4("192.0.2.1");
constexpr u32 OTHER_GW = ip4("192.0.2.9");
constexpr u16 VLAN = 20;
constexpr u16 VLAN10 = 10;

inline __be32 nip(u32 a) { return htonl(a); }

// An IPv4/UDP frame of `len` bytes (Ethernet header included, len >= 42).
inline bytes udp_frame(mac_t dst, mac_t src, size_t len = 100, fr::ipv4_opts o = {}) {
  return fr::eth(dst, src).ipv4(ip4("10.0.0.1"), ip4("10.0.0.2"), o).udp(1000, 2000).payload(len - 42).build();
}

// The frame with an in-band 802.1Q tag for `vlan` behind the addresses.
inline bytes tagged(const bytes &f, u16 vlan) {
  bytes t(f.begin(), f.begin() + 12);
  t.insert(t.end(), {0x81, 0x00, (u8)(vlan >> 8), (u8)vlan});
  t.insert(t.end(), f.begin() + 12, f.end());
  return t;
}

struct counters {
  u64 hook_pkts = 0, hook_bytes = 0, tx_pkts = 0, tx_bytes = 0, sw_pkts = 0, ls_pkts = 0, ls_bytes = 0, ls_flood = 0;
  bool operator==(const counters &) const = default;
};

inline std::ostream &operator<<(std::ostream &o, const counters &c) {
  return o << "{hook " << c.hook_pkts << "/" << c.hook_bytes << ", tx " << c.tx_pkts << "/" << c.tx_bytes << ", sw "
           << c.sw_pkts << ", ls " << c.ls_pkts << "/" << c.ls_bytes << ", flood " << c.ls_flood << "}";
}

inline counters module_counters() {
  counters c{};
  u64 flaps;
  qel_sum_stats(&c.hook_pkts, &c.hook_bytes, &c.tx_pkts, &c.tx_bytes);
  qel_sum_local_switch(&c.ls_pkts, &c.ls_bytes, &c.ls_flood, &flaps);
  int cpu;
  for_each_possible_cpu(cpu) c.sw_pkts += per_cpu_ptr(qel_ctx.stats, cpu)->sw_pkts;
  return c;
}

struct ls_counters {
  u64 pkts = 0, bytes = 0, flood = 0;
  bool operator==(const ls_counters &) const = default;
};

inline ls_counters tunnel_counters(u16 vlan) {
  ls_counters c{};
  kern::rcu_guard g;
  const struct qel_tunnel *t = qel_tunnel_find(vlan);
  if (t) qel_tunnel_sum_stats(t, &c.pkts, &c.bytes, &c.flood);
  return c;
}

class world : public hooktest::loaded {
 protected:
  struct net_device *w0 = nullptr, *w1 = nullptr, *w10 = nullptr, *p0 = nullptr, *p1 = nullptr, *up = nullptr;
  sim::gateway gw{{.mac = GW_MAC, .ip = GW}};
  std::vector<bytes> emitted;  // every frame sent on the upstream link, for the dissection check

  void SetUp() override {
    hooktest::loaded::SetUp();
    w0 = &h.add_dev("wlan0-v20", {.mtu = 1500, .mac = mac("02:00:00:00:00:a0")});
    w1 = &h.add_dev("wlan1-v20", {.mtu = 1500, .mac = mac("02:00:00:00:00:a1")});
    w10 = &h.add_dev("wlan0-v10", {.mtu = 1500, .mac = mac("02:00:00:00:00:a2")});
    p0 = &h.add_dev("eth2", {.mtu = 1500, .mac = mac("02:00:00:00:00:b0")});
    p1 = &h.add_dev("eth3", {.mtu = 1500, .mac = mac("02:00:00:00:00:b1")});
    up = &h.add_dev("eth0", {.mtu = 1500, .mac = UP_MAC});
    ASSERT_EQ(h.add_addr(*up, "192.0.2.2/24"), 0);
  }

  void TearDown() override {
    for (const auto &e : gw.errors()) ADD_FAILURE() << "gateway: " << e;
    if (!emitted.empty() && qtest::tshark_available()) {
      EXPECT_TRUE(qtest::dissects_clean(emitted));
    }
  }

  // The add-tunnel command: the tunnel, then the hooks of its VLAN.
  void tunnel(u16 vlan, u8 encap, u8 ls = QEL_LS_ON, u32 key = 0, u32 remote = GW) {
    bool udp = encap == QEL_ENCAP_VXLAN || encap == QEL_ENCAP_GENEVE;
    bool ip = encap != QEL_ENCAP_NONE && encap != QEL_ENCAP_VLAN;
    __be16 port = encap == QEL_ENCAP_VXLAN ? htons(4789) : encap == QEL_ENCAP_GENEVE ? htons(6081) : 0;
    ASSERT_EQ(qel_tunnel_add(vlan, encap, ip ? nip(remote) : 0, 0, key ? key : (udp ? vlan : 0), port, ls), 0);
    qel_hook_apply_tunnel(vlan, encap);
  }
  // The add-port command for both ports (VLAN 20).
  void ports() {
    ASSERT_EQ(qel_hook_add_port(p0, VLAN), 0);
    ASSERT_EQ(qel_hook_add_port(p1, VLAN), 0);
  }
  // The set-eth command, with the gateway on the upstream link.
  void upstream() {
    h.connect(*up, gw);
    ASSERT_EQ(hooktest::set_eth(*up), 0);
  }

  // A frame into dev's receive path; its NET_RX_* result.
  int rx(struct net_device *dev, const bytes &f, int cpu = 0) { return h.rx(*dev, f, {.cpu = cpu}); }

  // What dev sent since the last call (ARP toward the gateway apart).
  std::vector<bytes> sent(struct net_device *dev) {
    std::vector<bytes> out;
    while (!h.tx(*dev).empty()) {
      bytes b = h.tx(*dev).pop().bytes;
      if (dev == up) emitted.push_back(b);
      if (dev == up && fr::be16(b, 12) == 0x0806) continue;
      out.push_back(std::move(b));
    }
    return out;
  }
  // What dev's stack accepted since the last call (on the upstream, the
  // gateway's ARP answers apart).
  std::vector<bytes> accepted(struct net_device *dev) {
    std::vector<bytes> out;
    while (!h.stack(*dev).empty()) {
      bytes b = h.stack(*dev).pop().bytes;
      if (dev == up && fr::be16(b, 12) == 0x0806) continue;
      out.push_back(std::move(b));
    }
    return out;
  }
  // Every capture emptied (the upstream's also feeds the dissection check).
  void drain() {
    for (auto *d : {w0, w1, w10, p0, p1, up}) {
      sent(d);
      accepted(d);
    }
    gw.decapsulated().clear();
  }

  // Learns mac behind dev: a frame from it to nowhere on the local
  // segment, whatever it then does; the captures are emptied.
  void learn(struct net_device *dev, mac_t m) {
    rx(dev, udp_frame(X, m));
    drain();
  }
};

}  // namespace dp
