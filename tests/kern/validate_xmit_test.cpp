// dev_queue_xmit makes a frame fit what its device offloads: GSO frames
// segmented for a device that cannot segment (or checksum) them, partial
// checksums completed for a device that cannot checksum their protocol, and
// a driver's push-back counted, never lost silently. Bytes on the wire are
// compared with frames sim::frame builds (checksums included).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/rtnetlink.h"
#include "kern/skbuff.h"
#include "qtest.h"
#include "sim/frame.h"
#include "skb_of.h"

namespace {

namespace fr = sim::frame;
using bytes = fr::bytes;

// Sends checksum-partial frames, some of them GSO, through dev_queue_xmit to devices with chosen
// feature bits, then compares what reaches the driver with frames built independently. A flow
// supplies both the large frame and each expected segment, so both sides of a comparison come from
// one description. send() turns such a frame into an skb with the checksum left open, and
// completed() finishes a captured frame as a checksumming device would. The last two tests cover
// frames that cannot be segmented and a driver that refuses them, where the result and tx_dropped
// must account for the loss.
const fr::mac_t kSrc = fr::mac("02:00:00:00:00:0a");
const fr::mac_t kDst = fr::mac("02:00:00:00:00:99");
const u32 kS4 = fr::ip4("192.0.2.1"), kD4 = fr::ip4("192.0.2.2");
const fr::ip6_t kS6 = fr::ip6("2001:db8::1"), kD6 = fr::ip6("2001:db8::2");

// A flow whose frames are built as pieces of one payload: piece(off, len,
// index, last) is the frame carrying payload bytes [off, off + len), with the
// headers a segmenter gives that piece; piece(0, total, 0, true) the whole.
struct flow {
  const char *what;
  std::function<bytes(size_t off, size_t len, size_t index, bool last)> piece;
  size_t l4off;     // transport header, from the MAC header
  size_t check_at;  // checksum field within it
  // Picks the network header length, 40 or 20 bytes, that seeded() subtracts from l4off to find
  // the IP header.
  bool v6;
};

const flow kTcp4{
    "TCP over IPv4",
    [](size_t off, size_t len, size_t k, bool last) {
      // A segment differs from the whole in its IPv4 id, which rises by one per piece, in its
      // sequence number, which advances by off, and in PSH, which only the last piece carries.
      // Passing off to payload() continues the byte pattern: the piece at 1448 starts at 1448 mod
      // 256 = 168.
      return fr::eth(kDst, kSrc)
          .ipv4(kS4, kD4, {.id = (u16)(100 + k), .df = true})
          .tcp(1000, 80,
               {.seq = (u32)(5000 + off), .flags = (u8)(last ? fr::tcpf::ack | fr::tcpf::psh : fr::tcpf::ack)})
          .payload(len, (u8)off)
          .build();
    },
    34, 16, false};
const flow kTcp6{
    "TCP over IPv6",
    [](size_t off, size_t len, size_t, bool last) {
      // IPv6 has no id field in its base header, so the index goes unused. The transport header
      // starts at 14 + 40 = 54.
      return fr::eth(kDst, kSrc)
          .ipv6(kS6, kD6)
          .tcp(1000, 80, {.seq = (u32)(7 + off), .flags = (u8)(last ? fr::tcpf::ack | fr::tcpf::psh : fr::tcpf::ack)})
          .payload(len, (u8)off)
          .build();
    },
    54, 16, true};
const flow kUdp4{
    "UDP over IPv4",
    [](size_t off, size_t len, size_t k, bool) {
      // Each piece is a complete datagram with its own UDP header. With no sequence number or
      // flags, only the IPv4 id, the lengths, the payload and the checksums tell pieces apart.
      return fr::eth(kDst, kSrc).ipv4(kS4, kD4, {.id = (u16)(9 + k)}).udp(4000, 4789).payload(len, (u8)off).build();
    },
    34, 6, false};

// The frame as a sender hands it with the checksum left to the device.
bytes seeded(const bytes &f, const flow &fl) { return fr::pseudo_seeded(f, fl.l4off - (fl.v6 ? 40 : 20)); }

// What a device that checksums does with a CHECKSUM_PARTIAL frame.
bytes completed(const sim::captured &c) {
  bytes f = c.bytes;
  // The checksum field already holds the pseudo-header sum, so summing from csum_start to the end
  // of the frame covers the pseudo-header as well.
  u16 sum = fr::inet_csum(fr::view(f).subspan(c.csum_start));
  // A UDP checksum of zero means that none was computed, so a zero result is sent as 0xffff, its
  // equal in ones' complement arithmetic.
  if (!sum) sum = 0xffff;
  fr::put16(f, c.csum_start + c.csum_offset, sum);
  return f;
}

class validate_xmit : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};

  // Sends f on dev as a sender that leaves the checksum to the device
  // (and, with mss, the segmentation).
  int send(struct net_device &dev, const bytes &f, const flow &fl, u16 mss = 0, unsigned int gso_type = 0) {
    int rc = 0;
    // ASSERT_NE can only be used in a function returning void, so the lambda returns nothing and
    // passes the result out through rc.
    h.on_cpu(0, [&] {
      struct sk_buff *skb = skb_of(dev, seeded(f, fl));
      ASSERT_NE(skb, nullptr);
      skb->ip_summed = CHECKSUM_PARTIAL;
      // In an skb csum_start counts from the start of the buffer, so the headroom is added. A
      // captured frame reports it from the MAC header instead, which is why the tests compare it
      // with l4off alone.
      skb->csum_start = (u16)(skb_headroom(skb) + fl.l4off);
      skb->csum_offset = (u16)fl.check_at;
      if (mss) {
        skb_shinfo(skb)->gso_size = mss;
        skb_shinfo(skb)->gso_type = gso_type;
        skb_shinfo(skb)->gso_segs = 0;
      }
      rc = dev_queue_xmit(skb);
    });
    return rc;
  }
};

