// IPv4 reassembly: datagrams rebuilt byte for byte whatever the arrival
// order, duplicates dropped alone and overlaps dropping the queue, the
// timeout and the memory limit on the virtual clock, separate queues per
// key and user, malformed fragments refused, and every failure path
// freeing what it held.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kern/checksum.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/ip_fragment.h"
#include "kern/jiffies.h"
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
constexpr u16 kId = 0x1234;
constexpr size_t kEth = 14, kIp = 20;
constexpr size_t kUdpPayload = 1000;
constexpr int kIpPayload = 8 + (int)kUdpPayload;  // UDP header + payload
constexpr unsigned long kTimeout = 30 * HZ;

// The whole datagram as one frame: what reassembly must give back.
bytes datagram(fr::ipv4_opts o = {.id = kId}) {
  return fr::eth(kDst, kSrc).ipv4(kSaddr, kDaddr, o).udp(1000, 2000).payload(kUdpPayload).build();
}

// One fragment of `dg`: payload bytes [off, off+len) of its IP payload
// behind a header that says so. Bytes beyond the datagram (or all of them
// when seed is set) are a pattern instead.
struct piece {
  int off;
  int len;
  bool mf;
};

bytes fragment(const bytes &dg, piece p, fr::ipv4_opts o = {.id = kId}, int seed = 0, fr::mac_t src = kSrc) {
  o.mf = p.mf;
  o.frag_off = (u16)(p.off / 8);
  if (o.proto == fr::auto_type) o.proto = 17;
  auto b = fr::eth(kDst, src).ipv4(kSaddr, kDaddr, o);
  if (!seed && kEth + kIp + (size_t)(p.off + p.len) <= dg.size())
    b.payload(fr::view(dg.data() + kEth + kIp + p.off, (size_t)p.len));
  else b.payload((size_t)p.len, (u8)seed);
  return b.build();
}

// A received frame as ip_defrag's caller holds it: data and the network
// header at the IPv4 header, the MAC header in front.
struct sk_buff *rx(const bytes &f, u8 summed = CHECKSUM_NONE) {
  struct sk_buff *skb = alloc_skb(NET_SKB_PAD + (unsigned int)f.size(), GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, NET_SKB_PAD);
  skb_put_data(skb, f.data(), (unsigned int)f.size());
  skb_reset_mac_header(skb);
  skb->mac_len = ETH_HLEN;
  __skb_pull(skb, ETH_HLEN);
  skb_reset_network_header(skb);
  skb->protocol = htons(ETH_P_IP);
  skb->ip_summed = summed;
  if (summed == CHECKSUM_COMPLETE) skb->csum = csum_partial(skb->data, (int)skb->len, 0);
  return skb;
}

bytes frame_of(const struct sk_buff *skb) { return bytes(skb_mac_header(skb), skb_tail_pointer(skb)); }

class defrag : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  long live0 = h.allocations().live_kmalloc;
  bytes dg = datagram();
  struct sk_buff *done = nullptr;  // the last reassembled datagram

  void TearDown() override {
    drop_done();
    h.advance(kTimeout);
    EXPECT_EQ(kern::host::ipfrag_queues(), 0);
    EXPECT_EQ(kern::host::ipfrag_mem(), 0);
    EXPECT_EQ(kern::host::timers_pending(), 0);
    EXPECT_EQ(h.allocations().live_kmalloc, live0) << "a fragment, queue or datagram leaked";
  }
  void drop_done() {
    if (done) kfree_skb(done);
    done = nullptr;
  }
  // ip_defrag on CPU 0 in softirq context, as the receive path calls it.
  int feed_skb(struct sk_buff *skb, u32 user = IP_DEFRAG_LOCAL_DELIVER) {
    int ret = 0;
    h.on_cpu(0, [&] { ret = ip_defrag(&init_net, skb, user); });
    if (ret == 0) {
      drop_done();
      done = skb;
    }
    return ret;
  }
  int feed(const bytes &f, u32 user = IP_DEFRAG_LOCAL_DELIVER) {
    struct sk_buff *skb = rx(f);
    if (!skb) return -12345;
    return feed_skb(skb, user);
  }
  int feed(piece p, u32 user = IP_DEFRAG_LOCAL_DELIVER) { return feed(fragment(dg, p), user); }
};

