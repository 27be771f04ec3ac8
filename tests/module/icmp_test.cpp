// ICMP fragmentation-needed replies: contents for each overhead, the
// module-wide limit of 32 per second, and the floor below which nothing is
// advertised.
#include "encap_fixture.h"

namespace {

using namespace encap_fx;

class icmp : public encap {};

bytes reply(u32 src, const bytes &offending, size_t l2_hlen, u16 mtu, u16 id) {
  size_t quote = std::min<size_t>(offending.size() - l2_hlen, 548);
  return fr::eth(CLIENT, SERVER)
      .ipv4(src, CLIENT_IP, {.id = id, .ttl = 64, .proto = 1})
      .icmp_frag_needed(mtu)
      .raw(view(offending).subspan(l2_hlen, quote))
      .build();
}

// The advertised MTU is mtu - encap_overhead - l2_hlen for every kind of
// tunnel, and the reply quotes from the client's IPv4 header on.
TEST_F(icmp, advertised_mtu_and_quote_per_tunnel_kind) {
  struct Case {
    u8 encap;
    u16 vlan;
    u32 key;
    u16 advertised;
  } cases[] = {
      {QEL_ENCAP_SOFTGRE, 0, 0, 1462},      {QEL_ENCAP_SOFTGRE, 0, 100, 1458},   {QEL_ENCAP_SOFTGRE, VLAN, 0, 1458},
      {QEL_ENCAP_SOFTGRE, VLAN, 100, 1454}, {QEL_ENCAP_VXLAN, VLAN, 5000, 1450}, {QEL_ENCAP_GENEVE, VLAN, 10, 1450},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.advertised);
    add_tunnel(c.encap, GW, c.key, c.vlan);
    bytes f = client_udp(14 + 1490, {.id = 9, .df = true});
    EXPECT_EQ(send(f), -EMSGSIZE);
    auto r = client_frames();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], reply(AP_IP, f, 14, c.advertised, be16(r[0], 18)));
    EXPECT_TRUE(up_frames().empty());
    ASSERT_EQ(qel_tunnel_del(c.vlan), 0);
  }
}

TEST_F(icmp, small_mtu_quotes_the_whole_packet_from_the_tunnel_source) {
  ASSERT_EQ(h.add_addr(*up, "192.0.2.50/32"), 0);
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 0, 0, LOCAL);
  ASSERT_EQ(h.param_set("tunnel_mtu", "120"), 0);
  bytes f = client_udp(14 + 100, {.df = true});
  EXPECT_EQ(send(f), -EMSGSIZE);
  auto r = client_frames();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], reply(LOCAL, f, 14, 82, be16(r[0], 18))) << "source: the tunnel's own outer address";
  // The identification is the generator's for the reply's header.
  struct iphdr iph {};
  iph.saddr = nip(LOCAL);
  iph.daddr = nip(CLIENT_IP);
  iph.protocol = 1;
  __ip_select_ident(&init_net, &iph, 1);
  EXPECT_EQ(ntohs(iph.id), (u16)(be16(r[0], 18) + 1));
  EXPECT_TRUE(up_frames().empty());
}

TEST_F(icmp, thirty_two_replies_per_second_module_wide) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 0, VLAN);
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_VXLAN, nip(GW), 0, 30, htons(4789), QEL_LS_ARG_UNSET), 0);
  h.advance(10 * HZ);  // a fresh window
  bytes f = client_udp(14 + 1500, {.df = true});
  for (int i = 0; i < 40; i++) {
    use_vlan(i % 2 ? 30 : VLAN);  // both tunnels and four CPUs draw on one budget
    EXPECT_EQ(send(f, i % 4), -EMSGSIZE);
  }
  EXPECT_EQ(client_frames().size(), 32u);
  h.advance(HZ - 1);
  EXPECT_EQ(send(f), -EMSGSIZE);
  EXPECT_TRUE(client_frames().empty()) << "still the same window";
  h.advance(2);
  EXPECT_EQ(send(f), -EMSGSIZE);
  EXPECT_EQ(client_frames().size(), 1u) << "a new window";
  EXPECT_EQ(h.log_count("suppressed"), 0u) << "suppressed replies are not reported while loaded";
  EXPECT_EQ(h.log_count("callbacks"), 0u);
  EXPECT_TRUE(up_frames().empty());
}

// Nothing is advertised that would not exceed 68; the frame is still dropped.
TEST_F(icmp, no_reply_at_or_below_the_floor) {
  struct Case {
    u8 encap;
    u32 key;
    u16 vlan;
    const char *mtu;
    int advertised;  // -1: no reply
  } cases[] = {
      {QEL_ENCAP_VXLAN, 5000, VLAN, "118", -1},  {QEL_ENCAP_VXLAN, 5000, VLAN, "119", 69},
      {QEL_ENCAP_SOFTGRE, 100, VLAN, "114", -1}, {QEL_ENCAP_SOFTGRE, 100, VLAN, "115", 69},
      {QEL_ENCAP_SOFTGRE, 0, 0, "106", -1},      {QEL_ENCAP_SOFTGRE, 0, 0, "107", 69},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mtu);
    add_tunnel(c.encap, GW, c.key, c.vlan);
    ASSERT_EQ(h.param_set("tunnel_mtu", c.mtu), 0);
    EXPECT_EQ(send(client_udp(200, {.df = true})), -EMSGSIZE);
    auto r = client_frames();
    ASSERT_EQ(r.size(), c.advertised < 0 ? 0u : 1u);
    if (c.advertised >= 0) {
      EXPECT_EQ(be16(r[0], 40), c.advertised);
    }
    ASSERT_EQ(qel_tunnel_del(c.vlan), 0);
  }
  EXPECT_TRUE(up_frames().empty());
}

// A call that advertises nothing (the floor) spends nothing of the limit:
// a full budget of them in one window leaves the next real reply standing.
TEST_F(icmp, calls_at_the_floor_spend_none_of_the_limit) {
  add_tunnel(QEL_ENCAP_VXLAN, GW, 5000);
  h.advance(10 * HZ);  // a fresh window
  ASSERT_EQ(h.param_set("tunnel_mtu", "118"), 0);
  for (int i = 0; i < 32; i++) EXPECT_EQ(send(client_udp(200, {.df = true}), i % 4), -EMSGSIZE);
  EXPECT_TRUE(client_frames().empty());
  ASSERT_EQ(h.param_set("tunnel_mtu", "1500"), 0);
  bytes f = client_udp(14 + 1500, {.df = true});
  EXPECT_EQ(send(f), -EMSGSIZE);
  auto r = client_frames();
  ASSERT_EQ(r.size(), 1u) << "answered in the same window";
  EXPECT_EQ(r[0], reply(AP_IP, f, 14, 1450, be16(r[0], 18)));
  EXPECT_TRUE(up_frames().empty());
}

// The reply is built in a fresh buffer: when none can be had nothing is sent,
// and the offending frame is still dropped.
TEST_F(icmp, no_buffer_no_reply) {
  add_tunnel(QEL_ENCAP_VXLAN, GW, 5000);
  in_hook = [&] { h.fail_next(sim::fault::alloc_skb); };
  EXPECT_EQ(send(client_udp(14 + 1500, {.df = true})), -EMSGSIZE);
  EXPECT_TRUE(client_frames().empty());
  EXPECT_EQ(send(client_udp(14 + 1500, {.df = true})), -EMSGSIZE);
  EXPECT_EQ(client_frames().size(), 1u);
}

}  // namespace