// whole: the GSO frame reaches the driver uncut with its checksum open. segments: software cuts it
// and fills in every checksum. partial_segments: software cuts it, but each segment's checksum is
// left to the device.
enum class expect { whole, segments, partial_segments };

TEST_F(validate_xmit, gso_frames_are_segmented_unless_the_device_segments_and_checksums_them) {
  const netdev_features_t seg_only = NETIF_F_SG | NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_GSO_UDP_L4;
  struct Case {
    const flow *fl;
    unsigned int gso_type;
    size_t total;
    u16 mss;
    netdev_features_t features;
    // Keeping a frame whole takes both the segmentation bit for its GSO type and a checksum bit
    // for its protocol. IP_CSUM with TSO6 fails TCPv4 on the first count, giving partial segments,
    // and TCPv6 on the second, giving finished ones.
    expect out;
  } cases[] = {
      {&kTcp4, SKB_GSO_TCPV4, 3000, 1448, sim::veth_features, expect::whole},
      {&kTcp4, SKB_GSO_TCPV4, 3000, 1448, 0, expect::segments},
      {&kTcp4, SKB_GSO_TCPV4, 3000, 1448, NETIF_F_HW_CSUM, expect::partial_segments},
      {&kTcp4, SKB_GSO_TCPV4, 3000, 1448, NETIF_F_IP_CSUM | NETIF_F_TSO6, expect::partial_segments},
      {&kTcp4, SKB_GSO_TCPV4, 3000, 1448, seg_only, expect::segments},  // no checksum: no segmentation either
      {&kTcp6, SKB_GSO_TCPV6, 2500, 1200, sim::veth_features, expect::whole},
      {&kTcp6, SKB_GSO_TCPV6, 2500, 1200, NETIF_F_HW_CSUM | NETIF_F_TSO, expect::partial_segments},
      {&kTcp6, SKB_GSO_TCPV6, 2500, 1200, NETIF_F_IP_CSUM | NETIF_F_TSO6, expect::segments},
      {&kUdp4, SKB_GSO_UDP_L4, 2000, 900, sim::veth_features, expect::whole},
      {&kUdp4, SKB_GSO_UDP_L4, 2000, 900, NETIF_F_HW_CSUM | NETIF_F_TSO, expect::partial_segments},
      {&kUdp4, SKB_GSO_UDP_L4, 2000, 900, 0, expect::segments},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.fl->what) + " to features " + std::to_string(c.features));
    // A new device for each row keeps its captured frames and its tx_dropped count separate from
    // those of other rows.
    struct net_device &dev = h.add_dev("d" + std::to_string(n++), {.features = c.features});
    bytes whole = c.fl->piece(0, c.total, 0, true);
    ASSERT_EQ(send(dev, whole, *c.fl, c.mss, c.gso_type), NET_XMIT_SUCCESS);
    auto got = h.tx(dev).frames();
    EXPECT_EQ(atomic64_read(&dev.tx_dropped), 0);
    if (c.out == expect::whole) {
      ASSERT_EQ(got.size(), 1u);
      // The expected bytes are the seeded frame, since the checksum field must still hold only the
      // pseudo-header sum.
      EXPECT_EQ(got[0].bytes, seeded(whole, *c.fl));
      EXPECT_EQ(got[0].gso_size, c.mss);
      EXPECT_EQ(got[0].gso_type, c.gso_type);
      EXPECT_EQ(got[0].ip_summed, CHECKSUM_PARTIAL);
      continue;
    }
    // Rounds up: 3000 bytes at 1448 make (3000 + 1447) / 1448 = 3 segments.
    size_t pieces = (c.total + c.mss - 1) / c.mss;
    ASSERT_EQ(got.size(), pieces);
    for (size_t k = 0; k < pieces; k++) {
      SCOPED_TRACE("segment " + std::to_string(k));
      // The last segment takes what is left: for 3000 bytes, 3000 - 2896 = 104.
      size_t off = k * c.mss, len = std::min<size_t>(c.mss, c.total - off);
      bytes want = c.fl->piece(off, len, k, k + 1 == pieces);
      EXPECT_EQ(got[k].gso_size, 0);
      if (c.out == expect::segments) {
        EXPECT_EQ(got[k].ip_summed, CHECKSUM_NONE);
        EXPECT_EQ(got[k].bytes, want);
      } else {
        ASSERT_EQ(got[k].ip_summed, CHECKSUM_PARTIAL);
        EXPECT_EQ(got[k].csum_start, c.fl->l4off);
        EXPECT_EQ(got[k].csum_offset, c.fl->check_at);
        // The pseudo-header includes the transport length, so each segment needs a seed for its
        // own length; one copied from the large frame would not match.
        EXPECT_EQ(got[k].bytes, seeded(want, *c.fl));
        EXPECT_EQ(completed(got[k]), want);
      }
    }
  }
}