constexpr piece A{0, 400, true}, B{400, 400, true}, C{800, kIpPayload - 800, false};

// --- arrival orders, duplicates, overlaps, inconsistent ends

struct step {
  piece p;
  int want;
  int seed = 0;  // nonzero: other bytes than the datagram's at those offsets
};
struct order_case {
  const char *name;
  std::vector<step> steps;
  bool completes;       // the last step returns the datagram
  u64 overlaps = 0;     // queues dropped for an overlap
  int queues_left = 0;  // queues still waiting at the end
};
void PrintTo(const order_case &c, std::ostream *os) { *os << c.name; }

class defrag_orders : public defrag, public ::testing::WithParamInterface<order_case> {};

TEST_P(defrag_orders, rebuild_the_datagram_or_drop_as_the_kernel_does) {
  const order_case &c = GetParam();
  for (size_t i = 0; i < c.steps.size(); i++) {
    const step &s = c.steps[i];
    EXPECT_EQ(feed(fragment(dg, s.p, {.id = kId}, s.seed)), s.want) << "step " << i;
  }
  if (c.completes) {
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(frame_of(done), dg);
    EXPECT_TRUE(fr::ipv4_csum_ok(frame_of(done), kEth));
    EXPECT_TRUE(fr::l4_csum_ok(frame_of(done), kEth));
    EXPECT_EQ(done->data, skb_network_header(done));
    EXPECT_EQ(skb_transport_header(done), done->data + kIp);
    EXPECT_EQ(done->mac_len, kEth);
    EXPECT_EQ(done->ip_summed, CHECKSUM_NONE);
    EXPECT_EQ(done->next, nullptr);
  } else {
    EXPECT_EQ(done, nullptr);
  }
  EXPECT_EQ(kern::host::ipfrag_stats().reasm_overlaps, c.overlaps);
  EXPECT_EQ(kern::host::ipfrag_queues(), c.queues_left);
}

const int INPROG = -EINPROGRESS;
const piece A_mid{200, 400, true};   // inside the run A+B, across their border
const piece B_over{300, 200, true};  // starts inside A, ends inside B's span

