// The scripted gateway at byte level: ARP answers, decapsulation of every
// encapsulation with its key / VNI / tag, reassembly of outer fragments
// (orders, duplicates, conflicting overlaps, timeout), what it refuses, and
// the frames it sends toward the AP.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pcap_check.h"
#include "sim/frame.h"
#include "sim/gateway.h"

namespace {

namespace fr = sim::frame;
using fr::ip4;
using fr::mac;
using encap = sim::gateway::encap;

// kGw and kAp are the two ends of the outer packets; kClient and kServer appear in the frames
// carried inside them. A frame sent straight to kServer therefore also serves as one that is not
// addressed to the gateway.
const fr::mac_t kGw = mac("02:00:00:00:0a:01");
const fr::mac_t kAp = mac("02:00:00:00:0b:01");
const std::uint32_t kGwIp = ip4("192.0.2.1");
const std::uint32_t kApIp = ip4("192.0.2.2");
const fr::mac_t kClient = mac("02:00:00:00:00:02");
const fr::mac_t kServer = mac("02:00:00:00:00:01");

// Matches a part of any noted error, so tests don't depend on the full wording or on the order of
// errors.
bool has_error(sim::gateway &gw, const std::string &needle) {
  auto &e = gw.errors();
  return std::any_of(e.begin(), e.end(), [&](const std::string &s) { return s.find(needle) != std::string::npos; });
}

std::string all_errors(sim::gateway &gw) {
  std::string s;
  for (const auto &e : gw.errors()) s += e + "\n";
  return s;
}

// Starts an outer packet from the AP to the gateway, Ethernet and IPv4 only. The caller appends
// the tunnel header and the inner frame.
fr::builder to_gw(fr::ipv4_opts o = {}) { return fr::eth(kGw, kAp).ipv4(kApIp, kGwIp, o); }

// The frame is 14 + 20 + 8 bytes of headers plus the payload, and 4 more with a tag: 74 bytes for
// the defaults. vid has no effect unless tagged is true.
fr::bytes client_frame(std::size_t payload = 32, bool tagged = false, std::uint16_t vid = 20) {
  auto b = fr::eth(kServer, kClient);
  if (tagged) b.vlan(vid);
  return b.ipv4(ip4("10.20.0.2"), ip4("10.20.0.1"), {.id = 5}).udp(1000, 2000).payload(payload).build();
}

class Gateway : public ::testing::Test {
 protected:
  sim::gateway gw{{.mac = kGw, .ip = kGwIp}};
};

TEST_F(Gateway, AnswersArpForItsAddressOnly) {
  auto req = fr::eth(fr::broadcast_mac, kAp).arp_request(kAp, kApIp, kGwIp).pad_to(60).build();
  auto out = gw.receive(req);
  ASSERT_EQ(out.size(), 1u);
  // dst = the asker, src = us, ARP reply: we are kGw at kGwIp, to kAp at kApIp.
  const fr::bytes want = {
      0x02, 0, 0,    0, 0x0b, 0x01, 0x02, 0, 0, 0, 0x0a, 0x01, 0x08, 0x06,              // Ethernet
      0,    1, 0x08, 0, 6,    4,    0,    2,                                            // IPv4 over Ethernet, reply
      0x02, 0, 0,    0, 0x0a, 0x01, 192,  0, 2, 1,                                      // sender
      0x02, 0, 0,    0, 0x0b, 0x01, 192,  0, 2, 2,                                      // target
      0,    0, 0,    0, 0,    0,    0,    0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0,  // padding to 60
  };
  EXPECT_EQ(out[0], want);
  EXPECT_EQ(gw.arp_replies(), 1u);
  // No set_peer was called: the gateway took the peer's addresses from the request itself.
  ASSERT_TRUE(gw.has_peer());
  EXPECT_EQ(gw.peer_mac(), kAp);
  EXPECT_EQ(gw.peer_ip(), kApIp);

  // Another address, or a reply: no answer.
  EXPECT_TRUE(gw.receive(fr::eth(fr::broadcast_mac, kAp).arp_request(kAp, kApIp, ip4("192.0.2.9"))).empty());
  // A request for another address is no error; it is set aside in others().
  EXPECT_EQ(gw.others().size(), 1u);
  EXPECT_TRUE(gw.receive(fr::eth(kGw, kAp).arp_reply(kAp, kApIp, kGw, kGwIp)).empty());
  EXPECT_TRUE(gw.receive(fr::bytes(20, 0xff)).empty());  // broadcast of an unknown EtherType
  EXPECT_EQ(gw.arp_replies(), 1u);
  auto cut = req;
  // Leaves 20 of the 28 bytes an ARP body for IPv4 over Ethernet needs.
  cut.resize(14 + 20);
  EXPECT_TRUE(gw.receive(cut).empty());
  EXPECT_TRUE(has_error(gw, "short ARP"));
}

TEST_F(Gateway, DecapsulatesEveryEncapsulation) {
  const fr::bytes untagged = client_frame();
  const fr::bytes tagged = client_frame(40, true, 20);
  // key is optional because a GRE key of 0 differs from no key at all. vlan is the tag expected
  // inside the carried frame, and a null inner means that only the size of the frame is checked.
  struct row {
    const char *name;
    fr::bytes wire;
    encap kind;
    std::optional<std::uint32_t> key;
    std::uint32_t vni;
    std::optional<std::uint16_t> vlan;
    const fr::bytes *inner;
  };
  std::vector<row> rows = {
      {"softgre keyless untagged",
       to_gw({.id = 1, .df = true}).gre().raw(untagged),
       encap::softgre,
       {},
       0,
       {},
       &untagged},
      {"softgre key 100 tagged", to_gw({.id = 2, .df = true}).gre({.key = 100}).raw(tagged), encap::softgre, 100, 0, 20,
       &tagged},
      {"softgre key 0 present", to_gw().gre({.key = 0}).raw(untagged), encap::softgre, 0, 0, {}, &untagged},
      {"softgre csum key seq", to_gw().gre({.key = 42, .csum = true, .seq = 7}).raw(tagged), encap::softgre, 42, 0, 20,
       &tagged},
      {"vxlan 5000",
       to_gw({.df = true}).udp(50000, 4789, {.csum = 0}).vxlan(5000).raw(untagged),
       encap::vxlan,
       {},
       5000,
       {},
       &untagged},
      {"vxlan with udp csum", to_gw().udp(50000, 4789).vxlan(7).raw(tagged), encap::vxlan, {}, 7, 20, &tagged},
      {"geneve 10",
       to_gw().udp(50001, 6081, {.csum = 0}).geneve(10).raw(untagged),
       encap::geneve,
       {},
       10,
       {},
       &untagged},
      {"geneve with options",
       to_gw().udp(50001, 6081).geneve(10, {.options = {1, 2, 3, 4, 5, 6, 7, 8}}).raw(untagged),
       encap::geneve,
       {},
       10,
       {},
       &untagged},
      {"padded short frame",
       to_gw().gre().raw(fr::eth(kServer, kClient, 0x88b5).payload(2)).pad_to(60),
       encap::softgre,
       {},
       0,
       {},
       nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // A new gateway for each row, so errors, queued frames and the learned peer cannot carry over
    // from the row before. The 17 passed to receive is the time that must come back in in.at.
    sim::gateway g{{.mac = kGw, .ip = kGwIp}};
    EXPECT_TRUE(g.receive(r.wire, 17).empty());
    EXPECT_TRUE(g.errors().empty()) << all_errors(g);
    ASSERT_EQ(g.decapsulated().size(), 1u);
    auto in = g.pop();
    EXPECT_EQ(in.kind, r.kind);
    EXPECT_EQ(in.key, r.key);
    EXPECT_EQ(in.vni, r.vni);
    EXPECT_EQ(in.vlan, r.vlan);
    if (r.inner) {
      EXPECT_EQ(in.frame, *r.inner);
    } else {
      // 14 bytes of header and 2 of payload. The outer packet is 14 + 20 + 4 + 16 = 54 bytes
      // padded to 60, so the end of the inner frame has to come from the IPv4 total length and not
      // from the size of the wire frame.
      EXPECT_EQ(in.frame.size(), 16u);  // padding is not part of the inner frame
    }
    EXPECT_EQ(in.eth_src, kAp);
    EXPECT_EQ(in.outer.src, kApIp);
    // Offset 16 is the IPv4 total length, 2 bytes into the header after 14 bytes of Ethernet. A
    // packet that was not fragmented lists itself as its single piece.
    EXPECT_EQ(in.fragments, std::vector<std::size_t>{fr::be16(r.wire, 16)});
    EXPECT_EQ(in.at, 17u);
    EXPECT_EQ(g.peer_ip(), kApIp);
  }
}

TEST_F(Gateway, LinkTagIsDot1q) {
  // Addressed to kServer and not to the gateway, yet accepted because of its tag; without one, a
  // frame to kServer is refused.
  auto f = fr::eth(kServer, kClient).vlan(30).ipv4(1, 2).udp(1, 2).payload(4).build();
  gw.receive(f);
  ASSERT_EQ(gw.decapsulated().size(), 1u);
  auto in = gw.pop();
  EXPECT_EQ(in.kind, encap::dot1q);
  EXPECT_EQ(in.vlan, 30);
  // Here the tag is the encapsulation, so it is taken off the frame. A tag inside a tunnel stays
  // in the frame and is merely reported in vlan.
  EXPECT_EQ(in.frame, fr::eth(kServer, kClient).ipv4(1, 2).udp(1, 2).payload(4).build());
}

TEST_F(Gateway, RefusesWhatIsNotItsTunnel) {
  struct row {
    const char *name;
    fr::bytes wire;
    const char *error;  // nullptr: refused silently into others()
    bool other;
  };
  auto bad_ip = to_gw().gre().raw(client_frame()).build();
  // Byte 10 of the IPv4 header is the first byte of its checksum, so one flipped bit spoils the
  // checksum and no other field.
  bad_ip[14 + 10] ^= 1;
  auto bad_gre = to_gw().gre({.csum = true}).raw(client_frame()).build();
  // The GRE checksum follows the 2 bytes of flags and 2 of protocol, hence offset 4 after the IPv4
  // header.
  bad_gre[14 + 20 + 4] ^= 1;
  auto long_ip = to_gw().gre().raw(client_frame()).build();
  // The header still announces 98 bytes, but only 97 follow the Ethernet header.
  long_ip.resize(long_ip.size() - 1);
  // Two rows are recognised by name in the loop below, so renaming a checksum row means changing
  // the comparison too. In the last row 10 bytes follow the GRE header, 4 short of an Ethernet
  // header.
  std::vector<row> rows = {
      {"bad outer checksum", bad_ip, "bad IPv4 header checksum", false},
      {"total length beyond frame", long_ip, "exceeds the frame", false},
      {"bad udp checksum", to_gw().udp(1, 4789, {.csum = 0x1234}).vxlan(1).raw(client_frame()), "bad UDP checksum",
       false},
      {"bad gre checksum", bad_gre, "bad GRE checksum", false},
      {"gre other protocol", to_gw().gre({.proto = 0x880b}).raw(client_frame()), nullptr, true},
      {"gre carrying ipv4", to_gw().gre().ipv4(1, 2).udp(1, 2), nullptr, true},
      {"vxlan without I", to_gw().udp(1, 4789).vxlan(1, {.flags = 0}).raw(client_frame()), "without the I flag", true},
      {"geneve other protocol", to_gw().udp(1, 6081).geneve(1, {.proto = 0x0800}).raw(client_frame()), nullptr, true},
      {"other udp port", to_gw().udp(1, 4790).vxlan(1).raw(client_frame()), nullptr, true},
      {"other address", fr::eth(kGw, kAp).ipv4(kApIp, ip4("192.0.2.99")).gre().raw(client_frame()), nullptr, true},
      {"other mac", fr::eth(kServer, kAp).ipv4(kApIp, kGwIp).gre().raw(client_frame()), nullptr, true},
      {"icmp", to_gw().icmp_echo(1, 1).payload(8), nullptr, true},
      {"inner cut short", to_gw().gre({.key = 1}).payload(10), "shorter than an Ethernet header", false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    sim::gateway g{{.mac = kGw, .ip = kGwIp}};
    g.receive(r.wire);
    if (r.error) {
      EXPECT_TRUE(has_error(g, r.error)) << all_errors(g);
    } else {
      EXPECT_TRUE(g.errors().empty()) << all_errors(g);
    }
    EXPECT_EQ(g.others().size(), r.other ? 1u : 0u);
    // A bad transport checksum is noted but the frame still shows what came.
    if (std::string(r.name) != "bad udp checksum" && std::string(r.name) != "bad gre checksum") {
      EXPECT_TRUE(g.decapsulated().empty());
    }
  }
}

// A VXLAN packet of 2000 bytes split at 1500 into outer fragments.
class GatewayFrag : public Gateway {
 protected:
  // The subtraction makes the outer IPv4 packet exactly 2000 bytes: 36 go to the outer IPv4, UDP
  // and VXLAN headers (20 + 8 + 8), and 14 + 20 + 8 to the inner headers, which leaves 1922 of
  // payload. The three members are built in the order of declaration, each from the one before, so
  // they must not be reordered.
  fr::bytes inner = client_frame(2000 - 14 - 20 - 8 - 36);
  fr::bytes whole = to_gw({.id = 0x4242}).udp(50000, 4789).vxlan(5000).raw(inner).build();
  std::vector<fr::bytes> frags = sim::gateway::fragment(whole, 1500);
  // sizes holds the IPv4 total lengths of the pieces in order of arrival. The reported outer
  // header must describe the rebuilt datagram: the full 2000 bytes and no MF flag. The frame is
  // popped, so a test can call this again after another round, but errors it provoked on purpose
  // have to be cleared first.
  void expect_one(std::vector<std::size_t> sizes) {
    EXPECT_TRUE(gw.errors().empty()) << all_errors(gw);
    ASSERT_EQ(gw.decapsulated().size(), 1u);
    auto in = gw.pop();
    EXPECT_EQ(in.frame, inner);
    EXPECT_EQ(in.vni, 5000u);
    EXPECT_EQ(in.fragments, sizes);
    EXPECT_EQ(in.outer.id, 0x4242);
    EXPECT_EQ(in.outer.tot_len, whole.size() - 14);
    EXPECT_FALSE(in.outer.mf);
    EXPECT_EQ(gw.pending_datagrams(), 0u);
  }
};

TEST_F(GatewayFrag, FragmentSplitsOnEightByteBoundaries) {
  ASSERT_EQ(frags.size(), 2u);
  auto a = fr::ipv4_at(frags[0], 14), b = fr::ipv4_at(frags[1], 14);
  // A full piece carries 1500 - 20 = 1480 bytes, which is 185 units of 8, so nothing has to be
  // rounded down here.
  EXPECT_EQ(a.tot_len, 1500);
  EXPECT_TRUE(a.mf);
  EXPECT_EQ(a.frag_off, 0);
  // 1980 bytes of data less the first 1480 leave 500, so the second piece is 520 bytes long.
  EXPECT_EQ(b.tot_len, 20 + (whole.size() - 14 - 20 - 1480));
  EXPECT_FALSE(b.mf);
  EXPECT_EQ(b.frag_off, 1480 / 8);
  // Length, offset and MF differ from the whole packet, so each piece needs a header checksum of
  // its own.
  EXPECT_TRUE(fr::ipv4_csum_ok(frags[0], 14));
  EXPECT_TRUE(fr::ipv4_csum_ok(frags[1], 14));
  // The limit applies to the IPv4 packet without its Ethernet header: 2000 bytes just fit and stay
  // in one piece.
  EXPECT_EQ(sim::gateway::fragment(whole, 2000).size(), 1u);
}

TEST_F(GatewayFrag, InOrderAndReversed) {
  gw.receive(frags[0], 1);
  EXPECT_TRUE(gw.decapsulated().empty());
  EXPECT_EQ(gw.pending_datagrams(), 1u);
  gw.receive(frags[1], 2);
  expect_one({1500, frags[1].size() - 14});

  // The same id is used again. This works only if the finished datagram left no pieces behind.
  // With the last piece first, the total length is known while the front is still missing, so
  // nothing may be delivered yet.
  gw.receive(frags[1], 3);
  EXPECT_TRUE(gw.decapsulated().empty());
  gw.receive(frags[0], 4);
  expect_one({frags[1].size() - 14, 1500});
}

TEST_F(GatewayFrag, ManyPiecesOutOfOrderWithPadding) {
  // 408 bytes of data fit in each piece, so 1980 bytes make four full pieces and one of 348.
  auto small = sim::gateway::fragment(whole, 428);
  ASSERT_EQ(small.size(), 5u);
  // The last piece, 4, comes in the middle and piece 1 comes at the end, so the datagram is
  // completed by filling a hole and not by the arrival of its final bytes.
  std::vector<std::size_t> order = {3, 0, 4, 2, 1}, sizes;
  for (auto i : order) {
    auto f = small[i];
    if (f.size() < 60) f.resize(60, 0);
    gw.receive(f);
    sizes.push_back(fr::ipv4_at(small[i], 14).tot_len);
  }
  expect_one(sizes);
}

TEST_F(GatewayFrag, DuplicateAndConflictingOverlap) {
  gw.receive(frags[0]);
  // An exact repeat is noted as an error but does no harm to the datagram, and it is still listed
  // among the pieces, which is why 1500 appears twice below.
  gw.receive(frags[0]);
  EXPECT_TRUE(has_error(gw, "duplicate"));
  gw.errors().clear();
  gw.receive(frags[1]);
  expect_one({1500, 1500, frags[1].size() - 14});

  // The same range with other bytes: the datagram is dropped.
  auto changed = frags[1];
  // Changes a data byte behind the IPv4 header. The header checksum does not cover it, so the
  // piece is valid by itself and the conflict shows only against the bytes already held.
  changed[14 + 20 + 5] ^= 0xff;
  gw.receive(frags[1]);
  gw.receive(changed);
  EXPECT_TRUE(has_error(gw, "different bytes"));
  EXPECT_EQ(gw.pending_datagrams(), 0u);
  // The second piece was dropped along with its datagram, so the first cannot complete anything
  // now.
  gw.receive(frags[0]);
  EXPECT_TRUE(gw.decapsulated().empty());
}

TEST_F(GatewayFrag, TimeoutDropsTheDatagram) {
  gw.receive(frags[0], 100);
  // The gateway learns the time from the frames it receives, so an unrelated frame is enough to
  // move the clock. An age of exactly 3000 is still within the limit; 3001 is past it.
  gw.receive(fr::eth(kServer, kAp, 0x88b5).payload(50), 100 + 3000);  // not yet
  EXPECT_EQ(gw.pending_datagrams(), 1u);
  gw.receive(frags[1], 100 + 3001);
  // 16962 is the decimal form of the id 0x4242 set in the fixture.
  EXPECT_TRUE(has_error(gw, "reassembly timeout for id 16962 from 192.0.2.2"));
  EXPECT_TRUE(gw.decapsulated().empty());
  EXPECT_EQ(gw.pending_datagrams(), 1u);  // the late piece starts anew
}

TEST_F(GatewayFrag, MalformedPieces) {
  struct row {
    const char *name;
    fr::bytes f;
    const char *error;
  };
  // Offsets count units of 8 bytes, so 8190 means byte 65520, and 16 bytes more end at 65536, one
  // past the limit. The 13 bytes of the first row are wrong only because MF is set: a last piece
  // may have any length.
  std::vector<row> rows = {
      {"odd length with MF", to_gw({.id = 1, .mf = true, .proto = 17}).payload(13), "not a multiple of 8"},
      {"beyond 65535", to_gw({.id = 2, .mf = true, .frag_off = 8190, .proto = 17}).payload(16), "beyond 65535"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    sim::gateway g{{.mac = kGw, .ip = kGwIp}};
    g.receive(r.f);
    EXPECT_TRUE(has_error(g, r.error)) << all_errors(g);
    EXPECT_EQ(g.pending_datagrams(), 0u);
  }
  // Two different last fragments.
  sim::gateway g{{.mac = kGw, .ip = kGwIp}};
  // Both pieces lack MF, so each claims to be the end of the datagram: this one at 2 * 8 + 8 = 24
  // bytes, the next at 4 * 8 + 8 = 40.
  g.receive(to_gw({.id = 3, .frag_off = 2, .proto = 17}).payload(8));
  g.receive(to_gw({.id = 3, .frag_off = 4, .proto = 17}).payload(8));
  EXPECT_TRUE(has_error(g, "different last fragment")) << all_errors(g);
}

TEST_F(Gateway, SendsTowardTheAp) {
  // Nothing has been received in this test, so the peer must be set by hand before anything can be
  // sent to it.
  gw.set_peer(kAp, kApIp);
  const fr::bytes tagged = client_frame(20, true, 42);
  struct row {
    const char *name;
    fr::bytes ours;
    fr::bytes want;
  };
  // Each frame from the gateway is compared with one built layer by layer, so every byte has to
  // agree, checksums included. The keyless row passes an empty key, which must leave the key field
  // out instead of sending 0.
  std::vector<row> rows = {
      {"softgre key 42", gw.softgre(tagged, 42, {.id = 9}),
       fr::eth(kAp, kGw).ipv4(kGwIp, kApIp, {.id = 9}).gre({.key = 42}).raw(tagged)},
      {"softgre keyless df", gw.softgre(tagged, {}, {.df = true}),
       fr::eth(kAp, kGw).ipv4(kGwIp, kApIp, {.df = true}).gre().raw(tagged)},
      {"vxlan", gw.vxlan(tagged, 5000, 50123, {.udp_csum = 0}),
       fr::eth(kAp, kGw).ipv4(kGwIp, kApIp).udp(50123, 4789, {.csum = 0}).vxlan(5000).raw(tagged)},
      {"geneve other source", gw.geneve(tagged, 10, 49152, {.src = ip4("192.0.2.7")}),
       fr::eth(kAp, kGw).ipv4(ip4("192.0.2.7"), kApIp).udp(49152, 6081).geneve(10).raw(tagged)},
      {"arp request", gw.arp_request(kApIp), fr::eth(fr::broadcast_mac, kGw).arp_request(kGw, kGwIp, kApIp).pad_to(60)},
  };
  std::vector<fr::bytes> all;
  for (const auto &r : rows) {
    EXPECT_EQ(r.ours, r.want) << r.name;
    all.push_back(r.ours);
  }
  // What it sends, another gateway in the AP's place takes apart again.
  sim::gateway ap{{.mac = kAp, .ip = kApIp}};
  // Only the first four rows are tunnel packets; the ARP request is left out. The Geneve row comes
  // from a different source address and must be accepted all the same.
  for (size_t i = 0; i < 4; i++) ap.receive(rows[i].ours);
  ASSERT_EQ(ap.decapsulated().size(), 4u) << all_errors(ap);
  for (const auto &in : ap.decapsulated()) {
    EXPECT_EQ(in.frame, tagged);
    EXPECT_EQ(in.vlan, 42);
  }
  // The inner frame is 1642 bytes and the outer packet 1678, so this adds two fragments, of 1500
  // and 198 bytes, to what is dissected.
  for (auto &f : sim::gateway::fragment(gw.vxlan(client_frame(1600), 1), 1500)) all.push_back(f);
  // Placed after the byte comparisons, so that they run before tshark is asked for.
  QTEST_REQUIRE_TSHARK();
  EXPECT_TRUE(qtest::dissects_clean(all));
}

TEST(GatewayDeathTest, NoPeerToSendTo) {
  sim::gateway gw;
  // The statement runs in a child process, so its death leaves gw in this process unchanged for
  // the next check.
  EXPECT_DEATH(gw.softgre(client_frame(), 1), "no peer");
  EXPECT_DEATH(gw.pop(), "no decapsulated frame");
}

}  // namespace
