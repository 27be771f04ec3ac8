// Gateway frames through the upstream hook: SoftGRE (key, inner tag, VLAN-0
// tunnels, reassembly), VXLAN and GENEVE, delivery to the learned client or
// a flood, VLAN mode, and what is left to the stack untouched.
#include <initializer_list>

#include "datapath_fixture.h"
#include "kern/ip_fragment.h"

namespace {

using namespace dp;

// A gateway frame and where it must go.
struct gw_case {
  const char *what;
  bytes f;
  struct net_device *to;  // nullptr: left to the stack
  bytes inner;            // what `to` sends
};

class decap : public world {
 protected:
  void SetUp() override {
    world::SetUp();
    upstream();
    gw.set_peer(UP_MAC, AP_IP);
  }
  // Frames from the gateway into the upstream interface.
  int from_gw(const bytes &f, int cpu = 0) { return rx(up, f, cpu); }
  // A gateway frame `f` reaches `to` as `inner`; or, `to` NULL, it is left
  // to the stack as it came and none of `quiet` sends anything.
  void expect_taken_or_left(const bytes &f, struct net_device *to, const bytes &inner,
                            std::initializer_list<struct net_device *> quiet) {
    from_gw(f);
    if (to) {
      EXPECT_EQ(sent(to), std::vector<bytes>{inner});
      EXPECT_TRUE(accepted(up).empty());
    } else {
      EXPECT_EQ(accepted(up), std::vector<bytes>{f});
      for (struct net_device *d : quiet) EXPECT_TRUE(sent(d).empty()) << d->name;
    }
  }
};

// A frame from the gateway to the AP's stack, untouched by the module.
bytes plain_udp_to_ap(size_t payload, fr::ipv4_opts o = {}) {
  return fr::eth(UP_MAC, GW_MAC).ipv4(GW, AP_IP, o).udp(5353, 53).payload(payload).build();
}

TEST_F(decap, softgre_key_selects_the_vlan_and_the_remote_must_match) {
  struct net_device *w42 = &h.add_dev("wlan0-v42", {.mtu = 1500});
  tunnel(42, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 42);
  const mac_t K = mac("02:00:00:00:01:42");
  learn(w42, K);
  bytes inner = udp_frame(K, X, 200);
  EXPECT_EQ(from_gw(gw.softgre(inner, 42)), NET_RX_SUCCESS);
  EXPECT_EQ(sent(w42), std::vector<bytes>{inner});
  EXPECT_TRUE(accepted(up).empty());

  bytes elsewhere = gw.softgre(inner, 42, {.src = OTHER_GW});
  from_gw(elsewhere);
  EXPECT_TRUE(sent(w42).empty());
  EXPECT_EQ(accepted(up), std::vector<bytes>{elsewhere});
}

TEST_F(decap, an_inner_tag_selects_the_vlan_and_the_key_is_only_the_fallback) {
  struct net_device *w7 = &h.add_dev("wlan0-v7", {.mtu = 1500});
  struct net_device *w42 = &h.add_dev("wlan0-v42", {.mtu = 1500});
  tunnel(42, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 42);
  const mac_t K = mac("02:00:00:00:01:42");
  learn(w42, K);
  bytes inner = udp_frame(K, X, 200);
  bytes f = gw.softgre(tagged(inner, 7), 42);
  // VLAN 7 has no tunnel: not taken, whatever the key says.
  from_gw(f);
  EXPECT_EQ(accepted(up), std::vector<bytes>{f});
  EXPECT_TRUE(sent(w7).empty() && sent(w42).empty());
  // With one, the frame reaches VLAN 7's client without its tag.
  tunnel(7, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 7);
  learn(w7, K);
  from_gw(f);
  EXPECT_EQ(sent(w7), std::vector<bytes>{inner});
  EXPECT_TRUE(accepted(up).empty());
}

TEST_F(decap, key_zero_or_beyond_4094_is_only_for_a_vlan_0_tunnel) {
  struct net_device *w = &h.add_dev("wlan5", {.mtu = 1500});
  const mac_t K = mac("02:00:00:00:01:50");
  struct Case {
    const char *what;
    std::optional<u32> key;
    bool tag0;  // an inner tag with VID 0
  } cases[] = {{"no key", std::nullopt, false},
               {"key 0", 0u, false},
               {"key 4095", 4095u, false},
               {"key 70000", 70000u, false},
               {"a tag of VID 0 and key 4095", 4095u, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes inner = udp_frame(K, X, 100);
    bytes f = gw.softgre(c.tag0 ? tagged(inner, 0) : inner, c.key);
    from_gw(f);
    EXPECT_EQ(accepted(up), std::vector<bytes>{f}) << "no VLAN-0 tunnel";
  }
  tunnel(0, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 0);
  learn(w, K);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes inner = udp_frame(K, X, 100);
    from_gw(gw.softgre(c.tag0 ? tagged(inner, 0) : inner, c.key));
    EXPECT_EQ(sent(w), std::vector<bytes>{inner});
    EXPECT_TRUE(accepted(up).empty());
  }
}

// The key follows the checksum word when one is present, and the inner
// frame follows every optional word; without a tag the key names VLANs 1
// to 4094, both ends included.
TEST_F(decap, softgre_optional_words_and_the_key_range) {
  const u16 vlans[] = {1, 42, 4094};
  for (u16 v : vlans) {
    struct net_device *w = &h.add_dev("wlan0-v" + std::to_string(v), {.mtu = 1500});
    tunnel(v, QEL_ENCAP_SOFTGRE, QEL_LS_ON, v);
    learn(w, mac_t{0x02, 0, 0, 0, (u8)(v >> 8), (u8)v});
  }
  struct Case {
    const char *what;
    fr::gre_opts g;
    u16 vlan;
    bool tag;  // the VLAN in an inner tag rather than in the key
  } cases[] = {
      {"checksum and key", {.key = 42u, .csum = true}, 42, false},
      {"key and sequence", {.key = 42u, .seq = 0x2a2a2a2au}, 42, false},
      {"checksum, key and sequence", {.key = 42u, .csum = true, .seq = 7u}, 42, false},
      {"checksum and sequence, the tag names the VLAN", {.csum = true, .seq = 42u}, 42, true},
      {"checksum, key and sequence around a tag", {.key = 4094u, .csum = true, .seq = 1u}, 42, true},
      {"key 1", {.key = 1u}, 1, false},
      {"key 4094", {.key = 4094u}, 4094, false},
      {"checksum and key 4094", {.key = 4094u, .csum = true}, 4094, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct net_device *to = h.dev("wlan0-v" + std::to_string(c.vlan));
    bytes inner = udp_frame(mac_t{0x02, 0, 0, 0, (u8)(c.vlan >> 8), (u8)c.vlan}, X, 120);
    bytes f = fr::eth(UP_MAC, GW_MAC)
                  .ipv4(GW, AP_IP, {.id = 0x77, .proto = 47})
                  .gre(c.g)
                  .raw(c.tag ? tagged(inner, c.vlan) : inner)
                  .build();
    expect_taken_or_left(f, to, inner, {});
    for (u16 v : vlans) {
      if (v != c.vlan) {
        EXPECT_TRUE(sent(h.dev("wlan0-v" + std::to_string(v))).empty()) << v;
      }
    }
  }
}

TEST_F(decap, gre_carrying_ipv4_is_left_to_the_stack_whole) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  bytes f = fr::eth(UP_MAC, GW_MAC)
                .ipv4(GW, AP_IP, {.id = 0x4242, .proto = 47})
                .gre({.key = 20u})
                .ipv4(ip4("10.9.0.1"), ip4("10.9.0.2"))
                .udp(1, 2)
                .payload(1800)
                .build();
  from_gw(f);
  EXPECT_EQ(accepted(up), std::vector<bytes>{f});
  // Fragmented: reassembled first, then handed on whole, with the first
  // fragment's Ethernet header.
  auto pieces = sim::gateway::fragment(f, 1000);
  ASSERT_EQ(pieces.size(), 2u);
  from_gw(pieces[0]);
  EXPECT_TRUE(accepted(up).empty());
  from_gw(pieces[1]);
  EXPECT_EQ(accepted(up), std::vector<bytes>{f});
}

TEST_F(decap, a_fragmented_softgre_packet_is_delivered_after_its_last_fragment) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  learn(w0, A);
  bytes inner = udp_frame(A, X, 1400);
  struct Case {
    const char *what;
    bool tagged_inner;
    bool reversed;
    size_t mtu;
  } cases[] = {{"in order, keyed", false, false, 800},
               {"last first, inner tag", true, true, 800},
               // The last piece carries 8 bytes: its frame comes padded to
               // the Ethernet minimum, and the padding is no payload.
               {"a padded last piece", false, false, 1420}};
  u16 id = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto pieces =
        sim::gateway::fragment(gw.softgre(c.tagged_inner ? tagged(inner, VLAN) : inner, 20, {.id = id++}), c.mtu);
    ASSERT_EQ(pieces.size(), 2u);
    if (pieces[1].size() < 60) pieces[1].resize(60, 0);
    if (c.reversed) std::swap(pieces[0], pieces[1]);
    EXPECT_EQ(from_gw(pieces[0]), NET_RX_SUCCESS);
    EXPECT_TRUE(sent(w0).empty());
    EXPECT_TRUE(accepted(up).empty());
    from_gw(pieces[1]);
    EXPECT_EQ(sent(w0), std::vector<bytes>{inner});
    EXPECT_TRUE(accepted(up).empty());
  }
}

