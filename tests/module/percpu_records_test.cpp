// The module's per-CPU counter records: a pointer to one counter of CPU 0's
// record reaches the same counter in every other CPU's record, for the
// module-wide record as the load allocates it and for a tunnel's.
#include <gtest/gtest.h>

#include "percpu_members.h"
#include "qel_vyna.h"
#include "qtest.h"

namespace {

TEST(percpu_records, every_counter_member_follows_its_cpu) {
  sim::host h{qtest::opts(8)};
  ASSERT_EQ(h.load(), 0);
  using S = qel_pcpu_stats;
  qtest::expect_members_follow_cpu(qel_ctx.stats, &S::hook_pkts, &S::hook_bytes, &S::tx_pkts, &S::tx_bytes,
                                   &S::hw_submit_pkts, &S::hw_submit_bytes, &S::hw_pkts, &S::sw_pkts, &S::ls_pkts,
                                   &S::ls_bytes, &S::ls_flood, &S::mac_flaps);
  using T = qel_tunnel_stats;
  auto *t = alloc_percpu(T);
  qtest::expect_members_follow_cpu(t, &T::ls_pkts, &T::ls_bytes, &T::ls_flood);
  free_percpu(t);
  ASSERT_EQ(h.unload(), 0);
}

// Counts made through this_cpu_add on several CPUs are what the module's
// sums report, each counter apart from its neighbours.
TEST(percpu_records, this_cpu_counts_reach_the_sums) {
  sim::host h{qtest::opts(4)};
  ASSERT_EQ(h.load(), 0);
  for (int cpu = 0; cpu < 4; cpu++) {
    h.on_cpu(cpu, [&] {
      this_cpu_add(qel_ctx.stats->hook_bytes, 100 * (cpu + 1));
      this_cpu_inc(qel_ctx.stats->hook_pkts);
      this_cpu_add(qel_ctx.stats->tx_bytes, 7);
    });
  }
  u64 hp = 1, hb = 1, tp = 1, tb = 1;
  qel_sum_stats(&hp, &hb, &tp, &tb);
  EXPECT_EQ(hp, 4u);
  EXPECT_EQ(hb, 1000u);
  EXPECT_EQ(tp, 0u);
  EXPECT_EQ(tb, 28u);
  ASSERT_EQ(h.unload(), 0);
}

}  // namespace
