// ICMP fragmentation-needed replies: contents for each overhead, the
// module-wide limit of 32 per second, and the floor below which nothing is
// advertised.
#include "encap_fixture.h"

namespace {

using namespace encap_fx;
namespace fr = sim::frame;

class icmp : public encap {};

TEST_F(icmp, untagged_no_key_small_mtu_quotes_the_whole_packet) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 0, 0, LOCAL);
  ASSERT_EQ(h.param_set("tunnel_mtu", "120"), 0);
  bytes f = client_udp(14 + 100, {.df = true});
  EXPECT_EQ(send(f), -EMSGSIZE);
  auto r = client_frames();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], fr::eth(CLIENT, SERVER)
                      .ipv4(LOCAL, CLIENT_IP, {.id = be16(r[0], 18), .ttl = 64})
                      .icmp_frag_needed(82)
                      .raw(bytes(f.begin() + 14, f.end()))
                      .build())
      << "source: the tunnel's own outer address";
  EXPECT_TRUE(up_frames().empty());
}

TEST_F(icmp, tagged_tunnel_quotes_from_the_client_ipv4_header) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 0, VLAN);
  bytes f = client_udp(14 + 1480, {.df = true});  // 1498 tagged + 24 > 1500
  EXPECT_EQ(send(f), -EMSGSIZE);
  auto r = client_frames();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(be16(r[0], 12), 0x0800) << "the reply is untagged";
  EXPECT_EQ(be16(r[0], 40), 1458);
  EXPECT_EQ(bytes(r[0].begin() + 42, r[0].end()), bytes(f.begin() + 14, f.begin() + 14 + 548));
}

TEST_F(icmp, thirty_two_replies_per_second_module_wide) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 0, 0);
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_VXLAN, nip(GW_B), 0, 30, htons(4789), QEL_LS_ARG_UNSET), 0);
  bytes f = client_udp(14 + 1500, {.df = true});
  for (int i = 0; i < 40; i++) {
    use_vlan(i % 2 ? 30 : 0);  // both tunnels draw on one budget
    EXPECT_EQ(send(f, i % 4), -EMSGSIZE);
  }
  EXPECT_EQ(client_frames().size(), 32u);
  h.advance(HZ + 1);
  EXPECT_EQ(send(f), -EMSGSIZE);
  EXPECT_EQ(client_frames().size(), 1u) << "a new window";
  EXPECT_EQ(h.log_count("suppressed"), 0u);
  EXPECT_TRUE(up_frames().empty());
}

// Nothing is advertised that would not exceed 68; the frame is still dropped.
TEST_F(icmp, no_reply_at_or_below_the_floor) {
  add_tunnel(QEL_ENCAP_VXLAN, GW, 5000);
  struct Case {
    const char *mtu;
    size_t replies;
  } cases[] = {{"118", 0}, {"119", 1}};
  for (const auto &c : cases) {
    ASSERT_EQ(h.param_set("tunnel_mtu", c.mtu), 0);
    EXPECT_EQ(send(client_udp(200, {.df = true})), -EMSGSIZE);
    auto r = client_frames();
    ASSERT_EQ(r.size(), c.replies) << c.mtu;
    if (c.replies) EXPECT_EQ(be16(r[0], 40), 69);
  }
  EXPECT_TRUE(up_frames().empty());
}

}  // namespace
