// The vnet header and the ring's frame status become an sk_buff's offload
// state by the host kernel's rules (GSO only above gso_size, DODGY, gso_segs
// 0, csum_start from the frame's start, the refused combinations), and an
// sk_buff to send becomes a vnet header (the GSO kinds it carries, the rest
// refused for segmenting, the checksum position behind a tag that goes
// inline, never DATA_VALID).
#include <gtest/gtest.h>
#include <linux/if_packet.h>

#include <ostream>
#include <string>

#include "kern/host.h"
#include "kern/if_vlan.h"
#include "kern/skbuff.h"
#include "qel_linux/pkt_vnet.h"
#include "sim/frame.h"

namespace {

namespace fr = sim::frame;
using fr::bytes;
using qel_linux::pkt_rx_status;

constexpr fr::mac_t kDst = fr::mac("02:00:00:00:00:01");
constexpr fr::mac_t kSrc = fr::mac("02:00:00:00:00:02");
// Both families use ranges reserved for documentation, so the frames name no real host.
constexpr std::uint32_t kSaddr = fr::ip4("192.0.2.1");
constexpr std::uint32_t kDaddr = fr::ip4("198.51.100.7");
constexpr fr::ip6_t kSaddr6 = fr::ip6("2001:db8::1");
constexpr fr::ip6_t kDaddr6 = fr::ip6("2001:db8:1::7");
// Nonzero on purpose of the checks: an offset counted from the buffer head differs from one
// counted from the frame by 64, so mixing up the two bases fails a test.
constexpr unsigned int kHeadroom = 64;

// The kind fixes where the transport header lies, and the case tables hard-code those offsets. A
// new kind needs matching offsets in its rows and, for transmit, in the th expression of
// header_from_skb.
enum class l4 { tcp4, tcp6, udp4, udp6, tcp4_tagged, tcp4_options };

// Ethernet [+ 802.1Q] + IPv4 [with 8 bytes of options] or IPv6 + TCP/UDP +
// payload bytes.
bytes frame(l4 k, size_t payload) {
  // Layers are added from the outside in, so the tag has to come before the IP header and the IP
  // header before TCP or UDP.
  auto b = fr::eth(kDst, kSrc);
  if (k == l4::tcp4_tagged) b.vlan(20);
  if (k == l4::tcp6 || k == l4::udp6) b.ipv6(kSaddr6, kDaddr6);
  else if (k == l4::tcp4_options) b.ipv4(kSaddr, kDaddr, {.df = true, .options = {1, 1, 1, 1, 1, 1, 1, 0}});
  else b.ipv4(kSaddr, kDaddr, {.df = true});
  if (k == l4::udp4 || k == l4::udp6) b.udp(4000, 5000);
  else b.tcp(1000, 2000);
  return b.payload(payload).build();
}

// The frame as a receive step holds it: data at the Ethernet header.
struct skb_holder {
  // Owned by the holder and freed in its destructor, so tests use the pointer only while the
  // holder is in scope.
  struct sk_buff *skb = nullptr;
  explicit skb_holder(const bytes &f) {
    skb = alloc_skb((unsigned int)f.size() + kHeadroom, GFP_ATOMIC);
    // Must come before the data is put in: reserving moves the empty buffer's data pointer 64
    // bytes on, which is where the Ethernet header then lands.
    skb_reserve(skb, (int)kHeadroom);
    // The bytes are copied, so the holder can be built from a temporary, as in skb_holder
    // h(frame(...)).
    skb_put_data(skb, f.data(), (unsigned int)f.size());
  }
  ~skb_holder() { kfree_skb(skb); }
};

class vnet : public ::testing::Test {
 protected:
  // A fixture member, so it is constructed before the test body and destroyed after it, which
  // means that it outlives each skb_holder the body creates.
  kern::host::thread_scope control_;
};

// The fields up to csum_offset are input: kind and payload build the frame, the others are copied
// into the vnet header. The rest is the expected result, with defaults so that a refused row can
// stop at err.
struct rx_case {
  std::string name;
  l4 kind;
  size_t payload;
  u8 flags;
  // One GSO kind, with G_ECN optionally OR'ed in. ECN goes with the TCP kinds; UDP_L4 with that
  // bit is refused.
  u8 gso_type;
  // Compared with the payload, strictly: with 1448, a TCP payload of 1448 gives no GSO and 1449
  // does. For UDP_L4 it also bounds the segment count: with 10, a payload of 1280 makes 128
  // segments and is accepted, while 1300 makes 130 and is refused.
  u16 gso_size;
  // Counted from the Ethernet header, without the headroom. For GSO it must not fall inside the IP
  // header: 10 is refused for IPv4, and 34 for IPv6, whose header ends at 54.
  u16 csum_start;
  // Counted from csum_start to the two-byte checksum field, which must end within the frame. A UDP
  // frame without payload is 14 + 20 + 8 = 42 bytes, so 34 + 7 + 2 = 43 is refused.
  u16 csum_offset;
  int err;
  // expected when err == 0
  u8 ip_summed = 0;
  // Compared exactly, so a GSO row must list DODGY too. It stays 0 where the header asks for GSO
  // but the payload fits in one segment.
  unsigned int skb_gso_type = 0;  // 0: not GSO
  // With a checksum request this equals csum_start. Without one it is the parsed position: 14 + 4
  // + 20 = 38 behind a tag, 14 + 20 + 8 = 42 behind the IP options.
  int transport = -1;             // transport offset from the frame's start; -1: not set
};
// GoogleTest prints parameters through this operator, so a failure shows the case's name instead
// of a dump of the struct's bytes.
std::ostream &operator<<(std::ostream &o, const rx_case &c) { return o << c.name; }

constexpr u8 NEEDS = VIRTIO_NET_HDR_F_NEEDS_CSUM;
// The first four are alternatives; G_ECN is a flag bit that is combined with one of them.
constexpr u8 G_TCP4 = VIRTIO_NET_HDR_GSO_TCPV4, G_TCP6 = VIRTIO_NET_HDR_GSO_TCPV6, G_UDP = VIRTIO_NET_HDR_GSO_UDP,
             G_UDPL4 = VIRTIO_NET_HDR_GSO_UDP_L4, G_ECN = VIRTIO_NET_HDR_GSO_ECN;
constexpr unsigned int DODGY = SKB_GSO_DODGY;

// The fixture base supplies the test class and control_, the parameter interface supplies
// GetParam().
class vnet_rx : public vnet, public ::testing::WithParamInterface<rx_case> {};

TEST_P(vnet_rx, offload_state_follows_the_kernels_rules) {
  const rx_case &c = GetParam();
  skb_holder h(frame(c.kind, c.payload));
  // Zeroed, and hdr_len is not set afterwards, so every accepted row shows that the conversion
  // works with an hdr_len of 0.
  struct virtio_net_hdr hdr = {};
  hdr.flags = c.flags;
  hdr.gso_type = c.gso_type;
  hdr.gso_size = c.gso_size;
  hdr.csum_start = c.csum_start;
  hdr.csum_offset = c.csum_offset;
  ASSERT_EQ(qel_linux::pkt_vnet_to_skb(h.skb, &hdr), c.err);
  // For a refused header only the error code is checked; the state in which the sk_buff is left is
  // not covered.
  if (c.err) return;
  struct sk_buff *skb = h.skb;
  // Counted from the buffer head, so a frame that starts right after the headroom has its MAC
  // header at 64.
  EXPECT_EQ(skb->mac_header, kHeadroom);
  EXPECT_EQ(skb->ip_summed, c.ip_summed);
  if (c.ip_summed == CHECKSUM_PARTIAL) {
    EXPECT_EQ(skb->csum_start, kHeadroom + c.csum_start);  // counted from the frame's start
    EXPECT_EQ(skb->csum_offset, c.csum_offset);
  }
  if (c.transport >= 0) {
    ASSERT_TRUE(skb_transport_header_was_set(skb));
    EXPECT_EQ(skb_transport_offset(skb), c.transport);
  } else {
    EXPECT_FALSE(skb_transport_header_was_set(skb));
  }
  EXPECT_EQ(skb_shinfo(skb)->gso_type, c.skb_gso_type);
  // A header that names a gso_size but ends up as no GSO must leave 0 here, as with a payload of
  // 1000 and a gso_size of 1448.
  EXPECT_EQ(skb_shinfo(skb)->gso_size, c.skb_gso_type ? c.gso_size : 0);
  // Expected to be 0 for GSO rows as well: no count is derived from the header. In Linux, DODGY
  // marks a packet whose segment count is still to be computed.
  EXPECT_EQ(skb_shinfo(skb)->gso_segs, 0);
}

// Offsets: Ethernet 14, IPv4 20 (TCP at 34), IPv6 40 (at 54), tag 4 (at 38).
INSTANTIATE_TEST_SUITE_P(
    cases, vnet_rx,
    ::testing::Values(
        rx_case{"plain", l4::udp4, 100, 0, 0, 0, 0, 0, 0, CHECKSUM_NONE, 0, -1},
        rx_case{"udp_partial", l4::udp4, 100, NEEDS, 0, 0, 34, 6, 0, CHECKSUM_PARTIAL, 0, 34},
        rx_case{"tcp4_gso", l4::tcp4, 3000, NEEDS, G_TCP4, 1448, 34, 16, 0, CHECKSUM_PARTIAL, SKB_GSO_TCPV4 | DODGY,
                34},
        rx_case{"tcp4_gso_ecn", l4::tcp4, 3000, NEEDS, G_TCP4 | G_ECN, 1448, 34, 16, 0, CHECKSUM_PARTIAL,
                SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN | DODGY, 34},
        rx_case{"tcp4_payload_below_gso_size", l4::tcp4, 1000, NEEDS, G_TCP4, 1448, 34, 16, 0, CHECKSUM_PARTIAL, 0, 34},
        rx_case{"tcp4_payload_equal_to_gso_size", l4::tcp4, 1448, NEEDS, G_TCP4, 1448, 34, 16, 0, CHECKSUM_PARTIAL, 0,
                34},
        rx_case{"tcp4_payload_one_above_gso_size", l4::tcp4, 1449, NEEDS, G_TCP4, 1448, 34, 16, 0, CHECKSUM_PARTIAL,
                SKB_GSO_TCPV4 | DODGY, 34},
        rx_case{"tcp6_gso", l4::tcp6, 3000, NEEDS, G_TCP6, 1428, 54, 16, 0, CHECKSUM_PARTIAL, SKB_GSO_TCPV6 | DODGY,
                54},
        rx_case{"udp_l4_gso", l4::udp4, 3000, NEEDS, G_UDPL4, 1400, 34, 6, 0, CHECKSUM_PARTIAL, SKB_GSO_UDP_L4 | DODGY,
                34},
        rx_case{"udp_l4_gso_v6", l4::udp6, 3000, NEEDS, G_UDPL4, 1400, 54, 6, 0, CHECKSUM_PARTIAL,
                SKB_GSO_UDP_L4 | DODGY, 54},
        // UFO's gso_size may include the UDP header: 1000 + 8 > 1004.
        rx_case{"ufo_counts_the_udp_header", l4::udp4, 1000, NEEDS, G_UDP, 1004, 34, 6, 0, CHECKSUM_PARTIAL,
                SKB_GSO_UDP | DODGY, 34},
        // Without a checksum request the transport header is found by parsing.
        rx_case{"tcp4_gso_probed", l4::tcp4, 3000, 0, G_TCP4, 1448, 0, 0, 0, CHECKSUM_NONE, SKB_GSO_TCPV4 | DODGY, 34},
        rx_case{"tcp4_gso_probed_behind_a_tag", l4::tcp4_tagged, 3000, 0, G_TCP4, 1448, 0, 0, 0, CHECKSUM_NONE,
                SKB_GSO_TCPV4 | DODGY, 38},
        rx_case{"tcp4_gso_probed_behind_ip_options", l4::tcp4_options, 3000, 0, G_TCP4, 1448, 0, 0, 0, CHECKSUM_NONE,
                SKB_GSO_TCPV4 | DODGY, 42},
        rx_case{"tcp6_gso_probed", l4::tcp6, 3000, 0, G_TCP6, 1428, 0, 0, 0, CHECKSUM_NONE, SKB_GSO_TCPV6 | DODGY, 54},
        // Refused.
        rx_case{"probed_protocol_mismatch", l4::udp4, 3000, 0, G_TCP4, 1448, 0, 0, -EINVAL},
        rx_case{"unknown_gso_type", l4::tcp4, 3000, NEEDS, 2, 1448, 34, 16, -EINVAL},
        rx_case{"gso_size_zero", l4::tcp4, 3000, NEEDS, G_TCP4, 0, 34, 16, -EINVAL},
        rx_case{"gso_by_frags", l4::tcp4, 3000, NEEDS, G_TCP4, GSO_BY_FRAGS, 34, 16, -EINVAL},
        rx_case{"csum_beyond_the_frame", l4::udp4, 100, NEEDS, 0, 0, 34, 200, -EINVAL},
        rx_case{"csum_ends_one_past_the_frame", l4::udp4, 0, NEEDS, 0, 0, 34, 7, -EINVAL},
        rx_case{"transport_inside_the_ip_header", l4::tcp4, 100, NEEDS, G_TCP4, 1448, 10, 16, -EINVAL},
        rx_case{"transport_inside_the_ipv6_header", l4::tcp6, 3000, NEEDS, G_TCP6, 1428, 34, 16, -EINVAL},
        rx_case{"tcp_header_beyond_the_frame", l4::udp4, 4, NEEDS, G_TCP4, 1448, 34, 16, -EINVAL},
        rx_case{"tcp_csum_at_udps_offset", l4::tcp4, 3000, NEEDS, G_TCP4, 1448, 34, 6, -EINVAL},
        rx_case{"udp_l4_without_needs_csum", l4::udp4, 3000, 0, G_UDPL4, 1400, 0, 0, -EINVAL},
        rx_case{"udp_l4_csum_at_tcps_offset", l4::udp4, 3000, NEEDS, G_UDPL4, 1400, 34, 16, -EINVAL},
        rx_case{"udp_l4_with_ecn", l4::udp4, 3000, NEEDS, G_UDPL4 | G_ECN, 1400, 34, 6, -EINVAL},
        rx_case{"udp_l4_over_128_segments", l4::udp4, 1300, NEEDS, G_UDPL4, 10, 34, 6, -EINVAL},
        rx_case{"udp_l4_at_128_segments", l4::udp4, 1280, NEEDS, G_UDPL4, 10, 34, 6, 0, CHECKSUM_PARTIAL,
                SKB_GSO_UDP_L4 | DODGY, 34}),
    [](const auto &info) { return info.param.name; });

struct status_case {
  std::string name;
  // A checksum request wins over the frame status: together with TP_STATUS_CSUM_VALID the result
  // is still CHECKSUM_PARTIAL, not CHECKSUM_UNNECESSARY.
  bool needs_csum;
  // The rows fill it by position with status bits, TCI and TPID; values left out are zero.
  pkt_rx_status st;
  u8 ip_summed;
  // Depends on TP_STATUS_VLAN_VALID alone. A TCI without that bit, or the TPID bit by itself,
  // gives no tag.
  bool tag;
  // In host byte order. Without TP_STATUS_VLAN_TPID_VALID the expected value is ETH_P_8021Q.
  u16 tpid;
  // The whole 16-bit field, not just the VLAN ID: 0x6014 is priority 3 with VLAN 20. 0x2000 is
  // priority 1 with VLAN 0 and still counts as a tag.
  u16 tci;
};
std::ostream &operator<<(std::ostream &o, const status_case &c) { return o << c.name; }

class vnet_status : public vnet, public ::testing::WithParamInterface<status_case> {};

TEST_P(vnet_status, verified_checksum_and_out_of_band_tag) {
  const status_case &c = GetParam();
  skb_holder h(frame(l4::udp4, 100));
  struct virtio_net_hdr hdr = {};
  if (c.needs_csum) {
    hdr.flags = NEEDS;
    // Matches the fixed untagged UDP frame above: the UDP header at 14 + 20, its checksum field 6
    // bytes in.
    hdr.csum_start = 34;
    hdr.csum_offset = 6;
  }
  ASSERT_EQ(qel_linux::pkt_rx_meta_to_skb(h.skb, &hdr, c.st), 0);
  EXPECT_EQ(h.skb->ip_summed, c.ip_summed);
  // Fatal on a mismatch, so the tag's fields are compared only when a tag is really there.
  ASSERT_EQ(skb_vlan_tag_present(h.skb), c.tag);
  if (c.tag) {
    EXPECT_EQ(ntohs(h.skb->vlan_proto), c.tpid);
    EXPECT_EQ(skb_vlan_tag_get(h.skb), c.tci);
  }
}

// The lambda turns each row's name into the test's name, so names must be unique within the table
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, vnet_status,
    ::testing::Values(
        status_case{"nothing", false, {}, CHECKSUM_NONE, false, 0, 0},
        status_case{"csum_valid", false, {TP_STATUS_CSUM_VALID}, CHECKSUM_UNNECESSARY, false, 0, 0},
        status_case{"csum_valid_but_partial", true, {TP_STATUS_CSUM_VALID}, CHECKSUM_PARTIAL, false, 0, 0},
        status_case{"csum_not_ready", true, {TP_STATUS_CSUMNOTREADY}, CHECKSUM_PARTIAL, false, 0, 0},
        status_case{"tag_8021q", false, {TP_STATUS_VLAN_VALID, 0x6014, 0}, CHECKSUM_NONE, true, ETH_P_8021Q, 0x6014},
        status_case{"tag_with_tpid",
                    false,
                    {TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID, 20, ETH_P_8021AD},
                    CHECKSUM_NONE,
                    true,
                    ETH_P_8021AD,
                    20},
        status_case{"priority_tag", false, {TP_STATUS_VLAN_VALID, 0x2000, 0}, CHECKSUM_NONE, true, ETH_P_8021Q, 0x2000},
        status_case{"tci_without_valid_flag", false, {0, 20, ETH_P_8021Q}, CHECKSUM_NONE, false, 0, 0},
        status_case{
            "tpid_without_vlan", false, {TP_STATUS_VLAN_TPID_VALID, 20, ETH_P_8021AD}, CHECKSUM_NONE, false, 0, 0}),
    [](const auto &info) { return info.param.name; });

