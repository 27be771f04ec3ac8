// Software segmentation: every segment compared byte for byte with the frame
// a sender would have built for that share of the payload (lengths, IPv4
// ids, TCP sequence numbers and flags, checksums), checksums left to the
// device when the features say so, the device's own segmentation, and the
// errors that leave the original untouched and nothing allocated.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kern/err.h"
#include "kern/gso.h"
#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/route.h"
#include "kern/skbuff.h"
#include "qtest.h"
#include "sim/frame.h"

namespace {

namespace fr = sim::frame;
using bytes = fr::bytes;

constexpr fr::mac_t kDst = fr::mac("02:00:00:00:00:01");
constexpr fr::mac_t kSrc = fr::mac("02:00:00:00:00:02");
constexpr u32 kSaddr = fr::ip4("192.0.2.1");
constexpr u32 kDaddr = fr::ip4("198.51.100.7");
constexpr fr::ip6_t kSaddr6 = fr::ip6("2001:db8::1");
constexpr fr::ip6_t kDaddr6 = fr::ip6("2001:db8:1::7");
constexpr u8 CWR = 0x80;
// gso_skb reserves this much in front of the MAC header, and the segment test expects the same
// headroom on the segments it gets back.
constexpr unsigned int kHeadroom = 96;

enum class l4 { tcp4, tcp6, udp4, udp6 };
bool is_v4(l4 k) { return k == l4::tcp4 || k == l4::udp4; }
bool is_tcp(l4 k) { return k == l4::tcp4 || k == l4::tcp6; }

// One spec drives both sides of a comparison: original() builds the large frame from it and
// expected_segment() the frames it should turn into. The defaults give 3000 / 1000 = 3 segments,
// so there is a first, a middle and a last one.
struct spec {
  l4 kind = l4::tcp4;
  int tags = 0;  // 1: 802.1Q, 2: 802.1ad outside 802.1Q
  size_t payload = 3000;
  u16 mss = 1000;
  u16 id = 100;
  u32 seq = 1000;
  // The default flags follow three different rules when split: ACK stays on all segments, PSH and
  // FIN move to the last, CWR stays on the first.
  u8 flags = fr::tcpf::ack | fr::tcpf::psh | fr::tcpf::fin | CWR;
  bool df = true;
  bytes tcp_options{};
  bytes ip_options{};         // IPv4 options, copied into every segment
  unsigned int gso_type = 0;  // 0: the kind's own
  bytes data{};               // the payload; empty: a pattern of `payload` bytes
};

// A nonzero gso_type replaces the kind's own value entirely, so a case that adds a qualifier must
// name the base type too, as in SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN. A type that contradicts the kind
// is passed through as it is; the error cases rely on that.
unsigned int gso_type_of(const spec &s) {
  if (s.gso_type) return s.gso_type;
  switch (s.kind) {
    case l4::tcp4: return SKB_GSO_TCPV4;
    case l4::tcp6: return SKB_GSO_TCPV6;
    default: return SKB_GSO_UDP_L4;
  }
}

// Explicit data is returned whatever s.payload says, so the two sizes have to agree: build()
// slices by offsets derived from s.payload.
bytes payload_of(const spec &s) {
  if (!s.data.empty()) return s.data;
  bytes p(s.payload);
  // The pattern repeats after 256 bytes, so segments cut at the usual sizes start differently:
  // with an mss of 1000, byte 0 is 3 and byte 1000 is 7003 mod 256 = 91. A segment copied from the
  // wrong offset then fails the comparison.
  for (size_t i = 0; i < p.size(); i++) p[i] = (u8)(i * 7 + 3);
  return p;
}

// 14 bytes of Ethernet header plus 4 per tag, so 22 for a frame with two tags.
size_t l2len(const spec &s) { return 14 + 4 * (size_t)s.tags; }
// IPv4 options are padded to whole 32-bit words because the header length field counts words: 4
// option bytes give 24, 5 would give 28. The IPv6 header is a fixed 40.
size_t nhlen(const spec &s) { return is_v4(s.kind) ? 20 + (s.ip_options.size() + 3) / 4 * 4 : 40; }

// The frame carrying payload bytes [off, off+len) with the given IPv4 id,
// TCP sequence number and flags; every length and checksum complete.
bytes build(const spec &s, size_t off, size_t len, u16 id, u32 seq, u8 flags) {
  bytes pl = payload_of(s);
  auto b = fr::eth(kDst, kSrc);
  // The outer tag has to be added first. With two tags both lines run, giving 30 outside and 20
  // inside; with one, just the 802.1Q tag is added.
  if (s.tags == 2) b.qinq(30);
  if (s.tags >= 1) b.vlan(20);
  if (is_v4(s.kind)) b.ipv4(kSaddr, kDaddr, {.id = id, .df = s.df, .options = s.ip_options});
  else b.ipv6(kSaddr6, kDaddr6);
  if (is_tcp(s.kind)) b.tcp(1000, 2000, {.seq = seq, .ack = 77, .flags = flags, .options = s.tcp_options});
  else b.udp(1000, 2000);
  // The slice is not bounds checked, so off + len must lie within the payload.
  b.payload(fr::view(pl.data() + off, len));
  return b.build();
}

bytes original(const spec &s) { return build(s, 0, s.payload, s.id, s.seq, s.flags); }

// Segment i as the sender would have sent it.
bytes expected_segment(const spec &s, size_t i, bool fixedid = false) {
  // For a payload of 2500 and an mss of 1000, segment 2 has off 2000 and len 500. i must be below
  // nsegs(), or the unsigned s.payload - off wraps round.
  size_t off = i * s.mss, len = std::min<size_t>(s.mss, s.payload - off);
  bool last = off + len == s.payload;
  u8 flags = s.flags;
  if (!last) flags &= (u8) ~(fr::tcpf::fin | fr::tcpf::psh);
  if (i) flags &= (u8)~CWR;
  // Both counters wrap as they do on the wire. From id 0xfffe the ids run 0xfffe, 0xffff, 0; from
  // sequence 0xfffffc00 the third segment, 2000 bytes on, starts at 976. With fixedid every
  // segment repeats the original's id.
  return build(s, off, len, (u16)(fixedid ? s.id : s.id + i), s.seq + (u32)off, flags);
}

// Rounds up: 2500 bytes at 1000 give 3499 / 1000 = 3, and 1001 bytes give 2.
size_t nsegs(const spec &s) { return (s.payload + s.mss - 1) / s.mss; }

// The GSO frame as the stack hands it to a device: data at the MAC header,
// headers set, the transport checksum left partial.
struct sk_buff *gso_skb(const bytes &f, const spec &s) {
  struct sk_buff *skb = alloc_skb(kHeadroom + (unsigned int)f.size(), GFP_ATOMIC);
  if (!skb) return nullptr;
  // The headroom must be reserved while the buffer is still empty, before any data is put in.
  skb_reserve(skb, kHeadroom);
  skb_put_data(skb, f.data(), (unsigned int)f.size());
  skb_reset_mac_header(skb);
  // The offsets are relative to skb->data, which stays at the MAC header here.
  skb_set_network_header(skb, (int)l2len(s));
  skb_set_transport_header(skb, (int)(l2len(s) + nhlen(s)));
  skb->mac_len = (u16)l2len(s);
  // Copied as raw bytes to keep network byte order. On a tagged frame this is the outer tag's
  // type, not that of the IP header.
  memcpy(&skb->protocol, &f[12], 2);
  skb->ip_summed = CHECKSUM_PARTIAL;
  // Counted from skb->head, not skb->data, so the headroom is included: 96 + 14 + 20 = 130 for
  // untagged IPv4 without options.
  skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
  // Where the checksum field sits inside the transport header: byte 16 for TCP, byte 6 for UDP.
  skb->csum_offset = is_tcp(s.kind) ? 16 : 6;
  // Mark and priority are arbitrary nonzero values, so a segment that failed to inherit them would
  // show.
  skb->mark = 0x55;
  skb->priority = 6;
  skb_shinfo(skb)->gso_size = s.mss;
  skb_shinfo(skb)->gso_type = gso_type_of(s);
  return skb;
}

// Reads skb->len bytes straight from skb->data, so the skb has to be linear.
bytes data_of(const struct sk_buff *skb) { return bytes(skb->data, skb->data + skb->len); }

// The pseudo-header sum that a CHECKSUM_PARTIAL segment carries in its
// transport checksum field, folded and not complemented.
u16 pseudo_field(const bytes &seg, const spec &s) {
  size_t nh = l2len(s);
  u32 sum = 0;
  // The pseudo-header length covers the transport header and its payload, for example 20 + 1000 =
  // 1020 for a full default TCP segment.
  u32 l4len = (u32)(seg.size() - nh - nhlen(s));
  u8 proto = is_tcp(s.kind) ? 6 : 17;
  // The two addresses lie next to each other: 8 bytes from offset 12 in IPv4, 32 bytes from offset
  // 8 in IPv6.
  if (is_v4(s.kind)) sum = fr::csum_add(fr::view(seg.data() + nh + 12, 8));
  else sum = fr::csum_add(fr::view(seg.data() + nh + 8, 32));
  sum += proto + (l4len & 0xffff) + (l4len >> 16);
  // csum_fold complements its result, and the outer ~ undoes that.
  return (u16)~fr::csum_fold(sum);
}

// The fixture owns both the original and the result. skb_gso_segment does not consume the
// original, whatever it returns, so both are released in TearDown; a test that frees either itself
// must set the pointer back to null.
class gso : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  struct net_device *dev = &h.add_dev("eth0");
  // Taken after the device is added, so what the device allocated is part of the baseline. The
  // member order matters for this.
  long live0 = h.allocations().live_kmalloc;
  struct sk_buff *orig = nullptr;
  struct sk_buff *segs = nullptr;

