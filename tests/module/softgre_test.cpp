// SoftGRE on the wire: the inner tag, the GRE key, the outer IPv4 header,
// the size decisions (fits, inner fragments, outer fragments, ICMP), GSO
// segmentation, the debug traces and the dispatch by encapsulation.
#include "encap_fixture.h"

namespace {

using namespace encap_fx;
namespace fr = sim::frame;

class softgre : public encap {};

// The client frame with the tunnel's tag inserted behind the addresses.
bytes tagged(const bytes &f, u16 vlan) {
  if (!vlan) return f;
  bytes t(f.begin(), f.begin() + 12);
  t.push_back(0x81);
  t.push_back(0x00);
  t.push_back((u8)(vlan >> 8));
  t.push_back((u8)vlan);
  t.insert(t.end(), f.begin() + 12, f.end());
  return t;
}

// The outer frame a SoftGRE packet must be, with the identification taken
// from the captured one.
bytes gre_frame(const bytes &inner, u32 key, u32 src, u32 dst, u16 id, bool df) {
  fr::gre_opts g;
  if (key) g.key = key;
  return fr::eth(ROUTER_MAC, UP_MAC)
      .ipv4(src, dst, {.id = id, .df = df, .ttl = 64})
      .gre(g)
      .raw(inner)
      .build();
}

TEST_F(softgre, tag_key_and_outer_header) {
  struct Case {
    u16 vlan;
    u32 key;
    u32 local;
    const char *what;
  } cases[] = {
      {0, 0, 0, "VLAN 0: untagged, no key: 4-byte header with flags 0"},
      {VLAN, 0, 0, "tagged with the VLAN"},
      {VLAN, 100, 0, "key 100: flags 0x2000 and the key"},
      {0, 100, LOCAL, "local_ip is the outer source"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    add_tunnel(QEL_ENCAP_SOFTGRE, GW, c.key, c.vlan, c.local);
    bytes f = client_udp(100);
    ASSERT_EQ(send(f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 1u);
    const bytes &p = got[0];
    u16 id = be16(p, 14 + 4);
    EXPECT_EQ(p, gre_frame(tagged(f, c.vlan), c.key, c.local ? c.local : AP_IP, GW, id, true));
    EXPECT_EQ(be16(p, GRE_OFF), c.key ? 0x2000 : 0x0000);
    EXPECT_EQ(p[14], 0x45);
    EXPECT_EQ(p[14 + 8], 64);
    EXPECT_EQ(p[14 + 9], 47);
    EXPECT_TRUE(fr::ipv4_csum_ok(p, 14));
    // The identification comes from the per-destination generator: the
    // next packet to the same gateway in the same jiffy gets the next one.
    ASSERT_EQ(send(f), 0);
    got = up_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(be16(got[0], 14 + 4), (u16)(id + 1));
    ASSERT_EQ(qel_tunnel_del(c.vlan), 0);
  }
}

// Key and tag at MTU 1500: 28 + 1472 is exactly 1500.
TEST_F(softgre, size_boundary_with_key_and_tag) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(send(client_udp(1468)), 0);  // 1472 with the tag
  auto got = up_frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 14u + 1500u);
  EXPECT_TRUE(fr::ipv4_at(got[0], 14).df);

  ASSERT_EQ(send(client_udp(1469)), 0);  // 1473: split inside the tunnel
  got = up_frames();
  ASSERT_EQ(got.size(), 2u);
  for (const auto &p : got) {
    EXPECT_TRUE(fr::ipv4_at(p, 14).df);
    EXPECT_LE(p.size(), 14u + 1500u);
  }
}

// An oversized DF packet is answered, untagged, from the client's IPv4
// header on, and nothing enters the tunnel.
TEST_F(softgre, df_too_large_gets_one_icmp_and_no_tunnel_packet) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  bytes f = client_udp(1500, {.id = 0x4242, .df = true});
  EXPECT_EQ(send(f), -EMSGSIZE);
  EXPECT_TRUE(up_frames().empty());
  auto replies = client_frames();
  ASSERT_EQ(replies.size(), 1u);
  const bytes &r = replies[0];
  ASSERT_EQ(r.size(), 14u + 20 + 8 + 548);
  bytes quote(f.begin() + 14, f.begin() + 14 + 548);
  u16 id = be16(r, 18);
  EXPECT_EQ(r, fr::eth(CLIENT, SERVER)
                   .ipv4(AP_IP, CLIENT_IP, {.id = id, .ttl = 64})
                   .icmp_frag_needed(1454)
                   .raw(quote)
                   .build());
}

// 2000-byte datagram, DF clear, key and tag: max_payload 1432; two pieces.
TEST_F(softgre, inner_fragments_share_one_identification) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  for (u16 given : {(u16)0x1234, (u16)0}) {
    SCOPED_TRACE(given);
    bytes f = client_udp(14 + 2000, {.id = given});
    bytes tf = tagged(f, VLAN);
    ASSERT_EQ(send(f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 2u);
    const size_t inner_ip = GRE_OFF + 8 + 18;
    u16 id0 = be16(got[0], inner_ip + 4);
    bytes payload;
    struct {
      unsigned int len, off;
      bool mf;
    } want[] = {{1432, 0, true}, {548, 179, false}};
    for (int i = 0; i < 2; i++) {
      const bytes &p = got[i];
      auto outer = fr::ipv4_at(p, 14);
      EXPECT_TRUE(outer.df);
      EXPECT_LE(outer.tot_len, 1498);
      // The inner frame keeps the client's addresses and the tag.
      EXPECT_EQ(bytes(p.begin() + GRE_OFF + 8, p.begin() + GRE_OFF + 8 + 18), bytes(tf.begin(), tf.begin() + 18));
      auto in = fr::ipv4_at(p, inner_ip);
      EXPECT_EQ(in.tot_len, 20u + want[i].len);
      EXPECT_EQ(in.frag_off, want[i].off);
      EXPECT_EQ(in.mf, want[i].mf);
      EXPECT_FALSE(in.df);
      EXPECT_EQ(in.id, id0);
      EXPECT_TRUE(fr::ipv4_csum_ok(p, inner_ip));
      EXPECT_EQ(p.size(), inner_ip + 20 + want[i].len);
      payload.insert(payload.end(), p.begin() + inner_ip + 20, p.end());
    }
    if (given) EXPECT_EQ(id0, given);
    else EXPECT_NE(id0, 0) << "a datagram without an identification gets a fresh one";
    EXPECT_EQ(payload, bytes(f.begin() + 34, f.end()));
  }
}