// --- transmit side

struct tx_case {
  std::string name;
  l4 kind;
  // Compared as a set of bits by the conversion: DODGY is accepted and dropped, ECN is carried
  // over, and one unsupported bit, such as SKB_GSO_GRE beside SKB_GSO_TCPV4, refuses the whole
  // sk_buff.
  unsigned int gso_type;  // skb's; 0: not GSO
  u16 gso_size;
  u8 ip_summed;
  // Puts VLAN 20 into the sk_buff's metadata; the tcp4_tagged kind has its tag in the frame's
  // bytes instead.
  bool tag;
  int err;
  // expected
  u8 flags = 0;
  u8 vnet_gso = 0;
  // Counted from the start of the frame as it is sent, including a tag that is still out of band:
  // UDP at 34 in the buffer is expected at 38.
  u16 csum_start = 0;
  u16 csum_offset = 0;
};
std::ostream &operator<<(std::ostream &o, const tx_case &c) { return o << c.name; }

class vnet_tx : public vnet, public ::testing::WithParamInterface<tx_case> {};

TEST_P(vnet_tx, header_from_skb) {
  const tx_case &c = GetParam();
  // Kept in a variable because hdr_len is later compared with its size.
  bytes f = frame(c.kind, 3000);
  skb_holder h(f);
  struct sk_buff *skb = h.skb;
  skb->ip_summed = c.ip_summed;
  // Transport offset for the kinds in the transmit table; tcp4_options, with TCP at 42, is not
  // among them.
  unsigned int th = c.kind == l4::tcp6 || c.kind == l4::udp6 ? 54 : c.kind == l4::tcp4_tagged ? 38 : 34;
  if (c.ip_summed == CHECKSUM_PARTIAL) {
    // The sk_buff counts from the buffer head, the vnet header from the frame. For untagged IPv4
    // this stores 64 + 34 = 98, and the conversion has to take the headroom off again.
    skb->csum_start = (u16)(kHeadroom + th);
    // The checksum field lies 6 bytes into a UDP header and 16 bytes into a TCP header.
    skb->csum_offset = c.kind == l4::udp4 || c.kind == l4::udp6 ? 6 : 16;
  }
  skb_shinfo(skb)->gso_type = c.gso_type;
  skb_shinfo(skb)->gso_size = c.gso_type ? c.gso_size : 0;
  // Leaves the frame's bytes and csum_start as they are, so the 4 extra bytes in the expected
  // header can only come from the conversion.
  if (c.tag) __vlan_hwaccel_put_tag(skb, htons(ETH_P_8021Q), 20);
  struct virtio_net_hdr hdr;
  // A nonzero fill exposes a field that the conversion does not write: the plain row expects 0 in
  // each field checked below.
  std::memset(&hdr, 0xa5, sizeof(hdr));
  ASSERT_EQ(qel_linux::pkt_vnet_from_skb(skb, &hdr), c.err);
  if (c.err) return;
  EXPECT_EQ(hdr.flags, c.flags);  // never DATA_VALID
  EXPECT_EQ(hdr.gso_type, c.vnet_gso);
  EXPECT_EQ(hdr.gso_size, c.vnet_gso ? c.gso_size : 0);
  // The frame was put wholly into the linear part of the sk_buff, so for GSO the expected length
  // is all of it, not just the protocol headers: 14 + 20 + 8 + 3000 = 3042 for udp_l4.
  EXPECT_EQ(hdr.hdr_len, c.vnet_gso ? f.size() : 0);
  EXPECT_EQ(hdr.csum_start, c.csum_start);
  EXPECT_EQ(hdr.csum_offset, c.csum_offset);
}