  void TearDown() override {
    // segs may also be null (the device segments) or an error pointer, and neither is a list to
    // free.
    if (!IS_ERR_OR_NULL(segs)) kfree_skb_list(segs);
    if (orig) kfree_skb(orig);
    // Compared before del_dev, because the baseline was taken with the device present.
    EXPECT_EQ(h.allocations().live_kmalloc, live0) << "a segment or the original leaked";
    h.del_dev(*dev);
  }
  struct sk_buff *segment(const spec &s, netdev_features_t features) {
    orig = gso_skb(original(s), s);
    orig->dev = dev;
    h.on_cpu(0, [&] { segs = skb_gso_segment(orig, features); });
    return segs;
  }
  // Call it after ruling out an error pointer, which the loop would follow. A null segs gives an
  // empty vector.
  std::vector<struct sk_buff *> list() const {
    std::vector<struct sk_buff *> v;
    for (struct sk_buff *p = segs; p; p = p->next) v.push_back(p);
    return v;
  }
};

// --- segments byte for byte

struct seg_case {
  const char *name;
  spec s;
  netdev_features_t features;
  bool partial;  // the device completes the transport checksum
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a raw
// byte dump.
void PrintTo(const seg_case &c, std::ostream *os) { *os << c.name; }
class gso_segments : public gso, public ::testing::WithParamInterface<seg_case> {};

TEST_P(gso_segments, each_segment_is_what_the_sender_would_have_sent) {
  const seg_case &c = GetParam();
  const spec &s = c.s;
  bytes before = original(s);
  // Null would mean that the frame was left to the device; the features in these cases never cover
  // the frame's type.
  ASSERT_NE(segment(s, c.features), nullptr);
  ASSERT_FALSE(IS_ERR(segs)) << PTR_ERR(segs);
  EXPECT_EQ(data_of(orig), before) << "the original is the caller's, unchanged";
  std::vector<struct sk_buff *> v = list();
  ASSERT_EQ(v.size(), nsegs(s));
  bool fixedid = gso_type_of(s) & SKB_GSO_TCP_FIXEDID;
  for (size_t i = 0; i < v.size(); i++) {
    SCOPED_TRACE("segment " + std::to_string(i));
    struct sk_buff *n = v[i];
    bytes want = expected_segment(s, i, fixedid);
    EXPECT_EQ(n->data, skb_mac_header(n));
    EXPECT_EQ(skb_network_offset(n), (int)l2len(s));
    EXPECT_EQ(skb_transport_offset(n), (int)(l2len(s) + nhlen(s)));
    EXPECT_EQ(n->mac_len, l2len(s));
    EXPECT_EQ(skb_headroom(n), kHeadroom);
    EXPECT_FALSE(skb_is_gso(n));
    EXPECT_EQ(n->dev, dev);
    EXPECT_EQ(n->protocol, orig->protocol);
    EXPECT_EQ(n->mark, 0x55u);
    EXPECT_EQ(n->priority, 6u);
    if (c.partial) {
      // An assertion that stops the test, since the lines below use csum_start and csum_offset,
      // which have a meaning for a partial checksum.
      ASSERT_EQ(n->ip_summed, CHECKSUM_PARTIAL);
      EXPECT_EQ(skb_checksum_start(n), skb_transport_header(n));
      EXPECT_EQ(n->csum_offset, is_tcp(s.kind) ? 16 : 6);
      bytes got = data_of(n);
      size_t field = l2len(s) + nhlen(s) + n->csum_offset;
      EXPECT_EQ(fr::be16(got, field), pseudo_field(got, s)) << "the pseudo-header sum for the device";
      // With the checksum completed as a device would, the segment is the
      // sender's frame.
      ASSERT_EQ(skb_checksum_help(n), 0);
    } else {
      EXPECT_EQ(n->ip_summed, CHECKSUM_NONE);
    }
    // Read again here because skb_checksum_help has just written the finished checksum into the
    // segment.
    bytes got = data_of(n);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(fr::l4_csum_ok(got, l2len(s)));
    if (is_v4(s.kind)) {
      EXPECT_TRUE(fr::ipv4_csum_ok(got, l2len(s)));
    }
  }
}

spec tcp4(size_t payload = 3000, u16 mss = 1000) { return {.kind = l4::tcp4, .payload = payload, .mss = mss}; }

// The features come in matching and mismatching pairs: NETIF_F_IP_CSUM serves IPv4 and
// NETIF_F_IPV6_CSUM serves IPv6, so with the other family's bit the checksum must be finished in
// software (partial is false). Likewise TSO6 for an IPv4 frame, or TSO for an IPv6 one, still
// gives software segments.
INSTANTIATE_TEST_SUITE_P(
    cases, gso_segments,
    ::testing::Values(
        seg_case{"tcp4", tcp4(), 0, false}, seg_case{"tcp4_short_last", tcp4(2500), 0, false},
        seg_case{"tcp4_odd_mss", tcp4(3003, 1001), 0, false}, seg_case{"tcp4_two_segments", tcp4(1001), 0, false},
        seg_case{"tcp4_options", {.kind = l4::tcp4, .tcp_options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}}, 0, false},
        seg_case{"tcp4_ip_options", {.kind = l4::tcp4, .ip_options = {0x94, 0x04, 0x00, 0x00}}, 0, false},
        seg_case{"udp4_ip_options_hw_csum",
                 {.kind = l4::udp4, .payload = 2900, .mss = 1400, .ip_options = {0x94, 0x04, 0x00, 0x00}},
                 NETIF_F_HW_CSUM,
                 true},
        seg_case{"tcp4_vlan", {.kind = l4::tcp4, .tags = 1}, 0, false},
        seg_case{"tcp4_qinq", {.kind = l4::tcp4, .tags = 2}, 0, false},
        seg_case{"tcp4_id_and_seq_wrap", {.kind = l4::tcp4, .id = 0xfffe, .seq = 0xfffffc00u}, 0, false},
        seg_case{"tcp4_ack_only", {.kind = l4::tcp4, .flags = fr::tcpf::ack}, 0, false},
        seg_case{"tcp4_without_df", {.kind = l4::tcp4, .df = false}, 0, false},
        seg_case{"tcp4_fixed_id", {.kind = l4::tcp4, .gso_type = SKB_GSO_TCPV4 | SKB_GSO_TCP_FIXEDID}, 0, false},
        seg_case{"tcp4_ecn_qualifier", {.kind = l4::tcp4, .gso_type = SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN}, 0, false},
        seg_case{"tcp4_hw_csum", tcp4(), NETIF_F_HW_CSUM | NETIF_F_SG, true},
        seg_case{"tcp4_ip_csum", tcp4(3003, 1001), NETIF_F_IP_CSUM, true},
        seg_case{"tcp4_ipv6_csum_only", tcp4(), NETIF_F_IPV6_CSUM, false},
        seg_case{"tcp4_tso6_only", tcp4(), NETIF_F_TSO6, false}, seg_case{"tcp6", {.kind = l4::tcp6}, 0, false},
        seg_case{"tcp6_vlan_odd", {.kind = l4::tcp6, .tags = 1, .payload = 2999, .mss = 999}, 0, false},
        seg_case{"tcp6_ipv6_csum", {.kind = l4::tcp6}, NETIF_F_IPV6_CSUM, true},
        seg_case{"tcp6_ip_csum_only", {.kind = l4::tcp6}, NETIF_F_IP_CSUM, false},
        seg_case{"tcp6_tso_only", {.kind = l4::tcp6}, NETIF_F_TSO, false},
        seg_case{"udp4", {.kind = l4::udp4, .payload = 2900, .mss = 1400}, 0, false},
        seg_case{"udp4_odd", {.kind = l4::udp4, .payload = 4001, .mss = 1333}, 0, false},
        seg_case{"udp4_hw_csum", {.kind = l4::udp4, .payload = 2900, .mss = 1400}, NETIF_F_HW_CSUM, true},
        seg_case{"udp6", {.kind = l4::udp6, .tags = 2, .payload = 2900, .mss = 1400}, 0, false},
        seg_case{"udp6_ipv6_csum", {.kind = l4::udp6, .payload = 2900, .mss = 1400}, NETIF_F_IPV6_CSUM, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A UDP checksum that comes out 0 goes on the wire as 0xffff (0 would say
// "no checksum"). The last word of the second segment's payload is chosen
// so that its sum comes out so.
TEST_F(gso, a_zero_udp_checksum_is_sent_as_ffff) {
  spec s{.kind = l4::udp4, .payload = 20, .mss = 10};
  // Turns the pattern into explicit data so that single bytes can be changed.
  s.data = payload_of(s);
  // With the last word zero, c0 is the complement of the sum of everything else. Bytes 18 and 19
  // are bytes 8 and 9 of the second segment's payload, an aligned 16-bit word, so a value put
  // there is added to the sum unshifted.
  s.data[18] = s.data[19] = 0;
  const size_t csum_at = 14 + 20 + 6;
  u16 c0 = fr::be16(expected_segment(s, 1), csum_at);
  ASSERT_NE(c0, 0);
  // If the rest sums to 0x1234, c0 is 0xedcb and the new sum is 0xffff, whose complement is 0.
  s.data[18] = (u8)(c0 >> 8);  // adding the checksum to the sum makes it all ones
  s.data[19] = (u8)c0;
  bytes want = expected_segment(s, 1);
  ASSERT_EQ(fr::be16(want, csum_at), 0xffff);
  ASSERT_NE(segment(s, 0), nullptr);
  ASSERT_FALSE(IS_ERR(segs));
  ASSERT_EQ(list().size(), 2u);
  EXPECT_EQ(data_of(list()[1]), want);
}

// Each segment holds a route reference of its own, as the original does.
TEST_F(gso, every_segment_holds_the_route) {
  struct dst_entry rt = {};
  // This count is the test's own reference; it keeps the route from reaching zero when the skbs
  // let go of theirs.
  atomic_set(&rt.__refcnt, 1);
  spec s = tcp4();
  orig = gso_skb(original(s), s);
  skb_dst_set(orig, dst_clone(&rt));
  h.on_cpu(0, [&] { segs = skb_gso_segment(orig, 0); });
  ASSERT_FALSE(IS_ERR_OR_NULL(segs));
  for (struct sk_buff *n : list()) EXPECT_EQ(skb_dst(n), &rt);
  // One for the test, one for the original and one for each of the three segments.
  EXPECT_EQ(atomic_read(&rt.__refcnt), 5);
  // Freed here and not in TearDown, because rt is a local that must outlive the references to it,
  // and to check that they are all given back.
  kfree_skb_list(segs);
  segs = nullptr;
  kfree_skb(orig);
  orig = nullptr;
  EXPECT_EQ(atomic_read(&rt.__refcnt), 1);
}

// --- the device segments

TEST_F(gso, a_device_that_segments_the_type_gets_the_frame_whole) {
  spec s = tcp4(2500);
  // A null return means that nothing was split. The frame stays with the caller, with gso_segs
  // filled in for the device: 2500 bytes at 1000 make 3.
  EXPECT_EQ(segment(s, NETIF_F_TSO | NETIF_F_HW_CSUM), nullptr);
  EXPECT_EQ(skb_shinfo(orig)->gso_segs, 3);
  EXPECT_EQ(data_of(orig), original(s));
}

// SKB_GSO_DODGY does not count as something the device must support: plain TSO is enough, and
// gso_segs is still worked out. The ECN qualifier in the next test is treated differently.
TEST_F(gso, an_untrusted_frame_needs_no_robust_feature) {
  spec s = tcp4();
  s.gso_type = SKB_GSO_TCPV4 | SKB_GSO_DODGY;
  EXPECT_EQ(segment(s, NETIF_F_TSO), nullptr);
  EXPECT_EQ(skb_shinfo(orig)->gso_segs, 3);
}

TEST_F(gso, a_qualifier_the_device_lacks_makes_software_segments) {
  spec s = tcp4();
  s.gso_type = SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN;
  ASSERT_NE(segment(s, NETIF_F_TSO), nullptr);
  ASSERT_FALSE(IS_ERR(segs));
  EXPECT_EQ(list().size(), 3u);
}

// --- errors: nothing allocated, the original untouched

struct err_case {
  const char *name;
  spec s;
  long want;
  // Null where the spec alone makes the frame wrong. A mangler may edit the frame bytes, the skb,
  // or both.
  void (*mangle)(bytes &f, struct sk_buff *skb);  // applied to the frame before segmenting
};
void PrintTo(const err_case &c, std::ostream *os) { *os << c.name; }
class gso_errors : public gso, public ::testing::WithParamInterface<err_case> {};

TEST_P(gso_errors, are_refused_and_leave_the_frame) {
  const err_case &c = GetParam();
  bytes f = original(c.s);
  orig = gso_skb(f, c.s);
  if (c.mangle) {
    c.mangle(f, orig);
    // The skb holds its own copy of the frame, so edits to f must be copied in. The length is
    // limited to orig->len because a mangler may have trimmed the skb: the truncated header case
    // leaves 14 + 20 + 10 = 44 bytes.
    memcpy(orig->data, f.data(), std::min<size_t>(f.size(), orig->len));
  }
  // Taken after mangling, so the comparison below is with the frame that was actually handed over.
  bytes before = data_of(orig);
  long live = h.allocations().live_kmalloc;
  h.on_cpu(0, [&] { segs = skb_gso_segment(orig, 0); });
  ASSERT_TRUE(IS_ERR(segs));
  EXPECT_EQ(PTR_ERR(segs), c.want);
  EXPECT_EQ(data_of(orig), before);
  EXPECT_EQ(h.allocations().live_kmalloc, live);
}

// The byte offsets assume an untagged frame with a 20-byte IPv4 header, except in the IPv6 and
// tagged cases. f[14 + 6] |= 0x20 sets more-fragments; 0x44 in the first IP byte claims a 16-byte
// header, and 0x40 at TCP byte 12 claims the same, both below the minimum of 20.
INSTANTIATE_TEST_SUITE_P(
    cases, gso_errors,
    ::testing::Values(
        err_case{"not_gso", tcp4(), -EINVAL, [](bytes &, struct sk_buff *skb) { skb_shinfo(skb)->gso_size = 0; }},
        err_case{"payload_fits_one_segment", tcp4(1000), -EINVAL, nullptr},
        err_case{"tcpv6_type_on_ipv4", {.kind = l4::tcp4, .gso_type = SKB_GSO_TCPV6}, -EINVAL, nullptr},
        err_case{"tcpv4_type_on_ipv6", {.kind = l4::tcp6, .gso_type = SKB_GSO_TCPV4}, -EINVAL, nullptr},
        err_case{"udp_type_on_tcp", {.kind = l4::tcp4, .gso_type = SKB_GSO_UDP_L4}, -EINVAL, nullptr},
        err_case{"tcp_type_on_udp", {.kind = l4::udp4, .gso_type = SKB_GSO_TCPV4}, -EINVAL, nullptr},
        err_case{"fixed_id_without_df", {.kind = l4::tcp4, .df = false, .gso_type = SKB_GSO_TCPV4 | SKB_GSO_TCP_FIXEDID},
                 -EINVAL, nullptr},
        err_case{"ipv4_fragment", tcp4(), -EINVAL, [](bytes &f, struct sk_buff *) { f[14 + 6] |= 0x20; }},
        err_case{"bad_ihl", tcp4(), -EINVAL, [](bytes &f, struct sk_buff *) { f[14] = 0x44; }},
        err_case{"bad_tcp_offset", tcp4(), -EINVAL, [](bytes &f, struct sk_buff *) { f[34 + 12] = 0x40; }},
        err_case{"truncated_tcp_header", tcp4(), -EINVAL,
                 [](bytes &, struct sk_buff *skb) { skb_trim(skb, 14 + 20 + 10); }},
        err_case{"ufo", {.kind = l4::udp4, .gso_type = SKB_GSO_UDP}, -EPROTONOSUPPORT, nullptr},
        err_case{"tunnel_type", {.kind = l4::tcp4, .gso_type = SKB_GSO_TCPV4 | SKB_GSO_UDP_TUNNEL}, -EPROTONOSUPPORT,
                 nullptr},
        err_case{"ipv6_extension_header", {.kind = l4::tcp6}, -EPROTONOSUPPORT,
                 [](bytes &f, struct sk_buff *) { f[14 + 6] = 0; }},  // hop-by-hop
        err_case{"not_ip", tcp4(), -EPROTONOSUPPORT,
                 [](bytes &f, struct sk_buff *) {
                   // EtherType 0x0806 is ARP. skb->protocol was set before the change and still
                   // says IPv4, so the refusal has to come from the frame's own bytes.
                   f[12] = 0x08;
                   f[13] = 0x06;
                 }},
        err_case{"three_tags", {.kind = l4::tcp4, .tags = 2}, -EPROTONOSUPPORT,
                 [](bytes &f, struct sk_buff *) {
                   // With two tags the types sit at bytes 12, 16 and 20, so 0x8100 at byte 20
                   // announces a third.
                   f[20] = 0x81;  // the inner tag's EtherType says another tag follows
                   f[21] = 0x00;
                 }}),
    [](const auto &info) { return std::string(info.param.name); });

// --- allocation failure at every segment

TEST_F(gso, no_memory_for_any_segment_frees_the_others) {
  spec s = tcp4(3000, 500);
  orig = gso_skb(original(s), s);
  bytes before = data_of(orig);
  // Fails the first allocation, then the second, and so on. The loop has no bound of its own: it
  // ends at the first k that the call never reaches.
  for (long k = 1;; k++) {
    h.fail_nth(k);
    h.on_cpu(0, [&] { segs = skb_gso_segment(orig, 0); });
    // Still pending means that the k-th allocation never happened and the call ran undisturbed.
    // This must be read before fail_nth(0) disarms the fault.
    bool failed = !h.fail_nth_pending();
    h.fail_nth(0);
    if (!failed) {
      ASSERT_FALSE(IS_ERR_OR_NULL(segs));
      EXPECT_EQ(list().size(), 6u);
      // 3000 / 500 = 6 segments, so attempts 1 to 6 each hit an allocation and the seventh does
      // not.
      EXPECT_EQ(k, 7) << "one allocation per segment";
      break;
    }
    ASSERT_TRUE(IS_ERR(segs)) << "attempt " << k;
    EXPECT_EQ(PTR_ERR(segs), -ENOMEM);
    EXPECT_EQ(data_of(orig), before);
    // A failed attempt leaves an error pointer in segs, so the next round can overwrite it without
    // losing memory.
    EXPECT_EQ(h.allocations().live_kmalloc, live0 + 1) << "attempt " << k << ": only the original lives";
  }
}

}  // namespace
