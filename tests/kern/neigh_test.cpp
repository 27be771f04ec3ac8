// Neighbours with ARP: resolution with retries and failure, the bounded
// queue while resolving, the reachable/stale/delay/probe cycle on the
// virtual clock, requests answered and learned from, and the entry's
// lifetime (freed one grace period after its last reference).
#include <gtest/gtest.h>

#include "ipv4_env.h"
#include "kern/neighbour.h"
#include "kern/rcupdate.h"
#include "kern/rtnetlink.h"

namespace {

using namespace ipv4_env;
using neigh = env;

TEST_F(neigh, frames_wait_for_the_answer_and_leave_in_order_after_it) {
  std::vector<bytes> sent;
  for (std::uint16_t id = 1; id <= 3; id++) {
    sent.push_back(udp_packet(kFarIp, 20, {.id = id}));
    EXPECT_EQ(send(sent.back(), kFarIp), 0) << "queued counts as sent";
  }
  EXPECT_EQ(state(kGwIp), NUD_INCOMPLETE);
  ASSERT_EQ(h.tx(up).size(), 1u) << "one request, however many frames wait";
  sim::captured req = h.tx(up).pop();
  EXPECT_EQ(req.bytes, arp_request_for(kGwIp)) << "broadcast from the route's device, asking for the gateway";
  EXPECT_EQ(req.protocol, ETH_P_ARP);

  EXPECT_EQ(h.rx(up, arp_reply_from(kGwIp, kGwMac)), NET_RX_SUCCESS);
  EXPECT_EQ(state(kGwIp), NUD_REACHABLE);
  ASSERT_EQ(h.tx(up).size(), 3u);
  for (auto &ip : sent) EXPECT_EQ(h.tx(up).pop().bytes, on_wire(kGwMac, ip));

  // Resolved: the next frame goes at once, with no request.
  bytes next = udp_packet(kFarIp, 20, {.id = 4});
  EXPECT_EQ(send(next, kFarIp), NET_XMIT_SUCCESS);
  ASSERT_EQ(h.tx(up).size(), 1u);
  EXPECT_EQ(h.tx(up).pop().bytes, on_wire(kGwMac, next));
}

// A new address is written inside the entry's address sequence, so that a
// sender copying it without the lock retries; a confirmation of the same
// address writes nothing.
TEST_F(neigh, an_address_change_moves_the_address_sequence) {
  __be32 gw = be(kGwIp);
  struct neighbour *n = __neigh_create(&arp_tbl, &gw, &up, true);
  ASSERT_FALSE(IS_ERR(n));
  const u8 a[ETH_ALEN] = {2, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}, b[ETH_ALEN] = {2, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb};
  const u32 admin = NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN;
  ASSERT_EQ(neigh_update(n, a, NUD_PERMANENT, admin, 0), 0);
  unsigned int seq = read_seqcount_begin(&n->ha_seq);
  ASSERT_EQ(neigh_update(n, a, NUD_PERMANENT, admin, 0), 0);
  EXPECT_FALSE(read_seqcount_retry(&n->ha_seq, seq)) << "the same address was written again";
  ASSERT_EQ(neigh_update(n, b, NUD_PERMANENT, admin, 0), 0);
  EXPECT_TRUE(read_seqcount_retry(&n->ha_seq, seq)) << "a new address outside the sequence";
  u8 copy[MAX_ADDR_LEN] = {};
  neigh_ha_snapshot(copy, n, &up);
  EXPECT_EQ(memcmp(copy, b, ETH_ALEN), 0);
  EXPECT_EQ(copy[ETH_ALEN], 0) << "only addr_len bytes are copied";
  neigh_release(n);
}

TEST_F(neigh, unanswered_requests_are_retried_each_second_then_the_entry_fails) {
  rcu_barrier();  // what earlier changes left to free is gone before counting
  long live = h.allocations().live_kmalloc;
  ASSERT_EQ(send(udp_packet(kFarIp, 20), kFarIp), 0);
  ASSERT_EQ(send(udp_packet(kFarIp, 20), kFarIp), 0);
  // Requests at 0, 1 and 2 s; failure at 3 s, with nothing more sent.
  for (int second = 0; second < 3; second++) {
    ASSERT_EQ(h.tx(up).size(), 1u) << "at " << second << " s";
    EXPECT_EQ(h.tx(up).pop().bytes, arp_request_for(kGwIp));
    EXPECT_EQ(state(kGwIp), NUD_INCOMPLETE);
    h.advance(HZ - 1);
    EXPECT_TRUE(h.tx(up).empty()) << "a retry came early";
    h.advance(1);
  }
  EXPECT_TRUE(h.tx(up).empty());
  EXPECT_EQ(state(kGwIp), NUD_FAILED);
  rcu_barrier();
  // The entry is still there (with its table reference), the queued frames are gone.
  EXPECT_EQ(h.allocations().live_kmalloc - live, 1) << "the entry alone: queued frames and their routes are gone";

  // A failed entry starts over on the next frame.
  bytes again = udp_packet(kFarIp, 20, {.id = 9});
  EXPECT_EQ(send(again, kFarIp), 0);
  EXPECT_EQ(state(kGwIp), NUD_INCOMPLETE);
  ASSERT_EQ(h.tx(up).size(), 1u);
  EXPECT_EQ(h.tx(up).pop().bytes, arp_request_for(kGwIp));
  h.rx(up, arp_reply_from(kGwIp, kGwMac));
  ASSERT_EQ(h.tx(up).size(), 1u);
  EXPECT_EQ(h.tx(up).pop().bytes, on_wire(kGwMac, again));
}

TEST_F(neigh, the_queue_while_resolving_is_bounded_and_keeps_the_newest) {
  const unsigned int limit = arp_tbl.parms.queue_len;
  const unsigned int extra = 5;
  rcu_barrier();  // what earlier changes left to free is gone before counting
  long live = h.allocations().live_kmalloc;
  for (unsigned int i = 0; i < limit + extra; i++)
    ASSERT_EQ(send(udp_packet(kFarIp, 8, {.id = (std::uint16_t)(i + 1)}), kFarIp), 0);
  rcu_barrier();
  // Each queued frame holds its route: frame and route of the oldest went.
  EXPECT_EQ(h.allocations().live_kmalloc - live, 2 * (long)limit + 1) << "the entry, and what it queued";
  h.tx(up).clear();
  h.rx(up, arp_reply_from(kGwIp, kGwMac));
  ASSERT_EQ(h.tx(up).size(), limit);
  for (unsigned int i = 0; i < limit; i++)
    EXPECT_EQ(fr::be16(h.tx(up).pop().bytes, 14 + 4), extra + i + 1) << "frame " << i << " out of order";
}

TEST_F(neigh, reachable_goes_stale_then_delay_then_probes_by_unicast) {
  resolve_gateway();
  // Reachable for a random 15..45 s after the confirmation, then stale.
  h.advance(46 * HZ);
  EXPECT_EQ(state(kGwIp), NUD_STALE);
  EXPECT_TRUE(h.tx(up).empty()) << "going stale sends nothing";

  // A stale entry is used at once and checked after delay_probe_time.
  bytes ip = udp_packet(kFarIp, 10, {.id = 77});
  EXPECT_EQ(send(ip, kFarIp), NET_XMIT_SUCCESS);
  ASSERT_EQ(h.tx(up).size(), 1u);
  EXPECT_EQ(h.tx(up).pop().bytes, on_wire(kGwMac, ip));
  EXPECT_EQ(state(kGwIp), NUD_DELAY);
  h.advance(5 * HZ);
  EXPECT_EQ(state(kGwIp), NUD_PROBE);
  // Three unicast requests to the address we have, a second apart, then failure.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(h.tx(up).size(), 1u) << "probe " << i;
    EXPECT_EQ(h.tx(up).pop().bytes, arp_request_for(kGwIp, kGwMac));
    h.advance(HZ);
  }
  EXPECT_EQ(state(kGwIp), NUD_FAILED);
  EXPECT_TRUE(h.tx(up).empty());
}