// What cannot be split inside the tunnel goes whole with DF clear, and the
// IP output path fragments the outer packet to the route's MTU.
TEST_F(softgre, oversized_non_ipv4_leaves_outer_fragmented) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  bytes v6 = fr::eth(SERVER, CLIENT).ipv6(fr::ip6("2001:db8::1"), fr::ip6("2001:db8::2")).udp(1, 2).payload(1600).build();
  bytes arp = fr::eth(SERVER, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).trailer(1600).build();
  for (const bytes *f : {&v6, &arp}) {
    ASSERT_EQ(send(*f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 2u);
    bytes want = gre_frame(tagged(*f, VLAN), 100, AP_IP, GW, fr::ipv4_at(got[0], 14).id, false);
    EXPECT_EQ(reassemble(got, 14), bytes(want.begin() + 14, want.end()));
    for (const auto &p : got) EXPECT_FALSE(fr::ipv4_at(p, 14).df);
  }
}

TEST_F(softgre, no_room_for_any_inner_payload_falls_back_to_outer_fragmentation) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(h.param_set("tunnel_mtu", "73"), 0);  // 73 - 28 - 18 - 20 = 7: rounds to 0
  bytes f = client_udp(200);
  ASSERT_EQ(send(f), 0);
  auto got = up_frames();
  ASSERT_EQ(got.size(), 1u);
  auto outer = fr::ipv4_at(got[0], 14);
  EXPECT_FALSE(outer.df);
  EXPECT_EQ(got[0], gre_frame(tagged(f, VLAN), 100, AP_IP, GW, outer.id, false));
}

// Each segment of a GSO frame takes the decision alone: full segments are
// split inside the tunnel, the short last one fits.
TEST_F(softgre, gso_segments_are_decided_one_by_one) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  bytes f = fr::eth(SERVER, CLIENT).ipv4(CLIENT_IP, SERVER_IP).tcp(1000, 2000, {.seq = 7}).payload(1440 * 2 + 300).build();
  ASSERT_EQ(send_gso(f, 1440), 0);
  auto got = up_frames();
  ASSERT_EQ(got.size(), 5u);
  // Put the inner pieces of each segment back together and check them.
  auto segs = inner_datagrams(got, GRE_OFF + 8 + 18);
  ASSERT_EQ(segs.size(), 3u);
  u32 seq = 7;
  for (size_t i = 0; i < segs.size(); i++) {
    unsigned int want = i < 2 ? 1440 : 300;
    EXPECT_EQ(segs[i].size(), 20u + 20 + want);
    EXPECT_EQ(be32(segs[i], 20 + 4), seq);
    EXPECT_TRUE(fr::l4_csum_ok(segs[i], 0));
    seq += want;
  }
}

TEST_F(softgre, debug_traces_only_while_debug_is_set) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  ASSERT_EQ(send(client_udp(14 + 2000)), 0);
  EXPECT_EQ(h.log_count("encap_gre"), 0u);
  EXPECT_EQ(h.log_count("gre_xmit"), 0u);

  ASSERT_EQ(h.param_set("debug", "1"), 0);
  ASSERT_EQ(send(client_udp(100)), 0);
  EXPECT_TRUE(h.log_has("qel_vyna: encap_gre: len=104 encap_oh=28 mtu=1500 fits"));
  ASSERT_EQ(send(client_udp(14 + 2000)), 0);
  EXPECT_TRUE(h.log_has("qel_vyna: encap_gre: len=2018 encap_oh=28 mtu=1500 oversized"));
  EXPECT_TRUE(h.log_has("qel_vyna: encap_gre: oversized inner_proto=0x0800 DF=0 -> inner_frag"));
  bytes arp = fr::eth(SERVER, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).trailer(1600).build();
  ASSERT_EQ(send(arp), 0);
  EXPECT_TRUE(h.log_has("qel_vyna: gre_xmit: outer_frag len=" + std::to_string(20 + 8 + arp.size() + 4) +
                        " dst_mtu=1500"));
  (void)up_frames();
}

TEST_F(softgre, other_encapsulations_and_missing_upstream_are_refused) {
  for (u8 e : {(u8)QEL_ENCAP_NONE, (u8)QEL_ENCAP_VLAN, (u8)QEL_ENCAP_GRE_UDP, (u8)7}) {
    SCOPED_TRACE((int)e);
    ASSERT_EQ(qel_tunnel_add(VLAN, e, nip(GW), 0, 0, 0, QEL_LS_ARG_UNSET), 0);
    EXPECT_EQ(send(client_udp(100)), -EPROTONOSUPPORT);
  }
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  set_upstream(nullptr);
  EXPECT_EQ(send(client_udp(100)), -EIO);
  EXPECT_TRUE(up_frames().empty());
}

}  // namespace
