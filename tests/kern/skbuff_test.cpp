// Socket buffer contracts the module relies on: bounds of push/pull/put/
// reserve, pskb_may_pull on short frames, clones that share their data until
// skb_cow_head, copies, head expansion keeping header positions, VLAN tags
// in and out of band byte for byte, checksum completion, queues, the caches
// (no heap allocation in the steady state), fault injection, and the
// poisoning that makes linear-buffer mistakes visible.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/if_vlan.h"
#include "kern/route.h"
#include "kern/skbuff.h"
#include "qtest.h"

#if KERN_SKB_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using bytes = std::vector<u8>;

// Ethernet + IPv4 + TCP with its checksum (0xce1b at frame offset 50), and
// Ethernet + IPv4 + UDP (0x5859 at offset 40); tshark accepts both.
const bytes kTcpFrame = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00,
                         0x45, 0x00, 0x00, 0x43, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0x32, 0x33, 0xc0, 0x00,
                         0x02, 0x01, 0xc6, 0x33, 0x64, 0x07, 0x9c, 0x40, 0x00, 0x50, 0x01, 0x02, 0x03, 0x04,
                         0x0a, 0x0b, 0x0c, 0x0d, 0x50, 0x18, 0x01, 0xf6, 0xce, 0x1b, 0x00, 0x00, 0x47, 0x45,
                         0x54, 0x20, 0x2f, 0x20, 0x48, 0x54, 0x54, 0x50, 0x2f, 0x31, 0x2e, 0x31, 0x0d, 0x0a,
                         0x48, 0x6f, 0x73, 0x74, 0x3a, 0x20, 0x61, 0x0d, 0x0a, 0x0d, 0x0a};
// 61 bytes: 14 of Ethernet, 20 of IPv4 (total length 0x2f = 47), 8 of UDP and 19 of payload. The
// UDP length of 27 is odd, so a checksum over it also has to handle a last byte without a partner.
const bytes kUdpFrame = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45, 0x00,
                         0x00, 0x2f, 0x1c, 0x47, 0x40, 0x00, 0x40, 0x11, 0x32, 0x3b, 0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33,
                         0x64, 0x07, 0x14, 0xe9, 0x12, 0xb5, 0x00, 0x1b, 0x58, 0x59, 0x6f, 0x64, 0x64, 0x2d, 0x6c, 0x65,
                         0x6e, 0x67, 0x74, 0x68, 0x20, 0x70, 0x61, 0x79, 0x6c, 0x6f, 0x61, 0x64, 0x21};

// A frame as a driver builds it: headroom, the bytes, the MAC header at
// data, protocol from the EtherType.
struct sk_buff *frame(const bytes &b, unsigned int headroom = NET_SKB_PAD, unsigned int tailroom = 0) {
  // headroom and tailroom are minimums: the allocator may round the head up, so tests compare
  // tailroom with "at least". On failure the caller gets null and has to check for it.
  struct sk_buff *skb = alloc_skb(headroom + (unsigned int)b.size() + tailroom, GFP_ATOMIC);
  if (!skb) return nullptr;
  // Reserving comes before the put because it shifts data and tail together, which is valid on an
  // empty buffer only.
  skb_reserve(skb, (int)headroom);
  skb_put_data(skb, b.data(), (unsigned int)b.size());
  skb_reset_mac_header(skb);
  // Tests also build frames of 0, 11, 19 or 20 bytes. Below 14 bytes there is no EtherType to read
  // at offset 12, so protocol and mac_len keep their values from the allocation.
  if (b.size() >= ETH_HLEN) {
    // Copying the two raw bytes keeps network order: 08 00 in the frame compares equal to
    // htons(ETH_P_IP).
    memcpy(&skb->protocol, &b[12], 2);
    skb->mac_len = ETH_HLEN;
  }
  return skb;
}

// kUdpFrame with its first payload word chosen so that the UDP checksum
// comes out 0, which goes on the wire as 0xffff (0 says "no checksum").
const bytes kUdpZeroSumFrame = [] {
  bytes b = kUdpFrame;
  // Both the checksum field (40, 41) and the payload word to be chosen (42, 43) count as zero in
  // the first sum.
  b[40] = b[41] = b[42] = b[43] = 0;
  __be32 saddr, daddr;
  memcpy(&saddr, &b[26], 4);
  memcpy(&daddr, &b[30], 4);
  // The UDP part starts after 14 + 20 = 34 bytes, which leaves 61 - 34 = 27.
  u32 l4len = (u32)b.size() - 34;
  // c0 is the complement of the folded sum over pseudo-header and UDP part. If that sum were
  // 0x1234, c0 would be 0xedcb; adding it as payload gives 0xffff, whose complement is 0. Offset
  // 42 is 8 bytes into the UDP part, an even position, so the two bytes enter the sum as one
  // aligned word.
  __sum16 c0 = csum_tcpudp_magic(saddr, daddr, l4len, IPPROTO_UDP, csum_partial(&b[34], (int)l4len, 0));
  memcpy(&b[42], &c0, 2);  // adding the checksum to the sum makes it all ones
  b[40] = b[41] = 0xff;
  return b;
}();

// Takes the bytes from data to the tail. Headroom, a MAC header already pulled and a VLAN tag held
// out of band do not show up here, so tests look at those separately.
bytes data_of(const struct sk_buff *skb) { return bytes(skb->data, skb->data + skb->len); }

// Builds the expected bytes without the code under test: TPID and TCI go in big-endian behind the
// two 6-byte MAC addresses. With 0x8100 and 20, the bytes 81 00 00 14 land in front of the old
// EtherType. In nested calls the outer call writes the outer tag.
bytes with_tag(const bytes &f, u16 tpid, u16 tci) {
  bytes out(f.begin(), f.begin() + 12);
  out.push_back((u8)(tpid >> 8));
  out.push_back((u8)tpid);
  out.push_back((u8)(tci >> 8));
  out.push_back((u8)tci);
  out.insert(out.end(), f.begin() + 12, f.end());
  return out;
}

#if KERN_SKB_ASAN
// Looks up the state of one byte without reading the byte itself, so a test can probe poisoned
// memory and carry on.
bool poisoned(const void *p) { return __asan_address_is_poisoned(p); }
#endif

// googletest constructs this fixture anew for each test, so h and the devices added to it are not
// carried from one test to the next.
class skbuff : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
};

// --- geometry

