// Client frames through the downstream hook: learning, the tunnel-less and
// NONE paths, local switching (unicast with its refusals, floods), VLAN
// mode, the tunnel path, and the counters of each.
#include "datapath_fixture.h"
#include "kern/skbuff.h"

namespace {

using namespace dp;

class downstream : public world {};

TEST_F(downstream, a_vlan_without_a_tunnel_accepts_unchanged_and_learns) {
  // Hooked as a port: its VLAN has no tunnel at all.
  ASSERT_EQ(qel_hook_add_port(p0, VLAN), 0);
  bytes f = udp_frame(X, C);
  rx(p0, f);
  EXPECT_EQ(accepted(p0), std::vector<bytes>{f});
  u16 vlan = 0;
  EXPECT_EQ(qel_mac_lookup(C.data(), &vlan), p0);
  EXPECT_EQ(vlan, VLAN);
  EXPECT_EQ(module_counters(), counters{});
}

TEST_F(downstream, encapsulation_none_accepts_unchanged) {
  tunnel(VLAN, QEL_ENCAP_VLAN);
  ASSERT_EQ(qel_tunnel_del(VLAN), 0);
  // A NONE tunnel does not hook WLAN interfaces; a port of its VLAN is hooked by command.
  ASSERT_EQ(qel_tunnel_add(VLAN, QEL_ENCAP_NONE, 0, 0, 0, 0, QEL_LS_ON), 0);
  ASSERT_EQ(qel_hook_add_port(p0, VLAN), 0);
  bytes f = udp_frame(BCAST, C);
  rx(p0, f);
  EXPECT_EQ(accepted(p0), std::vector<bytes>{f});
  u16 vlan = 0;
  EXPECT_EQ(qel_mac_lookup(C.data(), &vlan), p0);
  EXPECT_TRUE(sent(p1).empty());
  EXPECT_EQ(module_counters(), counters{});
}

// Unicast local switching: where the destination was learned decides.
TEST_F(downstream, unicast_is_switched_locally_only_to_a_fresh_client_of_the_vlan_elsewhere) {
  struct Case {
    const char *what;
    struct net_device *dst_dev;  // where the destination is learned (nullptr: nowhere)
    u16 dst_vlan;                // that entry's VLAN (a port of VLAN 10 for "other VLAN")
    bool from_port;              // the frame comes in on port eth2
    unsigned long age;           // jiffies since the destination was learned
    bool local;
  } cases[] = {
      {"WLAN to WLAN, fresh", nullptr /*w1*/, VLAN, false, 0, true},
      {"WLAN to WLAN, 29 s", nullptr, VLAN, false, 2900, true},
      {"WLAN to WLAN, 31 s: too old", nullptr, VLAN, false, 3100, false},
      {"same interface", nullptr /*w0*/, VLAN, false, 0, false},
      {"another VLAN", nullptr /*w10*/, VLAN10, false, 0, false},
      {"port to port", nullptr /*p1*/, VLAN, true, 0, false},
      {"WLAN to port", nullptr /*p1*/, VLAN, false, 0, true},
      {"port to WLAN", nullptr /*w1*/, VLAN, true, 0, true},
      {"not learned", nullptr, VLAN, false, 0, false},
  };
  struct net_device *targets[] = {w1, w1, w1, w0, w10, p1, p1, w1, nullptr};
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  tunnel(VLAN10, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 10);
  ports();
  upstream();
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.what);
    qel_mac_flush();
    struct net_device *src = c.from_port ? p0 : w0;
    mac_t src_mac = c.from_port ? C : A;
    learn(src, src_mac);
    if (targets[i]) learn(targets[i], B);
    h.advance(c.age);
    // The source learned again now, so only the destination ages.
    learn(src, src_mac);
    counters before = module_counters();
    ls_counters tbefore = tunnel_counters(VLAN);
    bytes f = udp_frame(B, src_mac, 300);
    EXPECT_EQ(rx(src, f), NET_RX_SUCCESS);
    counters after = module_counters();
    if (c.local) {
      EXPECT_EQ(sent(targets[i]), std::vector<bytes>{f});
      EXPECT_TRUE(sent(up).empty());
      EXPECT_EQ(after.ls_pkts - before.ls_pkts, 1u);
      EXPECT_EQ(after.ls_bytes - before.ls_bytes, 300u);
      EXPECT_EQ(after.sw_pkts, before.sw_pkts);
      ls_counters t = tunnel_counters(VLAN);
      EXPECT_EQ(t.pkts - tbefore.pkts, 1u);
      EXPECT_EQ(t.bytes - tbefore.bytes, 300u);
    } else {
      if (targets[i]) {
        EXPECT_TRUE(sent(targets[i]).empty());
      }
      auto gre = sent(up);
      ASSERT_EQ(gre.size(), 1u);
      ASSERT_EQ(gw.decapsulated().size(), 1u);
      EXPECT_EQ(gw.decapsulated()[0].frame, tagged(f, VLAN));
      EXPECT_EQ(after.ls_pkts, before.ls_pkts);
      EXPECT_EQ(after.sw_pkts - before.sw_pkts, 1u);
      EXPECT_EQ(after.tx_pkts - before.tx_pkts, 1u);
      EXPECT_EQ(after.tx_bytes - before.tx_bytes, 300u - 14);
    }
    EXPECT_TRUE(accepted(src).empty());
    drain();
  }
}

