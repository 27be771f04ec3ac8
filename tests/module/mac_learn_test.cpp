// Learning and the lookups: the new record, refresh granularity, moves and
// flap reports, the table limit, allocation failure, what the lookups
// return and write, and the per-load reset of the table's counters.
#include <gtest/gtest.h>

#include <string>

#include "mac_fixture.h"

namespace {

using namespace mactest;

class learn : public table {};

TEST_F(learn, a_new_record_starts_fresh_with_incarnation_one) {
  h.advance(7);
  table::learn(mac(1), a, 20, true);
  auto e = entry(mac(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->incarnation, 1u);
  EXPECT_EQ(e->dev, a);
  EXPECT_EQ(e->vlan, 20);
  EXPECT_TRUE(e->is_port);
  EXPECT_EQ(e->last_seen, h.now());
  EXPECT_EQ(e->last_move, 0u);
  EXPECT_EQ(e->moves, 0);
  EXPECT_EQ(e->hw_state, QEL_MAC_HW_NONE);
  EXPECT_FALSE(e->activity);
  EXPECT_EQ(e->activity_epoch, 0u);
  EXPECT_EQ(e->probe_seq, 0u);
  EXPECT_EQ(e->probe_hold_until, 0u);
  EXPECT_EQ(count(), 1);

  table::learn(mac(2), b);
  EXPECT_EQ(entry(mac(2))->incarnation, 2u);
}

TEST_F(learn, a_known_mac_is_refreshed_only_after_more_than_a_second) {
  const unsigned long t0 = h.now();
  table::learn(mac(1), a);
  h.advance(QEL_MAC_REFRESH);
  table::learn(mac(1), a);
  EXPECT_EQ(entry(mac(1))->last_seen, t0);
  h.advance(1);
  table::learn(mac(1), a);
  auto e = entry(mac(1));
  EXPECT_EQ(e->last_seen, t0 + QEL_MAC_REFRESH + 1);
  EXPECT_EQ(e->incarnation, 1u);  // the same record, refreshed in place
  EXPECT_EQ(count(), 1);
}

TEST_F(learn, a_move_replaces_the_record) {
  struct {
    const char *what;
    net_device *to;
    u16 vlan;
    bool is_port;
  } cases[] = {
      {"another interface", b, 20, true},
      {"the same interface with another VLAN", a, 30, false},
  };
  unsigned int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    net_device *to = c.to;
    mac_t m = mac(++n);
    table::learn(m, a, 20, false);
    auto before = entry(m);
    ASSERT_TRUE(before);
    h.advance(10);
    table::learn(m, to, c.vlan, c.is_port);
    auto after = entry(m);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->dev, to);
    EXPECT_EQ(after->vlan, c.vlan);
    EXPECT_EQ(after->is_port, c.is_port);
    EXPECT_GT(after->incarnation, before->incarnation);
    EXPECT_EQ(after->moves, 1);
    EXPECT_EQ(after->last_move, h.now());
    EXPECT_EQ(after->last_seen, h.now());
    u16 vlan = 0;
    EXPECT_EQ(qel_mac_lookup(m.data(), &vlan), to);
    EXPECT_EQ(vlan, c.vlan);
  }
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(h.log_count("flapping"), 0u);
}

TEST_F(learn, flapping_is_counted_per_cpu_and_reported_from_the_tenth_move) {
  const mac_t m = mac(1);
  net_device *devs[2] = {a, b};
  h.on_cpu(2, [&] { table::learn(m, a); });
  // Every half second to the other interface: moves 1, 2, 3, ...
  for (unsigned int i = 1; i <= 21; i++) {
    h.advance(50);
    h.on_cpu(2, [&] { table::learn(m, devs[i % 2]); });
    ASSERT_EQ(entry(m)->moves, i);
    ASSERT_EQ(flaps_on(2), i >= 10 ? i - 9 : 0u) << "move " << i;
  }
  EXPECT_EQ(flaps_on(0) + flaps_on(1) + flaps_on(3), 0u);
  u64 p, b_, f, flaps;
  qel_sum_local_switch(&p, &b_, &f, &flaps);
  EXPECT_EQ(flaps, 12u);

  // Move 10 came back from wlan1-v20, move 11 went there again.
  std::vector<std::string> lines;
  for (auto &l : h.log())
    if (l.text.find("flapping") != std::string::npos) {
      EXPECT_EQ(l.level, LOGLEVEL_WARNING);
      lines.push_back(l.text);
    }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "qel_vyna: MAC 02:00:00:00:00:01 vlan 20 flapping wlan1-v20 -> wlan0-v20 (10 moves/s) — check for an L2 loop");
  EXPECT_EQ(
      lines[1],
      "qel_vyna: MAC 02:00:00:00:00:01 vlan 20 flapping wlan0-v20 -> wlan1-v20 (11 moves/s) — check for an L2 loop");
  // Moves 10..19 fill one 5 s window; move 20 is suppressed; move 21 opens
  // the next window. The counter counted all twelve.
  EXPECT_EQ(lines.size(), 11u);
  EXPECT_EQ(
      lines.back(),
      "qel_vyna: MAC 02:00:00:00:00:01 vlan 20 flapping wlan0-v20 -> wlan1-v20 (21 moves/s) — check for an L2 loop");
}