TEST_F(skbuff, alloc_reserve_put_push_pull_move_the_right_edges) {
  struct sk_buff *skb = alloc_skb(200, GFP_ATOMIC);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(skb->len, 0u);
  EXPECT_EQ(skb->data_len, 0u);
  EXPECT_EQ(skb_headroom(skb), 0u);
  EXPECT_GE(skb_tailroom(skb), 200);
  EXPECT_EQ(atomic_read(&skb->users), 1);
  EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
  EXPECT_FALSE(skb_mac_header_was_set(skb));
  EXPECT_FALSE(skb_is_gso(skb));
  // The real tailroom may exceed the 200 asked for, so the later check is relative to this value
  // instead of a fixed number.
  int room = skb_tailroom(skb);

  skb_reserve(skb, 64);
  EXPECT_EQ(skb_headroom(skb), 64u);
  EXPECT_EQ(skb_tailroom(skb), room - 64);
  unsigned char *p = (unsigned char *)skb_put(skb, 100);
  EXPECT_EQ(p, skb->head + 64);
  EXPECT_EQ(skb->len, 100u);
  EXPECT_EQ(skb_headlen(skb), 100u);
  EXPECT_EQ(skb_tail_pointer(skb), skb->data + 100);
  memset(p, 0xab, 100);

  // 64 bytes were reserved, so pushing 14 puts data at head + 50 and raises len from 100 to 114.
  EXPECT_EQ(skb_push(skb, 14), skb->head + 50);
  EXPECT_EQ(skb->len, 114u);
  skb_reset_mac_header(skb);
  // Both offsets count from the current data pointer: the network header lands at head + 64 and
  // the transport header at head + 84. Because the positions do not follow data, the pull below
  // turns the network offset from 14 into 0.
  skb_set_network_header(skb, 14);
  skb_set_transport_header(skb, 34);
  EXPECT_EQ(skb_mac_header(skb), skb->data);
  EXPECT_EQ(skb_network_offset(skb), 14);
  EXPECT_EQ(skb_transport_offset(skb), 34);

  EXPECT_EQ(skb_pull(skb, 14), skb->head + 64);
  EXPECT_EQ(skb_network_offset(skb), 0);
  EXPECT_EQ(skb_mac_header(skb), skb->data - 14) << "the MAC header stays where it was";
  // A refused pull returns null and must leave data and len alone, which the len of 100 confirms.
  // Pulling exactly len is allowed and leaves an empty buffer with data at the tail.
  EXPECT_EQ(skb_pull(skb, 101), nullptr) << "pulling more than len fails";
  EXPECT_EQ(skb->len, 100u);
  EXPECT_EQ(skb_pull(skb, 100), skb_tail_pointer(skb));
  EXPECT_EQ(skb->len, 0u);
  kfree_skb(skb);
}

TEST_F(skbuff, netdev_alloc_skb_reserves_pad_and_sets_the_device) {
  struct net_device &dev = h.add_dev("eth0");
  struct sk_buff *skb = netdev_alloc_skb(&dev, 1514);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(skb_headroom(skb), (unsigned int)NET_SKB_PAD);
  EXPECT_GE(skb_tailroom(skb), 1514);
  EXPECT_EQ(skb->dev, &dev);
  EXPECT_EQ(LL_RESERVED_SPACE(&dev), 16) << "14-byte Ethernet header, rounded up to 16";
  dev.needed_headroom = 20;
  // 14 + 20 = 34 bytes, and the next multiple of 16 is 48.
  EXPECT_EQ(LL_RESERVED_SPACE(&dev), 48);
  kfree_skb(skb);
  kfree_skb(dev_alloc_skb(100));
}

using skbuffDeathTest = skbuff;

// The suite name ends in DeathTest, which makes googletest run it ahead of the other suites.
TEST_F(skbuffDeathTest, moving_past_the_buffer_is_a_bug) {
  // The threadsafe style runs the test binary again for the dying statement instead of continuing
  // in a plain fork, which matters in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](unsigned int op) {
    // EXPECT_DEATH matches its pattern against the stderr of the dying process, so the report has
    // to go there.
    kern::host::set_failure_handler(nullptr);  // BUG() reports on stderr
    struct sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
    skb_reserve(skb, 16);
    skb_put(skb, 32);
    // Each operation goes one byte over its limit: a push of 17 with 16 bytes of headroom, then a
    // put and a reserve of the whole tailroom plus 1.
    switch (op) {
      case 0: skb_push(skb, 17); break;
      case 1: skb_put(skb, (unsigned int)skb_tailroom(skb) + 1); break;
      case 2: skb_reserve(skb, skb_tailroom(skb) + 1); break;
    }
  };
  EXPECT_DEATH(run(0), "skb_push");
  EXPECT_DEATH(run(1), "skb_put");
  EXPECT_DEATH(run(2), "skb_reserve");
}

TEST_F(skbuff, pskb_may_pull_fails_on_a_short_frame) {
  // The pairs sit on both sides of the limit. These buffers are linear, with no further fragments
  // to fetch bytes from, so asking for more than len must fail: 20 of 20 is granted, 20 of 19 is
  // not. 34 is Ethernet plus a minimal IPv4 header.
  struct {
    size_t frame_len;
    unsigned int want;
    bool ok;
  } cases[] = {
      {0, 0, true},   {0, 1, false},   {19, 20, false},     {20, 20, true},
      {60, 34, true}, {33, 34, false}, {1500, 1501, false},
  };
  for (auto &c : cases) {
    struct sk_buff *skb = frame(bytes(c.frame_len, 0x5a));
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(pskb_may_pull(skb, c.want), c.ok) << c.frame_len << " / " << c.want;
    unsigned char *data = skb->data;
    // pskb_pull applies the same limit and then moves data: 34 of 60 leaves a len of 26. On
    // refusal both data and len must stay, so a caller can still drop or pass on the whole frame.
    void *p = pskb_pull(skb, c.want);
    if (c.ok) {
      EXPECT_EQ(p, data + c.want);
      EXPECT_EQ(skb->len, c.frame_len - c.want);
    } else {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(skb->data, data);
      EXPECT_EQ(skb->len, c.frame_len);
    }
    // With nothing outside the linear part there is nothing to gather, so this succeeds even for
    // the empty frame.
    EXPECT_EQ(skb_linearize(skb), 0);
    kfree_skb(skb);
  }
}

TEST_F(skbuff, trims_copy_bits_store_bits_and_header_pointer_stay_inside_the_frame) {
  bytes b(100);
  // Distinct byte values make a copy from the wrong offset visible.
  for (size_t i = 0; i < b.size(); i++) b[i] = (u8)i;
  struct sk_buff *skb = frame(b);
  ASSERT_NE(skb, nullptr);

  // A range has to lie within 0 to 100. 99 + 1 ends exactly at 100 and passes, 99 + 2 does not. An
  // empty range at 100 is legal, at 101 it is not. Negative offsets and lengths are refused
  // instead of reaching into the headroom.
  struct {
    int offset, len, err;
  } cases[] = {{0, 100, 0},       {99, 1, 0},       {100, 0, 0},      {99, 2, -EFAULT},
               {101, 0, -EFAULT}, {0, -1, -EFAULT}, {-65, 1, -EFAULT}};
  for (auto &c : cases) {
    u8 out[128] = {};
    EXPECT_EQ(skb_copy_bits(skb, c.offset, out, c.len), c.err) << c.offset << "+" << c.len;
    if (!c.err) {
      EXPECT_EQ(memcmp(out, b.data() + c.offset, (size_t)c.len), 0);
    }
    // skb_header_pointer must accept and refuse the same ranges, but reports a refusal as null.
    // out is the buffer it could copy into if the bytes were not contiguous.
    EXPECT_EQ(skb_header_pointer(skb, c.offset, c.len, out) != nullptr, c.err == 0);
  }
  const u8 patch[3] = {0xee, 0xee, 0xee};
  // 97 + 3 = 100 fits to the last byte; 98 + 3 = 101 is one too many.
  EXPECT_EQ(skb_store_bits(skb, 97, patch, 3), 0);
  EXPECT_EQ(skb_store_bits(skb, 98, patch, 3), -EFAULT);
  EXPECT_EQ(skb->data[99], 0xee);

  skb->ip_summed = CHECKSUM_COMPLETE;
  // A trim target above len is no error and does not grow the frame.
  EXPECT_EQ(pskb_trim_rcsum(skb, 200), 0);
  EXPECT_EQ(skb->len, 100u);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE) << "nothing cut, the sum still holds";
  EXPECT_EQ(pskb_trim_rcsum(skb, 60), 0);
  EXPECT_EQ(skb->len, 60u);
  EXPECT_EQ(skb_tail_pointer(skb), skb->data + 60);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE) << "a sum over the cut bytes is given up";
  EXPECT_EQ(pskb_trim(skb, 10), 0);
  EXPECT_EQ(skb->len, 10u);
  EXPECT_EQ(data_of(skb), bytes(b.begin(), b.begin() + 10));
  kfree_skb(skb);
}

