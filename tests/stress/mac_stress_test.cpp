// The MAC table under concurrency: CPU threads learn (new MACs up to the
// table limit, and a shared set of MACs that keep moving between
// interfaces and VLANs) and look up, while the control thread flushes,
// forgets, removes by device and runs aging passes through the workqueue.
// Run under ThreadSanitizer (races, lock order) and AddressSanitizer
// (use after free of replaced or removed records, leaks).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/rhashtable.h"
#include "qel_vyna.h"
#include "qtest.h"

namespace {

constexpr int kCpus = 4;
constexpr unsigned int kIterations = 20000;
constexpr unsigned int kShared = 64;       // MACs every CPU learns: moves and flaps
constexpr unsigned int kMinRounds = 400;   // control operations while the CPUs run,
constexpr unsigned int kMaxRounds = 5000;  // at least the first, at most the second

void mac_of(u8 *m, unsigned int n) {
  m[0] = 0x02;
  m[1] = 0x00;
  m[2] = (u8)(n >> 24);
  m[3] = (u8)(n >> 16);
  m[4] = (u8)(n >> 8);
  m[5] = (u8)n;
}

// xorshift: each thread its own deterministic sequence.
struct rng {
  u32 s;
  u32 next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

TEST(mac_stress, learners_race_maintenance_and_aging) {
  sim::host h{qtest::opts(kCpus)};
  ASSERT_EQ(h.load(), 0);
  std::vector<net_device *> devs = {&h.add_dev("wlan0-v20"), &h.add_dev("wlan0-v30"), &h.add_dev("wlan1-v20"),
                                    &h.add_dev("eth1")};
  const u16 vlans[] = {20, 30, 20, 40};
  // Short enough that every pass expires most of the table.
  WRITE_ONCE(qel_ctx.mac_timeout, 50UL);

  std::atomic<unsigned int> bad{0};
  auto known = [&](net_device *d) {
    for (auto *x : devs)
      if (x == d) return true;
    return false;
  };

  std::atomic<int> running{kCpus};
  std::vector<std::thread> cpus;
  for (int cpu = 0; cpu < kCpus; cpu++) {
    cpus.emplace_back([&, cpu] {
      kern::host::thread_scope as_cpu(cpu);
      kern::host::softirq_scope softirq;  // as the ingress hook runs
      rng r{0x9e3779b9u * (u32)(cpu + 1)};
      u8 m[ETH_ALEN];
      for (unsigned int i = 0; i < kIterations; i++) {
        const u32 x = r.next();
        const unsigned int d = x % devs.size();
        if (x & 0x100) mac_of(m, (x >> 9) % kShared);
        else mac_of(m, 0x10000u * (u32)(cpu + 1) + i);  // new, until the table is full
        qel_mac_learn(m, devs[d], vlans[d], d == 3);

        u16 vlan = 0xffff;
        bool is_port = false;
        net_device *got = qel_mac_lookup(m, &vlan);
        if (got && (!known(got) || vlan == 0xffff)) bad++;
        got = qel_mac_lookup_fresh(m, &vlan, &is_port, 30 * HZ);
        if (got && !known(got)) bad++;
        (void)qel_mac_ppe_eligible(m, nullptr, vlans[d]);
      }
      running--;
    });
  }

  u8 m[ETH_ALEN];
  for (unsigned int r = 0; r < kMaxRounds && (r < kMinRounds || running > 0); r++) {
    switch (r % 5) {
      case 0: qel_mac_flush(); break;
      case 1:
        mac_of(m, r % kShared);
        (void)qel_mac_forget(m, "wlan0");
        break;
      case 2: qel_mac_remove_by_dev(devs[r % devs.size()]); break;
      case 3:
        h.advance(QEL_MAC_GC_INTERVAL);  // one aging pass on this thread
        break;
      default:
        h.advance(QEL_MAC_REFRESH + 1);  // known MACs take the locked refresh
        break;
    }
  }
  for (auto &t : cpus) t.join();

  EXPECT_EQ(bad.load(), 0u);
  EXPECT_LE(atomic_read(&qel_ctx.mac_table.nelems), QEL_MAC_TABLE_MAX);

  // Every record left is whole: one per MAC, on a known interface with its VLAN.
  unsigned int walked = 0;
  struct rhashtable_iter iter;
  rhashtable_walk_enter(&qel_ctx.mac_table, &iter);
  rhashtable_walk_start(&iter);
  for (void *p; (p = rhashtable_walk_next(&iter)) != nullptr;) {
    if (IS_ERR(p)) continue;
    auto *e = (qel_mac_entry *)p;
    walked++;
    u16 vlan = 0;
    EXPECT_EQ(qel_mac_lookup(e->mac, &vlan), e->dev);
    EXPECT_EQ(vlan, e->vlan);
    EXPECT_TRUE(known(e->dev));
  }
  rhashtable_walk_stop(&iter);
  rhashtable_walk_exit(&iter);
  EXPECT_EQ(walked, (unsigned int)atomic_read(&qel_ctx.mac_table.nelems));

  qel_mac_flush();
  EXPECT_EQ(atomic_read(&qel_ctx.mac_table.nelems), 0);
  EXPECT_EQ(h.unload(), 0);
}

}  // namespace
