// A small IPv4 world for the route, neighbour and output tests: one
// Ethernet device "up0" (192.0.2.2/24) with a default route via 192.0.2.1,
// and helpers that send a locally built IPv4 packet through a route lookup
// and ip_local_out on a CPU, read a neighbour's state, and answer ARP.
#pragma once
#include <gtest/gtest.h>

#include <optional>

#include "kern/arp.h"
#include "kern/ip.h"
#include "kern/neighbour.h"
#include "kern/route.h"
#include "kern/skbuff.h"
#include "qtest.h"
#include "sim/frame.h"

namespace ipv4_env {

namespace fr = sim::frame;
using bytes = fr::bytes;

inline const fr::mac_t kOurMac = fr::mac("02:00:00:00:00:02");
inline const fr::mac_t kGwMac = fr::mac("02:00:00:00:0a:01");
inline const fr::mac_t kBroadcast = fr::mac("ff:ff:ff:ff:ff:ff");
inline constexpr std::uint32_t kOurIp = fr::ip4("192.0.2.2");
inline constexpr std::uint32_t kGwIp = fr::ip4("192.0.2.1");
inline constexpr std::uint32_t kFarIp = fr::ip4("198.51.100.7");

// Network-order form of a host-order address.
inline __be32 be(std::uint32_t a) { return htonl(a); }

// The IPv4 packet of an Ethernet frame (the 14-byte header cut off).
inline bytes ip_part(const bytes &frame) { return bytes(frame.begin() + 14, frame.end()); }

// A UDP datagram from us to `to` with `n` payload bytes (as IPv4 bytes).
inline bytes udp_packet(std::uint32_t to, std::size_t n, fr::ipv4_opts o = {}, std::uint8_t seed = 0) {
  return ip_part(fr::eth(kGwMac, kOurMac).ipv4(kOurIp, to, o).udp(5000, 6000).payload(n, seed).build());
}

// The Ethernet frame that carries `ip` to `dst` from us.
inline bytes on_wire(const fr::mac_t &dst, const bytes &ip) {
  return fr::eth(dst, kOurMac, 0x0800).raw(fr::view(ip)).build();
}

class env : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  struct net_device &up = h.add_dev("up0", {.mac = kOurMac});

  void SetUp() override {
    ASSERT_EQ(h.add_addr(up, "192.0.2.2/24"), 0);
    ASSERT_EQ(h.add_route("0.0.0.0/0", "192.0.2.1", up), 0);
  }

  // Route lookup for `to`, then ip_local_out of `ip` (bytes from its IPv4
  // header) on CPU 0. The route lookup's error, else ip_local_out's result.
  // partial: the transport checksum is left to the device (CHECKSUM_PARTIAL;
  // `ip` carries the pseudo-header sum in its field).
  int send(const bytes &ip, std::uint32_t to, bool ignore_df = false, bool partial = false) {
    int rc = 0;
    h.on_cpu(0, [&] {
      struct flowi4 fl4 = {};
      fl4.daddr = be(to);
      struct rtable *rt = ip_route_output_key(&init_net, &fl4);
      if (IS_ERR(rt)) {
        rc = (int)PTR_ERR(rt);
        return;
      }
      struct sk_buff *skb = alloc_skb((unsigned int)ip.size() + LL_RESERVED_SPACE(rt->dst.dev), GFP_ATOMIC);
      if (!skb) {
        ip_rt_put(rt);
        rc = -ENOMEM;
        return;
      }
      skb_reserve(skb, (int)LL_RESERVED_SPACE(rt->dst.dev));
      skb_put_data(skb, ip.data(), (unsigned int)ip.size());
      skb_reset_network_header(skb);
      skb->ignore_df = ignore_df;
      if (partial) {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(skb_headroom(skb) + (ip[0] & 0x0f) * 4);
        skb->csum_offset = ip[9] == IPPROTO_TCP ? 16 : 6;
      }
      skb_dst_set(skb, &rt->dst);
      rc = ip_local_out(&init_net, nullptr, skb);
    });
    return rc;
  }

  // The state of the neighbour entry for `ip` on dev, or nullopt without one.
  std::optional<u8> state(std::uint32_t ip, struct net_device *dev = nullptr) {
    std::optional<u8> s;
    h.on_cpu(0, [&] {
      struct neighbour *n = __ipv4_neigh_lookup(dev ? dev : &up, be(ip));
      if (!n) return;
      s = READ_ONCE(n->nud_state);
      neigh_release(n);
    });
    return s;
  }

  // What we broadcast to find `target` (sender: our address on up0).
  static bytes arp_request_for(std::uint32_t target, std::optional<fr::mac_t> to = {}) {
    return fr::eth(to ? *to : kBroadcast, kOurMac).arp(1, kOurMac, kOurIp, fr::mac_t{}, target).build();
  }
  // The gateway's answer to us.
  static bytes arp_reply_from(std::uint32_t ip, const fr::mac_t &mac) {
    return fr::eth(kOurMac, mac).arp_reply(mac, ip, kOurMac, kOurIp).build();
  }

  // Resolves the gateway: a frame goes out, the request is answered.
  void resolve_gateway() {
    ASSERT_EQ(send(udp_packet(kFarIp, 10), kFarIp), 0);
    ASSERT_EQ(h.tx(up).size(), 1u);
    ASSERT_EQ(h.tx(up).pop().bytes, arp_request_for(kGwIp));
    ASSERT_EQ(h.rx(up, arp_reply_from(kGwIp, kGwMac)), NET_RX_SUCCESS);
    ASSERT_EQ(h.tx(up).size(), 1u);
    h.tx(up).clear();
    ASSERT_EQ(state(kGwIp), NUD_REACHABLE);
  }
};

}  // namespace ipv4_env