TEST_F(decap, a_fragment_with_a_short_total_length_is_freed) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  bytes f = gw.softgre(udp_frame(A, X, 100), 20, {.id = 5});
  f[14 + 6] = 0x20;          // more fragments
  fr::put16(f, 14 + 2, 16);  // below its header length
  EXPECT_EQ(from_gw(f), NET_RX_SUCCESS);
  EXPECT_TRUE(accepted(up).empty());
  EXPECT_EQ(kern::host::ipfrag_stats().reasm_reqds, 0u);
}

TEST_F(decap, udp_encapsulations_by_port_flag_and_vni) {
  tunnel(VLAN, QEL_ENCAP_VXLAN, QEL_LS_ON, 5020);
  tunnel(VLAN10, QEL_ENCAP_GENEVE, QEL_LS_ON, 5010);
  learn(w0, A);
  learn(w10, E);
  bytes to_a = udp_frame(A, X, 300), to_e = udp_frame(E, X, 300);
  auto outer = [](u16 sport, u16 dport) {
    return fr::eth(UP_MAC, GW_MAC).ipv4(GW, AP_IP, {.id = 9}).udp(sport, dport);
  };
  const gw_case cases[] = {
      {"VXLAN", gw.vxlan(to_a, 5020), w0, to_a},
      {"VXLAN from port 4789 to another port", outer(4789, 40000).vxlan(5020).raw(to_a).build(), w0, to_a},
      {"VXLAN with the I flag clear", outer(49152, 4789).vxlan(5020, {.flags = 0}).raw(to_a).build(), nullptr, {}},
      {"VXLAN with an unknown VNI", gw.vxlan(to_a, 5021), nullptr, {}},
      {"VXLAN from another remote", gw.vxlan(to_a, 5020, 49152, {.src = OTHER_GW}), nullptr, {}},
      {"VXLAN VNI of the GENEVE tunnel", gw.vxlan(to_e, 5010), nullptr, {}},
      {"GENEVE", gw.geneve(to_e, 5010), w10, to_e},
      {"GENEVE with options",
       outer(49152, 6081).geneve(5010, {.options = {1, 2, 3, 4}}).raw(to_e).build(),
       nullptr,
       {}},
      {"GENEVE carrying IPv4", outer(49152, 6081).geneve(5010, {.proto = 0x0800}).raw(to_e).build(), nullptr, {}},
      {"another UDP port", outer(49152, 4790).vxlan(5020).raw(to_a).build(), nullptr, {}},
      {"an inner tag stays in place", gw.vxlan(tagged(to_a, 33), 5020), w0, tagged(to_a, 33)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    expect_taken_or_left(c.f, c.to, c.inner, {w0, w10});
  }
}

// With every VLAN configured (VXLAN and GENEVE, each VNI other than its
// VLAN's number), a gateway frame reaches the client of the tunnel that
// carries its VNI, also near the end of the table; the same VNI over the
// other encapsulation, from another gateway, one nobody carries and one
// whose tunnel is gone are left to the stack.
TEST_F(decap, the_vni_finds_its_tunnel_among_every_vlan_configured) {
  struct net_device *w4000 = &h.add_dev("wlan0-v4000", {.mtu = 1500});
  for (u16 v = 1; v <= 4094; v++) tunnel(v, v & 1 ? QEL_ENCAP_GENEVE : QEL_ENCAP_VXLAN, QEL_LS_ON, 100000u + v);
  const mac_t K = mac("02:00:00:00:40:00");
  learn(w4000, K);
  learn(w0, A);
  bytes to_k = udp_frame(K, X, 200), to_a = udp_frame(A, X, 200);
  const gw_case cases[] = {
      {"VXLAN near the end of the table", gw.vxlan(to_k, 104000), w4000, to_k},
      {"VXLAN of VLAN 20", gw.vxlan(to_a, 100020), w0, to_a},
      {"the VNI over GENEVE", gw.geneve(to_k, 104000), nullptr, {}},
      {"the VNI from another gateway", gw.vxlan(to_k, 104000, 49152, {.src = OTHER_GW}), nullptr, {}},
      {"a VNI nobody carries", gw.vxlan(to_k, 200000), nullptr, {}},
      {"the VLAN's number as VNI", gw.vxlan(to_k, 4000), nullptr, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    expect_taken_or_left(c.f, c.to, c.inner, {w4000, w0});
  }
  // Its tunnel deleted, the VNI is nobody's; given to another VLAN, it goes there.
  qel_hook_unapply_tunnel(4000);
  ASSERT_EQ(qel_tunnel_del(4000), 0);
  expect_taken_or_left(gw.vxlan(to_k, 104000), nullptr, {}, {w4000, w0});
  tunnel(VLAN, QEL_ENCAP_VXLAN, QEL_LS_ON, 104000);
  expect_taken_or_left(gw.vxlan(to_a, 104000), w0, to_a, {});
}

// Fragments of UDP datagrams are all reassembled before the port test: a
// tunnel packet is taken once whole, any other datagram reaches the stack
// whole.
TEST_F(decap, fragmented_udp_datagrams_are_taken_or_left_whole) {
  tunnel(VLAN, QEL_ENCAP_VXLAN, QEL_LS_ON, 5020);
  learn(w0, A);
  bytes inner = udp_frame(A, X, 1400);
  struct Case {
    const char *what;
    bytes f;
    bool taken;
  } cases[] = {
      {"VXLAN", gw.vxlan(inner, 5020, 49152, {.id = 300}), true},
      {"another datagram to the AP", plain_udp_to_ap(1800, {.id = 301}), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto pieces = sim::gateway::fragment(c.f, 1000);
    ASSERT_EQ(pieces.size(), 2u);
    from_gw(pieces[1]);
    from_gw(pieces[0]);
    if (c.taken) {
      EXPECT_EQ(sent(w0), std::vector<bytes>{inner});
      EXPECT_TRUE(accepted(up).empty());
    } else {
      EXPECT_EQ(accepted(up), std::vector<bytes>{c.f});
      EXPECT_EQ(h.local(*up).size(), 1u);
    }
  }
}

TEST_F(decap, a_frame_for_a_client_of_another_vlan_or_unknown_is_freed) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  tunnel(VLAN10, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 10);
  learn(w10, E);
  ASSERT_EQ(h.param_set("debug", "1"), 0);
  for (mac_t dst : {E, X}) {
    EXPECT_EQ(from_gw(gw.softgre(udp_frame(dst, A, 100), 20)), NET_RX_SUCCESS);
    EXPECT_TRUE(sent(w10).empty());
    EXPECT_TRUE(accepted(up).empty());
  }
  EXPECT_TRUE(h.log_has("qel_vyna: decap_gre: MAC lookup failed for 02:00:00:00:01:0e (dev=wlan0-v10)"));
  EXPECT_TRUE(h.log_has("qel_vyna: decap_gre: MAC lookup failed for 02:00:00:00:01:ff (dev=none)"));
}

TEST_F(decap, multicast_is_flooded_to_every_interface_of_the_vlan_ports_included) {
  ports();
  struct Case {
    u8 encap;
    u32 key;
  } cases[] = {{QEL_ENCAP_SOFTGRE, 20}, {QEL_ENCAP_VXLAN, 5020}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encap);
    tunnel(VLAN, c.encap, QEL_LS_ON, c.key);
    bytes inner = udp_frame(mac("01:00:5e:00:00:fb"), X, 120);
    from_gw(c.encap == QEL_ENCAP_SOFTGRE ? gw.softgre(inner, c.key) : gw.vxlan(inner, c.key));
    for (auto *d : {w0, w1, p0, p1}) EXPECT_EQ(sent(d), std::vector<bytes>{inner}) << d->name;
    EXPECT_TRUE(sent(w10).empty());
    EXPECT_TRUE(accepted(up).empty());
    EXPECT_EQ(module_counters().ls_flood, 0u) << "flooding from the gateway is not local switching";
    ASSERT_EQ(qel_tunnel_del(VLAN), 0);
  }
}

// The outer frame's tag belongs to the upstream link.
TEST_F(decap, a_tag_on_the_upstream_link_does_not_follow_the_inner_frame) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  learn(w0, A);
  bytes inner = udp_frame(A, X, 100);
  from_gw(tagged(gw.softgre(inner, 20), 99));
  EXPECT_EQ(sent(w0), std::vector<bytes>{inner});
}

