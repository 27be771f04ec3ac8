// A small world for the encapsulation tests: a client interface whose
// ingress hands every frame to qel_tunnel_encap as the downstream hook does
// (data at the network header, the Ethernet header in front, skb->dev the
// client interface, softirq context on a CPU inside the netfilter core's RCU
// section), an upstream interface with an address, a gateway on its link
// that answers ARP and takes the tunnel packets apart, a route to a network
// behind that gateway, and the captures of both interfaces.
//
//   client 02:00:5e:10:20:30 --wlan0-v20--> [AP] --eth0 192.0.2.2/24--> gateway 192.0.2.1
//                                                                        `-> 198.51.100.0/24
//
// Every frame either interface sends and every frame the gateway answers
// with is kept; at the end of each test they must dissect clean in tshark
// and the gateway must have found nothing malformed.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kern/byteorder.h"
#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/ip.h"
#include "kern/netdevice.h"
#include "kern/netfilter.h"
#include "kern/route.h"
#include "kern/skbuff.h"
#include "pcap_check.h"
#include "qel_vyna.h"
#include "qtest.h"
#include "rx_skb.h"
#include "sim/frame.h"
#include "sim/gateway.h"

namespace encap_fx {

namespace fr = sim::frame;
using fr::bytes;
using fr::ip4;
using fr::mac;
using fr::mac_t;
using fr::view;

// The client's MAC and inner flow are those of the jhash vectors
// (tests/kern/jhash_test.cpp): jhash(CLIENT, 6, 0) = 0xf3194e00 and
// jhash_3words(10.0.0.1, 10.0.0.2, 17, 0) = 0xe6318a87 (addresses loaded
// little-endian from their bytes).
constexpr mac_t CLIENT = mac("02:00:5e:10:20:30");
constexpr mac_t SERVER = mac("02:00:00:00:00:99");
constexpr mac_t WLAN_MAC = mac("02:00:00:00:00:a0");
constexpr mac_t UP_MAC = mac("02:00:00:00:00:e0");
constexpr mac_t UP2_MAC = mac("02:00:00:00:00:e1");
constexpr mac_t GW_MAC = mac("02:00:00:00:0a:01");
constexpr mac_t GW2_MAC = mac("02:00:00:00:0a:02");
constexpr u32 CLIENT_IP = ip4("10.0.0.1");
constexpr u32 SERVER_IP = ip4("10.0.0.2");
constexpr u32 AP_IP = ip4("192.0.2.2");
constexpr u32 GW = ip4("192.0.2.1");         // the gateway on eth0's link
constexpr u32 GW_FAR = ip4("198.51.100.7");  // behind GW
constexpr u32 AP2_IP = ip4("203.0.113.2");
constexpr u32 GW2 = ip4("203.0.113.1");   // the gateway on eth1's link
constexpr u32 LOCAL = ip4("192.0.2.50");  // a configured outer source
constexpr u16 VLAN = 20;

inline __be32 nip(u32 a) { return htonl(a); }

constexpr size_t IP_OFF = 14;        // outer IPv4 header in an outer frame
constexpr size_t GRE_OFF = 14 + 20;  // GRE header
constexpr size_t UDP_OFF = 14 + 20;  // UDP header
constexpr size_t VX_OFF = 14 + 28;   // VXLAN/GENEVE header

inline u16 be16(view b, size_t off) { return fr::be16(b, off); }
inline u32 be32(view b, size_t off) { return fr::be32(b, off); }

// An inner IPv4/UDP frame from the client (10.0.0.1 -> 10.0.0.2) of `len`
// bytes, Ethernet header included (len >= 42).
inline bytes client_udp(size_t len, fr::ipv4_opts o = {}) {
  return fr::eth(SERVER, CLIENT).ipv4(CLIENT_IP, SERVER_IP, o).udp(1000, 2000).payload(len - 42).build();
}

// The client frame with an 802.1Q tag for `vlan` behind the addresses
// (unchanged for VLAN 0).
inline bytes tagged(const bytes &f, u16 vlan) {
  if (!vlan) return f;
  bytes t(f.begin(), f.begin() + 12);
  t.insert(t.end(), {0x81, 0x00, (u8)(vlan >> 8), (u8)vlan});
  t.insert(t.end(), f.begin() + 12, f.end());
  return t;
}

// Puts IPv4 fragments (each an Ethernet frame with l2_hlen bytes of L2
// header, in order, one identification) back into one frame: the first
// piece's headers, the payloads joined, total length and fragment field
// fixed, header checksum recomputed. Empty when they do not join up.
inline bytes join_fragments(const std::vector<bytes> &pieces, size_t l2_hlen) {
  if (pieces.empty()) return {};
  bytes out(pieces[0].begin(), pieces[0].begin() + (long)(l2_hlen + fr::ipv4_at(pieces[0], l2_hlen).ihl));
  size_t payload = 0;
  for (const bytes &p : pieces) {
    auto ip = fr::ipv4_at(p, l2_hlen);
    if (ip.frag_off * 8u != payload || ip.id != fr::ipv4_at(pieces[0], l2_hlen).id) return {};
    out.insert(out.end(), p.begin() + (long)(l2_hlen + ip.ihl), p.begin() + (long)(l2_hlen + ip.tot_len));
    payload += ip.tot_len - ip.ihl;
  }
  fr::put16(out, l2_hlen + 2, (u16)(out.size() - l2_hlen));
  fr::put16(out, l2_hlen + 6, (u16)(be16(out, l2_hlen + 6) & 0x4000));
  fr::put16(out, l2_hlen + 10, 0);
  fr::put16(out, l2_hlen + 10, fr::inet_csum(view(out).subspan(l2_hlen, fr::ipv4_at(out, l2_hlen).ihl)));
  return out;
}

class encap : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  struct net_device *wlan = nullptr;
  struct net_device *up = nullptr;
  struct net_device *up2 = nullptr;  // add_second_upstream()
  sim::gateway gw{{.mac = GW_MAC, .ip = GW}};
  sim::gateway gw2{{.mac = GW2_MAC, .ip = GW2}};
  bool auto_arp = true;        // the gateways answer ARP as frames leave
  std::vector<int> results;    // qel_tunnel_encap's result for every frame the hook took
  std::vector<bytes> emitted;  // every frame on either link, for the dissection check
  u16 vlan_of_hook = VLAN;     // the tunnel the hook hands frames to
  // Runs once inside the hook, just before the next frame is handed over
  // (to arm a fault that the receive buffer itself must not meet).
  std::function<void()> in_hook;