constexpr u8 P = CHECKSUM_PARTIAL;
// The refused rows end at err, since the test returns before it reads the expected header.
// gso_without_partial shows that the GSO kind is passed on even when no checksum is requested.
INSTANTIATE_TEST_SUITE_P(
    cases, vnet_tx,
    ::testing::Values(tx_case{"plain", l4::udp4, 0, 0, CHECKSUM_NONE, false, 0, 0, 0, 0, 0},
                      tx_case{"verified_is_not_claimed", l4::udp4, 0, 0, CHECKSUM_UNNECESSARY, false, 0, 0, 0, 0, 0},
                      tx_case{"udp_partial", l4::udp4, 0, 0, P, false, 0, NEEDS, 0, 34, 6},
                      tx_case{"partial_behind_an_out_of_band_tag", l4::udp4, 0, 0, P, true, 0, NEEDS, 0, 38, 6},
                      tx_case{"partial_behind_an_inline_tag", l4::tcp4_tagged, 0, 0, P, false, 0, NEEDS, 0, 38, 16},
                      tx_case{"tcp4", l4::tcp4, SKB_GSO_TCPV4, 1448, P, false, 0, NEEDS, G_TCP4, 34, 16},
                      tx_case{"tcp4_dodgy", l4::tcp4, SKB_GSO_TCPV4 | DODGY, 1448, P, false, 0, NEEDS, G_TCP4, 34, 16},
                      tx_case{"tcp4_ecn", l4::tcp4, SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN, 1448, P, false, 0, NEEDS,
                              G_TCP4 | G_ECN, 34, 16},
                      tx_case{"tcp6", l4::tcp6, SKB_GSO_TCPV6, 1428, P, false, 0, NEEDS, G_TCP6, 54, 16},
                      tx_case{"tcp6_ecn", l4::tcp6, SKB_GSO_TCPV6 | SKB_GSO_TCP_ECN, 1428, P, false, 0, NEEDS,
                              G_TCP6 | G_ECN, 54, 16},
                      tx_case{"udp_l4", l4::udp4, SKB_GSO_UDP_L4, 1400, P, false, 0, NEEDS, G_UDPL4, 34, 6},
                      tx_case{"gso_without_partial", l4::tcp4, SKB_GSO_TCPV4, 1448, CHECKSUM_NONE, false, 0, 0, G_TCP4,
                              0, 0},
                      // Kinds a vnet header cannot carry: segmented by the sender first.
                      tx_case{"tunnel", l4::tcp4, SKB_GSO_TCPV4 | SKB_GSO_UDP_TUNNEL, 1448, P, false, -EINVAL},
                      tx_case{"gre", l4::tcp4, SKB_GSO_TCPV4 | SKB_GSO_GRE, 1448, P, false, -EINVAL},
                      tx_case{"fixed_ids", l4::tcp4, SKB_GSO_TCPV4 | SKB_GSO_TCP_FIXEDID, 1448, P, false, -EINVAL},
                      tx_case{"ufo", l4::udp4, SKB_GSO_UDP, 1400, P, false, -EINVAL},
                      tx_case{"sctp", l4::udp4, SKB_GSO_SCTP, 1400, P, false, -EINVAL}),
    [](const auto &info) { return info.param.name; });