TEST_F(decap, a_large_decapsulated_frame_is_fitted_to_the_client_mtu) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  learn(w0, A);
  ASSERT_EQ(h.set_mtu(*w0, 1400), 0);
  bytes inner = udp_frame(A, X, 1500, {.id = 0x77});
  auto pieces = sim::gateway::fragment(gw.softgre(inner, 20, {.id = 8}), 1500);
  for (const auto &p : pieces) from_gw(p);
  auto out = sent(w0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(fr::be16(out[0], 16), 1396);  // 20 + 1376
  EXPECT_EQ(fr::be16(out[1], 16), 20 + 1486 - 20 - 1376);
}

TEST_F(decap, vlan_mode_floods_broadcasts_and_delivers_known_unicast) {
  tunnel(VLAN, QEL_ENCAP_VLAN);
  ports();
  learn(w1, B);
  bytes bc = udp_frame(BCAST, X, 100);
  from_gw(tagged(bc, VLAN));
  for (auto *d : {w0, w1, p0, p1}) EXPECT_EQ(sent(d), std::vector<bytes>{bc}) << d->name;
  EXPECT_EQ(accepted(up), std::vector<bytes>{bc}) << "and the stack's own copy";

  bytes uc = udp_frame(B, X, 100);
  EXPECT_EQ(from_gw(tagged(uc, VLAN)), NET_RX_SUCCESS);
  EXPECT_EQ(sent(w1), std::vector<bytes>{uc});
  EXPECT_TRUE(accepted(up).empty());

  bytes unknown = udp_frame(D, X, 100);
  from_gw(tagged(unknown, VLAN));
  EXPECT_EQ(accepted(up), std::vector<bytes>{unknown});
  for (auto *d : {w0, w1, p0, p1}) EXPECT_TRUE(sent(d).empty());

  // Another VLAN's tag, or none: no VLAN-mode tunnel there.
  for (const bytes &f : {tagged(bc, 30), bc}) {
    from_gw(f);
    EXPECT_EQ(accepted(up).size(), 1u);
    for (auto *d : {w0, w1, p0, p1}) EXPECT_TRUE(sent(d).empty());
  }
}

