// SoftGRE on the wire: the inner tag, the GRE key, the outer IPv4 header,
// the size decisions (fits, inner fragments, outer fragments, ICMP), GSO
// segmentation, the debug traces and the dispatch by encapsulation.
#include "encap_fixture.h"

namespace {

using namespace encap_fx;

class softgre : public encap {};

// The outer frame a SoftGRE packet to the gateway must be.
bytes gre_frame(const bytes &inner, u32 key, u32 src, u16 id, bool df) {
  fr::gre_opts g;
  if (key) g.key = key;
  return fr::eth(GW_MAC, UP_MAC).ipv4(src, GW, {.id = id, .df = df, .ttl = 64, .proto = 47}).gre(g).raw(inner).build();
}

// The identification the generator hands out next for outer headers from
// src to the gateway (same jiffy: the one after the last).
u16 next_outer_id(u32 src, u8 proto = 47) {
  struct iphdr iph {};
  iph.saddr = nip(src);
  iph.daddr = nip(GW);
  iph.protocol = proto;
  __ip_select_ident(&init_net, &iph, 1);
  return ntohs(iph.id);
}

TEST_F(softgre, tag_key_and_outer_header) {
  ASSERT_EQ(h.add_addr(*up, "192.0.2.50/32"), 0);
  struct Case {
    u16 vlan;
    u32 key;
    u32 local;
    u8 gre_header[8];
    size_t gre_hlen;
    const char *what;
  } cases[] = {
      {0, 0, 0, {0x00, 0x00, 0x65, 0x58}, 4, "VLAN 0: untagged; key 0: 4-byte header with flags 0"},
      {VLAN, 0, 0, {0x00, 0x00, 0x65, 0x58}, 4, "tagged with the VLAN"},
      {VLAN, 100, 0, {0x20, 0x00, 0x65, 0x58, 0x00, 0x00, 0x00, 0x64}, 8, "key 100: flags 0x2000 and the key"},
      {0, 100, LOCAL, {0x20, 0x00, 0x65, 0x58, 0x00, 0x00, 0x00, 0x64}, 8, "local_ip is the outer source"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    add_tunnel(QEL_ENCAP_SOFTGRE, GW, c.key, c.vlan, c.local);
    bytes f = client_udp(100);
    ASSERT_EQ(send(f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 1u);
    const bytes &p = got[0];
    u32 src = c.local ? c.local : AP_IP;
    u16 id = be16(p, IP_OFF + 4);
    EXPECT_EQ(p, gre_frame(tagged(f, c.vlan), c.key, src, id, true));
    EXPECT_EQ(bytes(p.begin() + GRE_OFF, p.begin() + (long)(GRE_OFF + c.gre_hlen)),
              bytes(c.gre_header, c.gre_header + c.gre_hlen));
    EXPECT_EQ(bytes(p.begin() + IP_OFF, p.begin() + IP_OFF + 2), (bytes{0x45, 0x00}));
    EXPECT_EQ(be16(p, IP_OFF + 6), 0x4000);
    EXPECT_EQ(p[IP_OFF + 8], 64);
    EXPECT_EQ(p[IP_OFF + 9], 47);
    EXPECT_TRUE(fr::ipv4_csum_ok(p, IP_OFF));
    // The identification is the generator's for this header.
    EXPECT_EQ(next_outer_id(src), (u16)(id + 1));
    auto in = decapsulated(gw);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].vlan.has_value(), c.vlan != 0);
    ASSERT_EQ(qel_tunnel_del(c.vlan), 0);
  }
}

// A client frame that carries its own 802.1Q tag arrives with the tag out
// of band; it stays in the inner frame, inside the tunnel's tag, and the
// outer frame on the upstream link is untagged.
TEST_F(softgre, client_tag_stays_inside_the_tunnel) {
  struct Case {
    u16 vlan;
    u8 encap;
  } cases[] = {{VLAN, QEL_ENCAP_SOFTGRE}, {0, QEL_ENCAP_SOFTGRE}, {VLAN, QEL_ENCAP_VXLAN}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.vlan);
    SCOPED_TRACE((int)c.encap);
    add_tunnel(c.encap, GW, c.encap == QEL_ENCAP_VXLAN ? 5000 : 0, c.vlan);
    bytes f = fr::eth(SERVER, CLIENT).vlan(7).ipv4(CLIENT_IP, SERVER_IP).udp(1, 2).payload(50).build();
    ASSERT_EQ(send(f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(be16(got[0], 12), 0x0800) << "no tag on the upstream link";
    auto in = decapsulated(gw);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].frame, c.encap == QEL_ENCAP_VXLAN ? f : tagged(f, c.vlan));
    ASSERT_EQ(qel_tunnel_del(c.vlan), 0);
  }
}