// What one side writes, the other reads back as the same state.
TEST_F(vnet, header_round_trip_keeps_the_offload_state) {
  // The payload of 5000 is well above the gso_size of 1200, so the receiving side does not drop
  // the GSO state.
  skb_holder out(frame(l4::tcp6, 5000));
  out.skb->ip_summed = CHECKSUM_PARTIAL;
  out.skb->csum_start = (u16)(kHeadroom + 54);
  out.skb->csum_offset = 16;
  skb_shinfo(out.skb)->gso_type = SKB_GSO_TCPV6 | SKB_GSO_TCP_ECN;
  skb_shinfo(out.skb)->gso_size = 1200;
  struct virtio_net_hdr hdr;
  // Fatal on failure, because hdr starts uninitialized and the receiving half below reads what
  // this call wrote.
  ASSERT_EQ(qel_linux::pkt_vnet_from_skb(out.skb, &hdr), 0);
  // A fresh sk_buff with the same bytes and headroom, so its offload state can come only from hdr.
  skb_holder in(frame(l4::tcp6, 5000));
  ASSERT_EQ(qel_linux::pkt_vnet_to_skb(in.skb, &hdr), 0);
  EXPECT_EQ(in.skb->ip_summed, CHECKSUM_PARTIAL);
  // Comparable because both buffers have the same headroom: 64 + 54 = 118 becomes 54 in the header
  // and 118 again here.
  EXPECT_EQ(in.skb->csum_start, out.skb->csum_start);
  EXPECT_EQ(in.skb->csum_offset, 16);
  // The one difference after the round trip: the receiving side adds DODGY, which the sending
  // sk_buff did not have.
  EXPECT_EQ(skb_shinfo(in.skb)->gso_type, SKB_GSO_TCPV6 | SKB_GSO_TCP_ECN | DODGY);
  EXPECT_EQ(skb_shinfo(in.skb)->gso_size, 1200);
}

}  // namespace
