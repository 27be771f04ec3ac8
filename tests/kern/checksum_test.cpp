// The Internet checksum helpers against RFC 1071's example, headers with
// known checksums and packets whose TCP/UDP checksums tshark accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kern/byteorder.h"
#include "kern/checksum.h"

namespace {

// The folded checksum as it lies on the wire.
std::vector<u8> wire(__sum16 s) {
  u8 b[2];
  memcpy(b, &s, 2);
  return {b[0], b[1]};
}

// A straightforward RFC 1071 sum over big-endian words, independent of the
// implementation under test.
u16 ref_csum(const u8 *p, size_t n) {
  u32 s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (u32)(p[i] << 8 | p[i + 1]);
  if (n & 1) s += (u32)(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (u16)~s;
}

// Ethernet + IPv4 + TCP (40000 -> 80, PSH|ACK, 27 bytes of payload), TCP
// checksum 0xce1b, IPv4 header checksum 0x3233.
const u8 kTcpFrame[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00,
                        0x45, 0x00, 0x00, 0x43, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0x32, 0x33, 0xc0, 0x00,
                        0x02, 0x01, 0xc6, 0x33, 0x64, 0x07, 0x9c, 0x40, 0x00, 0x50, 0x01, 0x02, 0x03, 0x04,
                        0x0a, 0x0b, 0x0c, 0x0d, 0x50, 0x18, 0x01, 0xf6, 0xce, 0x1b, 0x00, 0x00, 0x47, 0x45,
                        0x54, 0x20, 0x2f, 0x20, 0x48, 0x54, 0x54, 0x50, 0x2f, 0x31, 0x2e, 0x31, 0x0d, 0x0a,
                        0x48, 0x6f, 0x73, 0x74, 0x3a, 0x20, 0x61, 0x0d, 0x0a, 0x0d, 0x0a};
// Ethernet + IPv4 + UDP (5353 -> 4789, 19 bytes: odd length), UDP checksum 0x5859.
const u8 kUdpFrame[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45, 0x00,
                        0x00, 0x2f, 0x1c, 0x47, 0x40, 0x00, 0x40, 0x11, 0x32, 0x3b, 0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33,
                        0x64, 0x07, 0x14, 0xe9, 0x12, 0xb5, 0x00, 0x1b, 0x58, 0x59, 0x6f, 0x64, 0x64, 0x2d, 0x6c, 0x65,
                        0x6e, 0x67, 0x74, 0x68, 0x20, 0x70, 0x61, 0x79, 0x6c, 0x6f, 0x61, 0x64, 0x21};

TEST(checksum, rfc1071_example) {
  // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  const u8 b[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(wire(csum_fold(csum_partial(b, 8, 0))), (std::vector<u8>{0x22, 0x0d}));
  EXPECT_EQ(wire(ip_compute_csum(b, 8)), (std::vector<u8>{0x22, 0x0d}));
}

TEST(checksum, partial_sums_any_length_and_alignment_and_blocks_combine) {
  u8 buf[301];
  for (size_t i = 0; i < sizeof(buf); i++) buf[i] = (u8)(i * 37 + 11);
  // Every length from every start (odd starts included) against the reference.
  for (int start = 0; start < 8; start++)
    for (int len = 0; len + start <= (int)sizeof(buf); len += 13) {
      __sum16 got = csum_fold(csum_partial(buf + start, len, 0));
      u16 want = htons(ref_csum(buf + start, (size_t)len));
      EXPECT_EQ((u16)got, want) << "start " << start << " len " << len;
    }
  // A buffer summed in two blocks: the second block's sum is added at its
  // offset, odd offsets included.
  for (int split : {0, 1, 2, 7, 150, 151, 300}) {
    __wsum a = csum_partial(buf, split, 0);
    __wsum b = csum_partial(buf + split, (int)sizeof(buf) - split, 0);
    EXPECT_EQ((u16)csum_fold(csum_block_add(a, b, split)), htons(ref_csum(buf, sizeof(buf)))) << split;
    if (split > 0) {  // (an empty first block would meet one's-complement -0)
      EXPECT_EQ((u16)csum_fold(csum_block_sub(csum_partial(buf, sizeof(buf), 0), b, split)), (u16)csum_fold(a))
          << split;
    }
  }
}

TEST(checksum, ipv4_header_checksums) {
  struct {
    std::vector<u8> hdr;  // with its correct checksum at bytes 10-11
  } cases[] = {
      // A widely quoted example header (checksum b861).
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7}},
      {std::vector<u8>(kTcpFrame + 14, kTcpFrame + 34)},
      {std::vector<u8>(kUdpFrame + 14, kUdpFrame + 34)},
      // With 4 bytes of options (ihl 6).
      {{0x46, 0x00, 0x00, 0x20, 0x12, 0x34, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,
        0x0a, 0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x16, 0x94, 0x04, 0x00, 0x00}},
  };
  // The option header's checksum comes from the reference.
  {
    auto &h = cases[3].hdr;
    u16 c = ref_csum(h.data(), h.size());
    h[10] = (u8)(c >> 8);
    h[11] = (u8)c;
  }
  for (auto &c : cases) {
    std::vector<u8> h = c.hdr;
    unsigned int ihl = h[0] & 0xf;
    EXPECT_EQ((u16)ip_fast_csum(h.data(), ihl), 0) << "a valid header verifies to 0";
    u8 want[2] = {h[10], h[11]};
    h[10] = h[11] = 0;
    EXPECT_EQ(wire(ip_fast_csum(h.data(), ihl)), (std::vector<u8>{want[0], want[1]}));
  }
}