  void SetUp() override {
    ASSERT_EQ(h.load(), 0);
    wlan = &h.add_dev("wlan0-v20", {.mtu = 9000, .mac = WLAN_MAC});
    up = &h.add_dev("eth0", {.mtu = 1500, .mac = UP_MAC});
    ASSERT_EQ(h.add_addr(*up, "192.0.2.2/24"), 0);
    ASSERT_EQ(h.add_route("198.51.100.0/24", "192.0.2.1", *up), 0);
    set_upstream(up);
    hook_.hook = &encap::hook_fn;
    hook_.dev = wlan;
    hook_.priv = this;
    hook_.pf = NFPROTO_NETDEV;
    hook_.hooknum = NF_NETDEV_INGRESS;
    hook_.priority = INT_MIN;
    ASSERT_EQ(nf_register_net_hook(&init_net, &hook_), 0);
    hooked_ = true;
  }

  void TearDown() override {
    if (hooked_) nf_unregister_net_hook(&init_net, &hook_);
    pump();
    for (const auto &e : gw.errors()) ADD_FAILURE() << "gateway: " << e;
    for (const auto &e : gw2.errors()) ADD_FAILURE() << "gateway 2: " << e;
    if (!emitted.empty() && qtest::tshark_available()) {
      EXPECT_TRUE(qtest::dissects_clean(emitted));
    }
  }

  // The upstream interface as the set-eth command records it: one
  // reference held by the context (given back at unload) and its MTU.
  void set_upstream(struct net_device *dev) {
    if (dev) dev_hold(dev);
    struct net_device *old = qel_ctx.eth_dev;
    WRITE_ONCE(qel_ctx.eth_dev, dev);
    WRITE_ONCE(qel_ctx.link_mtu, dev ? dev->mtu : 0u);
    if (old) dev_put(old);
  }

  // eth1 203.0.113.2/24 with gw2 on its link and 100.64.0.0/24 behind it.
  struct net_device &add_second_upstream() {
    up2 = &h.add_dev("eth1", {.mtu = 1500, .mac = UP2_MAC});
    EXPECT_EQ(h.add_addr(*up2, "203.0.113.2/24"), 0);
    return *up2;
  }

  void add_tunnel(u8 encap, u32 remote, u32 key, u16 vlan = VLAN, u32 local = 0) {
    __be16 port = encap == QEL_ENCAP_VXLAN ? htons(4789) : encap == QEL_ENCAP_GENEVE ? htons(6081) : 0;
    ASSERT_EQ(qel_tunnel_add(vlan, encap, nip(remote), local ? nip(local) : 0, key, port, QEL_LS_ARG_UNSET), 0);
    vlan_of_hook = vlan;
  }
  void use_vlan(u16 vlan) { vlan_of_hook = vlan; }

  // The live record (the test is the only writer of the table).
  struct qel_tunnel *tunnel(u16 vlan = VLAN) {
    kern::rcu_guard g;
    return qel_tunnel_find(vlan);
  }

  // One client frame through the hook on `cpu`; returns qel_tunnel_encap's
  // result. The links are pumped afterwards (ARP answered).
  int send(const bytes &frame, int cpu = 0) {
    size_t before = results.size();
    h.rx(*wlan, frame, {.cpu = cpu});
    pump();
    EXPECT_EQ(results.size(), before + 1) << "the hook did not take the frame";
    return results.size() > before ? results.back() : -9999;
  }