// --- sharing

TEST_F(skbuff, a_clone_shares_the_data_until_cow_head_makes_it_private) {
  struct sk_buff *skb = frame(kUdpFrame);
  ASSERT_NE(skb, nullptr);
  // The layout of a received packet: data at the IPv4 header, with the 14-byte MAC header left in
  // the headroom. Header positions in front of data have to survive the new head further down.
  skb_pull(skb, ETH_HLEN);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, 20);
  skb->mark = 7;
  skb->priority = 3;
  memset(skb->cb, 0x42, sizeof(skb->cb));

  struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, skb);
  EXPECT_EQ(c->head, skb->head);
  EXPECT_EQ(c->data, skb->data);
  EXPECT_EQ(c->len, skb->len);
  EXPECT_EQ(c->mark, 7u);
  EXPECT_EQ(c->priority, 3u);
  EXPECT_EQ(c->cb[47], 0x42);
  // The reference count lives in the shared info at the end of the head, so both sk_buffs read the
  // same counter.
  EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 2);
  EXPECT_TRUE(skb_cloned(skb));
  EXPECT_TRUE(skb_cloned(c));
  EXPECT_TRUE(skb_header_cloned(c));
  EXPECT_FALSE(skb_shared(c)) << "a clone is its own sk_buff";

  // A write through the clone without cow is seen by the original.
  ip_hdr(c)->ttl = 1;
  EXPECT_EQ(ip_hdr(skb)->ttl, 1);
  // Puts the original value back; the check after cow_head expects the original frame to show 64
  // while the clone holds 1.
  ip_hdr(c)->ttl = 64;

  // cow_head: a private head with the requested headroom, same bytes and
  // header positions relative to the data.
  ASSERT_EQ(skb_cow_head(c, 200), 0);
  EXPECT_NE(c->head, skb->head);
  EXPECT_GE(skb_headroom(c), 200u);
  EXPECT_FALSE(skb_cloned(c));
  EXPECT_FALSE(skb_cloned(skb)) << "the original is the head's only user again";
  EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
  EXPECT_EQ(data_of(c), data_of(skb));
  EXPECT_EQ(skb_network_offset(c), 0);
  EXPECT_EQ(skb_transport_offset(c), 20);
  // Data is at the IPv4 header, so the MAC header lies 14 bytes in front of it, inside the copied
  // headroom.
  EXPECT_EQ(skb_mac_offset(c), -ETH_HLEN);
  EXPECT_EQ(memcmp(eth_hdr(c), kUdpFrame.data(), ETH_HLEN), 0) << "the MAC header in front came along";
  ip_hdr(c)->ttl = 1;
  EXPECT_EQ(ip_hdr(skb)->ttl, 64) << "now the write is private";

  // Enough headroom and a private head: cow_head changes nothing, up to
  // exactly the headroom there is; one byte more is a new head.
  unsigned char *head = c->head;
  // cow_head left at least 200 bytes of headroom and a private head, so 16 is already met and the
  // head pointer must not change.
  EXPECT_EQ(skb_cow_head(c, 16), 0);
  // Taken from the buffer because the new head may have more headroom than was requested; the
  // limit is tested at exactly this value and at one more.
  unsigned int room = skb_headroom(c);
  EXPECT_EQ(skb_cow_head(c, room), 0);
  EXPECT_EQ(c->head, head);
  EXPECT_EQ(skb_cow(c, room), 0);
  EXPECT_EQ(c->head, head);
  ASSERT_EQ(skb_cow_head(c, room + 1), 0);
  EXPECT_NE(c->head, head);
  EXPECT_GE(skb_headroom(c), room + 1);
  EXPECT_EQ(ip_hdr(c)->ttl, 1) << "the bytes move with the head";
  kfree_skb(c);
  kfree_skb(skb);
}

TEST_F(skbuff, users_and_data_references_free_at_the_last_holder) {
  // A real route: its device reference shows when the entry is freed.
  struct net_device &up = h.add_dev("up0");
  ASSERT_EQ(h.add_addr(up, "192.0.2.2/24"), 0);
  struct flowi4 fl4 = {};
  fl4.daddr = htonl(0xc0000201);
  struct rtable *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_FALSE(IS_ERR(rt));
  struct dst_entry &dst = rt->dst;
  // Read while the route exists, so its device reference is part of this baseline. That is why the
  // end of the test expects one less.
  const int dev_refs = netdev_refcnt_read(&up);

  struct sk_buff *skb = frame(kTcpFrame);
  ASSERT_NE(skb, nullptr);
  // The lookup holds one reference and dst_clone takes a second, which the buffer gives back when
  // it is freed.
  skb_dst_set(skb, dst_clone(&dst));
  EXPECT_EQ(atomic_read(&dst.__refcnt), 2);

  // This raises the user count of the same sk_buff to 2. The next kfree_skb brings it back to 1
  // and must not touch the route reference.
  skb_get(skb);
  EXPECT_TRUE(skb_shared(skb));
  kfree_skb(skb);  // drops a user only
  EXPECT_FALSE(skb_shared(skb));
  EXPECT_EQ(atomic_read(&dst.__refcnt), 2);

  // The clone shares the head while the copy has its own, yet each takes a route reference: 2 + 1
  // + 1 = 4.
  struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
  struct sk_buff *cp = skb_copy(skb, GFP_ATOMIC);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(skb_dst(c), &dst);
  EXPECT_EQ(skb_rtable(cp), rt);
  EXPECT_EQ(atomic_read(&dst.__refcnt), 4) << "clone and copy hold their own route references";
  // Freeing the original gives back its route reference (4 to 3) and its share of the head,
  // leaving the clone as sole holder of the data.
  consume_skb(skb);
  EXPECT_EQ(atomic_read(&skb_shinfo(c)->dataref), 1);
  EXPECT_EQ(data_of(c), kTcpFrame) << "the head outlives the original";
  // Route references go from 3 to 2 here. Freeing c then has none left to drop, and freeing cp
  // takes the count to 1, the one held by the lookup.
  skb_dst_drop(c);
  EXPECT_EQ(skb_dst(c), nullptr);
  kfree_skb(c);
  kfree_skb(cp);
  EXPECT_EQ(atomic_read(&dst.__refcnt), 1);
  // Waits for pending RCU callbacks, so a route released too early would already show in the
  // device count.
  rcu_barrier();
  EXPECT_EQ(netdev_refcnt_read(&up), dev_refs) << "the route lives while its lookup reference does";
  ip_rt_put(rt);
  rcu_barrier();
  EXPECT_EQ(netdev_refcnt_read(&up), dev_refs - 1) << "the last release frees the route after a grace period";
  kfree_skb(nullptr);
  consume_skb(nullptr);
}