TEST(checksum, tcp_and_udp_pseudo_header) {
  struct {
    const u8 *frame;
    size_t len;
    u8 proto;
    size_t check_at;  // from the transport header
    std::vector<u8> want;
  } cases[] = {
      {kTcpFrame, sizeof(kTcpFrame), IPPROTO_TCP, 16, {0xce, 0x1b}},
      {kUdpFrame, sizeof(kUdpFrame), IPPROTO_UDP, 6, {0x58, 0x59}},
  };
  for (auto &c : cases) {
    std::vector<u8> f(c.frame, c.frame + c.len);
    __be32 saddr, daddr;
    memcpy(&saddr, &f[26], 4);
    memcpy(&daddr, &f[30], 4);
    u8 *l4 = &f[34];
    u32 l4len = (u32)(c.len - 34);
    // Verifying the packet as it is gives 0.
    EXPECT_EQ((u16)csum_tcpudp_magic(saddr, daddr, l4len, c.proto, csum_partial(l4, (int)l4len, 0)), 0);
    l4[c.check_at] = l4[c.check_at + 1] = 0;
    EXPECT_EQ(wire(csum_tcpudp_magic(saddr, daddr, l4len, c.proto, csum_partial(l4, (int)l4len, 0))), c.want);
    // The unfolded form folds to the same.
    EXPECT_EQ(wire(csum_fold(csum_tcpudp_nofold(saddr, daddr, l4len, c.proto, csum_partial(l4, (int)l4len, 0)))),
              c.want);
  }
}

TEST(checksum, ipv6_pseudo_header) {
  // UDP 1000 -> 2000 between 2001:db8::1 and 2001:db8::2 with the 19-byte
  // payload of kUdpFrame: checksum 0x0507.
  struct in6_addr s = {}, d = {};
  s.s6_addr[0] = d.s6_addr[0] = 0x20;
  s.s6_addr[1] = d.s6_addr[1] = 0x01;
  s.s6_addr[2] = d.s6_addr[2] = 0x0d;
  s.s6_addr[3] = d.s6_addr[3] = 0xb8;
  s.s6_addr[15] = 1;
  d.s6_addr[15] = 2;
  std::vector<u8> udp = {0x03, 0xe8, 0x07, 0xd0, 0x00, 0x1b, 0x00, 0x00};
  udp.insert(udp.end(), kUdpFrame + 42, kUdpFrame + sizeof(kUdpFrame));
  __sum16 got = csum_ipv6_magic(&s, &d, (u32)udp.size(), IPPROTO_UDP, csum_partial(udp.data(), (int)udp.size(), 0));
  EXPECT_EQ(wire(got), (std::vector<u8>{0x05, 0x07}));
}

TEST(checksum, incremental_updates_match_recomputation) {
  std::vector<u8> h(kUdpFrame + 14, kUdpFrame + 34);
  struct {
    size_t at;
    int width;  // 2 or 4 bytes
    u32 to;     // host order
  } cases[] = {
      {8, 2, 0x3f11},       // TTL decremented (TTL and protocol word)
      {4, 2, 0xffff},       // identification
      {6, 2, 0x0000},       // DF cleared
      {12, 4, 0x0a000001},  // source address
      {16, 4, 0xffffffff},  // destination address
  };
  for (auto &c : cases) {
    std::vector<u8> x = h;
    __sum16 sum;
    memcpy(&sum, &x[10], 2);
    if (c.width == 2) {
      __be16 from, to = htons((u16)c.to);
      memcpy(&from, &x[c.at], 2);
      memcpy(&x[c.at], &to, 2);
      csum_replace2(&sum, from, to);
    } else {
      __be32 from, to = htonl(c.to);
      memcpy(&from, &x[c.at], 4);
      memcpy(&x[c.at], &to, 4);
      csum_replace4(&sum, from, to);
    }
    memcpy(&x[10], &sum, 2);
    EXPECT_EQ((u16)ip_fast_csum(x.data(), 5), 0) << "field at " << c.at;
    u16 ref = ref_csum((x[10] = x[11] = 0, x.data()), 20);
    EXPECT_EQ((u16)sum, htons(ref)) << "field at " << c.at;
  }
}

}  // namespace