TEST_F(decap, the_gre_traces_are_logged_with_debug) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  learn(w0, A);
  bytes inner = udp_frame(A, X, 100);
  from_gw(gw.softgre(inner, 20));
  EXPECT_EQ(h.log_count("decap_gre"), 0u);
  ASSERT_EQ(h.param_set("debug", "1"), 0);
  bytes f = gw.softgre(inner, 20, {.id = 0x99});
  from_gw(f);
  EXPECT_TRUE(h.log_has("qel_vyna: decap_gre: len=" + std::to_string(f.size() - 14) +
                        " headlen=" + std::to_string(f.size() - 14) + " frag_off=0x0000 src=192.0.2.1"));
  EXPECT_TRUE(
      h.log_has("qel_vyna: decap_gre: inner dst=02:00:00:00:01:0a src=02:00:00:00:01:ff proto=0x0800 len=100 vlan=20"));
  from_gw(gw.softgre(tagged(inner, 7), 42));
  EXPECT_TRUE(h.log_has("qel_vyna: decap_gre: tunnel lookup failed vlan=7 key=42 src=192.0.2.1"));
  from_gw(gw.softgre(inner, 4095));
  EXPECT_TRUE(h.log_has("qel_vyna: decap_gre: tunnel lookup failed vlan=0 key=4095 src=192.0.2.1"));
}

