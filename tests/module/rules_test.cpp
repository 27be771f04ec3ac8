// Rules whose breakage an ordinary test would not notice: a sum that leaves
// its outputs alone, and message limits carried over from a previous load.
#include <string>

#include "kern/byteorder.h"
#include "mac_fixture.h"

namespace {

using namespace mactest;

class rules : public table {};

// A tunnel whose counters could not be allocated reads zeros: the sum
// writes its outputs even when there is nothing to add (they start as
// garbage here, as a caller's uninitialised locals would).
TEST_F(rules, tunnel_without_counters_sums_to_zeros) {
  h.fail_next(sim::fault::alloc_percpu);
  ASSERT_EQ(qel_tunnel_add(50, QEL_ENCAP_SOFTGRE, htonl(0xc0000201), 0, 50, 0, 255), 0);
  kern::rcu_guard g;
  const struct qel_tunnel *t = qel_tunnel_find(50);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->stats, nullptr);
  u64 pkts = ~0ull, bytes = ~0ull, flood = ~0ull;
  qel_tunnel_sum_stats(t, &pkts, &bytes, &flood);
  EXPECT_EQ(pkts, 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(flood, 0u);
}

// Each load starts with fresh message limits: a limit used up just before an
// unload does not silence the next load (the clock stands still meanwhile,
// so a state carried over would still be in its interval). The table-full
// limit is pinned with the table limit; the probe limit's message needs an
// offload engine, which this build does not have.
TEST_F(rules, the_flap_report_limit_starts_fresh_at_each_load) {
  const mac_t m = mac(1);
  auto flap = [&](int moves) {
    for (int i = 0; i < moves; i++) learn(m, i % 2 ? a : b);
  };
  flap(40);  // a new record, then 39 moves: moves 10..39 are reported, three bursts
  size_t first = h.log_count("flapping");
  EXPECT_EQ(first, (size_t)DEFAULT_RATELIMIT_BURST);
  ASSERT_EQ(h.unload(), 0);
  ASSERT_EQ(h.load(), 0);
  h.log_clear();
  flap(11);  // the tenth move is reported
  EXPECT_EQ(h.log_count("flapping"), 1u) << "the flap limit carried over from the previous load";
}

}  // namespace