// Key and tag at MTU 1500: 28 + 1472 is exactly 1500; one byte more and the
// inner datagram is split.
TEST_F(softgre, size_boundary_with_key_and_tag) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  bytes fits = client_udp(1468);  // 1472 with the tag
  ASSERT_EQ(send(fits), 0);
  auto got = up_frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], gre_frame(tagged(fits, VLAN), 100, AP_IP, be16(got[0], IP_OFF + 4), true));
  EXPECT_EQ(got[0].size(), 14u + 1500u);

  ASSERT_EQ(send(client_udp(1469)), 0);  // 1473
  got = up_frames();
  ASSERT_EQ(got.size(), 2u);
  for (const auto &p : got) {
    EXPECT_TRUE(fr::ipv4_at(p, IP_OFF).df);
    EXPECT_LE(p.size(), 14u + 1500u);
  }
}

// An oversized DF packet is answered once, untagged, advertising 1454 (key
// and tag), quoting from the client's IPv4 header; nothing enters the tunnel.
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
  EXPECT_EQ(r, fr::eth(CLIENT, SERVER)
                   .ipv4(AP_IP, CLIENT_IP, {.id = be16(r, 18), .ttl = 64, .proto = 1})
                   .icmp_frag_needed(1454)
                   .raw(quote)
                   .build());
}

// 2000-byte datagram, DF clear, key and tag: max_payload 1432, pieces of
// 1432 and 548 bytes at offsets 0 and 179, each in its own DF packet.
TEST_F(softgre, inner_fragments_share_one_identification) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  for (u16 given : {(u16)0x1234, (u16)0}) {
    SCOPED_TRACE(given);
    bytes f = client_udp(14 + 2000, {.id = given});
    ASSERT_EQ(send(f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 2u);
    const size_t inner_ip = GRE_OFF + 8 + 18;
    u16 id = be16(got[0], inner_ip + 4);
    if (given) {
      EXPECT_EQ(id, given);
    } else {
      // A fresh one from the generator for the inner header.
      struct iphdr iph {};
      iph.saddr = nip(CLIENT_IP);
      iph.daddr = nip(SERVER_IP);
      iph.protocol = 17;
      __ip_select_ident(&init_net, &iph, 1);
      // The outer headers draw from the same generator: with its key drawn
      // at random per process, their bucket is the inner header's about
      // once in 2048 runs, and then the two outer ids come in between.
      u16 step = (u16)(ntohs(iph.id) - id);
      EXPECT_TRUE(step == 1 || step == 1 + got.size()) << "next id " << ntohs(iph.id) << " after " << id;
    }
    struct {
      size_t len, off;
      bool mf;
    } want[] = {{1432, 0, true}, {548, 179, false}};
    std::vector<bytes> inner;
    for (int i = 0; i < 2; i++) {
      size_t from = 34 + want[i].off * 8;
      bytes piece =
          fr::eth(SERVER, CLIENT)
              .vlan(VLAN)
              .ipv4(CLIENT_IP, SERVER_IP, {.id = id, .mf = want[i].mf, .frag_off = (u16)want[i].off, .proto = 17})
              .raw(view(f).subspan(from, want[i].len))
              .build();
      EXPECT_EQ(got[i], gre_frame(piece, 100, AP_IP, be16(got[i], IP_OFF + 4), true)) << "piece " << i;
      EXPECT_LE(got[i].size() - 14, 1498u);
      inner.push_back(piece);
    }
    EXPECT_EQ(join_fragments(inner, 18), tagged(client_udp(14 + 2000, {.id = id}), VLAN));
  }
}

// A datagram that already is a fragment is split further at offsets from
// its own, and every piece keeps more-fragments when the datagram had it.
TEST_F(softgre, fragment_is_split_from_its_own_offset) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  for (bool mf : {true, false}) {
    SCOPED_TRACE(mf);
    bytes f = client_udp(14 + 2000, {.id = 0x4321, .mf = mf, .frag_off = 100});
    ASSERT_EQ(send(f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 2u);
    struct {
      size_t len, off;
      bool mf;
    } want[] = {{1432, 100, true}, {548, 100 + 179, mf}};
    for (int i = 0; i < 2; i++) {
      size_t from = 34 + (want[i].off - 100) * 8;
      bytes piece =
          fr::eth(SERVER, CLIENT)
              .vlan(VLAN)
              .ipv4(CLIENT_IP, SERVER_IP, {.id = 0x4321, .mf = want[i].mf, .frag_off = (u16)want[i].off, .proto = 17})
              .raw(view(f).subspan(from, want[i].len))
              .build();
      EXPECT_EQ(got[i], gre_frame(piece, 100, AP_IP, be16(got[i], IP_OFF + 4), true)) << "piece " << i;
    }
  }
}