  // A frame with its transport checksum left to the device, as a local
  // sender hands it over (the field holds the pseudo-header sum), and, with
  // a gso_size, a TCP/IPv4 GSO frame as a driver's receive offload gives it:
  // straight into qel_tunnel_encap with data at the network header.
  // csum_offset: 16 for TCP, 6 for UDP.
  int send_partial(const bytes &frame, u16 csum_offset, u16 gso_size = 0, int cpu = 0) {
    int res = -9999;
    h.on_cpu(cpu, [&] {
      struct sk_buff *skb = qtest::rx_skb(wlan, frame);
      ASSERT_NE(skb, nullptr);
      skb_set_transport_header(skb, 20);
      u8 *l4 = skb_transport_header(skb);
      unsigned int l4len = (unsigned int)frame.size() - 14 - 20;
      u32 pseudo = fr::csum_add(view(frame).subspan(14 + 12, 8)) + frame[14 + 9] + l4len;
      u16 field = (u16)~fr::inet_csum({}, pseudo);
      l4[csum_offset] = (u8)(field >> 8);
      l4[csum_offset + 1] = (u8)field;
      if (gso_size) {
        unsigned int payload = l4len - 20;
        skb_shinfo(skb)->gso_size = gso_size;
        skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
        skb_shinfo(skb)->gso_segs = (u16)((payload + gso_size - 1) / gso_size);
      }
      skb->ip_summed = CHECKSUM_PARTIAL;
      skb->csum_start = (u16)(l4 - skb->head);
      skb->csum_offset = csum_offset;
      kern::rcu_guard g;
      res = qel_tunnel_encap(skb, tunnel(vlan_of_hook));
    });
    pump();
    return res;
  }
  int send_gso(const bytes &frame, u16 gso_size, int cpu = 0) { return send_partial(frame, 16, gso_size, cpu); }

  // Moves what the interfaces sent to the gateways (ARP answered while
  // auto_arp), and the answers back in, until the links are quiet. Frames
  // sent out of eth0/eth1 pile up for up_frames()/up2_frames() (ARP for
  // arp_frames()), those out of the client interface for client_frames().
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      moved |= drain(*up, gw, up_out_);
      if (up2) moved |= drain(*up2, gw2, up2_out_);
      while (!h.tx(*wlan).empty()) {
        bytes b = h.tx(*wlan).pop().bytes;
        emitted.push_back(b);
        client_out_.push_back(std::move(b));
      }
    }
  }

  // An ARP request held back (auto_arp false) answered now.
  void answer(sim::gateway &g, struct net_device &dev, const bytes &request) {
    for (auto &r : g.receive(request, h.now())) {
      emitted.push_back(r);
      h.rx(dev, r);
    }
    pump();
  }

  // Frames sent out of each interface since the last call (ARP apart).
  std::vector<bytes> up_frames() { return take(up_out_); }
  std::vector<bytes> up2_frames() { return take(up2_out_); }
  std::vector<bytes> client_frames() { return take(client_out_); }
  std::vector<bytes> arp_frames() { return take(arp_out_); }

  // The tunnel packets the gateway took apart since the last call.
  std::vector<sim::gateway::inner_frame> decapsulated(sim::gateway &g) {
    auto v = std::move(g.decapsulated());
    g.decapsulated().clear();
    return v;
  }

 private:
  struct nf_hook_ops hook_ {};
  bool hooked_ = false;
  std::vector<bytes> up_out_, up2_out_, client_out_, arp_out_;

  static std::vector<bytes> take(std::vector<bytes> &v) {
    std::vector<bytes> r = std::move(v);
    v.clear();
    return r;
  }

  bool drain(struct net_device &dev, sim::gateway &g, std::vector<bytes> &out) {
    bool moved = false;
    while (!h.tx(dev).empty()) {
      moved = true;
      bytes b = h.tx(dev).pop().bytes;
      emitted.push_back(b);
      bool arp = b.size() >= 14 && be16(b, 12) == 0x0806;
      (arp ? arp_out_ : out).push_back(b);
      if (arp && !auto_arp) continue;
      for (auto &r : g.receive(b, h.now())) {
        emitted.push_back(r);
        h.rx(dev, r);
      }
    }
    return moved;
  }

  static unsigned int hook_fn(void *priv, struct sk_buff *skb, const struct nf_hook_state *) {
    auto *self = static_cast<encap *>(priv);
    struct qel_tunnel *t = qel_tunnel_find(self->vlan_of_hook);
    if (!t) return NF_ACCEPT;
    if (self->in_hook) {
      auto fn = std::move(self->in_hook);
      self->in_hook = nullptr;
      fn();
    }
    self->results.push_back(qel_tunnel_encap(skb, t));
    return NF_STOLEN;
  }
};

}  // namespace encap_fx