TEST_F(skbuff, copies_are_private_and_keep_metadata_and_headroom) {
  struct sk_buff *skb = frame(kTcpFrame, 48, 10);
  ASSERT_NE(skb, nullptr);
  skb_pull(skb, ETH_HLEN);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, 20);
  skb->protocol = htons(ETH_P_IP);
  skb->priority = 5;
  skb->mark = 0x11;
  skb->pkt_type = PACKET_OTHERHOST;
  skb->skb_iif = 9;
  skb_set_hash(skb, 0xdeadbeef, PKT_HASH_TYPE_L4);
  __vlan_hwaccel_put_tag(skb, htons(ETH_P_8021Q), 20);
  // The GSO fields live in the shared info at the end of the head and not in the sk_buff, so an
  // operation that allocates a new head has to carry them over separately.
  skb_shinfo(skb)->gso_size = 1448;
  skb_shinfo(skb)->gso_segs = 3;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  skb->cb[0] = 1;

  // skb_copy keeps the current headroom: 48 reserved plus the 14 pulled, 62 in all.
  // skb_copy_expand sets it to the value given, also when that is smaller than before.
  struct {
    const char *what;
    struct sk_buff *n;
    unsigned int headroom;
    int min_tailroom;
  } cases[] = {
      {"skb_copy", skb_copy(skb, GFP_ATOMIC), 48 + ETH_HLEN, 10},
      {"skb_copy_expand", skb_copy_expand(skb, 128, 300, GFP_ATOMIC), 128, 300},
      {"skb_copy_expand smaller", skb_copy_expand(skb, 4, 0, GFP_ATOMIC), 4, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.n, nullptr);
    struct sk_buff *n = c.n;
    EXPECT_NE(n->head, skb->head);
    EXPECT_EQ(atomic_read(&skb_shinfo(n)->dataref), 1);
    EXPECT_FALSE(skb_cloned(n));
    EXPECT_EQ(skb_headroom(n), c.headroom);
    EXPECT_GE(skb_tailroom(n), c.min_tailroom);
    EXPECT_EQ(data_of(n), data_of(skb));
    EXPECT_EQ(skb_network_offset(n), 0);
    EXPECT_EQ(skb_transport_offset(n), 20);
    // With 4 bytes of headroom the 14-byte MAC header cannot have come along, so its position and
    // bytes are checked for the larger copies only.
    if (c.headroom >= ETH_HLEN) {
      EXPECT_EQ(skb_mac_offset(n), -ETH_HLEN);
      EXPECT_EQ(memcmp(eth_hdr(n), kTcpFrame.data(), ETH_HLEN), 0);
    }
    EXPECT_EQ(n->protocol, htons(ETH_P_IP));
    EXPECT_EQ(n->priority, 5u);
    EXPECT_EQ(n->mark, 0x11u);
    EXPECT_EQ(n->pkt_type, PACKET_OTHERHOST);
    EXPECT_EQ(n->skb_iif, 9);
    EXPECT_EQ(skb_get_hash_raw(n), 0xdeadbeefu);
    EXPECT_TRUE(n->l4_hash);
    EXPECT_TRUE(skb_vlan_tag_present(n));
    EXPECT_EQ(skb_vlan_tag_get_id(n), 20);
    EXPECT_EQ(skb_shinfo(n)->gso_size, 1448);
    EXPECT_EQ(skb_shinfo(n)->gso_segs, 3);
    EXPECT_EQ(skb_shinfo(n)->gso_type, (unsigned int)SKB_GSO_TCPV4);
    EXPECT_EQ(n->cb[0], 1);
    EXPECT_EQ(atomic_read(&n->users), 1);
    EXPECT_EQ(n->next, nullptr);
    // The copies are changed while the source must keep its TTL of 64, in each round of the loop.
    ip_hdr(n)->ttl = 2;
    EXPECT_EQ(ip_hdr(skb)->ttl, 64);
    kfree_skb(n);
  }
  kfree_skb(skb);
}

TEST_F(skbuff, expand_head_moves_header_and_checksum_positions_with_the_data) {
  struct sk_buff *skb = frame(kTcpFrame, 16);
  ASSERT_NE(skb, nullptr);
  skb_set_network_header(skb, ETH_HLEN);
  skb_set_transport_header(skb, 34);
  skb->ip_summed = CHECKSUM_PARTIAL;
  // csum_start counts from head, here 16 + 34 = 50. Expanding the headroom by 96 has to raise it
  // to 146, which again lies 34 bytes behind data at 112. csum_offset is relative to csum_start
  // and needs no change.
  skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
  skb->csum_offset = 16;
  ASSERT_EQ(pskb_expand_head(skb, 96, 40, GFP_ATOMIC), 0);
  // The argument is added to the existing headroom: 16 + 96 = 112.
  EXPECT_EQ(skb_headroom(skb), 112u);
  EXPECT_GE(skb_tailroom(skb), 40);
  EXPECT_EQ(data_of(skb), kTcpFrame);
  EXPECT_EQ(skb_mac_header(skb), skb->data);
  EXPECT_EQ(skb_network_offset(skb), ETH_HLEN);
  EXPECT_EQ(skb_transport_offset(skb), 34);
  EXPECT_EQ(skb_checksum_start_offset(skb), 34);

  // skb_realloc_headroom: a new frame, the original left as it was.
  struct sk_buff *n = skb_realloc_headroom(skb, 300);
  ASSERT_NE(n, nullptr);
  EXPECT_GE(skb_headroom(n), 300u);
  EXPECT_EQ(data_of(n), kTcpFrame);
  EXPECT_EQ(skb_transport_offset(n), 34);
  EXPECT_FALSE(skb_cloned(skb));
  kfree_skb(n);

  // skb_unshare: a cloned frame is replaced by a private copy.
  struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(c, nullptr);
  // skb_unshare takes over c, so c must not be used or freed afterwards. That skb is no longer
  // cloned shows c gave back its share of the head.
  struct sk_buff *u = skb_unshare(c, GFP_ATOMIC);
  ASSERT_NE(u, nullptr);
  EXPECT_NE(u->head, skb->head);
  EXPECT_FALSE(skb_cloned(skb));
  // The same pointer comes back with no extra reference, so a single free of u is enough.
  EXPECT_EQ(skb_unshare(u, GFP_ATOMIC), u) << "a private frame is kept";
  kfree_skb(u);
  kfree_skb(skb);
}

// --- VLAN tags