// The tunnel's setting against the parameter, re-read at every frame.
TEST_F(downstream, local_switching_follows_the_tunnel_setting_and_the_parameter) {
  struct Case {
    u8 ls;
    const char *param;
    bool local;
  } cases[] = {
      {QEL_LS_UNSET, "1", true}, {QEL_LS_UNSET, "0", false}, {QEL_LS_UNSET, "1", true},
      {QEL_LS_OFF, "1", false},  {QEL_LS_ON, "0", true},     {QEL_LS_OFF, "0", false},
  };
  upstream();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("ls ") + std::to_string(c.ls) + " param " + c.param);
    tunnel(VLAN, QEL_ENCAP_SOFTGRE, c.ls, 20);
    ASSERT_EQ(h.param_set("local_switch", c.param), 0);
    learn(w0, A);
    learn(w1, B);
    bytes f = udp_frame(B, A);
    rx(w0, f);
    EXPECT_EQ(sent(w1).size(), c.local ? 1u : 0u);
    EXPECT_EQ(sent(up).size(), c.local ? 0u : 1u);
    drain();
  }
}

TEST_F(downstream, a_broadcast_reaches_every_other_interface_once_and_still_goes_to_the_gateway) {
  struct Case {
    const char *what;
    bool from_port;
    std::vector<struct net_device *> reached;
  };
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  tunnel(VLAN10, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 10);
  ports();
  upstream();
  Case cases[] = {
      {"from a WLAN interface: the other WLAN interface and both ports", false, {w1, p0, p1}},
      {"from a port: the WLAN interfaces only", true, {w0, w1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct net_device *src = c.from_port ? p0 : w0;
    bytes f = udp_frame(BCAST, c.from_port ? C : A);
    counters before = module_counters();
    ls_counters tbefore = tunnel_counters(VLAN);
    EXPECT_EQ(rx(src, f), NET_RX_SUCCESS);
    for (auto *d : {w0, w1, w10, p0, p1}) {
      bool reached = std::find(c.reached.begin(), c.reached.end(), d) != c.reached.end();
      EXPECT_EQ(sent(d), reached ? std::vector<bytes>{f} : std::vector<bytes>{}) << d->name;
    }
    ASSERT_EQ(gw.decapsulated().size(), 1u);
    EXPECT_EQ(gw.decapsulated()[0].frame, tagged(f, VLAN));
    counters after = module_counters();
    EXPECT_EQ(after.ls_flood - before.ls_flood, c.reached.size());
    EXPECT_EQ(tunnel_counters(VLAN).flood - tbefore.flood, c.reached.size());
    EXPECT_EQ(after.tx_pkts - before.tx_pkts, 1u);
    EXPECT_TRUE(accepted(src).empty());
    drain();
  }
}

TEST_F(downstream, a_broadcast_with_no_other_interface_counts_no_flood) {
  tunnel(VLAN10, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 10);
  upstream();
  rx(w10, udp_frame(BCAST, E));
  EXPECT_EQ(sent(up).size(), 1u);
  EXPECT_EQ(module_counters().ls_flood, 0u);
  EXPECT_EQ(tunnel_counters(VLAN10).flood, 0u);
}

TEST_F(downstream, vlan_mode_is_dropped_without_an_upstream_and_tagged_with_one) {
  struct Case {
    u16 vlan;
    struct net_device *dev;
    mac_t src;
  } cases[] = {{VLAN, nullptr, A}, {0, nullptr, A}};
  // VLAN 20 through wlan0-v20; VLAN 0 through a WLAN interface without a VLAN in its name.
  struct net_device *w_novlan = &h.add_dev("wlan2", {.mtu = 1500});
  cases[0].dev = w0;
  cases[1].dev = w_novlan;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.vlan);
    tunnel(c.vlan, QEL_ENCAP_VLAN);
    bytes f = udp_frame(X, c.src, 120);
    EXPECT_EQ(rx(c.dev, f), NET_RX_DROP);
    EXPECT_TRUE(accepted(c.dev).empty());
    EXPECT_EQ(module_counters(), counters{});
  }
  upstream();
  u64 bytes_before = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.vlan);
    bytes f = udp_frame(X, c.src, 120);
    EXPECT_EQ(rx(c.dev, f), NET_RX_SUCCESS);
    EXPECT_EQ(sent(up), std::vector<bytes>{c.vlan ? tagged(f, c.vlan) : f});
    counters now = module_counters();
    EXPECT_EQ(now.hook_bytes - bytes_before, 120u);
    bytes_before = now.hook_bytes;
  }
  EXPECT_EQ(module_counters().hook_pkts, 2u);
  EXPECT_EQ(module_counters().sw_pkts, 0u);
}

