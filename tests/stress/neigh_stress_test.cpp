// One neighbour under concurrency: CPU threads send through it (route
// lookup, ip_local_out, neigh_output: queueing while it resolves, sending
// at once when valid) while the control thread answers its requests, lets
// it go stale, probe and fail on the virtual clock. Run under
// ThreadSanitizer (races on the entry's state, address and queue) and
// AddressSanitizer (frames or routes lost or freed twice).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kern/arp.h"
#include "kern/host.h"
#include "kern/ip.h"
#include "kern/jiffies.h"
#include "kern/neighbour.h"
#include "kern/rcupdate.h"
#include "kern/route.h"
#include "qtest.h"
#include "sim/frame.h"

namespace {

namespace fr = sim::frame;

constexpr int kSenders = 3;  // CPUs 0..2; the control thread receives as CPU 3
constexpr unsigned int kPackets = 3000;
constexpr unsigned int kMinRounds = 200, kMaxRounds = 5000;

// kSenders CPU threads each send kPackets (send(), in softirq context)
// while the control thread runs rounds (round(r)) until they are done, at
// least kMinRounds and at most kMaxRounds.
template <class Send, class Round>
void race(Send send, Round round) {
  std::atomic<int> running{kSenders};
  std::vector<std::thread> cpus;
  for (int cpu = 0; cpu < kSenders; cpu++) {
    cpus.emplace_back([&, cpu] {
      kern::host::thread_scope as_cpu(cpu);
      kern::host::softirq_scope softirq;
      for (unsigned int i = 0; i < kPackets; i++) {
        send();
        // The poll point: this CPU's neighbour timers due meanwhile run
        // here, between its packets, and the control thread's clock goes on.
        kern::host::cpu_run_timers(jiffies);
      }
      running--;
    });
  }
  for (unsigned int r = 0; r < kMaxRounds && (r < kMinRounds || running > 0); r++) round(r);
  for (auto &t : cpus) t.join();
}

TEST(neigh_stress, senders_race_answers_and_state_changes) {
  sim::host h{qtest::opts(kSenders + 1)};
  const fr::mac_t our_mac = fr::mac("02:00:00:00:00:02"), gw_mac = fr::mac("02:00:00:00:0a:01");
  struct net_device &up = h.add_dev("up0", {.mac = our_mac, .capture = false});
  ASSERT_EQ(h.add_addr(up, "192.0.2.2/24"), 0);
  ASSERT_EQ(h.add_route("0.0.0.0/0", "192.0.2.1", up), 0);
  const fr::bytes packet =
      fr::eth(gw_mac, our_mac).ipv4(fr::ip4("192.0.2.2"), fr::ip4("198.51.100.7")).udp(5000, 6000).payload(64).build();
  const fr::bytes reply =
      fr::eth(our_mac, gw_mac).arp_reply(gw_mac, fr::ip4("192.0.2.1"), our_mac, fr::ip4("192.0.2.2")).build();
  rcu_barrier();
  const long live = h.allocations().live_kmalloc;

  std::atomic<unsigned int> bad{0};
  race(
      [&] {
        struct flowi4 fl4 = {};
        fl4.daddr = htonl(fr::ip4("198.51.100.7"));
        struct rtable *rt = ip_route_output_key(&init_net, &fl4);
        if (IS_ERR(rt)) {
          bad++;
          return;
        }
        struct sk_buff *skb = alloc_skb((unsigned int)packet.size() + 64, GFP_ATOMIC);
        skb_reserve(skb, 64);
        skb_put_data(skb, packet.data() + 14, (unsigned int)packet.size() - 14);
        skb_reset_network_header(skb);
        skb_dst_set(skb, &rt->dst);
        int rc = ip_local_out(&init_net, nullptr, skb);
        if (rc != 0) bad++;  // sent (NET_XMIT_SUCCESS) or queued: 0 either way
      },
      [&](unsigned int r) {
        switch (r % 4) {
          case 0:
          case 1: h.rx(up, reply, {.cpu = kSenders}); break;
          case 2: h.advance(HZ); break;        // retries, delay -> probe, failure
          default: h.advance(20 * HZ); break;  // reachable -> stale
        }
      });
  EXPECT_EQ(bad.load(), 0u);

  // Whatever was still waiting leaves with a last answer; nothing is lost
  // track of: every frame left on the wire or was freed with its route.
  h.rx(up, reply, {.cpu = kSenders});
  EXPECT_GT(h.tx(up).total(), 0u);
  rcu_barrier();
  EXPECT_EQ(h.allocations().live_kmalloc - live, 1) << "the entry alone is left";
}

// Senders copy the entry's address without its lock while the control
// thread switches it between two addresses: every frame carries one of the
// two whole, never a mix of both.
TEST(neigh_stress, senders_copy_an_address_that_changes_whole) {
  sim::host h{qtest::opts(kSenders + 1)};
  const fr::mac_t our_mac = fr::mac("02:00:00:00:00:02");
  const fr::mac_t mac_a = fr::mac("02:aa:aa:aa:aa:aa"), mac_b = fr::mac("02:55:55:55:55:55");
  struct net_device &up = h.add_dev("up0", {.mac = our_mac});
  ASSERT_EQ(h.add_addr(up, "192.0.2.2/24"), 0);
  __be32 gw = htonl(fr::ip4("192.0.2.1"));
  struct neighbour *n = __neigh_create(&arp_tbl, &gw, &up, true);
  ASSERT_FALSE(IS_ERR(n));
  ASSERT_EQ(neigh_update(n, mac_a.data(), NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
  const fr::bytes packet =
      fr::eth(mac_a, our_mac).ipv4(fr::ip4("192.0.2.2"), fr::ip4("192.0.2.1")).udp(5000, 6000).payload(64).build();

  race(
      [&] {
        kern::rcu_guard g;
        struct sk_buff *skb = alloc_skb((unsigned int)packet.size() + 64, GFP_ATOMIC);
        skb_reserve(skb, 64);
        skb_put_data(skb, packet.data() + 14, (unsigned int)packet.size() - 14);
        skb_reset_network_header(skb);
        skb->protocol = htons(ETH_P_IP);
        skb->dev = &up;
        neigh_output(n, skb, false);
      },
      [&](unsigned int r) {
        neigh_update(n, (r & 1 ? mac_a : mac_b).data(), NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN,
                     0);
      });
  neigh_release(n);

  std::vector<sim::captured> sent = h.tx(up).frames();
  ASSERT_EQ(sent.size(), kSenders * kPackets);
  unsigned int torn = 0, seen_a = 0, seen_b = 0;
  for (const sim::captured &f : sent) {
    fr::mac_t dst;
    std::copy(f.bytes.begin(), f.bytes.begin() + 6, dst.begin());
    if (dst == mac_a) seen_a++;
    else if (dst == mac_b) seen_b++;
    else torn++;
  }
  EXPECT_EQ(torn, 0u) << "a frame carried part of each address";
  EXPECT_GT(seen_a, 0u);
}

}  // namespace