TEST_F(learn, a_move_a_full_window_after_the_previous_restarts_the_count) {
  struct {
    unsigned long gap;
    u16 moves;
  } cases[] = {{QEL_MAC_FLAP_WINDOW - 1, 2}, {QEL_MAC_FLAP_WINDOW, 1}, {QEL_MAC_FLAP_WINDOW + 1, 1}, {30000, 1}};
  unsigned int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.gap);
    mac_t m = mac(++n);
    table::learn(m, a);
    table::learn(m, b);
    ASSERT_EQ(entry(m)->moves, 1);
    h.advance(c.gap);
    table::learn(m, a);
    EXPECT_EQ(entry(m)->moves, c.moves);
  }
}

TEST_F(learn, the_move_count_wraps_at_16_bits_and_reporting_resumes_at_ten) {
  const mac_t m = mac(1);
  net_device *devs[2] = {a, b};
  table::learn(m, a);
  // All within one jiffy: each move is inside the window of the previous.
  for (unsigned int i = 1; i <= 65535; i++) table::learn(m, devs[i % 2]);
  ASSERT_EQ(entry(m)->moves, 65535);
  const u64 flaps = flaps_on(0);
  EXPECT_EQ(flaps, 65535u - 9);
  table::learn(m, devs[0]);
  EXPECT_EQ(entry(m)->moves, 0);
  EXPECT_EQ(flaps_on(0), flaps);
  // Moves 99 jiffies apart keep counting from 0 and let the message's
  // rate limit reopen before the count reaches 10 again.
  for (unsigned int k = 1; k <= 10; k++) {
    h.advance(QEL_MAC_FLAP_WINDOW - 1);
    table::learn(m, devs[k % 2]);
    ASSERT_EQ(entry(m)->moves, k);
  }
  EXPECT_EQ(flaps_on(0), flaps + 1);
  EXPECT_EQ(h.log_count("(10 moves/s)"), 2u);
}

TEST_F(learn, a_full_table_refuses_new_macs_but_refreshes_and_moves_known_ones) {
  for (unsigned int i = 0; i < QEL_MAC_TABLE_MAX; i++) table::learn(mac(i), a);
  ASSERT_EQ(count(), QEL_MAC_TABLE_MAX);
  h.log_clear();

  table::learn(mac(5000), a, 30);  // 5000 = 0x1388
  EXPECT_FALSE(entry(mac(5000)));
  EXPECT_EQ(qel_mac_full_count(), 1u);
  ASSERT_EQ(h.log().size(), 1u);
  EXPECT_EQ(h.log()[0].level, LOGLEVEL_WARNING);
  EXPECT_EQ(h.log()[0].text, "qel_vyna: MAC table full (4096), 02:00:00:00:13:88 vlan 30 not learned");

  h.advance(QEL_MAC_REFRESH + 1);
  table::learn(mac(7), a);
  EXPECT_EQ(entry(mac(7))->last_seen, h.now());
  table::learn(mac(8), b);
  EXPECT_EQ(entry(mac(8))->dev, b);
  EXPECT_EQ(count(), QEL_MAC_TABLE_MAX);
  EXPECT_EQ(qel_mac_full_count(), 1u);

  // Every refusal counts; the warning is rate-limited on its own.
  for (unsigned int i = 0; i < 20; i++) table::learn(mac(6000 + i), a);
  EXPECT_EQ(qel_mac_full_count(), 21u);
  EXPECT_EQ(h.log_count("MAC table full"), 10u);
}