// A client frame with its own tag (out of band after the receive path)
// leaves with two tags, the VLAN's outermost.
TEST_F(downstream, vlan_mode_keeps_a_client_tag_inside_the_vlan_tag) {
  tunnel(VLAN, QEL_ENCAP_VLAN);
  upstream();
  bytes f = udp_frame(X, A, 100);
  rx(w0, tagged(f, 5));
  EXPECT_EQ(sent(up), std::vector<bytes>{tagged(tagged(f, 5), VLAN)});
  EXPECT_EQ(module_counters().hook_bytes, 104u);
}

TEST_F(downstream, vlan_mode_broadcast_floods_locally_and_goes_upstream) {
  tunnel(VLAN, QEL_ENCAP_VLAN);
  upstream();
  bytes f = udp_frame(BCAST, A);
  rx(w0, f);
  EXPECT_EQ(sent(w1), std::vector<bytes>{f});
  EXPECT_EQ(sent(up), std::vector<bytes>{tagged(f, VLAN)});
  EXPECT_EQ(module_counters().ls_flood, 1u);
}

TEST_F(downstream, tunnel_counters_count_attempts_and_sent_frames) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_OFF, 20);
  // No upstream interface: the encapsulation fails and frees the frame.
  rx(w0, udp_frame(X, A, 200));
  EXPECT_EQ(module_counters(), (counters{.sw_pkts = 1}));
  upstream();
  rx(w0, udp_frame(X, A, 200), 2);
  EXPECT_EQ(module_counters(), (counters{.tx_pkts = 1, .tx_bytes = 186, .sw_pkts = 2}));
  EXPECT_EQ(gw.decapsulated().size(), 1u);
  EXPECT_TRUE(accepted(w0).empty());
}