TEST_F(decap, a_gre_packet_too_short_for_its_headers_is_left_with_a_warning) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  bytes f = fr::eth(UP_MAC, GW_MAC).ipv4(GW, AP_IP, {.proto = 47}).gre({.key = 20u}).payload(10).build();
  from_gw(f);
  EXPECT_EQ(accepted(up), std::vector<bytes>{f});
  EXPECT_TRUE(h.log_has("qel_vyna: GRE pskb_may_pull failed (skb_len=38 headlen=38 need=50 frag=0)"));
}

TEST_F(decap, frames_that_are_not_ipv4_tunnels_are_left_alone) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  fr::ip6_t s6 = fr::ip6("2001:db8::1"), d6 = fr::ip6("2001:db8::2");
  bytes frames[] = {
      plain_udp_to_ap(100),
      fr::eth(UP_MAC, GW_MAC).ipv6(s6, d6).udp(1, 2).payload(60).build(),
      fr::eth(UP_MAC, GW_MAC).ipv4(GW, AP_IP, {.proto = 6}).payload(60).build(),
      fr::eth(UP_MAC, GW_MAC, 0x0800).payload(10).build(),  // too short for an IPv4 header
      [&] {                                                 // a SoftGRE packet whose header length field says 16 bytes
        bytes f = gw.softgre(udp_frame(A, X, 100), 20);
        f[14] = 0x44;
        return f;
      }(),
  };
  for (const auto &f : frames) {
    from_gw(f);
    EXPECT_EQ(accepted(up), std::vector<bytes>{f});
  }
}