TEST_F(validate_xmit, a_partial_checksum_is_completed_for_a_device_that_cannot_checksum_its_protocol) {
  bytes tagged = fr::eth(kDst, kSrc).vlan(20).ipv4(kS4, kD4).udp(1, 2).payload(301).build();
  // The frame is already built, so piece stays null and only the offsets are used. The tag moves
  // the transport header to 14 + 4 + 20 = 38, and seeded() still finds the IP header at 38 - 20 =
  // 18.
  const flow kTagged{"UDP over IPv4 in 802.1Q", nullptr, 38, 6, false};
  bytes udp6 = fr::eth(kDst, kSrc).ipv6(kS6, kD6).udp(1, 2).payload(77).build();
  const flow kUdp6{"UDP over IPv6", nullptr, 54, 6, true};
  struct Case {
    const char *what;
    bytes f;
    const flow *fl;
    netdev_features_t features;
    bool left_partial;
  } cases[] = {
      {"UDPv4, no checksum offload", kUdp4.piece(0, 500, 0, true), &kUdp4, 0, false},
      {"UDPv4, IPv4 checksum", kUdp4.piece(0, 500, 0, true), &kUdp4, NETIF_F_IP_CSUM, true},
      {"UDPv4, IPv6 checksum only", kUdp4.piece(0, 500, 0, true), &kUdp4, NETIF_F_IPV6_CSUM, false},
      {"UDPv6, IPv4 checksum only", udp6, &kUdp6, NETIF_F_IP_CSUM, false},
      {"UDPv6, IPv6 checksum", udp6, &kUdp6, NETIF_F_IPV6_CSUM, true},
      {"TCPv6, any checksum", kTcp6.piece(0, 900, 0, true), &kTcp6, NETIF_F_HW_CSUM, true},
      {"tagged UDPv4: the protocol under the tag", tagged, &kTagged, NETIF_F_IP_CSUM, true},
      {"tagged UDPv4, no checksum offload", tagged, &kTagged, NETIF_F_SG, false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct net_device &dev = h.add_dev("c" + std::to_string(n++), {.features = c.features});
    ASSERT_EQ(send(dev, c.f, *c.fl), NET_XMIT_SUCCESS);
    ASSERT_EQ(h.tx(dev).size(), 1u);
    sim::captured got = h.tx(dev).pop();
    if (c.left_partial) {
      EXPECT_EQ(got.ip_summed, CHECKSUM_PARTIAL);
      EXPECT_EQ(got.bytes, seeded(c.f, *c.fl));
      // Checking the seeded bytes alone would not prove that csum_start and csum_offset are
      // usable; completing the frame from them and getting the original back does.
      EXPECT_EQ(completed(got), c.f);
    } else {
      EXPECT_EQ(got.ip_summed, CHECKSUM_NONE);
      EXPECT_EQ(got.bytes, c.f);
    }
  }
}

TEST_F(validate_xmit, a_frame_that_cannot_be_made_fit_is_dropped_and_counted) {
  // With no features the device can neither segment nor checksum, so every GSO frame below has to
  // go through software segmentation.
  struct net_device &dev = h.add_dev("plain0", {.features = 0});
  struct Case {
    const char *what;
    bytes f;
    const flow *fl;
    unsigned int gso_type;
    int fault_after;  // allocations that succeed before one fails; -1: none fails
  } cases[] = {
      {"a GSO type software cannot segment", kTcp4.piece(0, 3000, 0, true), &kTcp4, SKB_GSO_TCPV4 | SKB_GSO_SCTP, -1},
      {"a GSO type that does not match the headers", kUdp4.piece(0, 3000, 0, true), &kUdp4, SKB_GSO_TCPV4, -1},
      {"the second segment cannot be had", kTcp4.piece(0, 3000, 0, true), &kTcp4, SKB_GSO_TCPV4, 1},
  };
  long dropped = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int rc = 0;
    h.on_cpu(0, [&] {
      struct sk_buff *skb = skb_of(dev, seeded(c.f, *c.fl));
      ASSERT_NE(skb, nullptr);
      skb->ip_summed = CHECKSUM_PARTIAL;
      skb->csum_start = (u16)(skb_headroom(skb) + c.fl->l4off);
      skb->csum_offset = (u16)c.fl->check_at;
      skb_shinfo(skb)->gso_size = 1448;
      skb_shinfo(skb)->gso_type = c.gso_type;
      // fail_nth counts from 1, so a fault_after of 1 fails the second allocation. It is armed
      // after skb_of so that building the skb does not use up the count.
      if (c.fault_after >= 0) h.fail_nth(c.fault_after + 1);
      rc = dev_queue_xmit(skb);
    });
    // If a fault was armed, it has fired, so the drop is not due to some other cause.
    EXPECT_FALSE(h.fail_nth_pending());
    EXPECT_EQ(rc, NET_XMIT_DROP);
    // The device is shared by all rows, so the expected count accumulates. The GSO frame counts as
    // one drop, not one per segment.
    EXPECT_EQ(atomic64_read(&dev.tx_dropped), ++dropped);
    // When the second segment fails, the first is not sent either: segmentation has to succeed as
    // a whole before anything reaches the driver.
    EXPECT_TRUE(h.tx(dev).empty());
  }
}

