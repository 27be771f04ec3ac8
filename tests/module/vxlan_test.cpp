// VXLAN and GENEVE on the wire: tunnel and UDP headers, the source port of
// a flow, the size decisions, inner fragments and the ICMP reply.
#include "encap_fixture.h"
#include "kern/jhash.h"

namespace {

using namespace encap_fx;

class vxlan : public encap {};

// From the jhash vectors: jhash_3words(10.0.0.1, 10.0.0.2, 17, 0) =
// 0xe6318a87 and jhash(02:00:5e:10:20:30, 6, 0) = 0xf3194e00.
constexpr u16 FLOW_PORT = 0xC000 | (0xe6318a87 & 0x3FFF);
// Only the low 14 bits of the hash count. For the flow, 0x8a87 & 0x3FFF is 0x0a87, and setting the
// two top bits gives 0xca87 (51847). The same steps turn 0x4e00 into 0xce00 (52736).
constexpr u16 MAC_PORT = 0xC000 | (0xf3194e00 & 0x3FFF);
static_assert(FLOW_PORT == 0xca87 && MAC_PORT == 0xce00);

// Builds the expected outer frame around `inner`, so a test can compare whole frames instead of
// single fields. The caller passes `id` because the outer IP id is not predictable here: the tests
// copy it from the frame they received.
bytes udp_frame(u8 encap, u32 vni, u16 sport, const bytes &inner, u16 id, bool df) {
  auto b = fr::eth(GW_MAC, UP_MAC).ipv4(AP_IP, GW, {.id = id, .df = df, .ttl = 64});
  if (encap == QEL_ENCAP_GENEVE) b.udp(sport, 6081, {.csum = 0}).geneve(vni);
  else b.udp(sport, 4789, {.csum = 0}).vxlan(vni);
  return b.raw(inner).build();
}

TEST_F(vxlan, header_bytes_ports_and_lengths) {
  struct Case {
    u8 encap;
    u32 vni;
    u16 port;
    // The eight tunnel header bytes after UDP. The VNI fills bytes 4 to 6 in network order: 5000
    // is 0x001388, 10 is 0x00000a.
    u8 word[8];
  } cases[] = {
      {QEL_ENCAP_VXLAN, 5000, 4789, {0x08, 0x00, 0x00, 0x00, 0x00, 0x13, 0x88, 0x00}},
      {QEL_ENCAP_GENEVE, 10, 6081, {0x00, 0x00, 0x65, 0x58, 0x00, 0x00, 0x0a, 0x00}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.port);
    add_tunnel(c.encap, GW, c.vni);
    // Lengths include the inner Ethernet header. 1464 is the longest frame that still leaves in
    // one piece.
    for (size_t len : {60, 200, 1464}) {
      SCOPED_TRACE(len);
      bytes f = client_udp(len);
      ASSERT_EQ(send(f), 0);
      auto got = up_frames();
      ASSERT_EQ(got.size(), 1u);
      const bytes &p = got[0];
      EXPECT_EQ(bytes(p.begin() + VX_OFF, p.begin() + VX_OFF + 8), bytes(c.word, c.word + 8));
      EXPECT_EQ(be16(p, UDP_OFF + 2), c.port);
      EXPECT_EQ(be16(p, UDP_OFF + 6), 0) << "no UDP checksum";
      // The UDP length covers the UDP header, the tunnel header and the inner frame. For a
      // 200-byte frame it is 8 + 8 + 200 = 216, against an IP total length of 236.
      EXPECT_EQ(be16(p, UDP_OFF + 4), be16(p, IP_OFF + 2) - 20);
      EXPECT_EQ(p[IP_OFF + 9], 17);
      EXPECT_EQ(p, udp_frame(c.encap, c.vni, FLOW_PORT, f, be16(p, IP_OFF + 4), true));
    }
    // The next case adds its tunnel on the same VLAN, so this one has to go first.
    ASSERT_EQ(qel_tunnel_del(VLAN), 0);
  }
}

TEST_F(vxlan, source_port_follows_the_flow_or_the_client_mac) {
  add_tunnel(QEL_ENCAP_VXLAN, GW, 5000);
  bytes tcp = fr::eth(SERVER, CLIENT).ipv4(CLIENT_IP, SERVER_IP).tcp(1, 2).payload(10).build();
  // The addresses enter the hash in network byte order with protocol 6. The TCP ports 1 and 2 are
  // not part of it.
  u16 tcp_port = 0xC000 | (jhash_3words(htonl(CLIENT_IP), htonl(SERVER_IP), 6, 0) & 0x3FFF);
  struct Case {
    bytes frame;
    u16 port;
    const char *what;
  } cases[] = {
      {client_udp(100), FLOW_PORT, "a UDP flow"},
      {client_udp(300, {.id = 99}), FLOW_PORT, "another packet of the same flow"},
      {client_udp(300, {.mf = true}), FLOW_PORT, "a fragment of the flow"},
      {tcp, tcp_port, "TCP between the same hosts: the protocol counts"},
      {fr::eth(fr::broadcast_mac, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).build(), MAC_PORT, "ARP: the MAC"},
      {fr::eth(fr::broadcast_mac, CLIENT).arp_request(CLIENT, ip4("10.9.9.9"), ip4("10.8.8.8")).build(), MAC_PORT,
       "ARP with other addresses: the same port"},
      {fr::eth(SERVER, CLIENT).ipv6(fr::ip6("2001:db8::1"), fr::ip6("2001:db8::2")).udp(1, 2).payload(8).build(),
       MAC_PORT, "IPv6: the MAC"},
      {fr::eth(SERVER, CLIENT, 0x0800).payload(19).build(), MAC_PORT, "33 bytes, too short for IPv4: the MAC"},
      {fr::eth(SERVER, CLIENT).ipv4(CLIENT_IP, SERVER_IP, {.proto = 17}).build(), FLOW_PORT,
       "34 bytes, a bare IPv4 header: the flow"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(send(c.frame), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(be16(got[0], UDP_OFF), c.port);
    // 49152 is 0xC000, the lowest value the port formula can give.
    EXPECT_GE(be16(got[0], UDP_OFF), 49152);
  }
  // The 33-byte frame is not IPv4 to a dissector either; keep it out of the check.
  emitted.clear();
}

// 36 + 1464 is exactly 1500. DF clear: inner pieces of 1424, one port.
TEST_F(vxlan, size_boundary_and_inner_fragments) {
  add_tunnel(QEL_ENCAP_VXLAN, GW, 5000);
  ASSERT_EQ(send(client_udp(1464)), 0);
  auto got = up_frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 14u + 1500);
  EXPECT_TRUE(fr::ipv4_at(got[0], IP_OFF).df);

  // The inner IP packet is 3000 bytes, 2980 of them payload. A piece may carry 1500 - 36 - 14 - 20
  // = 1430 bytes, which rounds down to 1424 because fragment offsets count in units of 8. That
  // leaves 2980 - 2848 = 132 bytes for the last piece.
  bytes f = client_udp(14 + 3000, {.id = 0x777});
  ASSERT_EQ(send(f), 0);
  got = up_frames();
  ASSERT_EQ(got.size(), 3u);
  struct {
    size_t len, off;
    bool mf;
  } want[] = {{1424, 0, true}, {1424, 178, true}, {3000 - 20 - 2848, 356, false}};
  std::vector<bytes> inner;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // Payload starts at byte 34 of the frame, after the Ethernet and IPv4 headers. Offsets are in
    // 8-byte units, so the second piece is cut from 34 + 178 * 8 = 1458.
    bytes piece =
        fr::eth(SERVER, CLIENT)
            .ipv4(CLIENT_IP, SERVER_IP, {.id = 0x777, .mf = want[i].mf, .frag_off = (u16)want[i].off, .proto = 17})
            .raw(view(f).subspan(34 + want[i].off * 8, want[i].len))
            .build();
    EXPECT_EQ(got[i], udp_frame(QEL_ENCAP_VXLAN, 5000, FLOW_PORT, piece, be16(got[i], IP_OFF + 4), true))
        << "every fragment of the flow keeps its port";
    // A full piece makes an outer packet of 36 + 14 + 20 + 1424 = 1494 bytes. The six bytes up to
    // 1500 stay unused because of the rounding to 8.
    EXPECT_LE(got[i].size() - 14, 1494u);
    inner.push_back(piece);
  }
  EXPECT_EQ(join_fragments(inner, 14), f);

  // One byte over: two pieces.
  ASSERT_EQ(send(client_udp(1465)), 0);
  got = up_frames();
  ASSERT_EQ(got.size(), 2u);
  // The inner IP header sits behind the 8-byte tunnel header and the 14-byte inner Ethernet
  // header. The payload is 1465 - 34 = 1431 bytes, so the second piece carries just 7.
  EXPECT_EQ(fr::ipv4_at(got[0], VX_OFF + 8 + 14).tot_len, 20u + 1424);
  EXPECT_EQ(fr::ipv4_at(got[1], VX_OFF + 8 + 14).tot_len, 20u + 1465 - 34 - 1424);
}

TEST_F(vxlan, df_too_large_is_answered_with_1450_quoting_548_bytes) {
  add_tunnel(QEL_ENCAP_GENEVE, GW, 10);
  bytes f = client_udp(14 + 1500, {.df = true});
  EXPECT_EQ(send(f), -EMSGSIZE);
  EXPECT_TRUE(up_frames().empty());
  auto replies = client_frames();
  ASSERT_EQ(replies.size(), 1u);
  // The quote starts at the client's IP header, not at its Ethernet header. With 20 bytes of IP
  // and 8 of ICMP in front, the reply is 576 bytes long. The announced 1450 is 1500 less 36 bytes
  // of outer headers and the 14-byte inner Ethernet header.
  bytes quote(f.begin() + 14, f.begin() + 14 + 548);
  EXPECT_EQ(replies[0], fr::eth(CLIENT, SERVER)
                            .ipv4(AP_IP, CLIENT_IP, {.id = be16(replies[0], 18), .ttl = 64, .proto = 1})
                            .icmp_frag_needed(1450)
                            .raw(quote)
                            .build());
}

// IPv6, ARP and a tagged frame cannot be split inside: they leave whole
// without DF and the IP layer fragments the outer packet.
TEST_F(vxlan, oversized_non_ipv4_leaves_without_df) {
  add_tunnel(QEL_ENCAP_GENEVE, GW, 10);
  bytes v6 =
      fr::eth(SERVER, CLIENT).ipv6(fr::ip6("2001:db8::1"), fr::ip6("2001:db8::2")).udp(1, 2).payload(1600).build();
  bytes arp = fr::eth(fr::broadcast_mac, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).trailer(1600).build();
  // The inner packet has DF set, yet the tag keeps it from being handled as IPv4: it is sent with
  // status 0, the client gets no ICMP reply, and the source port comes from the MAC.
  bytes tagged_v4 =
      fr::eth(SERVER, CLIENT).vlan(7).ipv4(CLIENT_IP, SERVER_IP, {.df = true}).udp(1, 2).payload(1600).build();
  for (const bytes *f : {&v6, &arp, &tagged_v4}) {
    ASSERT_EQ(send(*f), 0);
    auto got = up_frames();
    ASSERT_EQ(got.size(), 2u);
    for (const auto &p : got) EXPECT_FALSE(fr::ipv4_at(p, IP_OFF).df);
    auto in = decapsulated(gw);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].frame, *f);
    EXPECT_EQ(in[0].kind, sim::gateway::encap::geneve);
    EXPECT_EQ(in[0].vni, 10u);
    EXPECT_EQ(in[0].udp_sport, MAC_PORT);
    EXPECT_EQ(in[0].fragments.size(), 2u);
  }
  EXPECT_TRUE(client_frames().empty());
}

}  // namespace