TEST_F(skbuff, vlan_push_keeps_one_tag_out_of_band_and_writes_an_older_one_in) {
  struct sk_buff *skb = frame(kUdpFrame);
  ASSERT_NE(skb, nullptr);
  // An sk_buff has room for one out-of-band tag, so this push sets fields and leaves the frame
  // bytes alone.
  ASSERT_EQ(skb_vlan_push(skb, htons(ETH_P_8021Q), 20), 0);
  EXPECT_TRUE(skb_vlan_tag_present(skb));
  EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021Q));
  EXPECT_EQ(skb_vlan_tag_get(skb), 20);
  EXPECT_EQ(data_of(skb), kUdpFrame) << "the first tag stays out of band";

  ASSERT_EQ(skb_vlan_push(skb, htons(ETH_P_8021AD), 0x2064), 0);
  EXPECT_EQ(data_of(skb), with_tag(kUdpFrame, ETH_P_8021Q, 20)) << "the older tag went into the frame at offset 12";
  // protocol describes what follows the out-of-band tag, and that is now the 802.1Q tag inside the
  // frame.
  EXPECT_EQ(skb->protocol, htons(ETH_P_8021Q));
  EXPECT_EQ(skb_mac_header(skb), skb->data);
  EXPECT_EQ(skb->mac_len, ETH_HLEN + VLAN_HLEN) << "the link-layer header grew by the tag";
  EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021AD));
  EXPECT_EQ(skb_vlan_tag_get(skb), 0x2064);
  // 0x2064 splits into the upper three bits, priority 1, and the lower twelve, VLAN 0x064 = 100.
  EXPECT_EQ(skb_vlan_tag_get_id(skb), 0x064);
  EXPECT_EQ(skb_vlan_tag_get_prio(skb), 1);

  // Out of band into the frame, as a transmit path does.
  skb = __vlan_hwaccel_push_inside(skb);
  ASSERT_NE(skb, nullptr);
  EXPECT_FALSE(skb_vlan_tag_present(skb));
  // The 802.1ad tag was pushed last and so stands first: 88 a8 20 64, then 81 00 00 14, then the
  // original EtherType 08 00.
  EXPECT_EQ(data_of(skb), with_tag(with_tag(kUdpFrame, ETH_P_8021Q, 20), ETH_P_8021AD, 0x2064));
  EXPECT_EQ(vlan_get_protocol(skb), htons(ETH_P_IP)) << "beneath both tags";
  int depth = 0;
  EXPECT_EQ(__vlan_get_protocol(skb, skb->protocol, &depth), htons(ETH_P_IP));
  // The 14-byte Ethernet header plus two tags of 4 bytes.
  EXPECT_EQ(depth, 22);
  __vlan_hwaccel_clear_tag(skb);
  kfree_skb(skb);
}

TEST_F(skbuff, vlan_insert_tag_is_byte_exact_and_never_writes_a_shared_head) {
  // The tag needs 4 bytes of headroom.
  struct sk_buff *skb = frame(kTcpFrame, 2);  // too little headroom: a new head
  ASSERT_NE(skb, nullptr);
  struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(c, nullptr);
  c = vlan_insert_tag_set_proto(c, htons(ETH_P_8021Q), 0x0fff);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(data_of(c), with_tag(kTcpFrame, ETH_P_8021Q, 0x0fff));
  EXPECT_EQ(c->protocol, htons(ETH_P_8021Q));
  EXPECT_EQ(skb_mac_header(c), c->data);
  // After the insertion the old EtherType sits 4 bytes further on, at offset 16, where the VLAN
  // header keeps the encapsulated protocol.
  EXPECT_EQ(vlan_eth_hdr(c)->h_vlan_encapsulated_proto, htons(ETH_P_IP));
  EXPECT_EQ(data_of(skb), kTcpFrame) << "the original frame did not move";
  kfree_skb(c);

  // The clone has moved to its own head, so this frame is unshared, but its 2 bytes of headroom
  // still force a new head. This variant returns an error code and leaves the buffer with the
  // caller.
  ASSERT_EQ(__vlan_insert_tag(skb, htons(ETH_P_8021AD), 5), 0);
  EXPECT_EQ(data_of(skb), with_tag(kTcpFrame, ETH_P_8021AD, 5));
  kfree_skb(skb);

  // 11 bytes do not even hold the two MAC addresses that the tag has to follow.
  struct sk_buff *tiny = frame(bytes(11, 1));
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(__vlan_insert_tag(tiny, htons(ETH_P_8021Q), 1), -EINVAL);
  EXPECT_EQ(tiny->len, 11u);
  // Unlike the call before, this one takes ownership even on failure, so tiny must not be touched
  // or freed after it.
  EXPECT_EQ(vlan_insert_tag(tiny, htons(ETH_P_8021Q), 1), nullptr) << "freed on failure";
}

// A received frame as a driver hands it on: data behind the Ethernet header,
// protocol its EtherType.
struct sk_buff *received(const bytes &b) {
  // A null from frame is passed on. b needs at least 14 bytes, because a refused pull would leave
  // data at the MAC header.
  struct sk_buff *skb = frame(b);
  if (skb) skb_pull(skb, ETH_HLEN);
  return skb;
}

