// The test frame builder and decoder: known checksums, header layout, the
// decoder's view of tunnelled frames, and byte-for-byte agreement with scapy
// (skipped when /usr/bin/python3 has no scapy).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/frame.h"

namespace {

namespace fr = sim::frame;
using fr::ip4;
using fr::kind;
using fr::mac;

// Both addresses have the locally administered bit set and the group bit clear. eth() takes the
// destination first, so eth(kB, kA) is a frame from kA to kB; the tunnelled inner frames swap the
// two.
const fr::mac_t kA = mac("02:00:00:00:00:01");
const fr::mac_t kB = mac("02:00:00:00:00:02");

// Gives two lowercase digits per byte with no separator, the form Python's bytes.hex() prints, so
// SameBytes can compare the two strings directly.
std::string hex(const fr::bytes &b) {
  std::string s;
  // Two digits and the terminating NUL.
  char buf[3];
  for (auto c : b) {
    snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

TEST(FrameLiterals, MacIp4Ip6) {
  EXPECT_EQ(mac("02:00:00:00:00:01"), (fr::mac_t{2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(mac("aa-BB-cc-dd-ee-0F"), (fr::mac_t{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}));
  // An IPv4 literal becomes a number with the first octet in the top byte (192 is 0xc0), whereas
  // MAC and IPv6 literals become byte arrays in wire order.
  EXPECT_EQ(ip4("192.0.2.1"), 0xc0000201u);
  EXPECT_EQ(ip4("255.255.255.255"), 0xffffffffu);
  // Holds the parser to being usable in constant expressions; a change that makes it run-time only
  // stops the build here.
  static_assert(ip4("10.0.0.1") == 0x0a000001u);
  EXPECT_EQ(fr::ip6("2001:db8::1"), (fr::ip6_t{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(fr::ip6("::"), fr::ip6_t{});
  // Elements left out of the initializer are zero, so this also checks that a trailing "::" fills
  // the remaining 14 bytes.
  EXPECT_EQ(fr::ip6("fe80::"), (fr::ip6_t{0xfe, 0x80}));
  EXPECT_EQ(fr::ip6("1:2:3:4:5:6:7:8")[15], 8);
}

// Each statement runs in a child process, and its stderr must match the given text. The cases are
// a group too few, a digit that is not hex, an octet above 255, too few and too many octets, a
// second "::", and seven groups without a "::".
TEST(FrameLiteralsDeathTest, MalformedAborts) {
  EXPECT_DEATH(mac("02:00:00:00:00"), "bad MAC");
  EXPECT_DEATH(mac("02:00:00:00:00:0g"), "bad MAC");
  EXPECT_DEATH(ip4("192.0.2.256"), "bad IPv4");
  EXPECT_DEATH(ip4("192.0.2"), "bad IPv4");
  EXPECT_DEATH(ip4("1.2.3.4.5"), "bad IPv4");
  EXPECT_DEATH(fr::ip6("1::2::3"), "bad IPv6");
  EXPECT_DEATH(fr::ip6("1:2:3:4:5:6:7"), "bad IPv6");
}

// The well-known worked example of the IPv4 header checksum:
// 4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7.
TEST(FrameBuild, Ipv4HeaderChecksumKnownValue) {
  // The total length 0x73 is 115, so the payload is 95 bytes after the 20-byte header. The
  // protocol is given by hand because no transport layer follows to supply it. The identification
  // 0 and TTL 64 of the expected bytes come from the builder's defaults.
  auto f = fr::eth(kB, kA)
               .ipv4(ip4("192.168.0.1"), ip4("192.168.0.199"), {.df = true, .proto = 17})
               .payload(0x73 - 20)
               .build();
  ASSERT_EQ(f.size(), 14u + 0x73);
  fr::bytes hdr(f.begin() + 14, f.begin() + 34);
  EXPECT_EQ(hex(hdr),
            "4500007300004000"
            "4011b861c0a80001c0a800c7");
  EXPECT_TRUE(fr::ipv4_csum_ok(f, 14));
  f[14 + 8] = 63;  // TTL changed, checksum not
  EXPECT_FALSE(fr::ipv4_csum_ok(f, 14));
}

// RFC 1071's example sum: 0001 f203 f4f5 f6f7 sums to ddf2 (checksum 220d).
TEST(FrameBuild, Rfc1071Sum) {
  // The 16-bit words add up to 0x2ddf0; folding the carry back in gives ddf0 + 2 = ddf2, and its
  // complement is 220d.
  const fr::bytes b = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(fr::inet_csum(b), 0x220d);
  const fr::bytes odd = {0x01};  // padded: 0100
  EXPECT_EQ(fr::inet_csum(odd), 0xfeff);
}

TEST(FrameBuild, EthernetVlanIpv4UdpLayout) {
  auto f = fr::eth(kB, kA)
               .vlan(20, {.pcp = 5})
               .ipv4(ip4("10.0.0.2"), ip4("10.0.0.1"), {.id = 0x1234, .df = true, .ttl = 17, .tos = 0x10})
               .udp(1000, 2000)
               .payload(10)
               .build();
  ASSERT_EQ(f.size(), 14u + 4 + 20 + 8 + 10);
  // The tag's control word holds the priority in its top three bits and the VLAN id in the low
  // twelve: 5 << 13 is 0xa000, and with 20 (0x14) that makes a014.
  EXPECT_EQ(hex(fr::bytes(f.begin(), f.begin() + 18)),
            "020000000002020000000001"
            "8100"
            "a014"
            "0800");
  auto ip = fr::ipv4_at(f, 18);
  EXPECT_EQ(ip.ihl, 20u);
  // 20 bytes of IPv4 header, 8 of UDP and 10 of payload; the Ethernet header and the tag do not
  // count.
  EXPECT_EQ(ip.tot_len, 38);
  EXPECT_EQ(ip.id, 0x1234);
  EXPECT_TRUE(ip.df);
  EXPECT_FALSE(ip.mf);
  EXPECT_EQ(ip.ttl, 17);
  EXPECT_EQ(ip.tos, 0x10);
  EXPECT_EQ(ip.proto, 17);
  EXPECT_EQ(ip.src, ip4("10.0.0.2"));
  // The IPv4 header starts at 18 behind the tag, so UDP starts at 38 and its payload at 46.
  // Payload byte i has the value i, which puts 9 in the last byte, 55.
  EXPECT_EQ(fr::be16(f, 38), 1000);
  EXPECT_EQ(fr::be16(f, 40), 2000);
  EXPECT_EQ(fr::be16(f, 42), 18);  // UDP length
  EXPECT_EQ(f[46], 0);
  EXPECT_EQ(f[55], 9);  // the payload pattern
  EXPECT_TRUE(fr::ipv4_csum_ok(f, 18));
  EXPECT_TRUE(fr::l4_csum_ok(f, 18));
}

TEST(FrameBuild, NestedTagsAndTypes) {
  auto f = fr::eth(kB, kA).qinq(100).vlan(20).arp_request(kA, ip4("10.0.0.1"), ip4("10.0.0.2")).build();
  // Each type field names the header after it: 0x88a8 announces the outer tag, 0x8100 the inner
  // one and 0x0806 ARP. Two 4-byte tags after 14 bytes of Ethernet put ARP at 22.
  EXPECT_EQ(fr::be16(f, 12), 0x88a8);
  EXPECT_EQ(fr::be16(f, 14), 100);
  EXPECT_EQ(fr::be16(f, 16), 0x8100);
  EXPECT_EQ(fr::be16(f, 18), 20);
  EXPECT_EQ(fr::be16(f, 20), 0x0806);
  auto p = fr::parse(f);
  EXPECT_EQ(p.count(kind::vlan), 2);
  EXPECT_EQ(p.off(kind::arp), 22u);
  // The ARP operation is at offset 6 of its header; 1 is a request.
  EXPECT_EQ(fr::be16(f, 22 + 6), 1);
  // Padding is not counted by any length.
  auto padded = fr::eth(kB, kA).ipv4(1, 2).udp(1, 2).pad_to(60).build();
  EXPECT_EQ(padded.size(), 60u);
  // 20 + 8 = 28. The headers end at byte 42, so the 18 bytes of padding up to 60 must stay out of
  // both the IPv4 length and the UDP checksum.
  EXPECT_EQ(fr::be16(padded, 16), 28);
  EXPECT_TRUE(fr::l4_csum_ok(padded, 14));
}

// A checksum of each kind verifies as built and is caught when one covered
// byte changes (pseudo-header included).
TEST(FrameBuild, TransportChecksumsCatchCorruption) {
  struct row {
    const char *name;
    fr::bytes f;
    size_t ip_off;
    size_t flip;  // a covered byte
  };
  const auto v6a = fr::ip6("2001:db8::1"), v6b = fr::ip6("2001:db8::2");
  // The flipped bytes cover different parts of the sum: mostly payload, but 14 + 19 is the last
  // byte of the IPv4 destination and 14 + 8 the first byte of the IPv6 source, which reach a
  // transport checksum only through the pseudo-header. For icmp4, 14 + 20 + 7 is the low byte of
  // the sequence number. A new row must flip a byte its checksum covers, or the second check
  // fails.
  std::vector<row> rows = {
      {"udp4", fr::eth(kB, kA).ipv4(ip4("10.0.0.1"), ip4("10.0.0.2")).udp(5, 6).payload(33), 14, 14 + 28 + 3},
      {"udp4 pseudo-header", fr::eth(kB, kA).ipv4(ip4("10.0.0.1"), ip4("10.0.0.2")).udp(5, 6).payload(33), 14, 14 + 19},
      {"tcp4", fr::eth(kB, kA).ipv4(ip4("10.0.0.1"), ip4("10.0.0.2")).tcp(80, 8080, {.seq = 1}).payload(7), 14,
       14 + 20 + 20 + 6},
      {"icmp4", fr::eth(kB, kA).ipv4(ip4("10.0.0.1"), ip4("10.0.0.2")).icmp_echo(1, 2).payload(5), 14, 14 + 20 + 7},
      {"udp6", fr::eth(kB, kA).ipv6(v6a, v6b).udp(5, 6).payload(9), 14, 14 + 8},
      {"tcp6", fr::eth(kB, kA).ipv6(v6a, v6b).tcp(1, 2).payload(9), 14, 14 + 40 + 20},
      {"icmp6", fr::eth(kB, kA).ipv6(v6a, v6b).icmp6(128, 0, 0x00010001).payload(4), 14, 14 + 40 + 9},
      {"tagged udp4", fr::eth(kB, kA).vlan(7).ipv4(1, 2).udp(1, 2).payload(1), 18, 18 + 28},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(fr::l4_csum_ok(r.f, r.ip_off));
    // Flipping one bit moves a 16-bit word by 0x40 or 0x4000. Neither is a multiple of 0xffff, so
    // the ones' complement sum is certain to change.
    r.f[r.flip] ^= 0x40;
    EXPECT_FALSE(fr::l4_csum_ok(r.f, r.ip_off));
  }
}

TEST(FrameBuild, ChecksumEdgeCases) {
  // A UDP checksum that sums to zero is sent as ffff; zero means "none".
  auto none = fr::eth(kB, kA).ipv4(1, 2).udp(1, 2, {.csum = 0}).payload(3).build();
  EXPECT_TRUE(fr::l4_csum_ok(none, 14));
  // An explicit csum is stored as given instead of being computed, which is how a test makes a
  // frame with wrong checksums.
  auto bad = fr::eth(kB, kA).ipv4(1, 2, {.csum = 0x1234}).udp(1, 2, {.csum = 0x1234}).payload(3).build();
  EXPECT_FALSE(fr::ipv4_csum_ok(bad, 14));
  EXPECT_FALSE(fr::l4_csum_ok(bad, 14));
  // Truncated: lengths claim more than the bytes hold.
  auto f = fr::eth(kB, kA).ipv4(1, 2).udp(1, 2).payload(20).build();
  // The UDP length still says 28 but only 27 bytes remain, so the check must fail instead of
  // summing what is there.
  f.resize(f.size() - 1);
  EXPECT_FALSE(fr::l4_csum_ok(f, 14));
  // Just 10 bytes are left at this offset, less than the smallest IPv4 header.
  EXPECT_FALSE(fr::ipv4_csum_ok(f, f.size() - 10));
  // A fragment's transport checksum cannot be verified alone.
  auto frag = fr::eth(kB, kA).ipv4(1, 2, {.mf = true}).udp(1, 2).payload(16).build();
  EXPECT_TRUE(fr::ipv4_csum_ok(frag, 14));
  // The UDP checksum covers the whole datagram, and with the more-fragments flag set the rest of
  // it is in other frames. The IPv4 header checksum covers the header alone and still verifies.
  EXPECT_FALSE(fr::l4_csum_ok(frag, 14));
  // An explicit total length (shorter than the bytes: a trailer).
  auto trail = fr::eth(kB, kA).ipv4(1, 2).udp(1, 2).payload(4).trailer(6).build();
  // 20 + 8 + 4 = 32: a trailer adds to the frame but to no length field, so the frame is 14 + 32 +
  // 6 = 52 bytes.
  EXPECT_EQ(fr::be16(trail, 16), 32);
  EXPECT_EQ(trail.size(), 14u + 32 + 6);
  EXPECT_TRUE(fr::l4_csum_ok(trail, 14));
}

TEST(FrameBuild, IpOptionsAndFragmentFields) {
  auto f = fr::eth(kB, kA)
               .ipv4(1, 2, {.id = 9, .mf = true, .frag_off = 185, .proto = 17, .options = {0x94, 0x04, 0, 0}})
               .payload(16)
               .build();
  auto ip = fr::ipv4_at(f, 14);
  // Four option bytes lengthen the header from 20 to 24, and the total length is then 24 + 16 =
  // 40.
  EXPECT_EQ(ip.ihl, 24u);
  EXPECT_EQ(ip.tot_len, 40);
  EXPECT_TRUE(ip.mf);
  EXPECT_EQ(ip.frag_off, 185);
  // The fragment offset counts units of 8 bytes, so 185 stands for byte 1480. It shares its 16-bit
  // field with the flags, of which 0x2000 is more-fragments.
  EXPECT_EQ(fr::be16(f, 14 + 6), 0x2000 | 185);
  EXPECT_TRUE(fr::ipv4_csum_ok(f, 14));
  // A later fragment has no transport header for the decoder.
  auto p = fr::parse(f);
  // Protocol 17 alone must not make the decoder report UDP: what follows the header at 14 + 24 =
  // 38 is data from the middle of a datagram.
  EXPECT_EQ(p.find(kind::udp), nullptr);
  EXPECT_EQ(p.off(kind::payload), 38u);
}

TEST(FrameBuild, TunnelHeaders) {
  auto inner = fr::eth(kA, kB).vlan(10).ipv4(ip4("10.20.0.2"), ip4("10.20.0.1")).icmp_echo(1, 1).payload(4).build();
  // GRE with key 100: flags 0x2000, protocol 0x6558, key 0x00000064.
  auto g = fr::eth(kB, kA).ipv4(ip4("192.0.2.2"), ip4("192.0.2.1")).gre({.key = 100}).raw(inner).build();
  // The gre() layer filled in protocol 47; the ipv4() call did not name one.
  EXPECT_EQ(g[14 + 9], 47);
  EXPECT_EQ(hex(fr::bytes(g.begin() + 34, g.begin() + 42)), "2000655800000064");
  auto g0 = fr::eth(kB, kA).ipv4(1, 2).gre().raw(inner).build();
  EXPECT_EQ(hex(fr::bytes(g0.begin() + 34, g0.begin() + 38)), "00006558");
  // GRE carrying IPv4 takes 0x0800 from the next layer; checksum and sequence
  // fields come in RFC 2890's order.
  auto gip = fr::eth(kB, kA).ipv4(1, 2).gre({.key = 7, .csum = true, .seq = 9}).ipv4(3, 4).udp(1, 2).build();
  // 0x8000 for the checksum, 0x2000 for the key and 0x1000 for the sequence number. GRE starts at
  // 34, so the checksum and its reserved half are at 38, the key at 42, the sequence number at 46,
  // and the header is 16 bytes long.
  EXPECT_EQ(fr::be16(gip, 34), 0xb000);
  EXPECT_EQ(fr::be16(gip, 36), 0x0800);
  EXPECT_EQ(fr::be32(gip, 42), 7u);
  EXPECT_EQ(fr::be32(gip, 46), 9u);
  // The GRE checksum covers its header and everything behind it. Summed with the stored checksum
  // in place, intact data gives ffff, whose complement is 0.
  EXPECT_EQ(fr::inet_csum(fr::view(gip).subspan(34)), 0);
  auto gv = fr::gre_at(gip, 34);
  EXPECT_EQ(gv.hlen, 16u);
  EXPECT_EQ(*gv.key, 7u);
  EXPECT_EQ(*gv.seq, 9u);
  // VXLAN VNI 5000 and GENEVE VNI 10.
  auto vx = fr::eth(kB, kA).ipv4(1, 2).udp(49152, 4789, {.csum = 0}).vxlan(5000).raw(inner).build();
  // The VNI takes three bytes and a reserved byte follows it: 5000 is 0x1388, hence 00138800.
  // GENEVE lays its VNI out the same way, so 10 appears as 00000a00 below.
  EXPECT_EQ(hex(fr::bytes(vx.begin() + 42, vx.begin() + 50)), "0800000000138800");
  // The outer UDP length runs to the end of the frame, the whole inner frame included.
  EXPECT_EQ(fr::be16(vx, 38), vx.size() - 14 - 20);
  auto gn = fr::eth(kB, kA).ipv4(1, 2).udp(49152, 6081).geneve(10).raw(inner).build();
  EXPECT_EQ(hex(fr::bytes(gn.begin() + 42, gn.begin() + 50)), "0000655800000a00");
  EXPECT_TRUE(fr::l4_csum_ok(gn, 14));
  auto gno = fr::eth(kB, kA).ipv4(1, 2).udp(49152, 6081).geneve(10, {.options = {1, 2, 3, 4, 5}}).build();
  // The five option bytes are padded to eight, as the field counts 4-byte words.
  EXPECT_EQ(gno[42], 2);  // two 4-byte words of options
}

TEST(FrameParse, WalksIntoTunnels) {
  auto inner = fr::eth(kA, kB).vlan(10).ipv4(ip4("10.20.0.2"), ip4("10.20.0.1")).tcp(1, 2).payload(4).build();
  struct row {
    const char *name;
    fr::bytes f;
    kind tun;
    size_t inner_eth;
  };
  // inner_eth is the sum of the outer headers. With a GRE key it is 14 + 20 + 8 = 42; for vxlan it
  // is 14 + 4 (tag) + 20 + 8 (UDP) + 8 = 54; four bytes of GENEVE options move 50 to 54.
  std::vector<row> rows = {
      {"gre key", fr::eth(kB, kA).ipv4(1, 2).gre({.key = 5}).raw(inner), kind::gre, 42},
      {"gre csum key seq", fr::eth(kB, kA).ipv4(1, 2).gre({.key = 5, .csum = true, .seq = 1}).raw(inner), kind::gre,
       50},
      {"vxlan", fr::eth(kB, kA).vlan(3).ipv4(1, 2).udp(7, 4789).vxlan(1).raw(inner), kind::vxlan, 54},
      {"geneve", fr::eth(kB, kA).ipv4(1, 2).udp(7, 6081).geneve(1).raw(inner), kind::geneve, 50},
      {"geneve options", fr::eth(kB, kA).ipv4(1, 2).udp(7, 6081).geneve(1, {.options = {0, 0, 0, 0}}).raw(inner),
       kind::geneve, 54},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    auto p = fr::parse(r.f);
    EXPECT_FALSE(p.truncated);
    ASSERT_NE(p.find(r.tun), nullptr);
    // The index counts from zero, so 1 asks for the second Ethernet header, the inner one. From
    // there the inner headers add 14 + 4 to reach IPv4, 20 more to TCP and 20 more to the payload:
    // 18, 38 and 58.
    EXPECT_EQ(p.off(kind::eth, 1), r.inner_eth);
    EXPECT_EQ(p.off(kind::ipv4, 1), r.inner_eth + 18);
    EXPECT_EQ(p.off(kind::tcp), r.inner_eth + 38);
    EXPECT_EQ(p.off(kind::payload), r.inner_eth + 58);
    EXPECT_TRUE(fr::l4_csum_ok(r.f, p.off(kind::ipv4, 1)));
    // With false as its second argument, parse() stops at the tunnel and reports no inner Ethernet
    // header.
    EXPECT_FALSE(fr::parse(r.f, false).find(kind::eth, 1));
  }
  // Cut inside the GRE key: truncated, no inner frame.
  auto g = fr::eth(kB, kA).ipv4(1, 2).gre({.key = 5}).raw(inner).build();
  // GRE with a key needs 8 bytes from offset 34 and this leaves 6, cutting the key in half. A
  // header that is not complete is not reported at all.
  g.resize(14 + 20 + 6);
  auto p = fr::parse(g);
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.find(kind::gre), nullptr);
  EXPECT_TRUE(fr::parse(fr::bytes(10, 0)).truncated);
}

// --- agreement with scapy

bool have_scapy() { return system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") == 0; }

// Runs the scapy expressions (one per line, each a packet) and returns the
// bytes of each as hex, in order.
std::vector<std::string> scapy_hex(const std::vector<std::string> &exprs) {
  // A writable array, because mkstemp replaces the X's in place and the name is used again for the
  // command and for unlink.
  char path[] = "/tmp/qel_frame_scapy_XXXXXX";
  int fd = mkstemp(path);
  // An empty result makes the caller's count check fail with "no output".
  if (fd < 0) return {};
  FILE *f = fdopen(fd, "w");
  // The script is one Python for loop over a list of the expressions. P(n) gives the bytes 0, 1, 2
  // and so on, the same pattern as the builder's payload(n); the two must stay alike or rows with
  // a payload will differ.
  fputs(
      "import logging\n"
      "logging.getLogger('scapy').setLevel(logging.ERROR)\n"
      "from scapy.all import *\n"
      "from scapy.layers.vxlan import VXLAN\n"
      "from scapy.contrib.geneve import GENEVE\n"
      "from scapy.layers.l2 import Dot1AD\n"
      "P = lambda n: Raw(bytes(i & 0xff for i in range(n)))\n"
      "for e in [\n",
      f);
  for (const auto &e : exprs) fprintf(f, "  %s,\n", e.c_str());
  fputs("]: print(bytes(e).hex())\n", f);
  // Flushes the script to disk and closes the descriptor, which must happen before Python reads
  // the file.
  fclose(f);
  // stderr is merged into the output so that a Python error shows up among the returned lines,
  // where the caller can print it.
  std::string cmd = std::string("/usr/bin/python3 ") + path + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  if (p) {
    // One packet's hex has to fit on one line here: with the newline and NUL, that allows frames
    // of up to 8191 bytes.
    char line[16384];
    while (fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      out.push_back(s);
    }
    pclose(p);
  }
  // Python reads the script by this path, so it is removed after pclose has waited for the process
  // to end.
  unlink(path);
  return out;
}

TEST(FrameScapy, SameBytes) {
  if (!have_scapy()) GTEST_SKIP() << "scapy not installed for /usr/bin/python3";
  const auto v6a = fr::ip6("2001:db8::1"), v6b = fr::ip6("2001:db8::2");
  const std::string E = "Ether(dst='02:00:00:00:00:02', src='02:00:00:00:00:01')";
  const std::string EI = "Ether(dst='02:00:00:00:00:01', src='02:00:00:00:00:02')";
  // This prefix and OUT leave the parenthesis open so that a row can add its own fields and then
  // close it.
  const std::string IP4 = "IP(src='10.0.0.1', dst='10.0.0.2'";
  const std::string OUT = "IP(src='192.0.2.2', dst='192.0.2.1'";
  auto inner = [&] {
    return fr::eth(kA, kB).vlan(10).ipv4(ip4("10.20.0.2"), ip4("10.20.0.1")).icmp_echo(1, 1).payload(4).build();
  };
  // id=0 is spelled out because scapy's default identification is 1 while the builder's is 0. The
  // tcp6 row gives window=65535 for the same reason.
  const std::string inner_s = EI + "/Dot1Q(vlan=10)/IP(src='10.20.0.2', dst='10.20.0.1', id=0)/ICMP(id=1, seq=1)/P(4)";
  auto base = [] { return fr::eth(kB, kA); };
  struct row {
    const char *name;
    fr::bytes ours;
    std::string scapy;
  };
  std::vector<row> rows = {
      {"tagged udp4", base().vlan(20, {.pcp = 3}).ipv4(1, 2, {.id = 7, .df = true}).udp(1000, 2000).payload(50),
       E + "/Dot1Q(vlan=20, prio=3)/IP(src='0.0.0.1', dst='0.0.0.2', id=7, flags='DF')/UDP(sport=1000, dport=2000)/"
           "P(50)"},
      {"tcp4 with mss",
       base()
           .ipv4(ip4("10.0.0.1"), ip4("10.0.0.2"), {.id = 1, .ttl = 32, .tos = 0xb8})
           .tcp(43210, 80,
                {.seq = 0x01020304,
                 .ack = 0xa0b0c0d0,
                 .flags = fr::tcpf::psh | fr::tcpf::ack,
                 .window = 512,
                 .options = {2, 4, 0x05, 0xb4}})
           .payload(33),
       E + "/" + IP4 +
           ", id=1, ttl=32, tos=0xb8)/TCP(sport=43210, dport=80, seq=0x01020304, ack=0xa0b0c0d0, "
           "flags='PA', window=512, options=[('MSS', 1460)])/P(33)"},
      {"icmp4 echo", base().ipv4(ip4("10.0.0.1"), ip4("10.0.0.2")).icmp_echo(0x55, 3).payload(56),
       E + "/" + IP4 + ", id=0)/ICMP(id=0x55, seq=3)/P(56)"},
      {"frag needed", base().ipv4(ip4("10.0.0.1"), ip4("10.0.0.2")).icmp_frag_needed(1454).payload(28),
       E + "/" + IP4 + ", id=0)/ICMP(type=3, code=4, nexthopmtu=1454)/P(28)"},
      {"udp6", base().ipv6(v6a, v6b, {.tclass = 0x20, .flow = 0x12345}).udp(53, 5353).payload(20),
       E + "/IPv6(src='2001:db8::1', dst='2001:db8::2', tc=0x20, fl=0x12345)/UDP(sport=53, dport=5353)/P(20)"},
      {"tcp6", base().ipv6(v6a, v6b).tcp(1, 2, {.flags = fr::tcpf::syn}).payload(3),
       E + "/IPv6(src='2001:db8::1', dst='2001:db8::2')/TCP(sport=1, dport=2, flags='S', window=65535)/P(3)"},
      {"icmp6 echo", base().ipv6(v6a, v6b).icmp6(128, 0, 0x00070009).payload(8),
       E + "/IPv6(src='2001:db8::1', dst='2001:db8::2')/ICMPv6EchoRequest(id=7, seq=9)/P(8)"},
      {"arp request", fr::eth(fr::broadcast_mac, kA).arp_request(kA, ip4("192.0.2.2"), ip4("192.0.2.1")),
       "Ether(dst='ff:ff:ff:ff:ff:ff', src='02:00:00:00:00:01')/ARP(op=1, hwsrc='02:00:00:00:00:01', "
       "psrc='192.0.2.2', hwdst='00:00:00:00:00:00', pdst='192.0.2.1')"},
      {"arp reply", base().arp_reply(kA, ip4("192.0.2.1"), kB, ip4("192.0.2.2")),
       E + "/ARP(op=2, hwsrc='02:00:00:00:00:01', psrc='192.0.2.1', hwdst='02:00:00:00:00:02', pdst='192.0.2.2')"},
      {"qinq", base().qinq(100).vlan(20).ipv4(1, 2).udp(1, 2),
       E + "/Dot1AD(vlan=100)/Dot1Q(vlan=20)/IP(src='0.0.0.1', dst='0.0.0.2', id=0)/UDP(sport=1, dport=2)"},
      {"ip options, fragment",
       base().ipv4(1, 2, {.id = 77, .mf = true, .frag_off = 3, .proto = 17, .options = {0x94, 0x04, 0, 0}}).payload(24),
       E + "/IP(src='0.0.0.1', dst='0.0.0.2', id=77, flags='MF', frag=3, proto=17, "
           "options=[IPOption_Router_Alert()])/P(24)"},
      {"gre key", base().ipv4(ip4("192.0.2.2"), ip4("192.0.2.1")).gre({.key = 1000}).raw(inner()),
       E + "/" + OUT + ", id=0)/GRE(key_present=1, key=1000, proto=0x6558)/" + inner_s},
      {"gre keyless", base().ipv4(ip4("192.0.2.2"), ip4("192.0.2.1"), {.df = true}).gre().raw(inner()),
       E + "/" + OUT + ", id=0, flags='DF')/GRE(proto=0x6558)/" + inner_s},
      {"vxlan",
       base().ipv4(ip4("192.0.2.2"), ip4("192.0.2.1"), {.id = 0x4242}).udp(49152, 4789).vxlan(5000).raw(inner()),
       E + "/" + OUT + ", id=0x4242)/UDP(sport=49152, dport=4789)/VXLAN(flags=0x08, vni=5000)/" + inner_s},
      {"vxlan csum 0",
       base().ipv4(ip4("192.0.2.2"), ip4("192.0.2.1")).udp(50000, 4789, {.csum = 0}).vxlan(1).raw(inner()),
       E + "/" + OUT + ", id=0)/UDP(sport=50000, dport=4789, chksum=0)/VXLAN(flags=0x08, vni=1)/" + inner_s},
      {"geneve", base().ipv4(ip4("192.0.2.2"), ip4("192.0.2.1")).udp(49152, 6081).geneve(6000).raw(inner()),
       E + "/" + OUT + ", id=0)/UDP(sport=49152, dport=6081)/GENEVE(vni=6000, proto=0x6558)/" + inner_s},
  };
  std::vector<std::string> exprs;
  for (const auto &r : rows) exprs.push_back(r.scapy);
  auto got = scapy_hex(exprs);
  // Results are matched to rows by position, so the counts must agree first. After a Python error
  // the last line of output is normally the exception's message, which is why that one is printed.
  ASSERT_EQ(got.size(), rows.size()) << (got.empty() ? std::string("no output") : got.back());
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(hex(rows[i].ours), got[i]) << rows[i].name;
}

}  // namespace