namespace {

using namespace encap_fx;

class vxlan_log : public encap {};

// The UDP encapsulations log nothing per packet, debug or not.
TEST_F(vxlan_log, no_debug_lines) {
  add_tunnel(QEL_ENCAP_VXLAN, GW, 5000);
  ASSERT_EQ(h.param_set("debug", "1"), 0);
  // Cleared after the setup, so that lines logged while adding the tunnel or setting the parameter
  // do not count.
  h.log_clear();
  bytes arp = fr::eth(fr::broadcast_mac, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).trailer(1600).build();
  EXPECT_EQ(send(client_udp(100)), 0);
  EXPECT_EQ(send(client_udp(14 + 2000)), 0);
  EXPECT_EQ(send(client_udp(14 + 2000, {.df = true})), -EMSGSIZE);
  EXPECT_EQ(send(arp), 0);
  // One frame for the small packet, two inner fragments for the 2014-byte one, and two outer
  // fragments for the ARP frame. The DF packet adds none here and shows up as the single client
  // reply below.
  EXPECT_EQ(up_frames().size(), 1u + 2 + 2);
  EXPECT_EQ(client_frames().size(), 1u);
  EXPECT_TRUE(h.log_texts().empty());
}

}  // namespace

namespace {

using namespace encap_fx;

class headroom : public encap {
 protected:
  // A client frame with no headroom in front of its Ethernet header (as a
  // driver that receives into tight buffers hands it over), straight into
  // qel_tunnel_encap; `fail` makes the head reallocation fail.
  int send_tight(const bytes &frame, bool fail) {
    // Not an errno the tests expect. A failed ASSERT inside the lambda leaves only the lambda, so
    // this value then reaches the caller's comparison and fails it.
    int res = -9999;
    h.on_cpu(0, [&] {
      struct sk_buff *skb = alloc_skb((unsigned int)frame.size(), GFP_ATOMIC);
      ASSERT_NE(skb, nullptr);
      skb_put_data(skb, frame.data(), (unsigned int)frame.size());
      skb->dev = wlan;
      skb->protocol = eth_type_trans(skb, wlan);
      skb_reset_network_header(skb);
      // eth_type_trans has pulled the Ethernet header, so the 14 bytes counted here are that
      // header itself. Nothing is left for the outer ones.
      ASSERT_EQ(skb_headroom(skb), (unsigned int)ETH_HLEN);
      // Armed only after the frame's own buffer exists, or that allocation would be the one to
      // fail.
      if (fail) h.fail_next(sim::fault::alloc_skb);
      kern::rcu_guard g;
      res = qel_tunnel_encap(skb, tunnel(vlan_of_hook));
    });
    pump();
    return res;
  }
};

// Outer headers need headroom: it is made when missing, and a frame for
// which it cannot be made is dropped with -ENOMEM.
TEST_F(headroom, made_when_missing_or_the_frame_is_dropped) {
  struct Case {
    u8 encap;
    u16 vlan;
    u32 key;
    int when_failing;
  } cases[] = {
      {QEL_ENCAP_VXLAN, VLAN, 5000, -ENOMEM},
      {QEL_ENCAP_GENEVE, VLAN, 10, -ENOMEM},
      {QEL_ENCAP_SOFTGRE, 0, 100, -ENOMEM},
      {QEL_ENCAP_SOFTGRE, VLAN, 100, -EIO},  // the tag's insertion needs room first
  };
  for (const auto &c : cases) {
    SCOPED_TRACE((int)c.encap);
    SCOPED_TRACE(c.vlan);
    add_tunnel(c.encap, GW, c.key, c.vlan);
    bytes f = client_udp(200);
    // The failing run comes first. Sending the same frame again then shows that the drop left the
    // tunnel usable.
    EXPECT_EQ(send_tight(f, true), c.when_failing);
    EXPECT_TRUE(up_frames().empty());
    EXPECT_EQ(send_tight(f, false), 0);
    EXPECT_EQ(up_frames().size(), 1u);
    auto in = decapsulated(gw);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].frame, c.encap == QEL_ENCAP_SOFTGRE ? tagged(f, c.vlan) : f);
    ASSERT_EQ(qel_tunnel_del(c.vlan), 0);
  }
}

}  // namespace