TEST_F(neigh, an_answer_while_probing_makes_the_entry_reachable_again) {
  resolve_gateway();
  h.advance(46 * HZ);
  send(udp_packet(kFarIp, 10), kFarIp);
  h.advance(5 * HZ);
  ASSERT_EQ(state(kGwIp), NUD_PROBE);
  h.tx(up).clear();
  h.rx(up, arp_reply_from(kGwIp, kGwMac));
  EXPECT_EQ(state(kGwIp), NUD_REACHABLE);
  h.advance(10 * HZ);
  EXPECT_TRUE(h.tx(up).empty()) << "no more probes once confirmed";
  EXPECT_EQ(state(kGwIp), NUD_REACHABLE);
}

TEST_F(neigh, requests_for_our_address_are_answered_and_teach_us_the_sender) {
  const fr::mac_t peer = fr::mac("02:00:00:00:00:33");
  const std::uint32_t peer_ip = fr::ip4("192.0.2.33");
  struct {
    const char *what;
    std::uint32_t target;
    bool answered;
  } cases[] = {
      {"for us", kOurIp, true},
      {"for another host", fr::ip4("192.0.2.44"), false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes req = fr::eth(kBroadcast, peer).arp_request(peer, peer_ip, c.target).build();
    EXPECT_EQ(h.rx(up, req), NET_RX_SUCCESS);
    if (c.answered) {
      ASSERT_EQ(h.tx(up).size(), 1u);
      EXPECT_EQ(h.tx(up).pop().bytes, fr::eth(peer, kOurMac).arp_reply(kOurMac, kOurIp, peer, peer_ip).build());
      EXPECT_EQ(state(peer_ip), NUD_STALE) << "the asker is learned";
    } else {
      EXPECT_TRUE(h.tx(up).empty());
    }
  }
  // A request from a host we hold an entry for refreshes its address.
  const fr::mac_t moved = fr::mac("02:00:00:00:00:34");
  h.advance(2 * HZ);  // past the lock time
  h.rx(up, fr::eth(kBroadcast, moved).arp_request(moved, peer_ip, fr::ip4("192.0.2.44")).build());
  bytes ip = udp_packet(peer_ip, 4);
  EXPECT_EQ(send(ip, peer_ip), NET_XMIT_SUCCESS);
  ASSERT_EQ(h.tx(up).size(), 1u);
  EXPECT_EQ(h.tx(up).pop().bytes, on_wire(moved, ip));

  // Malformed ARP is dropped: wrong lengths, a short message.
  bytes bad = fr::eth(kBroadcast, peer).arp_request(peer, peer_ip, kOurIp).build();
  bad[14 + 4] = 8;  // hardware address length
  EXPECT_EQ(h.rx(up, bad), NET_RX_DROP);
  bytes cut = fr::eth(kBroadcast, peer).arp_request(peer, peer_ip, kOurIp).build();
  cut.resize(14 + 20);
  EXPECT_EQ(h.rx(up, cut), NET_RX_DROP);
  EXPECT_TRUE(h.tx(up).empty());
}

// The gateway asking for our address tells us nothing new: the entry stays
// reachable, and reachability still runs from the last confirmation.
TEST_F(neigh, a_request_from_a_reachable_neighbour_neither_demotes_nor_confirms_it) {
  resolve_gateway();
  const unsigned long reachable = (unsigned long)arp_tbl.parms.reachable_time;
  ASSERT_GT(reachable, 10ul * HZ);
  h.advance(10 * HZ);
  ASSERT_EQ(h.rx(up, fr::eth(kBroadcast, kGwMac).arp_request(kGwMac, kGwIp, kOurIp).build()), NET_RX_SUCCESS);
  ASSERT_EQ(h.tx(up).size(), 1u);
  EXPECT_EQ(h.tx(up).pop().bytes, fr::eth(kGwMac, kOurMac).arp_reply(kOurMac, kOurIp, kGwMac, kGwIp).build());
  EXPECT_EQ(state(kGwIp), NUD_REACHABLE) << "hearing from a known neighbour does not demote it";
  h.advance(reachable - 10 * HZ + HZ);
  EXPECT_EQ(state(kGwIp), NUD_STALE) << "reachable_time after the reply, not after the request";
}

// Replies to us keep confirming the entry: reachable_time runs from the
// latest, also when it came after the timer first looked.
TEST_F(neigh, replies_to_a_reachable_entry_keep_confirming_it) {
  resolve_gateway();
  const unsigned long reachable = (unsigned long)arp_tbl.parms.reachable_time;
  h.advance(2 * HZ);
  ASSERT_EQ(h.rx(up, arp_reply_from(kGwIp, kGwMac)), NET_RX_SUCCESS);
  h.advance(reachable - HZ);  // reachable_time + 1 s after the resolution
  EXPECT_EQ(state(kGwIp), NUD_REACHABLE) << "kept by the reply at 2 s";
  ASSERT_EQ(h.rx(up, arp_reply_from(kGwIp, kGwMac)), NET_RX_SUCCESS);
  h.advance(2 * HZ);
  EXPECT_EQ(state(kGwIp), NUD_REACHABLE) << "kept by the second reply";
  h.advance(reachable);
  EXPECT_EQ(state(kGwIp), NUD_STALE) << "reachable_time after the second reply";
  EXPECT_TRUE(h.tx(up).empty());
}

// Only a reply sent to us confirms reachability; a broadcast one resolves
// the entry as stale, so the frame that waited leaves and the entry is
// checked after the delay.
TEST_F(neigh, a_broadcast_reply_resolves_the_entry_as_stale) {
  bytes ip = udp_packet(kFarIp, 20, {.id = 3});
  ASSERT_EQ(send(ip, kFarIp), 0);
  h.tx(up).clear();
  EXPECT_EQ(h.rx(up, fr::eth(kBroadcast, kGwMac).arp_reply(kGwMac, kGwIp, kOurMac, kOurIp).build()), NET_RX_SUCCESS);
  EXPECT_EQ(state(kGwIp), NUD_DELAY);
  ASSERT_EQ(h.tx(up).size(), 1u);
  EXPECT_EQ(h.tx(up).pop().bytes, on_wire(kGwMac, ip));
}

// Replies back to back: within the lock time (1 s) after the last change the
// first answer stands; a reply that changes nothing does not restart that
// time, so a new address then takes over.
TEST_F(neigh, within_the_lock_time_the_first_reply_wins) {
  const fr::mac_t other = fr::mac("02:00:00:00:0a:02");
  resolve_gateway();
  struct {
    unsigned long after;  // since the previous step
    fr::mac_t from;       // the reply's sender
    fr::mac_t used;       // where traffic goes next
  } steps[] = {
      {HZ / 2, other, kGwMac},   // 0.5 s: refused
      {HZ / 4, kGwMac, kGwMac},  // 0.75 s: the same address again, no change
      {HZ / 2, other, other},    // 1.25 s: past the lock time of the resolution
  };
  for (auto &s : steps) {
    h.advance(s.after);
    ASSERT_EQ(h.rx(up, arp_reply_from(kGwIp, s.from)), NET_RX_SUCCESS);
    bytes ip = udp_packet(kFarIp, 10);
    ASSERT_EQ(send(ip, kFarIp), NET_XMIT_SUCCESS);
    ASSERT_EQ(h.tx(up).size(), 1u);
    EXPECT_EQ(h.tx(up).pop().bytes, on_wire(s.used, ip));
  }
}

TEST_F(neigh, an_unsolicited_reply_creates_nothing) {
  const std::uint32_t other = fr::ip4("192.0.2.50");
  EXPECT_EQ(h.rx(up, arp_reply_from(other, fr::mac("02:00:00:00:00:50"))), NET_RX_SUCCESS);
  EXPECT_FALSE(state(other).has_value());
}

// An entry outlives its table while held, and is freed one grace period
// after its last reference goes; its device reference goes with it.
TEST_F(neigh, a_held_entry_outlives_its_device_and_goes_after_a_grace_period) {
  struct net_device &side = h.add_dev("side0");
  ASSERT_EQ(h.add_addr(side, "203.0.113.2/24"), 0);
  struct neighbour *n = nullptr;
  h.on_cpu(0, [&] {
    kern::rcu_guard g;
    struct neighbour *found = ip_neigh_gw4(&side, be(fr::ip4("203.0.113.1")));
    ASSERT_FALSE(IS_ERR(found));
    n = neigh_hold_safe(found);
  });
  ASSERT_NE(n, nullptr);
  neigh_hold(n);  // two holders
  rcu_barrier();  // what earlier changes left to free is gone before counting
  long live = h.allocations().live_kmalloc;

  // The device goes: the entry leaves the table, holders keep a dead one
  // whose output drops.
  {
    kern::rtnl_guard g;
    dev_close(&side);
  }
  EXPECT_TRUE(n->dead);
  h.on_cpu(0, [&] {
    struct sk_buff *skb = alloc_skb(64, GFP_ATOMIC);
    skb_put(skb, 20);
    skb_reset_network_header(skb);
    skb->dev = &side;
    EXPECT_EQ(neigh_output(n, skb, false), -ENETDOWN);
  });
  EXPECT_TRUE(h.tx(side).empty());

  neigh_release(n);
  rcu_barrier();
  EXPECT_EQ(h.allocations().live_kmalloc, live) << "freed with a holder left";
  {
    kern::rcu_guard g;  // a reader that found the entry before its last reference went
    neigh_release(n);
    EXPECT_EQ(h.allocations().live_kmalloc, live) << "freed inside a read section";
    EXPECT_TRUE(READ_ONCE(n->dead));
  }
  rcu_barrier();
  EXPECT_EQ(h.allocations().live_kmalloc, live - 1) << "the last reference went and the entry stayed";
}

}  // namespace