TEST_F(skbuff, vlan_untag_moves_the_in_band_tag_out_of_band) {
  // The frames go in with the tag in band. 0x6014 is priority 3 and VLAN 20, so losing the upper
  // bits of the TCI would show.
  struct {
    const char *what;
    bytes in;
    __be16 proto;  // out-of-band protocol
    u16 tci;
    bytes out;  // frame from the new MAC header
    __be16 protocol;
  } cases[] = {
      {"802.1Q", with_tag(kUdpFrame, ETH_P_8021Q, 0x6014), htons(ETH_P_8021Q), 0x6014, kUdpFrame, htons(ETH_P_IP)},
      {"802.1ad", with_tag(kTcpFrame, ETH_P_8021AD, 7), htons(ETH_P_8021AD), 7, kTcpFrame, htons(ETH_P_IP)},
      {"QinQ: only the outer tag", with_tag(with_tag(kUdpFrame, ETH_P_8021Q, 20), ETH_P_8021AD, 100),
       htons(ETH_P_8021AD), 100, with_tag(kUdpFrame, ETH_P_8021Q, 20), htons(ETH_P_8021Q)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct sk_buff *skb = received(c.in);
    ASSERT_NE(skb, nullptr);
    ASSERT_TRUE(eth_type_vlan(skb->protocol));
    struct sk_buff *other = skb_clone(skb, GFP_ATOMIC);  // the receive path may share frames
    // The function takes over its argument and may return another buffer, hence the assignment to
    // the same variable. With the head shared, it has to get private bytes before it changes the
    // header.
    skb = skb_vlan_untag(skb);
    ASSERT_NE(skb, nullptr);
    EXPECT_TRUE(skb_vlan_tag_present(skb));
    EXPECT_EQ(skb->vlan_proto, c.proto);
    EXPECT_EQ(skb_vlan_tag_get(skb), c.tci);
    EXPECT_EQ(skb->protocol, c.protocol);
    // Data is again 14 bytes behind the MAC header, so the addresses and the inner EtherType form
    // a complete Ethernet header once the 4 tag bytes are gone.
    EXPECT_EQ(skb->data - skb_mac_header(skb), ETH_HLEN);
    EXPECT_EQ(skb_network_header(skb), skb->data);
    EXPECT_EQ(skb->mac_len, ETH_HLEN);
    // Read from the MAC header, since data_of would start behind it. For QinQ, 69 bytes went in
    // and 65 remain.
    EXPECT_EQ(bytes(skb_mac_header(skb), skb_tail_pointer(skb)), c.out);
    EXPECT_EQ(eth_hdr(skb)->h_proto, c.protocol);
    EXPECT_EQ(bytes(skb_mac_header(other), skb_tail_pointer(other)), c.in) << "the clone's bytes are untouched";
    kfree_skb(other);
    kfree_skb(skb);
  }

  // No tag: unchanged. A truncated tag: dropped.
  struct sk_buff *plain = received(kUdpFrame);
  // The same pointer comes back, so plain is still the buffer to free.
  EXPECT_EQ(skb_vlan_untag(plain), plain);
  EXPECT_FALSE(skb_vlan_tag_present(plain));
  kfree_skb(plain);
  // with_tag turns 14 bytes into 18. Cut to 16 and pulled by 14, the frame has just the TCI 00 05
  // left and its inner EtherType is missing. The function frees such a frame, so there is nothing
  // to release here.
  bytes cut = with_tag(bytes(kUdpFrame.begin(), kUdpFrame.begin() + 14), ETH_P_8021Q, 5);
  cut.resize(16);  // two bytes of the tag
  EXPECT_EQ(skb_vlan_untag(received(cut)), nullptr);
}

// --- checksum completion

TEST_F(skbuff, checksum_help_completes_tcp_and_udp_byte_exact) {
  // csum_offset counts from the transport header at 34: 34 + 16 = 50 for TCP and 34 + 6 = 40 for
  // UDP. In the third case the computed value is 0 and has to appear in the frame as ff ff.
  struct {
    const char *what;
    const bytes &frame;
    u8 proto;
    u16 csum_offset;
  } cases[] = {{"tcp", kTcpFrame, IPPROTO_TCP, 16},
               {"udp", kUdpFrame, IPPROTO_UDP, 6},
               {"udp summing to zero", kUdpZeroSumFrame, IPPROTO_UDP, 6}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // What a stack hands over: the pseudo-header sum in the checksum field.
    bytes b = c.frame;
    __be32 saddr, daddr;
    memcpy(&saddr, &b[26], 4);
    memcpy(&daddr, &b[30], 4);
    u32 l4len = (u32)b.size() - 34;
    // csum_tcpudp_magic returns the complement of the folded sum, and the second complement turns
    // it back into the plain sum. That is the form needed here: the completion adds up the
    // transport bytes with this field included, so the pseudo-header is counted without knowing
    // the addresses.
    __sum16 pseudo = (__sum16) ~(u16)csum_tcpudp_magic(saddr, daddr, l4len, c.proto, 0);
    memcpy(&b[34 + c.csum_offset], &pseudo, 2);

    struct sk_buff *skb = frame(b);
    ASSERT_NE(skb, nullptr);
    skb_set_transport_header(skb, 34);
    skb->ip_summed = CHECKSUM_PARTIAL;
    // Relative to head and not to data: the headroom plus 34.
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = c.csum_offset;
    // The clone makes the head shared, so the completion must get a private one before writing the
    // result.
    struct sk_buff *other = skb_clone(skb, GFP_ATOMIC);
    ASSERT_EQ(skb_checksum_help(skb), 0);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
    EXPECT_EQ(data_of(skb), c.frame);
    EXPECT_EQ(data_of(other), b) << "completed in a private copy, the clone keeps its bytes";
    EXPECT_EQ(skb_checksum_help(skb), 0) << "nothing left to do";
    EXPECT_EQ(data_of(skb), c.frame);
    kfree_skb(other);
    kfree_skb(skb);
  }
}

TEST_F(skbuff, checksum_help_refuses_positions_outside_the_frame_and_failed_unsharing) {
  // The frame has 61 bytes. A two-byte result at 34 + 25 = 59 ends exactly at 61 and is accepted;
  // at 34 + 26 = 60 it would end at 62. A start at 61 leaves no byte to sum.
  struct {
    const char *what;
    int start;  // from data
    u16 offset;
    bool clone_and_fail_alloc;
    int err;
  } cases[] = {
      {"start at the end", (int)kUdpFrame.size(), 0, false, -EINVAL},
      {"start before data", -2, 0, false, -EINVAL},
      {"result beyond the end", 34, 26, false, -EINVAL},
      {"result in the last two bytes", 34, 25, false, 0},
      {"shared head, no memory", 34, 6, true, -ENOMEM},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct sk_buff *skb = frame(kUdpFrame);
    ASSERT_NE(skb, nullptr);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb_headroom(skb) + c.start);
    skb->csum_offset = c.offset;
    struct sk_buff *other = nullptr;
    if (c.clone_and_fail_alloc) {
      // Cloning comes before the fault is armed because skb_clone allocates too and would use it
      // up.
      other = skb_clone(skb, GFP_ATOMIC);
      h.fail_next(sim::fault::alloc_skb);
    }
    EXPECT_EQ(skb_checksum_help(skb), c.err);
    // A refusal leaves the request and the bytes as they were, so the frame still counts as not
    // completed.
    if (c.err) {
      EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
      EXPECT_EQ(data_of(skb), kUdpFrame);
    }
    // Disarms whatever was not used up, so it cannot hit an allocation in the next round.
    kern::host::clear_faults();
    kfree_skb(other);
    kfree_skb(skb);
  }
}

// --- queues

TEST_F(skbuff, queues_keep_order_and_purge_frees_everything) {
  struct sk_buff_head q;
  skb_queue_head_init(&q);
  EXPECT_TRUE(skb_queue_empty(&q));
  EXPECT_EQ(skb_peek(&q), nullptr);
  EXPECT_EQ(skb_dequeue(&q), nullptr);
  struct sk_buff *f[5];
  for (int i = 0; i < 5; i++) {
    f[i] = frame(bytes(20, (u8)i));
    ASSERT_NE(f[i], nullptr);
  }
  // Frames 1 and 2 go to the tail, 0 in front of them and 3 behind, which gives 0, 1, 2, 3. The
  // calls with underscores leave locking to the caller; here one thread uses the queue.
  skb_queue_tail(&q, f[1]);
  __skb_queue_tail(&q, f[2]);
  skb_queue_head(&q, f[0]);
  skb_queue_tail(&q, f[3]);
  EXPECT_EQ(skb_queue_len(&q), 4u);
  EXPECT_EQ(skb_peek(&q), f[0]);
  int i = 0;
  struct sk_buff *s, *tmp;
  skb_queue_walk(&q, s) EXPECT_EQ(s, f[i++]);
  EXPECT_EQ(i, 4);
  // Unlinking while walking.
  skb_queue_walk_safe(&q, s, tmp) {
    // tmp already holds the successor, so s can be unlinked and freed without the walk reading it
    // again.
    if (s == f[1] || s == f[2]) {
      __skb_unlink(s, &q);
      kfree_skb(s);
    }
  }
  EXPECT_EQ(skb_queue_len(&q), 2u);
  EXPECT_EQ(skb_dequeue(&q), f[0]);
  // A dequeued frame must not keep its old link, or code that follows next would take it for the
  // start of a list.
  EXPECT_EQ(f[0]->next, nullptr);
  kfree_skb(f[0]);
  skb_queue_tail(&q, f[4]);
  skb_queue_purge(&q);  // frees f[3], f[4] (LeakSanitizer checks)
  EXPECT_TRUE(skb_queue_empty(&q));
  EXPECT_EQ(skb_queue_len(&q), 0u);

  // A next-linked list, as segmentation returns it.
  struct sk_buff *a = frame(bytes(20)), *b = frame(bytes(20)), *n;
  a->next = b;
  b->next = nullptr;
  int walked = 0;
  skb_list_walk_safe(a, s, n) {
    // n was read before the body runs, so the link can be cleared and the frame freed. Clearing it
    // first keeps s from being passed on with a pointer to its successor.
    skb_mark_not_on_list(s);
    walked++;
    kfree_skb(s);
  }
  EXPECT_EQ(walked, 2);
  a = frame(bytes(20));
  a->next = frame(bytes(20));
  // Follows the next pointers and frees both frames, so neither may be freed again.
  kfree_skb_list(a);
}