// A driver that takes `take` frames, then pushes back every one after.
struct busy_driver {
  // The driver's xmit is a plain function pointer with no object behind it, so its state is static
  // and each row has to reset it.
  static inline int take = 0;
  static inline std::vector<bytes> taken;
  static netdev_tx_t xmit(struct sk_buff *skb, struct net_device *) {
    if ((int)taken.size() >= take) return NETDEV_TX_BUSY;  // not taken: still the caller's
    // The bytes are copied out before the skb is freed, because accepting a frame makes the driver
    // its owner.
    taken.emplace_back(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
};
const struct net_device_ops busy_ops = {busy_driver::xmit};

TEST_F(validate_xmit, a_driver_that_pushes_back_loses_nothing_uncounted) {
  struct net_device *dev = kern::host::alloc_host_netdev(0, "busy0", ether_setup);
  ASSERT_NE(dev, nullptr);
  dev->netdev_ops = &busy_ops;
  // Has the core free the device once it is unregistered, so dev must not be used after del_dev at
  // the end of the test.
  dev->needs_free_netdev = true;
  dev->flags |= IFF_UP;
  dev->features = 0;
  {
    // register_netdevice must be called with the rtnl lock held. The enclosing block releases it
    // before any frame is sent.
    kern::rtnl_guard g;
    ASSERT_EQ(register_netdevice(dev), 0);
  }
  struct Case {
    const char *what;
    u16 mss;  // 0: one frame
    int take;
    size_t taken;
    // Counts segments here: of three, one is taken and two are dropped, so taken and dropped
    // together add up to everything sent.
    long dropped;
  } cases[] = {
      {"one frame pushed back", 0, 0, 0, 1},
      {"the second of three segments pushed back: it and the third", 1448, 1, 1, 2},
      {"every segment taken", 1448, 3, 3, 0},
  };
  bytes f = kTcp4.piece(0, 3000, 0, true);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    busy_driver::take = c.take;
    busy_driver::taken.clear();
    // The device's counter runs on across rows, so only the difference is checked.
    long before = atomic64_read(&dev->tx_dropped);
    int rc = send(*dev, f, kTcp4, c.mss, c.mss ? SKB_GSO_TCPV4 : 0);
    // One refused segment is enough for -ENETDOWN, even when an earlier segment was delivered.
    EXPECT_EQ(rc, c.dropped ? -ENETDOWN : NET_XMIT_SUCCESS);
    EXPECT_EQ(atomic64_read(&dev->tx_dropped) - before, c.dropped);
    ASSERT_EQ(busy_driver::taken.size(), c.taken);
    // The segments that got through must be intact and in order, including the short third one,
    // which carries the last flag.
    for (size_t k = 0; k < c.taken; k++)
      EXPECT_EQ(busy_driver::taken[k],
                c.mss ? kTcp4.piece(k * 1448, std::min<size_t>(1448, 3000 - k * 1448), k, k == 2) : f);
  }
  h.del_dev(*dev);
}

}  // namespace