namespace {

using namespace ipv4_env;

// The request goes out of the route's device, from that device's address,
// for the route's next hop: the gateway, or the destination itself when it
// is on the link.
TEST_F(neigh, the_request_asks_for_the_next_hop_on_the_routes_device) {
  const fr::mac_t lan_mac = fr::mac("02:00:00:00:01:01");
  struct net_device &lan = h.add_dev("lan0", {.mac = lan_mac});
  ASSERT_EQ(h.add_addr(lan, "10.1.0.1/16"), 0);
  ASSERT_EQ(h.add_route("10.9.0.0/16", "10.1.0.254", lan), 0);
  struct {
    const char *to;
    struct net_device *dev;
    fr::mac_t mac;
    const char *from;
    const char *asks;
  } cases[] = {
      {"10.9.3.4", &lan, lan_mac, "10.1.0.1", "10.1.0.254"},
      {"10.1.7.7", &lan, lan_mac, "10.1.0.1", "10.1.7.7"},
      {"192.0.2.77", &up, kOurMac, "192.0.2.2", "192.0.2.77"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.to);
    bytes ip = ip_part(fr::eth(kGwMac, c.mac).ipv4(fr::ip4(c.from), fr::ip4(c.to)).udp(1, 2).payload(8).build());
    ASSERT_EQ(send(ip, fr::ip4(c.to)), 0);
    struct net_device *other = c.dev == &up ? &lan : &up;
    EXPECT_TRUE(h.tx(*other).empty()) << "a request left through " << other->name;
    ASSERT_EQ(h.tx(*c.dev).size(), 1u);
    EXPECT_EQ(h.tx(*c.dev).pop().bytes,
              fr::eth(kBroadcast, c.mac).arp(1, c.mac, fr::ip4(c.from), fr::mac_t{}, fr::ip4(c.asks)).build());
    EXPECT_EQ(state(fr::ip4(c.asks), c.dev), NUD_INCOMPLETE);
  }
}

// Frames waiting on an entry whose device goes are freed with their routes,
// and the device's unregistration completes (no reference left behind).
TEST_F(neigh, frames_waiting_on_a_departing_device_are_freed) {
  // What a device with an address leaves live once it is gone, with and
  // without frames waiting on one of its neighbours: the same.
  auto left_after = [&](int queued) {
    struct net_device &lan = h.add_dev("lan0");
    EXPECT_EQ(h.add_addr(lan, "10.1.0.1/16"), 0);
    rcu_barrier();
    long live = h.allocations().live_kmalloc;
    for (int i = 0; i < queued; i++) EXPECT_EQ(send(udp_packet(fr::ip4("10.1.7.7"), 8), fr::ip4("10.1.7.7")), 0);
    if (queued) {
      EXPECT_EQ(state(fr::ip4("10.1.7.7"), &lan), NUD_INCOMPLETE);
    }
    h.del_dev(lan);
    rcu_barrier();
    EXPECT_EQ(h.dev("lan0"), nullptr);
    return h.allocations().live_kmalloc - live;
  };
  long bare = left_after(0);
  EXPECT_EQ(left_after(3), bare) << "queued frames, their routes or the entry survived the device";
  h.advance(5 * HZ);  // no timer of the entry is left to run
}

}  // namespace