INSTANTIATE_TEST_SUITE_P(
    cases, defrag_orders,
    ::testing::Values(
        order_case{"in_order", {{A, INPROG}, {B, INPROG}, {C, 0}}, true},
        order_case{"reversed", {{C, INPROG}, {B, INPROG}, {A, 0}}, true},
        order_case{"middle_first", {{B, INPROG}, {C, INPROG}, {A, 0}}, true},
        order_case{"last_then_first", {{C, INPROG}, {A, INPROG}, {B, 0}}, true},
        order_case{"eight_bytes_then_the_rest", {{{0, 8, true}, INPROG}, {{8, kIpPayload - 8, false}, 0}}, true},
        // A repeated fragment is dropped alone and the queue completes.
        order_case{"exact_duplicate", {{A, INPROG}, {A, -EINVAL}, {B, INPROG}, {C, 0}}, true},
        order_case{"duplicate_of_the_last", {{C, INPROG}, {C, -EINVAL}, {A, INPROG}, {B, 0}}, true},
        // Inside a run of fragments received back to back, even across a
        // border and with other bytes: a duplicate; the first bytes stay.
        order_case{"inside_a_run_with_other_bytes", {{A, INPROG}, {B, INPROG}, {A_mid, -EINVAL, 77}, {C, 0}}, true},
        // Partly over received data: the whole queue goes; what follows
        // starts a new queue that cannot complete.
        order_case{
            "overlap_at_the_tail", {{A, INPROG}, {{300, 200, true}, -EINVAL}, {B, INPROG}, {C, INPROG}}, false, 1, 1},
        order_case{"overlap_before_the_tail", {{A, INPROG}, {C, INPROG}, {B_over, -EINVAL}, {B, INPROG}}, false, 1, 1},
        // Covering two runs with a gap between them: an overlap.
        order_case{"covering_two_runs",
                   {{{0, 200, true}, INPROG}, {{400, 200, true}, INPROG}, {C, INPROG}, {{0, 800, true}, -EINVAL}},
                   false,
                   1,
                   0},
        // Inconsistent ends drop the queue, as does an empty fragment.
        order_case{"second_different_end", {{C, INPROG}, {{800, 100, false}, -EINVAL}, {A, INPROG}}, false, 0, 1},
        order_case{"second_last_fragment_further_on",
                   {{C, INPROG}, {{kIpPayload, 8, false}, -EINVAL}, {A, INPROG}},
                   false,
                   0,
                   1},
        order_case{"data_beyond_the_end", {{{400, 400, false}, INPROG}, {{800, 104, true}, -EINVAL}}, false},
        order_case{"end_before_received_data", {{B, INPROG}, {{0, 400, false}, -EINVAL}}, false},
        order_case{
            "zero_length_middle", {{A, INPROG}, {{400, 0, true}, -EINVAL}, {B, INPROG}, {C, INPROG}}, false, 0, 1},
        order_case{"zero_length_last", {{A, INPROG}, {{400, 0, false}, -EINVAL}}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A more-fragments fragment whose payload is not a multiple of 8 counts
// only its whole 8-byte units: the datagram completes from the next unit.
TEST_F(defrag, an_uneven_middle_fragment_is_cut_to_whole_units) {
  EXPECT_EQ(feed(piece{0, 405, true}), -EINPROGRESS);
  EXPECT_EQ(feed(piece{400, kIpPayload - 400, false}), 0);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(frame_of(done), dg);
}

// --- the result's header and metadata

TEST_F(defrag, the_first_fragment_gives_the_link_header_and_metadata_the_completing_one_the_device) {
  struct net_device &eth0 = h.add_dev("eth0"), &eth1 = h.add_dev("eth1");
  constexpr fr::mac_t other = fr::mac("02:00:00:00:00:99");
  // The first fragment arrives second, from another MAC and device.
  struct sk_buff *c = rx(fragment(dg, C)), *a = rx(fragment(dg, A, {.id = kId}, 0, other)), *b = rx(fragment(dg, B));
  c->dev = &eth0;
  a->dev = &eth1;
  a->mark = 7;
  a->priority = 3;
  b->dev = &eth0;
  b->mark = 9;
  ASSERT_EQ(feed_skb(c), -EINPROGRESS);
  ASSERT_EQ(feed_skb(a), -EINPROGRESS);
  ASSERT_EQ(feed_skb(b), 0);
  ASSERT_EQ(done, b);
  bytes want = fr::eth(kDst, other).ipv4(kSaddr, kDaddr, {.id = kId}).udp(1000, 2000).payload(kUdpPayload).build();
  EXPECT_EQ(frame_of(done), want);
  EXPECT_EQ(done->dev, &eth0);
  EXPECT_EQ(done->mark, 7u);
  EXPECT_EQ(done->priority, 3u);
  drop_done();
  h.del_dev(eth0);
  h.del_dev(eth1);
}

// A queued fragment gives its route back at once (a queue may wait 30 s);
// the datagram keeps the route of the fragment that completed it.
TEST_F(defrag, queued_fragments_drop_their_route_and_the_datagram_keeps_the_last_one) {
  struct dst_entry rt = {};
  atomic_set(&rt.__refcnt, 1);
  for (piece p : {C, A}) {
    struct sk_buff *skb = rx(fragment(dg, p));
    skb_dst_set(skb, dst_clone(&rt));
    EXPECT_EQ(feed_skb(skb), -EINPROGRESS);
    EXPECT_EQ(atomic_read(&rt.__refcnt), 1);
  }
  struct sk_buff *last = rx(fragment(dg, B));
  skb_dst_set(last, dst_clone(&rt));
  ASSERT_EQ(feed_skb(last), 0);
  EXPECT_EQ(skb_dst(done), &rt);
  EXPECT_EQ(atomic_read(&rt.__refcnt), 2);
  drop_done();
  EXPECT_EQ(atomic_read(&rt.__refcnt), 1);
}

TEST_F(defrag, ip_options_of_the_first_fragment_are_kept) {
  fr::ipv4_opts o{.id = kId, .options = {0x94, 0x04, 0x00, 0x00}};  // router alert
  bytes full = fr::eth(kDst, kSrc).ipv4(kSaddr, kDaddr, o).udp(1000, 2000).payload(kUdpPayload).build();
  const size_t ip_payload = kEth + 24;
  auto frag = [&](piece p, bool options) {
    fr::ipv4_opts fo{.id = kId, .mf = p.mf, .frag_off = (u16)(p.off / 8), .proto = 17};
    if (options) fo.options = o.options;
    return fr::eth(kDst, kSrc)
        .ipv4(kSaddr, kDaddr, fo)
        .payload(fr::view(full.data() + ip_payload + p.off, (size_t)p.len))
        .build();
  };
  EXPECT_EQ(feed(frag(C, false)), -EINPROGRESS);
  EXPECT_EQ(feed(frag(A, true)), -EINPROGRESS);
  EXPECT_EQ(feed(frag(B, false)), 0);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(frame_of(done), full);
  EXPECT_EQ(skb_transport_header(done), done->data + 24);
}

// DF survives when the largest fragment carried it (path MTU), not when a
// smaller one did.
struct df_case {
  const char *name;
  bool df_a, df_b, df_c;
  bool want_df;
};
void PrintTo(const df_case &c, std::ostream *os) { *os << c.name; }
class defrag_df : public defrag, public ::testing::WithParamInterface<df_case> {};

TEST_P(defrag_df, df_follows_the_largest_fragment) {
  const df_case &c = GetParam();
  // A is the largest fragment (400 bytes + header), C the smallest.
  EXPECT_EQ(feed(fragment(dg, A, {.id = kId, .df = c.df_a})), -EINPROGRESS);
  EXPECT_EQ(feed(fragment(dg, B, {.id = kId, .df = c.df_b})), -EINPROGRESS);
  EXPECT_EQ(feed(fragment(dg, C, {.id = kId, .df = c.df_c})), 0);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(frame_of(done), datagram({.id = kId, .df = c.want_df}));
}

INSTANTIATE_TEST_SUITE_P(cases, defrag_df,
                         ::testing::Values(df_case{"all", true, true, true, true},
                                           df_case{"none", false, false, false, false},
                                           df_case{"largest_only", true, false, false, true},
                                           df_case{"smallest_only", false, false, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ECN codepoints combine as RFC 3168 says: CE among ECT fragments marks the
// datagram CE; not-ECT mixed with ECT or CE drops it.
struct ecn_case {
  const char *name;
  u8 a, b, c;
  int want;     // ip_defrag's result for the last fragment
  u8 want_tos;  // the datagram's ECN bits when it completes
};
void PrintTo(const ecn_case &c, std::ostream *os) { *os << c.name; }
class defrag_ecn : public defrag, public ::testing::WithParamInterface<ecn_case> {};

TEST_P(defrag_ecn, codepoints_combine) {
  const ecn_case &c = GetParam();
  EXPECT_EQ(feed(fragment(dg, A, {.id = kId, .tos = c.a})), -EINPROGRESS);
  EXPECT_EQ(feed(fragment(dg, B, {.id = kId, .tos = c.b})), -EINPROGRESS);
  EXPECT_EQ(feed(fragment(dg, C, {.id = kId, .tos = c.c})), c.want);
  if (c.want == 0) {
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(frame_of(done), datagram({.id = kId, .tos = (u8)(c.a | c.want_tos)}));
  } else {
    EXPECT_EQ(done, nullptr);
    EXPECT_EQ(kern::host::ipfrag_queues(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(cases, defrag_ecn,
                         ::testing::Values(ecn_case{"all_not_ect", 0, 0, 0, 0, 0}, ecn_case{"all_ect0", 2, 2, 2, 0, 2},
                                           ecn_case{"ce_among_ect", 2, 3, 1, 0, 3},
                                           ecn_case{"ce_among_ect1", 1, 3, 1, 0, 3},
                                           ecn_case{"not_ect_with_ce", 0, 3, 0, -EINVAL, 0},
                                           ecn_case{"not_ect_with_ect", 0, 0, 2, -EINVAL, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The checksum state the fragments share survives; a mix is none at all.
// CHECKSUM_COMPLETE sums the result from its IPv4 header to the end.
struct summed_case {
  const char *name;
  u8 a, b, c;
  u8 want;
};
void PrintTo(const summed_case &c, std::ostream *os) { *os << c.name; }
class defrag_summed : public defrag, public ::testing::WithParamInterface<summed_case> {};

TEST_P(defrag_summed, checksum_state_of_the_result) {
  const summed_case &c = GetParam();
  EXPECT_EQ(feed_skb(rx(fragment(dg, B), c.b)), -EINPROGRESS);
  EXPECT_EQ(feed_skb(rx(fragment(dg, A), c.a)), -EINPROGRESS);
  EXPECT_EQ(feed_skb(rx(fragment(dg, C), c.c)), 0);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(frame_of(done), dg);
  EXPECT_EQ(done->ip_summed, c.want);
  if (c.want == CHECKSUM_COMPLETE) {
    EXPECT_EQ(csum_fold(done->csum), csum_fold(csum_partial(done->data, (int)done->len, 0)));
  }
}

INSTANTIATE_TEST_SUITE_P(cases, defrag_summed,
                         ::testing::Values(summed_case{"all_unnecessary", CHECKSUM_UNNECESSARY, CHECKSUM_UNNECESSARY,
                                                       CHECKSUM_UNNECESSARY, CHECKSUM_UNNECESSARY},
                                           summed_case{"all_complete", CHECKSUM_COMPLETE, CHECKSUM_COMPLETE,
                                                       CHECKSUM_COMPLETE, CHECKSUM_COMPLETE},
                                           summed_case{"unnecessary_and_none", CHECKSUM_UNNECESSARY, CHECKSUM_NONE,
                                                       CHECKSUM_UNNECESSARY, CHECKSUM_NONE},
                                           summed_case{"complete_and_unnecessary", CHECKSUM_COMPLETE, CHECKSUM_COMPLETE,
                                                       CHECKSUM_UNNECESSARY, CHECKSUM_NONE}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- queue keys

struct key_case {
  const char *name;
  fr::ipv4_opts second;  // the header of the fragment that would complete A
  u32 src = kSaddr;
  u32 user = IP_DEFRAG_LOCAL_DELIVER;
  bool same_queue;
};
void PrintTo(const key_case &c, std::ostream *os) { *os << c.name; }
class defrag_keys : public defrag, public ::testing::WithParamInterface<key_case> {};

TEST_P(defrag_keys, only_the_whole_key_shares_a_queue) {
  const key_case &c = GetParam();
  EXPECT_EQ(feed(fragment(dg, {0, 400, true})), -EINPROGRESS);
  fr::ipv4_opts o = c.second;
  o.frag_off = 400 / 8;
  if (o.proto == fr::auto_type) o.proto = 17;
  bytes second = fr::eth(kDst, kSrc)
                     .ipv4(c.src, kDaddr, o)
                     .payload(fr::view(dg.data() + kEth + kIp + 400, (size_t)(kIpPayload - 400)))
                     .build();
  int ret = feed(second, c.user);
  if (c.same_queue) {
    EXPECT_EQ(ret, 0);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(frame_of(done), dg);
    EXPECT_EQ(kern::host::ipfrag_queues(), 0);
  } else {
    EXPECT_EQ(ret, -EINPROGRESS);
    EXPECT_EQ(kern::host::ipfrag_queues(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, defrag_keys,
    ::testing::Values(key_case{"same", {.id = kId}, kSaddr, IP_DEFRAG_LOCAL_DELIVER, true},
                      key_case{"other_id", {.id = kId + 1}, kSaddr, IP_DEFRAG_LOCAL_DELIVER, false},
                      key_case{"other_source", {.id = kId}, kSaddr + 1, IP_DEFRAG_LOCAL_DELIVER, false},
                      key_case{"other_protocol", {.id = kId, .proto = 6}, kSaddr, IP_DEFRAG_LOCAL_DELIVER, false},
                      key_case{"other_user", {.id = kId}, kSaddr, IP_DEFRAG_CONNTRACK_IN, false},
                      key_case{"conntrack_zone", {.id = kId}, kSaddr, IP_DEFRAG_CONNTRACK_IN + 1, false},
                      // TTL and ToS are no part of the key.
                      key_case{"other_ttl", {.id = kId, .ttl = 3}, kSaddr, IP_DEFRAG_LOCAL_DELIVER, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The key is compared whole, not only hashed: of all the other protocols
// some share the first one's bucket, and none may join its queue.
TEST_F(defrag, no_other_protocol_joins_the_queue_even_in_its_bucket) {
  EXPECT_EQ(feed(fragment(dg, {0, 400, true})), -EINPROGRESS);
  for (u32 proto = 0; proto < 256; proto++) {
    if (proto == 17) continue;
    bytes second = fr::eth(kDst, kSrc)
                       .ipv4(kSaddr, kDaddr, {.id = kId, .frag_off = 400 / 8, .proto = proto})
                       .payload(fr::view(dg.data() + kEth + kIp + 400, (size_t)(kIpPayload - 400)))
                       .build();
    EXPECT_EQ(feed(second), -EINPROGRESS) << "protocol " << proto;
  }
  EXPECT_EQ(done, nullptr);
  EXPECT_EQ(kern::host::ipfrag_queues(), 256);
}

TEST_F(defrag, two_users_reassemble_the_same_datagram_each) {
  for (u32 user : {IP_DEFRAG_LOCAL_DELIVER, IP_DEFRAG_CONNTRACK_IN}) EXPECT_EQ(feed(A, user), -EINPROGRESS);
  for (u32 user : {IP_DEFRAG_LOCAL_DELIVER, IP_DEFRAG_CONNTRACK_IN}) EXPECT_EQ(feed(B, user), -EINPROGRESS);
  for (u32 user : {IP_DEFRAG_CONNTRACK_IN, IP_DEFRAG_LOCAL_DELIVER}) {
    EXPECT_EQ(feed(C, user), 0);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(frame_of(done), dg);
  }
  EXPECT_EQ(kern::host::ipfrag_stats().reasm_oks, 2u);
}

// --- timeout

TEST_F(defrag, a_queue_times_out_from_its_first_fragment) {
  EXPECT_EQ(feed(A), -EINPROGRESS);
  h.advance(kTimeout - 10);
  EXPECT_EQ(feed(B), -EINPROGRESS) << "a later fragment does not extend the lifetime";
  h.advance(9);
  EXPECT_EQ(kern::host::ipfrag_queues(), 1);
  h.advance(1);
  EXPECT_EQ(kern::host::ipfrag_queues(), 0);
  EXPECT_EQ(kern::host::ipfrag_mem(), 0);
  EXPECT_EQ(h.allocations().live_kmalloc, live0) << "the fragments went with the queue";
  auto st = kern::host::ipfrag_stats();
  EXPECT_EQ(st.reasm_timeout, 1u);
  EXPECT_EQ(st.reasm_fails, 1u);
  // The rest arrives too late: a new queue, no datagram.
  EXPECT_EQ(feed(C), -EINPROGRESS);
  EXPECT_EQ(done, nullptr);
  EXPECT_EQ(kern::host::ipfrag_queues(), 1);
}

TEST_F(defrag, a_completed_or_dropped_queue_leaves_no_timer) {
  EXPECT_EQ(feed(A), -EINPROGRESS);
  EXPECT_EQ(feed(B), -EINPROGRESS);
  EXPECT_EQ(kern::host::timers_pending(), 1);
  EXPECT_EQ(feed(C), 0);
  EXPECT_EQ(kern::host::timers_pending(), 0);
  EXPECT_EQ(feed(A), -EINPROGRESS);
  EXPECT_EQ(feed(B_over), -EINVAL);
  EXPECT_EQ(kern::host::timers_pending(), 0);
  EXPECT_EQ(kern::host::ipfrag_stats().reasm_timeout, 0u);
}

// A queue that dies between a fragment's lookup and its turn at the queue
// lock (the timer fires, or another CPU's overlapping fragment drops it):
// the fragment finds it dead and is freed, and the reference its lookup
// took keeps the queue's memory valid until then.
struct dying_case {
  const char *name;
  void (*kill)(defrag *t);
  u64 timeouts, overlaps;
};
void PrintTo(const dying_case &c, std::ostream *os) { *os << c.name; }

class defrag_dying : public defrag, public ::testing::WithParamInterface<dying_case> {
 public:
  void expire_now() { kern::host::timers_run_due(jiffies + kTimeout); }
  void overlap_now() { EXPECT_EQ(ip_defrag(&init_net, rx(fragment(dg, B_over)), IP_DEFRAG_LOCAL_DELIVER), -EINVAL); }
};

TEST_P(defrag_dying, a_fragment_waiting_for_a_dying_queue_is_freed) {
  const dying_case &c = GetParam();
  EXPECT_EQ(feed(A), -EINPROGRESS);
  EXPECT_EQ(feed(C), -EINPROGRESS);
  bool stepped = false;
  kern::host::on_next_lock_named("ipfrag_queue_lock", [&] {
    c.kill(this);
    stepped = true;
  });
  EXPECT_EQ(feed(B), -ENOENT);
  EXPECT_TRUE(stepped);
  EXPECT_EQ(done, nullptr);
  EXPECT_EQ(kern::host::ipfrag_queues(), 0);
  EXPECT_EQ(kern::host::ipfrag_mem(), 0);
  EXPECT_EQ(kern::host::ipfrag_stats().reasm_timeout, c.timeouts);
  EXPECT_EQ(kern::host::ipfrag_stats().reasm_overlaps, c.overlaps);
  EXPECT_EQ(h.allocations().live_kmalloc, live0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, defrag_dying,
    ::testing::Values(dying_case{"timeout", [](defrag *t) { static_cast<defrag_dying *>(t)->expire_now(); }, 1, 0},
                      dying_case{"overlap", [](defrag *t) { static_cast<defrag_dying *>(t)->overlap_now(); }, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// --- memory limit

TEST_F(defrag, memory_counts_truesize_and_the_high_threshold_refuses_fragments) {
  struct sk_buff *first = rx(fragment(dg, A));
  ASSERT_EQ(feed_skb(first), -EINPROGRESS);
  long after_one = kern::host::ipfrag_mem();
  struct sk_buff *second = rx(fragment(dg, B));
  unsigned int truesize = second->truesize;
  ASSERT_EQ(feed_skb(second), -EINPROGRESS);
  EXPECT_EQ(kern::host::ipfrag_mem(), after_one + (long)truesize);

  // Above the threshold every fragment is refused, new queue or not.
  kern::host::ipfrag_set_thresh(after_one, after_one / 2);
  u64 fails = kern::host::ipfrag_stats().reasm_fails;
  EXPECT_EQ(feed(fragment(dg, A, {.id = kId + 1})), -ENOMEM);
  EXPECT_EQ(feed(C), -ENOMEM) << "even the fragment that would complete a queue";
  EXPECT_EQ(kern::host::ipfrag_stats().reasm_fails, fails + 2);
  EXPECT_EQ(kern::host::ipfrag_queues(), 1);

  // Once the queue times out the memory is back and fragments are taken.
  h.advance(kTimeout);
  EXPECT_EQ(kern::host::ipfrag_mem(), 0);
  EXPECT_EQ(feed(A), -EINPROGRESS);
  EXPECT_EQ(feed(B), -EINPROGRESS);  // at the threshold, not above it
  EXPECT_EQ(feed(C), -ENOMEM);
  kern::host::ipfrag_set_thresh(4L << 20, 3L << 20);
  EXPECT_EQ(feed(C), 0);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(frame_of(done), dg);
}

TEST_F(defrag, a_zero_high_threshold_turns_reassembly_off) {
  kern::host::ipfrag_set_thresh(0, 0);
  EXPECT_EQ(feed(A), -ENOMEM);
  EXPECT_EQ(kern::host::ipfrag_queues(), 0);
}

// --- malformed fragments

TEST_F(defrag, a_fragment_beyond_the_largest_datagram_is_refused_alone) {
  EXPECT_EQ(feed(A), -EINPROGRESS);
  // 65528 is the largest offset; 8 more bytes end beyond 65535 - 20.
  EXPECT_EQ(feed(fragment(dg, {65528, 8, false})), -E2BIG);
  EXPECT_EQ(feed(fragment(dg, {65512, 8, true})), -E2BIG);
  EXPECT_EQ(kern::host::ipfrag_queues(), 1) << "the queue stays";
  EXPECT_EQ(feed(B), -EINPROGRESS);
  EXPECT_EQ(feed(C), 0);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(frame_of(done), dg);
}

TEST_F(defrag, the_largest_datagram_reassembles) {
  constexpr int total = 65535 - (int)kIp;  // IP payload of the largest datagram
  std::vector<std::pair<int, int>> pieces;
  for (int off = 0; off < total; off += 1480) pieces.push_back({off, std::min(1480, total - off)});
  bytes pattern = fr::eth(kDst, kSrc).ipv4(kSaddr, kDaddr, {.id = kId, .proto = 17}).payload((size_t)total).build();
  for (size_t i = 0; i < pieces.size(); i++) {
    auto [off, len] = pieces[i];
    bool mf = i + 1 < pieces.size();
    EXPECT_EQ(feed(fragment(pattern, {off, len, mf}, {.id = kId})), mf ? -EINPROGRESS : 0) << off;
  }
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(frame_of(done), pattern);
}

TEST_F(defrag, a_short_or_malformed_header_is_refused) {
  bytes bad_ihl = fragment(dg, A);
  bad_ihl[kEth] = 0x44;  // IHL 4
  EXPECT_EQ(feed(bad_ihl), -EINVAL);
  bytes long_ihl = fragment(dg, {0, 8, true});
  long_ihl[kEth] = 0x4f;  // 60 bytes of header in a 28-byte packet
  EXPECT_EQ(feed(long_ihl), -EINVAL);
  EXPECT_EQ(kern::host::ipfrag_queues(), 0);
  EXPECT_EQ(kern::host::ipfrag_stats().reasm_fails, 2u);
}

// --- allocation failures: nothing is lost, no queue is left behind

TEST_F(defrag, no_memory_for_a_queue_refuses_the_fragment) {
  h.fail_next(sim::fault::alloc_atomic);
  EXPECT_EQ(feed(A), -ENOMEM);
  EXPECT_EQ(kern::host::ipfrag_queues(), 0);
  EXPECT_EQ(feed(A), -EINPROGRESS);
}

TEST_F(defrag, no_memory_for_the_datagram_drops_the_queue) {
  EXPECT_EQ(feed(A), -EINPROGRESS);
  EXPECT_EQ(feed(B), -EINPROGRESS);
  struct sk_buff *last = rx(fragment(dg, C));
  h.fail_next(sim::fault::alloc_skb);
  EXPECT_EQ(feed_skb(last), -ENOMEM);
  EXPECT_EQ(kern::host::ipfrag_queues(), 0);
  EXPECT_EQ(kern::host::ipfrag_mem(), 0);
  EXPECT_EQ(h.allocations().live_kmalloc, live0);
}

// Every allocation of a reassembly, failed in turn: each run ends with the
// datagram or an error, and the world is back where it started.
TEST_F(defrag, every_allocation_failure_unwinds) {
  std::vector<bytes> frames = {fragment(dg, B), fragment(dg, C), fragment(dg, A)};
  for (long k = 1;; k++) {
    std::vector<struct sk_buff *> skbs;
    for (const bytes &f : frames) skbs.push_back(rx(f));
    h.fail_nth(k);
    int last = 0;
    for (struct sk_buff *skb : skbs) last = feed_skb(skb);
    bool failed = !h.fail_nth_pending();
    h.fail_nth(0);
    if (!failed) {
      EXPECT_EQ(last, 0);
      ASSERT_NE(done, nullptr);
      EXPECT_EQ(frame_of(done), dg);
    } else {
      EXPECT_NE(last, 0) << "attempt " << k;
    }
    drop_done();
    h.advance(kTimeout);
    EXPECT_EQ(kern::host::ipfrag_queues(), 0) << "attempt " << k;
    EXPECT_EQ(h.allocations().live_kmalloc, live0) << "attempt " << k;
    if (!failed) break;
  }
}

}  // namespace