TEST_F(downstream, the_cached_tunnel_is_refilled_after_it_was_cleared) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_OFF, 20);
  upstream();
  // A port of VLAN 20 hooked before the tunnel existed caches nothing.
  struct net_device *late = &h.add_dev("eth4");
  ASSERT_EQ(qel_tunnel_del(VLAN), 0);
  qel_hook_unapply_tunnel(VLAN);
  ASSERT_EQ(qel_hook_add_port(late, VLAN), 0);
  ASSERT_EQ(hooktest::live_record(late)->tunnel, nullptr);
  ASSERT_EQ(hooktest::add_tunnel(VLAN), 0);
  rx(late, udp_frame(X, C));
  EXPECT_EQ(gw.decapsulated().size(), 1u);
  EXPECT_EQ(hooktest::live_record(late)->tunnel, hooktest::find_tunnel(VLAN));
}

TEST_F(downstream, the_local_switch_trace_is_logged_only_with_debug) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  learn(w1, B);
  rx(w0, udp_frame(B, A));
  EXPECT_EQ(h.log_count("local-switch"), 0u);
  ASSERT_EQ(h.param_set("debug", "1"), 0);
  rx(w0, udp_frame(B, A));
  EXPECT_TRUE(h.log_has("qel_vyna: local-switch: 02:00:00:00:01:0b wlan0-v20 -> wlan1-v20 vlan=20"));
}

TEST_F(downstream, a_frame_without_a_receiving_device_is_accepted_unlearned) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  upstream();
  const struct qel_iface_hook *rec = hooktest::live_record(w0);
  ASSERT_NE(rec, nullptr);
  unsigned int verdict = 0;
  h.on_cpu(0, [&] {
    bytes f = udp_frame(X, A);
    struct sk_buff *skb = alloc_skb((unsigned int)f.size() + 64, GFP_ATOMIC);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 64);
    skb_put_data(skb, f.data(), (unsigned int)f.size());
    skb_reset_mac_header(skb);
    __skb_pull(skb, 14);
    skb_reset_network_header(skb);
    kern::rcu_guard g;
    verdict = qel_ingress_hook((void *)rec, skb, nullptr);
    kfree_skb(skb);
  });
  EXPECT_EQ(verdict, (unsigned int)NF_ACCEPT);
  u16 vlan = 0;
  EXPECT_EQ(qel_mac_lookup(A.data(), &vlan), nullptr);
  EXPECT_EQ(module_counters(), counters{});
}

TEST_F(downstream, an_encapsulation_without_a_transmit_path_is_stolen_and_counted) {
  upstream();
  ASSERT_EQ(qel_tunnel_add(VLAN, QEL_ENCAP_GRE_UDP, nip(GW), 0, 20, 0, QEL_LS_OFF), 0);
  qel_hook_apply_tunnel(VLAN, QEL_ENCAP_GRE_UDP);
  EXPECT_EQ(rx(w0, udp_frame(X, A, 100)), NET_RX_SUCCESS);
  EXPECT_TRUE(sent(up).empty());
  EXPECT_TRUE(accepted(w0).empty());
  EXPECT_EQ(module_counters(), (counters{.sw_pkts = 1}));
}

// A tunnel whose own counters could not be had still switches and counts
// in the module's.
TEST_F(downstream, local_switching_counts_without_tunnel_counters) {
  h.fail_next(sim::fault::alloc_percpu);
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  ASSERT_EQ(READ_ONCE(hooktest::find_tunnel(VLAN)->stats), nullptr);
  learn(w1, B);
  bytes f = udp_frame(B, A, 200);
  rx(w0, f);
  EXPECT_EQ(sent(w1), std::vector<bytes>{f});
  rx(w0, udp_frame(BCAST, A, 100));
  EXPECT_EQ(sent(w1).size(), 1u);
  counters c = module_counters();
  EXPECT_EQ(c.ls_pkts, 1u);
  EXPECT_EQ(c.ls_bytes, 200u);
  EXPECT_EQ(c.ls_flood, 1u);
  EXPECT_EQ(tunnel_counters(VLAN), ls_counters{});
}

}  // namespace