// A tap on the upstream interface holds its own view of each frame while
// the hook decapsulates: moving the inner addresses over the tag must not
// change the bytes the tap sees.
std::vector<struct sk_buff *> g_tapped;
int tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *) {
  g_tapped.push_back(skb);
  return 0;
}

TEST_F(decap, a_tapped_frame_keeps_its_bytes_while_the_tag_is_removed) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  learn(w0, A);
  struct packet_type pt {};
  pt.type = htons(ETH_P_ALL);
  pt.dev = up;
  pt.func = tap;
  dev_add_pack(&pt);
  bytes inner = udp_frame(A, X, 200);
  bytes f = gw.softgre(tagged(inner, VLAN), 20);
  from_gw(f);
  dev_remove_pack(&pt);
  EXPECT_EQ(sent(w0), std::vector<bytes>{inner});
  ASSERT_EQ(g_tapped.size(), 1u);
  struct sk_buff *c = g_tapped[0];
  bytes seen(c->data - 14, c->data + c->len);  // the tap's view, from its MAC header
  EXPECT_EQ(seen, f);
  h.on_cpu(0, [&] { kfree_skb(c); });
  g_tapped.clear();
}

// A client interface that has begun unregistering (its MAC entries not yet
// removed) is no target: neither for local switching nor for delivery
// from the gateway, nor in VLAN mode.
TEST_F(decap, an_unregistering_interface_is_no_target) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  tunnel(VLAN10, QEL_ENCAP_VLAN);
  learn(w1, B);
  learn(w10, E);
  WRITE_ONCE(w1->reg_state, NETREG_UNREGISTERING);
  WRITE_ONCE(w10->reg_state, NETREG_UNREGISTERING);
  rx(w0, udp_frame(B, A));
  EXPECT_EQ(gw.decapsulated().size(), 1u) << "to the gateway instead";
  from_gw(gw.softgre(udp_frame(B, X), 20));
  bytes vf = tagged(udp_frame(E, X), VLAN10);
  from_gw(vf);
  WRITE_ONCE(w1->reg_state, NETREG_REGISTERED);
  WRITE_ONCE(w10->reg_state, NETREG_REGISTERED);
  EXPECT_TRUE(sent(w1).empty());
  EXPECT_TRUE(sent(w10).empty());
  EXPECT_EQ(accepted(up), std::vector<bytes>{udp_frame(E, X)}) << "VLAN mode leaves it to the stack";
}