TEST_F(learn, an_allocation_failure_learns_nothing_and_logs_nothing) {
  table::learn(mac(1), a);
  h.log_clear();
  struct {
    const char *what;
    mac_t m;
    net_device *dev;
    net_device *after;
  } cases[] = {
      {"a new MAC", mac(2), a, nullptr},
      {"a move", mac(1), b, a},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    h.fail_next(sim::fault::alloc_atomic);
    table::learn(c.m, c.dev);
    EXPECT_EQ(qel_mac_lookup(c.m.data(), nullptr), c.after);
  }
  EXPECT_TRUE(h.log().empty());
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(entry(mac(1))->moves, 0);
  EXPECT_EQ(qel_mac_full_count(), 0u);
  // The failed attempts took no incarnation number.
  table::learn(mac(3), a);
  EXPECT_EQ(entry(mac(3))->incarnation, 2u);
}

TEST_F(learn, lookup_fresh_needs_an_age_below_max_age) {
  struct {
    unsigned long max_age;
    unsigned long age;
    bool hit;
  } cases[] = {
      {0, 0, false},     {1, 0, true},       {1, 1, false},       {100, 99, true},
      {100, 100, false}, {3000, 2999, true}, {3000, 3000, false},
  };
  unsigned int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "max_age " << c.max_age << " age " << c.age);
    mac_t m = mac(++n);
    table::learn(m, b, 30, true);
    h.advance(c.age);
    u16 vlan = 77;
    bool is_port = false;
    net_device *d = qel_mac_lookup_fresh(m.data(), &vlan, &is_port, c.max_age);
    if (c.hit) {
      EXPECT_EQ(d, b);
      EXPECT_EQ(vlan, 30);
      EXPECT_TRUE(is_port);
    } else {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(vlan, 77);  // a stale entry writes nothing
      EXPECT_FALSE(is_port);
    }
    // The plain lookup ignores the age.
    EXPECT_EQ(qel_mac_lookup(m.data(), nullptr), b);
  }
}

TEST_F(learn, lookups_write_nothing_on_a_miss_and_accept_null_outputs) {
  u16 vlan = 77;
  bool is_port = true;
  EXPECT_EQ(qel_mac_lookup(mac(9).data(), &vlan), nullptr);
  EXPECT_EQ(qel_mac_lookup_fresh(mac(9).data(), &vlan, &is_port, 100), nullptr);
  EXPECT_EQ(vlan, 77);
  EXPECT_TRUE(is_port);

  table::learn(mac(9), a, 20, false);
  EXPECT_EQ(qel_mac_lookup(mac(9).data(), nullptr), a);
  EXPECT_EQ(qel_mac_lookup_fresh(mac(9).data(), nullptr, nullptr, 100), a);
}

TEST_F(learn, ppe_eligibility_needs_the_vlan_and_a_matching_or_any_device) {
  table::learn(mac(1), a, 20);
  struct {
    mac_t m;
    net_device *dev;  // NULL: any device
    u16 vlan;
    bool eligible;
  } cases[] = {
      {mac(1), nullptr, 20, true}, {mac(1), a, 20, true},        {mac(1), b, 20, false},
      {mac(1), a, 30, false},      {mac(2), nullptr, 20, false},
  };
  for (auto &c : cases) {
    net_device *dev = c.dev;
    EXPECT_EQ(qel_mac_ppe_eligible(c.m.data(), dev, c.vlan), c.eligible)
        << "dev " << (dev ? dev->name : "any") << " vlan " << c.vlan;
  }
}

// Tests load the module many times in one process; each load must start
// from the values a fresh module has: incarnation numbers from 1, no drops,
// unused rate limits.
TEST(learn_reload, each_load_starts_the_counters_and_rate_limits_afresh) {
  sim::host h{qtest::opts()};
  net_device &dev = h.add_dev("wlan0-v20");
  net_device &dev2 = h.add_dev("wlan1-v20");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(h.load(), 0);
    h.log_clear();
    h.on_cpu(0, [&] {
      for (unsigned int i = 0; i < QEL_MAC_TABLE_MAX + 12; i++) qel_mac_learn(mac(i).data(), &dev, 20, false);
    });
    EXPECT_EQ(entry(mac(0))->incarnation, 1u);
    EXPECT_EQ(qel_mac_full_count(), 12u);
    EXPECT_EQ(h.log_count("MAC table full"), 10u);
    // The clock stands still across rounds: only a fresh state lets the
    // flap reports of the second load through. Moves 10 to 30 report.
    h.on_cpu(0, [&] {
      for (int i = 0; i < 30; i++) qel_mac_learn(mac(0).data(), i % 2 ? &dev : &dev2, 20, false);
    });
    EXPECT_EQ(h.log_count("flapping"), 10u);
    ASSERT_EQ(h.unload(), 0);
  }
}

}  // namespace