// The inner fragmenter refuses a header it cannot trust, and sends no byte
// beyond the datagram's total length.
TEST_F(softgre, inner_fragmenter_checks_the_header) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  auto with = [](bytes f, size_t off, u8 v) {
    f[off] = v;
    return f;
  };
  bytes base = client_udp(14 + 2000);
  struct Case {
    bytes frame;
    int result;
    const char *what;
  } cases[] = {
      {with(base, 14, 0x44), -EINVAL, "IHL 4: a header shorter than 20 bytes"},
      {client_udp(14 + 2000, {.tot_len = 2100}), -EINVAL, "total length beyond the frame"},
      {client_udp(14 + 2000, {.tot_len = 19}), -EINVAL, "total length shorter than the header"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send(c.frame), c.result);
    EXPECT_TRUE(up_frames().empty());
  }
  // 1600 bytes of datagram in a 2014-byte frame: the trailer stays behind.
  bytes f = fr::eth(SERVER, CLIENT).ipv4(CLIENT_IP, SERVER_IP).udp(1000, 2000).payload(1600 - 28).trailer(400).build();
  ASSERT_EQ(send(f), 0);
  auto got = up_frames();
  ASSERT_EQ(got.size(), 2u);
  auto in = decapsulated(gw);
  ASSERT_EQ(in.size(), 2u);
  bytes joined = join_fragments({in[0].frame, in[1].frame}, 18);
  bytes want = tagged(bytes(f.begin(), f.end() - 400), VLAN);
  fr::put16(want, 18 + 4, fr::ipv4_at(joined, 18).id);  // the fresh identification
  fr::put16(want, 18 + 10, 0);
  fr::put16(want, 18 + 10, fr::inet_csum(view(want).subspan(18, 20)));
  EXPECT_EQ(joined, want);
}

// What cannot be split inside the tunnel goes whole with DF clear, and the
// IP output path fragments the outer packet to the route's MTU.
TEST_F(softgre, oversized_non_ipv4_leaves_outer_fragmented) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  bytes v6 =
      fr::eth(SERVER, CLIENT).ipv6(fr::ip6("2001:db8::1"), fr::ip6("2001:db8::2")).udp(1, 2).payload(1600).build();
  bytes arp = fr::eth(fr::broadcast_mac, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).trailer(1600).build();
  for (const bytes *f : {&v6, &arp}) {
    ASSERT_EQ(send(*f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 2u);
    for (const auto &p : got) EXPECT_FALSE(fr::ipv4_at(p, IP_OFF).df);
    EXPECT_EQ(got[0].size(), 14u + 1500);
    auto in = decapsulated(gw);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].frame, tagged(*f, VLAN));
    EXPECT_EQ(in[0].fragments.size(), 2u);
    EXPECT_FALSE(in[0].outer.df);
  }
}

// No room for a single 8-byte unit of inner payload: the frame goes whole,
// DF clear, through the IP output path.
TEST_F(softgre, no_room_for_inner_payload_falls_back_to_outer_fragmentation) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  for (const char *mtu : {"73", "50"}) {  // 73 - 28 - 18 - 20 = 7 rounds to 0; 50 leaves less than nothing
    SCOPED_TRACE(mtu);
    ASSERT_EQ(h.param_set("tunnel_mtu", mtu), 0);
    bytes f = client_udp(200);
    ASSERT_EQ(send(f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], gre_frame(tagged(f, VLAN), 100, AP_IP, be16(got[0], IP_OFF + 4), false));
  }
}