// The flow hash of a decapsulated frame is its inner IPv4 flow's (an L3
// hash); frames without an inner IPv4 header carry none, and neither do
// fragments made for the client's MTU, which are built fresh.
TEST_F(decap, a_decapsulated_frame_carries_the_inner_flow_hash) {
  tunnel(VLAN, QEL_ENCAP_VXLAN, QEL_LS_ON, 5020);
  learn(w0, A);
  // jhash_3words(10.0.0.1, 10.0.0.2, 17, 0) over the addresses as they lie
  // in the packet (tests/kern/jhash_test.cpp).
  struct Case {
    const char *what;
    bytes inner;
    size_t frames;
    u32 hash;
  } cases[] = {
      {"IPv4", udp_frame(A, X, 200), 1, 0xe6318a87},
      {"ARP", fr::eth(A, X).arp_request(X, ip4("10.0.0.2"), ip4("10.0.0.1")).build(), 1, 0},
      {"tagged inner IPv4", tagged(udp_frame(A, X, 200), 5), 1, 0},
      {"fragmented for the client", udp_frame(A, X, 1600, {.id = 3}), 2, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto &p : sim::gateway::fragment(gw.vxlan(c.inner, 5020, 49152, {.id = 11}), 1500)) from_gw(p);
    auto got = h.tx(*w0).frames();
    h.tx(*w0).clear();
    ASSERT_EQ(got.size(), c.frames);
    for (const auto &f : got) {
      EXPECT_EQ(f.hash, c.hash);
      EXPECT_FALSE(f.l4_hash);
      EXPECT_FALSE(f.sw_hash);
    }
  }
}

}  // namespace

namespace {

using namespace dp;

class decap_meta : public decap {};

// Whatever the outer frame was to this host (another station's address on
// a promiscuous uplink, a broadcast), the inner frame leaves as one
// received for this host, its checksum vouched for by the tunnel.
TEST_F(decap_meta, the_inner_frame_is_for_this_host_whatever_the_outer_was) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  learn(w0, A);
  bytes inner = udp_frame(A, X, 200);
  const bytes f = gw.softgre(inner, 20);
  struct Case {
    const char *what;
    mac_t outer_dst;
  } cases[] = {{"to this host", UP_MAC}, {"to another station", mac("02:00:00:00:00:77")}, {"broadcast", BCAST}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes o = f;
    std::copy(c.outer_dst.begin(), c.outer_dst.end(), o.begin());
    from_gw(o);
    auto got = h.tx(*w0).frames();
    h.tx(*w0).clear();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, inner);
    EXPECT_EQ(got[0].pkt_type, PACKET_HOST);
    EXPECT_EQ(got[0].ip_summed, CHECKSUM_UNNECESSARY);
  }
}

// A gateway on the same host (a veth peer) may leave the inner transport
// checksum to the device that sends the frame on: the decapsulated frame
// keeps that duty, and a client device that cannot checksum gets the sum
// completed. Vouching for it instead would deliver the pseudo-header seed.
TEST_F(decap_meta, an_inner_checksum_left_to_the_device_is_completed_on_the_way_to_the_client) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  sim::dev_opts plain;
  plain.features = 0;
  struct net_device *w = &h.add_dev("wlan5-v" + std::to_string(VLAN), plain);
  learn(w, A);
  const bytes inner = udp_frame(A, X, 200);
  const bytes seeded = fr::pseudo_seeded(inner, 14);
  ASSERT_NE(seeded, inner);
  const bytes f = gw.softgre(seeded, 20);
  sim::rx_opts o;
  o.ip_summed = CHECKSUM_PARTIAL;
  o.csum_start = (u16)(f.size() - seeded.size() + 14 + 20);
  o.csum_offset = 6;
  EXPECT_EQ(h.rx(*up, f, o), NET_RX_SUCCESS);
  auto got = h.tx(*w).frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, inner);
  // A frame whose checksum nobody left open is still vouched for, and so is
  // one whose open checksum was an outer one (it went with the outer
  // headers; the inner frame is whole).
  const bytes whole = gw.softgre(inner, 20);
  sim::rx_opts outer;
  outer.ip_summed = CHECKSUM_PARTIAL;
  outer.csum_start = 14 + 20;  // the GRE header
  outer.csum_offset = 4;
  for (const sim::rx_opts &r : {sim::rx_opts{}, outer}) {
    h.tx(*w).clear();
    EXPECT_EQ(h.rx(*up, whole, r), NET_RX_SUCCESS);
    got = h.tx(*w).frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, inner);
    EXPECT_EQ(got[0].ip_summed, CHECKSUM_UNNECESSARY);
  }
}

}  // namespace