// --- the caches

// Allocations and frees of every head class and of clones, as a datapath
// CPU does them.
void churn(int rounds) {
  for (int r = 0; r < rounds; r++) {
    struct sk_buff *burst[64];
    for (int i = 0; i < 64; i++) {
      // The index picks the three sizes in turn. The 32 bytes reserved and 30 put below make 62,
      // which fits even the smallest.
      burst[i] = alloc_skb(i % 3 == 0 ? 64 : i % 3 == 1 ? 1600 : 9000, GFP_ATOMIC);
      // ASSERT_NE leaves churn but not the test that called it, so the caller goes on after a
      // failure.
      ASSERT_NE(burst[i], nullptr);
      skb_reserve(burst[i], 32);
      skb_put(burst[i], 30);
    }
    for (int i = 0; i < 64; i += 2) {
      struct sk_buff *c = skb_clone(burst[i], GFP_ATOMIC);
      ASSERT_NE(c, nullptr);
      // The clone's head is shared, so this allocates a new one. That way the round also covers
      // heads taken while the 64 frames are still held.
      ASSERT_EQ(skb_cow_head(c, 64), 0);
      kfree_skb(c);
    }
    for (auto *s : burst) consume_skb(s);
  }
}

TEST_F(skbuff, warm_caches_serve_fitting_frames_without_the_heap) {
  // The first two rounds fill the caches up to the peak demand of a round. The measured rounds run
  // on the same CPU id because each CPU has its own cache.
  h.on_cpu(1, [] { churn(2); });
  unsigned long before = kern::host::skb_heap_allocs();
  h.on_cpu(1, [] { churn(20); });
  EXPECT_EQ(kern::host::skb_heap_allocs(), before);

  // A head beyond the largest class comes from the heap every time.
  before = kern::host::skb_heap_allocs();
  h.on_cpu(1, [] {
    for (int i = 0; i < 3; i++) kfree_skb(alloc_skb(100000, GFP_ATOMIC));
  });
  // The count rises by 3 and not by 6: one heap allocation per oversized head, while the sk_buffs
  // still come from the cache.
  EXPECT_EQ(kern::host::skb_heap_allocs(), before + 3);
}

TEST_F(skbuff, frames_freed_on_another_cpu_come_back_through_the_global_pool) {
  // CPU 2 allocates, CPU 3 frees: CPU 3's cache overflows into the global
  // pool, CPU 2 refills from it.
  auto pass = [&] {
    std::vector<struct sk_buff *> v;
    h.on_cpu(2, [&] {
      // All 600 frames are held until CPU 3 frees them, so a pass needs them all at once and none
      // can be reused within it.
      for (int i = 0; i < 600; i++) v.push_back(alloc_skb(1500, GFP_ATOMIC));
    });
    h.on_cpu(3, [&] {
      for (auto *s : v) kfree_skb(s);
    });
  };
  // The two caches' fill levels drift against each other for a while; once
  // enough objects circulate, none is new.
  for (int i = 0; i < 30; i++) pass();
  unsigned long before = kern::host::skb_heap_allocs();
  for (int i = 0; i < 30; i++) pass();
  EXPECT_EQ(kern::host::skb_heap_allocs(), before);
}

// A thread's claim on a CPU's cache ends with the thread (and when it moves
// to another CPU id); a claim left behind would send every later thread of
// that CPU to the global pool for good.
TEST_F(skbuff, a_cpu_cache_is_given_up_when_its_thread_moves_or_ends) {
  ASSERT_FALSE(kern::host::skb_cpu_cache_owned(5));
  std::thread t([] {
    kern::host::set_cpu(5);
    // An allocation followed by a free is what makes the thread claim the cache of its current
    // CPU.
    kfree_skb(alloc_skb(100, GFP_ATOMIC));
    EXPECT_TRUE(kern::host::skb_cpu_cache_owned(5));
    kern::host::set_cpu(6);
    kfree_skb(alloc_skb(100, GFP_ATOMIC));
    // Checked after work on CPU 6, so the test leaves open whether the claim ends in set_cpu or
    // with the next allocation.
    EXPECT_FALSE(kern::host::skb_cpu_cache_owned(5)) << "kept on moving to another CPU";
    EXPECT_TRUE(kern::host::skb_cpu_cache_owned(6));
  });
  // The claim ends with the thread, so the check has to wait for the join.
  t.join();
  EXPECT_FALSE(kern::host::skb_cpu_cache_owned(6)) << "kept after the thread ended";

  // A cpu_scope that ends gives the cache up with the CPU: the CPU's own
  // thread then takes it, warm, instead of the global pool's lock.
  {
    kern::host::cpu_scope as_cpu(7);
    churn(2);
    EXPECT_TRUE(kern::host::skb_cpu_cache_owned(7));
  }
  EXPECT_FALSE(kern::host::skb_cpu_cache_owned(7)) << "kept after the cpu_scope ended";
  // Read after the scope has filled CPU 7's cache. If the new thread did not inherit that stock,
  // its two rounds would raise the count.
  unsigned long before = kern::host::skb_heap_allocs();
  std::thread cpu7([] {
    kern::host::thread_scope as_cpu(7);
    churn(2);
    EXPECT_TRUE(kern::host::skb_cpu_cache_owned(7)) << "the CPU's thread did not get its cache";
  });
  cpu7.join();
  EXPECT_EQ(kern::host::skb_heap_allocs(), before);
}