// Each segment of a GSO frame takes the decision alone: full segments are
// split inside the tunnel, the short last one fits.
TEST_F(softgre, gso_segments_are_decided_one_by_one) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  bytes f = fr::eth(SERVER, CLIENT)
                .ipv4(CLIENT_IP, SERVER_IP, {.id = 50})
                .tcp(1000, 2000, {.seq = 7})
                .payload(1440 * 2 + 300)
                .build();
  ASSERT_EQ(send_gso(f, 1440), 0);
  auto got = up_frames();
  ASSERT_EQ(got.size(), 5u);
  for (const auto &p : got) EXPECT_TRUE(fr::ipv4_at(p, IP_OFF).df);
  auto in = decapsulated(gw);
  ASSERT_EQ(in.size(), 5u);
  // Segments 0 and 1 in two pieces each (1432 + 28), segment 2 whole.
  std::vector<bytes> segs = {join_fragments({in[0].frame, in[1].frame}, 18),
                             join_fragments({in[2].frame, in[3].frame}, 18), in[4].frame};
  u32 seq = 7;
  for (size_t i = 0; i < segs.size(); i++) {
    SCOPED_TRACE(i);
    size_t len = i < 2 ? 1440 : 300;
    ASSERT_EQ(segs[i].size(), 18 + 20 + 20 + len);
    EXPECT_EQ(fr::ipv4_at(segs[i], 18).id, 50 + i);
    EXPECT_EQ(be32(segs[i], 18 + 20 + 4), seq);
    EXPECT_TRUE(fr::l4_csum_ok(segs[i], 18));
    EXPECT_EQ(bytes(segs[i].begin() + 58, segs[i].end()),
              bytes(f.begin() + (long)(54 + (seq - 7)), f.begin() + (long)(54 + (seq - 7) + len)));
    seq += (u32)len;
  }
  EXPECT_EQ(fr::ipv4_at(in[0].frame, 18).tot_len, 20u + 1432);
  EXPECT_EQ(fr::ipv4_at(in[1].frame, 18).tot_len, 20u + 28);
}

// A checksum left to the device is completed before the frame enters the
// tunnel: the gateway gets the frame the client would have put on a wire.
TEST_F(softgre, partial_checksum_is_completed) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  bytes udp = client_udp(300);
  bytes tcp = fr::eth(SERVER, CLIENT).ipv4(CLIENT_IP, SERVER_IP).tcp(1000, 2000, {.seq = 9}).payload(200).build();
  struct Case {
    const bytes *frame;
    u16 csum_offset;
  } cases[] = {{&udp, 6}, {&tcp, 16}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.csum_offset);
    EXPECT_EQ(send_partial(*c.frame, c.csum_offset), 0);
    EXPECT_EQ(up_frames().size(), 1u);
    auto in = decapsulated(gw);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].frame, tagged(*c.frame, VLAN));
  }
}

// Segmentation failures and segments that all fail give -EIO.
TEST_F(softgre, gso_failures) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  // Every segment too large with DF: each is answered, none is sent. (A
  // small tunnel MTU keeps each quoted segment whole, so that its TCP
  // checksum can be verified in the reply.)
  ASSERT_EQ(h.param_set("tunnel_mtu", "400"), 0);
  bytes df = fr::eth(SERVER, CLIENT).ipv4(CLIENT_IP, SERVER_IP, {.df = true}).tcp(1000, 2000).payload(400 * 3).build();
  EXPECT_EQ(send_gso(df, 400), -EIO);
  EXPECT_TRUE(up_frames().empty());
  auto replies = client_frames();
  ASSERT_EQ(replies.size(), 3u);
  for (const auto &r : replies) {
    EXPECT_EQ(be16(r, 40), 400 - 28 - 18);
    EXPECT_EQ(r.size(), 14u + 28 + 440);
  }
  ASSERT_EQ(h.param_set("tunnel_mtu", "1500"), 0);
  // A payload no longer than one segment cannot be segmented: the frame is dropped.
  bytes small = fr::eth(SERVER, CLIENT).ipv4(CLIENT_IP, SERVER_IP).tcp(1000, 2000).payload(100).build();
  EXPECT_EQ(send_gso(small, 1440), -EIO);
  EXPECT_TRUE(up_frames().empty());
}

