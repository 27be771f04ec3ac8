// VXLAN and GENEVE on the wire: tunnel and UDP headers, the source port of
// a flow, the size decisions, inner fragments and the ICMP reply.
#include "encap_fixture.h"

namespace {

using namespace encap_fx;
namespace fr = sim::frame;

class vxlan : public encap {};

// From the jhash vectors: jhash_3words(10.0.0.1, 10.0.0.2, 17, 0) =
// 0xe6318a87 and jhash(02:00:5e:10:20:30, 6, 0) = 0xf3194e00.
constexpr u16 FLOW_PORT = 0xC000 | (0xe6318a87 & 0x3FFF);
constexpr u16 MAC_PORT = 0xC000 | (0xf3194e00 & 0x3FFF);

bytes udp_frame(u8 encap, u32 vni, u16 sport, const bytes &inner, u16 id, bool df) {
  auto b = fr::eth(ROUTER_MAC, UP_MAC).ipv4(AP_IP, GW, {.id = id, .df = df, .ttl = 64});
  if (encap == QEL_ENCAP_GENEVE)
    b.udp(sport, 6081, {.csum = 0}).geneve(vni);
  else
    b.udp(sport, 4789, {.csum = 0}).vxlan(vni);
  return b.raw(inner).build();
}

TEST_F(vxlan, header_bytes_ports_and_lengths) {
  struct Case {
    u8 encap;
    u32 vni;
    u16 port;
    u8 word[8];
  } cases[] = {
      {QEL_ENCAP_VXLAN, 5000, 4789, {0x08, 0x00, 0x00, 0x00, 0x00, 0x13, 0x88, 0x00}},
      {QEL_ENCAP_GENEVE, 10, 6081, {0x00, 0x00, 0x65, 0x58, 0x00, 0x00, 0x0a, 0x00}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.port);
    add_tunnel(c.encap, GW, c.vni);
    bytes f = client_udp(200);
    ASSERT_EQ(send(f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 1u);
    const bytes &p = got[0];
    EXPECT_EQ(bytes(p.begin() + VX_OFF, p.begin() + VX_OFF + 8), bytes(c.word, c.word + 8));
    EXPECT_EQ(be16(p, UDP_OFF + 2), c.port);
    EXPECT_EQ(be16(p, UDP_OFF + 6), 0) << "no UDP checksum";
    EXPECT_EQ(be16(p, UDP_OFF + 4), be16(p, 14 + 2) - 20);
    EXPECT_EQ(p, udp_frame(c.encap, c.vni, FLOW_PORT, f, be16(p, 18), true));
    ASSERT_EQ(qel_tunnel_del(VLAN), 0);
  }
}

TEST_F(vxlan, source_port_follows_the_flow_or_the_client_mac) {
  add_tunnel(QEL_ENCAP_VXLAN, GW, 5000);
  bytes a = client_udp(100);
  bytes b = client_udp(300, {.id = 99});
  bytes tcp = fr::eth(SERVER, CLIENT).ipv4(CLIENT_IP, SERVER_IP).tcp(1, 2).payload(10).build();
  bytes arp = fr::eth(fr::mac("ff:ff:ff:ff:ff:ff"), CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).build();
  bytes arp_other = fr::eth(fr::mac("ff:ff:ff:ff:ff:ff"), CLIENT).arp_request(CLIENT, ip4("10.9.9.9"), ip4("10.8.8.8")).build();
  for (const bytes *f : {&a, &b, &tcp, &arp, &arp_other}) ASSERT_EQ(send(*f), 0);
  auto got = up_frames();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(be16(got[0], UDP_OFF), FLOW_PORT);
  EXPECT_EQ(be16(got[1], UDP_OFF), FLOW_PORT);
  u16 tcp_port = be16(got[2], UDP_OFF);
  u32 want_tcp = 0xC000 | (jhash_3words(htonl(CLIENT_IP), htonl(SERVER_IP), 6, 0) & 0x3FFF);
  EXPECT_EQ(tcp_port, want_tcp);
  EXPECT_EQ(be16(got[3], UDP_OFF), MAC_PORT);
  EXPECT_EQ(be16(got[4], UDP_OFF), MAC_PORT) << "an ARP frame's port depends only on the client MAC";
  for (const auto &p : got) EXPECT_GE(be16(p, UDP_OFF), 49152);
}

// 36 + 1464 is exactly 1500. DF clear: inner pieces of 1424, one port.
TEST_F(vxlan, size_boundary_and_inner_fragments) {
  add_tunnel(QEL_ENCAP_VXLAN, GW, 5000);
  ASSERT_EQ(send(client_udp(1464)), 0);
  auto got = up_frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 14u + 1500);

  bytes f = client_udp(1465, {.id = 0x777});
  ASSERT_EQ(send(f), 0);
  got = up_frames();
  ASSERT_EQ(got.size(), 2u);
  const size_t inner_ip = VX_OFF + 8 + 14;
  EXPECT_EQ(fr::ipv4_at(got[0], inner_ip).tot_len, 20u + 1424);
  EXPECT_EQ(fr::ipv4_at(got[1], inner_ip).tot_len, 20u + (1465 - 34 - 1424));
  EXPECT_EQ(fr::ipv4_at(got[1], inner_ip).frag_off, 1424 / 8);
  for (const auto &p : got) {
    EXPECT_EQ(be16(p, UDP_OFF), FLOW_PORT) << "every fragment of the flow keeps its port";
    EXPECT_TRUE(fr::ipv4_at(p, 14).df);
    EXPECT_LE(p.size() - 14, 1494u);
    EXPECT_EQ(fr::ipv4_at(p, inner_ip).id, 0x777);
  }
}

TEST_F(vxlan, df_too_large_is_answered_with_1450) {
  add_tunnel(QEL_ENCAP_VXLAN, GW, 5000);
  bytes f = client_udp(14 + 1500, {.df = true});
  EXPECT_EQ(send(f), -EMSGSIZE);
  EXPECT_TRUE(up_frames().empty());
  auto replies = client_frames();
  ASSERT_EQ(replies.size(), 1u);
  bytes quote(f.begin() + 14, f.begin() + 14 + 548);
  EXPECT_EQ(replies[0], fr::eth(CLIENT, SERVER)
                            .ipv4(AP_IP, CLIENT_IP, {.id = be16(replies[0], 18), .ttl = 64})
                            .icmp_frag_needed(1450)
                            .raw(quote)
                            .build());
}

TEST_F(vxlan, oversized_non_ipv4_leaves_without_df) {
  add_tunnel(QEL_ENCAP_GENEVE, GW, 10);
  bytes v6 = fr::eth(SERVER, CLIENT).ipv6(fr::ip6("2001:db8::1"), fr::ip6("2001:db8::2")).udp(1, 2).payload(1600).build();
  ASSERT_EQ(send(v6), 0);
  auto got = up_frames();
  ASSERT_EQ(got.size(), 2u);
  for (const auto &p : got) EXPECT_FALSE(fr::ipv4_at(p, 14).df);
  bytes want = udp_frame(QEL_ENCAP_GENEVE, 10, MAC_PORT, v6, fr::ipv4_at(got[0], 14).id, false);
  EXPECT_EQ(reassemble(got, 14), bytes(want.begin() + 14, want.end()));
}

}  // namespace