TEST_F(skbuff, threads_sharing_a_cpu_id_do_not_share_its_cache) {
  // Two threads that both run as CPU 0: one of them at a time owns the CPU's
  // cache, the other goes to the global pool; the cache changes hands when
  // its owner exits. TSan checks the hand-over.
  std::atomic<bool> ok{true};
  auto work = [&] {
    kern::host::set_cpu(0);
    for (int i = 0; i < 2000; i++) {
      struct sk_buff *s = alloc_skb(200, GFP_ATOMIC);
      // A failure is recorded in an atomic flag, since two threads may write it; the main thread
      // checks it after both joins.
      if (!s) {
        ok = false;
        return;
      }
      ((u8 *)skb_put(s, 100))[0] = (u8)i;
      // The original goes first, so the clone is the last holder of the head and its free returns
      // it. Should the clone fail, freeing null does nothing.
      struct sk_buff *c = skb_clone(s, GFP_ATOMIC);
      kfree_skb(s);
      kfree_skb(c);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_TRUE(ok);
}

// --- faults

TEST_F(skbuff, injected_faults_reach_every_allocating_operation) {
  // The 8 bytes of headroom are fewer than the 64 that cow_head asks for below, which forces an
  // allocation there.
  struct sk_buff *skb = frame(kUdpFrame, 8);
  ASSERT_NE(skb, nullptr);

  // Without a count one failure is armed, and the next matching allocation uses it up. That is why
  // it is armed again before each operation.
  h.fail_next(sim::fault::alloc_skb);
  EXPECT_EQ(alloc_skb(100, GFP_ATOMIC), nullptr);
  struct sk_buff *ok = alloc_skb(100, GFP_ATOMIC);
  EXPECT_NE(ok, nullptr) << "only the next one failed";
  kfree_skb(ok);

  h.fail_next(sim::fault::alloc_skb);
  EXPECT_EQ(skb_clone(skb, GFP_ATOMIC), nullptr);
  h.fail_next(sim::fault::alloc_skb);
  EXPECT_EQ(skb_copy(skb, GFP_ATOMIC), nullptr);
  h.fail_next(sim::fault::alloc_skb);
  EXPECT_EQ(netdev_alloc_skb(nullptr, 100), nullptr);

  // No headroom and no memory: cow_head fails and the frame is unchanged.
  unsigned char *head = skb->head;
  h.fail_next(sim::fault::alloc_skb);
  EXPECT_EQ(skb_cow_head(skb, 64), -ENOMEM);
  EXPECT_EQ(skb->head, head);
  EXPECT_EQ(data_of(skb), kUdpFrame);
  // The same call succeeds once the fault is spent and leaves at least 64 bytes of headroom. In
  // the tag insertion below it is therefore the shared head, not a lack of room, that needs
  // memory.
  EXPECT_EQ(skb_cow_head(skb, 64), 0);

  // A failed tag insertion on a shared head leaves both frames as they were.
  struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(c, nullptr);
  h.fail_next(sim::fault::alloc_skb);
  EXPECT_EQ(__vlan_insert_tag(c, htons(ETH_P_8021Q), 9), -ENOMEM);
  EXPECT_EQ(data_of(c), kUdpFrame);
  EXPECT_EQ(skb_vlan_push(c, htons(ETH_P_8021Q), 9), 0) << "out of band needs no memory";
  // Pushing a second tag has to write VLAN 9 into the shared frame first, which needs a private
  // head. When that fails, VLAN 9 must stay out of band and 10 must not replace it.
  h.fail_next(sim::fault::alloc_skb);
  EXPECT_EQ(skb_vlan_push(c, htons(ETH_P_8021Q), 10), -ENOMEM);
  EXPECT_EQ(skb_vlan_tag_get(c), 9);
  EXPECT_EQ(data_of(c), kUdpFrame);
  kfree_skb(c);

  // The other kinds of allocation fault do not hit socket buffers.
  h.fail_next(sim::fault::alloc_atomic, 5);
  struct sk_buff *n = alloc_skb(64, GFP_ATOMIC);
  EXPECT_NE(n, nullptr);
  // The five armed failures belong to another kind and were not used up by the allocation above.
  kern::host::clear_faults();
  kfree_skb(n);
  kfree_skb(skb);
}

// --- poisoning

#if KERN_SKB_ASAN
TEST_F(skbuff, headroom_and_tailroom_are_poisoned_exactly_as_the_frame_grows_and_shrinks) {
  struct sk_buff *skb = alloc_skb(256, GFP_ATOMIC);
  ASSERT_NE(skb, nullptr);
  skb_reserve(skb, 64);
  EXPECT_TRUE(poisoned(skb->head));
  EXPECT_TRUE(poisoned(skb->data));
  // AddressSanitizer tracks memory in granules of 8 bytes and can leave the front of one
  // accessible while the rest is poisoned. 37 = 4 * 8 + 5 ends inside a granule, which tests that
  // the tail limit is exact to the byte.
  skb_put(skb, 37);
  EXPECT_FALSE(poisoned(skb->data));
  EXPECT_FALSE(poisoned(skb->data + 36));
  EXPECT_TRUE(poisoned(skb->data + 37)) << "the first byte behind the tail";
  EXPECT_TRUE(poisoned(skb_end_pointer(skb) - 1));
  EXPECT_FALSE(poisoned(skb_shinfo(skb)));
  EXPECT_TRUE(poisoned(skb->data - 9)) << "headroom (to an 8-byte granule)";
  EXPECT_TRUE(poisoned(skb->head));

  skb_push(skb, 14);
  EXPECT_FALSE(poisoned(skb->data));
  skb_pull(skb, 14);
  EXPECT_FALSE(poisoned(skb->data - 14)) << "pulled bytes stay readable: the MAC header lives there";

  skb_trim(skb, 20);
  EXPECT_FALSE(poisoned(skb->data + 19));
  EXPECT_TRUE(poisoned(skb->data + 20)) << "trimmed bytes are poisoned again";
  // The put makes bytes 20 to 24 accessible again, and the limit moves to 25.
  skb_put(skb, 5);
  EXPECT_FALSE(poisoned(skb->data + 24));
  EXPECT_TRUE(poisoned(skb->data + 25));

  // A clone still owns the bytes the other trims away.
  struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(c, nullptr);
  skb_trim(skb, 10);
  // c still has a len of 25, so offset 24 is its last byte. Poisoning on the trim of a shared head
  // would make the clone's own data unreadable.
  EXPECT_FALSE(poisoned(c->data + 24));
  // The clone has to go first: the head returns to the cache when its last holder is freed, and
  // that must be the kfree_skb below.
  kfree_skb(c);

  // Heads and sk_buffs given back to a cache are poisoned whole.
  unsigned char *data = skb->data;
  struct sk_buff *gone = skb;
  kfree_skb(skb);
  EXPECT_TRUE(poisoned(data));
  // Taking the address does not read the freed sk_buff, so the probe itself triggers no report.
  EXPECT_TRUE(poisoned(&gone->len));
}

TEST_F(skbuffDeathTest, reading_past_what_pskb_may_pull_granted_is_caught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    // Offset 33 is the first byte behind the tail, right where the poison starts.
    struct sk_buff *skb = frame(bytes(33, 0x45));  // too short for Ethernet + IPv4
    // volatile keeps the compiler from dropping a read whose result is not used.
    volatile u8 sink = 0;
    if (!pskb_may_pull(skb, 34)) sink = skb->data[33];  // the bug: reading on regardless
    (void)sink;
  };
  EXPECT_DEATH(run(), "use-after-poison");
  auto stale = [] {
    struct sk_buff *skb = frame(kUdpFrame);
    struct iphdr *iph = (struct iphdr *)(skb->data + ETH_HLEN);
    kfree_skb(skb);
    volatile u8 ttl = iph->ttl;  // a header pointer kept past the free
    (void)ttl;
  };
  // The memory goes back to a cache and not to the heap, so the report says use-after-poison
  // instead of heap-use-after-free.
  EXPECT_DEATH(stale(), "use-after-poison");
}
#endif

}  // namespace