// Client-side state stays behind: the flow hash, the input interface and
// ignore_df of the client's frame are cleared on the outer packet, whether
// it goes straight to the neighbour or through the IP output path.
TEST_F(softgre, client_state_stays_behind) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100, 20);
  add_tunnel(QEL_ENCAP_VXLAN, GW, 5000, 30);
  bytes small = client_udp(100);
  bytes arp = fr::eth(fr::broadcast_mac, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).trailer(1600).build();
  struct Case {
    u16 vlan;
    const bytes *frame;
    size_t packets;
    bytes inner;
  } cases[] = {
      {20, &small, 1, tagged(small, 20)},
      {20, &arp, 2, tagged(arp, 20)},
      {30, &small, 1, small},
      {30, &arp, 2, arp},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "vlan " << c.vlan << " len " << c.frame->size());
    use_vlan(c.vlan);
    ASSERT_EQ(send(small), 0);  // route and neighbour cached
    (void)up_frames();
    (void)decapsulated(gw);
    int res = -9999;
    h.on_cpu(0, [&] {
      struct sk_buff *skb = qtest::rx_skb(wlan, *c.frame);
      ASSERT_NE(skb, nullptr);
      skb->skb_iif = wlan->ifindex;
      skb_set_hash(skb, 0x5a5a1234, PKT_HASH_TYPE_L4);
      skb->ignore_df = 1;
      kern::rcu_guard g;
      res = qel_tunnel_encap(skb, tunnel(c.vlan));
    });
    EXPECT_EQ(res, 0);
    std::vector<sim::captured> out;
    while (!h.tx(*up).empty()) out.push_back(h.tx(*up).pop());
    ASSERT_EQ(out.size(), c.packets);
    for (const auto &p : out) {
      EXPECT_EQ(p.hash, 0u);
      EXPECT_FALSE(p.l4_hash);
      EXPECT_FALSE(p.sw_hash);
      EXPECT_EQ(p.skb_iif, 0);
      EXPECT_FALSE(p.ignore_df);
      emitted.push_back(p.bytes);
      for (auto &r : gw.receive(p.bytes, h.now())) emitted.push_back(r);
    }
    auto in = decapsulated(gw);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].frame, c.inner);
  }
}

// A piece that cannot be sent ends the inner fragmentation: the pieces
// behind it stay unsent, and the failure is the result.
TEST_F(softgre, failing_piece_stops_inner_fragmentation) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  h.on_cpu(0, [&] {
    kern::rcu_guard g;
    struct flowi4 fl4;
    ASSERT_FALSE(IS_ERR(qel_tunnel_get_rt(tunnel(), &fl4)));  // no neighbour cached yet
  });
  // The first piece's buffer is made; the neighbour for it is not.
  in_hook = [&] { h.fail_nth(2); };
  EXPECT_EQ(send(client_udp(14 + 2000)), -EHOSTUNREACH);
  EXPECT_FALSE(h.fail_nth_pending());
  EXPECT_TRUE(up_frames().empty());
  EXPECT_TRUE(arp_frames().empty());
  EXPECT_EQ(h.log_count("qel_vyna: neigh lookup failed for GRE xmit"), 1u);
  // The next datagram goes out in its two pieces.
  ASSERT_EQ(send(client_udp(14 + 2000)), 0);
  EXPECT_EQ(up_frames().size(), 2u);
}

TEST_F(softgre, debug_traces_only_while_debug_is_set) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  bytes arp = fr::eth(fr::broadcast_mac, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).trailer(1600).build();
  auto run = [&] {
    EXPECT_EQ(send(client_udp(100)), 0);
    EXPECT_EQ(send(client_udp(14 + 2000)), 0);
    EXPECT_EQ(send(arp), 0);
  };
  run();
  EXPECT_EQ(h.log_count("encap_gre"), 0u);
  EXPECT_EQ(h.log_count("gre_xmit"), 0u);

  ASSERT_EQ(h.param_set("debug", "1"), 0);
  run();
  std::vector<std::string> want = {
      "qel_vyna: encap_gre: len=104 encap_oh=28 mtu=1500 fits",
      "qel_vyna: encap_gre: len=2018 encap_oh=28 mtu=1500 oversized",
      "qel_vyna: encap_gre: oversized inner_proto=0x0800 DF=0 -> inner_frag",
      "qel_vyna: encap_gre: len=" + std::to_string(arp.size() + 4) + " encap_oh=28 mtu=1500 oversized",
      "qel_vyna: gre_xmit: outer_frag len=" + std::to_string(arp.size() + 4 + 28) + " dst_mtu=1500",
  };
  std::vector<std::string> got;
  for (const auto &l : h.log_texts())
    if (l.find("encap_gre") != std::string::npos || l.find("gre_xmit") != std::string::npos) got.push_back(l);
  EXPECT_EQ(got, want);
  for (const auto &l : h.log()) {
    if (l.text.find("encap_gre") != std::string::npos) {
      EXPECT_EQ(l.level, 6) << "info level";
    }
  }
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
  EXPECT_TRUE(arp_frames().empty());
}

}  // namespace
