// IPv4 reassembly under concurrency: every CPU feeds fragments of the same
// datagrams in its own random order (so queues are created, completed,
// duplicated and raced for on several CPUs at once) while the control
// thread moves the clock and queues time out. Every datagram that comes
// out must be whole; at the end nothing is left. Run under ThreadSanitizer
// (races, lock order) and AddressSanitizer (use after free of a queue that
// completed or timed out elsewhere, leaks).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/ip_fragment.h"
#include "kern/jiffies.h"
#include "kern/netdevice.h"
#include "kern/skbuff.h"
#include "qtest.h"
#include "sim/frame.h"

namespace {

namespace fr = sim::frame;
using bytes = fr::bytes;

constexpr int kCpus = 4;
constexpr unsigned int kIterations = 20000;
constexpr unsigned int kIds = 24;
constexpr int kPieces = 3;
constexpr unsigned int kMinRounds = 200;
constexpr unsigned int kMaxRounds = 5000;

TEST(ip_defrag_stress, cpus_complete_duplicate_and_race_timeouts) {
  sim::host h{qtest::opts(kCpus)};
  long live0 = h.allocations().live_kmalloc;
  const fr::mac_t dst = fr::mac("02:00:00:00:00:01"), src = fr::mac("02:00:00:00:00:02");
  const u32 saddr = fr::ip4("192.0.2.1"), daddr = fr::ip4("198.51.100.7");

  // Datagram i (id i, its own payload) and its three fragments.
  std::vector<bytes> whole(kIds);
  std::vector<std::vector<bytes>> frags(kIds);
  for (unsigned int i = 0; i < kIds; i++) {
    whole[i] = fr::eth(dst, src).ipv4(saddr, daddr, {.id = (u16)i}).udp(1000, 2000).payload(1200, (u8)i).build();
    const int ip_payload = 8 + 1200;
    const int cut[kPieces + 1] = {0, 400, 800, ip_payload};
    for (int p = 0; p < kPieces; p++) {
      fr::ipv4_opts o{.id = (u16)i, .mf = p + 1 < kPieces, .frag_off = (u16)(cut[p] / 8), .proto = 17};
      frags[i].push_back(fr::eth(dst, src)
                             .ipv4(saddr, daddr, o)
                             .payload(fr::view(whole[i].data() + 34 + cut[p], (size_t)(cut[p + 1] - cut[p])))
                             .build());
    }
  }

  std::atomic<unsigned int> bad{0}, completed{0};
  std::atomic<int> running{kCpus};
  std::vector<std::thread> cpus;
  for (int cpu = 0; cpu < kCpus; cpu++) {
    cpus.emplace_back([&, cpu] {
      kern::host::thread_scope as_cpu(cpu);
      kern::host::softirq_scope softirq;                 // as the receive path runs
      std::minstd_rand r(0x9e3779b9u * (u32)(cpu + 1));  // each CPU its own sequence
      for (unsigned int n = 0; n < kIterations; n++) {
        // The poll point: queue expiries due meanwhile run here, between
        // this CPU's fragments, and the control thread's clock goes on.
        kern::host::cpu_run_timers(jiffies);
        u32 x = (u32)r();
        unsigned int id = x % kIds;
        const bytes &f = frags[id][(x >> 8) % kPieces];
        struct sk_buff *skb = alloc_skb(NET_SKB_PAD + (unsigned int)f.size(), GFP_ATOMIC);
        if (!skb) {
          bad++;
          continue;
        }
        skb_reserve(skb, NET_SKB_PAD);
        skb_put_data(skb, f.data(), (unsigned int)f.size());
        skb_reset_mac_header(skb);
        __skb_pull(skb, ETH_HLEN);
        skb_reset_network_header(skb);
        int ret = ip_defrag(&init_net, skb, IP_DEFRAG_LOCAL_DELIVER);
        if (ret == 0) {
          completed++;
          if (bytes(skb_mac_header(skb), skb_tail_pointer(skb)) != whole[id]) bad++;
          kfree_skb(skb);
        } else if (ret != -EINPROGRESS && ret != -EINVAL && ret != -ENOENT) {
          bad++;
        }
      }
      running--;
    });
  }
  for (unsigned int r = 0; r < kMaxRounds && (r < kMinRounds || running > 0); r++) h.advance(HZ);
  for (auto &t : cpus) t.join();

  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(completed.load(), 0u);
  h.advance(30 * HZ);
  EXPECT_EQ(kern::host::ipfrag_queues(), 0);
  EXPECT_EQ(kern::host::ipfrag_mem(), 0);
  EXPECT_EQ(h.allocations().live_kmalloc, live0);
}

}  // namespace
