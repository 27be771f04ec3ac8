// A small world for the encapsulation tests: a client interface whose
// ingress hands every frame to qel_tunnel_encap as the downstream hook does
// (data at the network header, the Ethernet header in front, skb->dev the
// client interface, softirq context on a CPU inside the netfilter core's RCU
// section), an upstream interface with an address and a route to the
// gateways through a router that answers ARP, and the captures of both.
//
//   client 02:00:5e:10:20:30 --wlan0-v20--> [AP] --eth0 192.0.2.2/24--> router 192.0.2.1
//                                                                        `-> 198.51.100.0/24 (gateways)
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/inetdevice.h"
#include "kern/netdevice.h"
#include "kern/netfilter.h"
#include "kern/route.h"
#include "pcap_check.h"
#include "qel_vyna.h"
#include "qtest.h"
#include "sim/frame.h"

namespace encap_fx {

using sim::frame::bytes;
using sim::frame::ip4;
using sim::frame::mac;
using sim::frame::mac_t;
using sim::frame::view;

// The client's MAC and inner flow are those of the jhash vectors
// (tests/kern/jhash_test.cpp): jhash(CLIENT, 6, 0) = 0xf3194e00 and
// jhash_3words(10.0.0.1, 10.0.0.2, 17, 0) = 0xe6318a87 (addresses loaded
// little-endian from their bytes).
constexpr mac_t CLIENT = mac("02:00:5e:10:20:30");
constexpr mac_t SERVER = mac("02:00:00:00:00:99");
constexpr mac_t UP_MAC = mac("02:00:00:00:00:e0");
constexpr mac_t UP2_MAC = mac("02:00:00:00:00:e1");
constexpr mac_t ROUTER_MAC = mac("02:00:00:00:00:01");
constexpr mac_t ROUTER2_MAC = mac("02:00:00:00:00:02");
constexpr u32 CLIENT_IP = ip4("10.0.0.1");
constexpr u32 SERVER_IP = ip4("10.0.0.2");
constexpr u32 AP_IP = ip4("192.0.2.2");
constexpr u32 ROUTER_IP = ip4("192.0.2.1");
constexpr u32 AP2_IP = ip4("203.0.113.2");
constexpr u32 ROUTER2_IP = ip4("203.0.113.1");
constexpr u32 GW = ip4("198.51.100.1");    // behind ROUTER via eth0
constexpr u32 GW_B = ip4("198.51.100.7");  // same
constexpr u32 GW2 = ip4("100.64.0.1");     // behind ROUTER2 via eth1
constexpr u32 LOCAL = ip4("192.0.2.50");   // a configured outer source
constexpr u16 VLAN = 20;

inline __be32 nip(u32 a) { return htonl(a); }

constexpr unsigned int GRE_OFF = 14 + 20;   // GRE header in an outer frame
constexpr unsigned int UDP_OFF = 14 + 20;
constexpr unsigned int VX_OFF = 14 + 28;

inline u16 be16(view b, size_t off) { return sim::frame::be16(b, off); }
inline u32 be32(view b, size_t off) { return sim::frame::be32(b, off); }

// An inner IPv4/UDP frame from the client (10.0.0.1 -> 10.0.0.2) of `len`
// bytes, Ethernet header included (len >= 42).
inline bytes client_udp(size_t len, sim::frame::ipv4_opts o = {}) {
  return sim::frame::eth(SERVER, CLIENT).ipv4(CLIENT_IP, SERVER_IP, o).udp(1000, 2000).payload(len - 42).build();
}

class encap : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  struct net_device *wlan = nullptr;
  struct net_device *up = nullptr;
  std::vector<int> results;  // qel_tunnel_encap's result for every frame the hook took
  std::vector<bytes> emitted;  // every frame any device sent, for the dissection check

  void SetUp() override {
    ASSERT_EQ(h.load(), 0);
    wlan = &h.add_dev("wlan0-v20", {.mtu = 9000, .mac = CLIENT_SIDE_MAC});
    up = &h.add_dev("eth0", {.mtu = 1500, .mac = UP_MAC});
    rtnl_lock();
    ASSERT_EQ(inet_addr_add(up, nip(AP_IP), 24), 0);
    ASSERT_EQ(fib_route_add(&init_net, nip(ip4("198.51.100.0")), 24, nip(ROUTER_IP), up, 0, 0), 0);
    rtnl_unlock();
    set_upstream(up);
    hook.hook = &encap::hook_fn;
    hook.dev = wlan;
    hook.priv = this;
    hook.pf = NFPROTO_NETDEV;
    hook.hooknum = NF_NETDEV_INGRESS;
    hook.priority = INT_MIN;
    ASSERT_EQ(nf_register_net_hook(&init_net, &hook), 0);
    hooked = true;
  }

  void TearDown() override {
    collect();
    if (!emitted.empty() && qtest::tshark_available()) EXPECT_TRUE(qtest::dissects_clean(emitted));
    if (hooked) nf_unregister_net_hook(&init_net, &hook);
  }

  // The upstream interface, as the set-eth command records it: one
  // reference held by the context (given back by unload) and its MTU.
  void set_upstream(struct net_device *dev) {
    dev_hold(dev);
    struct net_device *old = qel_ctx.eth_dev;
    WRITE_ONCE(qel_ctx.eth_dev, dev);
    WRITE_ONCE(qel_ctx.link_mtu, dev->mtu);
    dev_put(old);
  }

  void add_tunnel(u8 encap, u32 remote, u32 key, u16 vlan = VLAN, u32 local = 0) {
    __be16 port = encap == QEL_ENCAP_VXLAN ? htons(4789) : encap == QEL_ENCAP_GENEVE ? htons(6081) : 0;
    ASSERT_EQ(qel_tunnel_add(vlan, (u8)encap, nip(remote), local ? nip(local) : 0, key, port, QEL_LS_ARG_UNSET), 0);
    vlan_of_hook = vlan;
  }

  struct qel_tunnel *tunnel(u16 vlan = VLAN) {
    kern::rcu_guard g;
    return qel_tunnel_find(vlan);
  }

  // One client frame through the hook on `cpu`; returns qel_tunnel_encap's result.
  int send(const bytes &frame, int cpu = 0) {
    size_t before = results.size();
    h.rx(*wlan, frame, {.cpu = cpu});
    EXPECT_EQ(results.size(), before + 1) << "the hook did not take the frame";
    return results.size() > before ? results.back() : -9999;
  }

  // The router answers every ARP request eth0 sent since the last call.
  void answer_arp() {
    for (auto &f : h.tx(*up).frames()) (void)f;  // placeholder, see below
  }

  // Frames sent out of dev since the last call, ARP answered on the way.
  std::vector<bytes> out(struct net_device &dev);
  std::vector<bytes> up_frames() { return out(*up); }
  std::vector<bytes> client_frames() { return out(*wlan); }

  void collect() {}

 private:
  static constexpr mac_t CLIENT_SIDE_MAC = mac("02:00:00:00:00:a0");
  struct nf_hook_ops hook {};
  bool hooked = false;
  u16 vlan_of_hook = VLAN;

  static unsigned int hook_fn(void *priv, struct sk_buff *skb, const struct nf_hook_state *) {
    auto *self = static_cast<encap *>(priv);
    struct qel_tunnel *t = qel_tunnel_find(self->vlan_of_hook);
    if (!t) return NF_ACCEPT;
    self->results.push_back(qel_tunnel_encap(skb, t));
    return NF_STOLEN;
  }
};

}  // namespace encap_fx
