// MAC aging through the real delayed work on the virtual clock: when passes
// run, the timeout boundary, timeout changes, activity marks, the acl_aging
// kick and the probe counters, and unload waiting for a running pass.
//
// The probe slots are filled only for VLANs that the offload engine
// forwards, and this build has no such VLAN: the probe procedures cannot be
// reached from here without code that exists only for tests. What is
// observable is that nothing is probed: the counters stay 0 and the probe
// warning never appears.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kern/host.h"
#include "kern/rtnetlink.h"
#include "mac_fixture.h"

namespace {

using namespace mactest;

class aging : public table {
 protected:
  unsigned long t0 = 0;  // load time

  void SetUp() override {
    t0 = h.now();
    table::SetUp();
  }
  static void set_timeout(unsigned long t) { WRITE_ONCE(qel_ctx.mac_timeout, t); }
  // When the aging work is due next. The field belongs to the workqueue
  // core; these tests drive the clock on one thread, so it is stable here.
  static unsigned long gc_due() { return qel_ctx.mac_gc_work.expires; }
};

TEST_F(aging, the_first_pass_runs_a_minute_after_load_then_every_minute) {
  ASSERT_TRUE(delayed_work_pending(&qel_ctx.mac_gc_work));
  EXPECT_EQ(gc_due(), t0 + QEL_MAC_GC_INTERVAL);
  set_timeout(1000);
  table::learn(mac(1), a);
  h.advance(QEL_MAC_GC_INTERVAL - 1);
  EXPECT_TRUE(entry(mac(1))) << "no pass before the first minute is up";
  h.advance(1);
  EXPECT_FALSE(entry(mac(1)));

  table::learn(mac(2), a);
  EXPECT_EQ(gc_due(), h.now() + QEL_MAC_GC_INTERVAL);
  h.advance(QEL_MAC_GC_INTERVAL - 1);
  EXPECT_TRUE(entry(mac(2)));
  h.advance(1);
  EXPECT_FALSE(entry(mac(2)));
  EXPECT_TRUE(delayed_work_pending(&qel_ctx.mac_gc_work));
}

TEST_F(aging, an_entry_as_old_as_the_timeout_survives_and_one_jiffy_older_goes) {
  const unsigned long timeout = 5000;
  set_timeout(timeout);
  struct {
    unsigned long age;  // at the first pass
    bool survives;
  } cases[] = {{timeout + 1, false}, {timeout, true}, {timeout - 1, true}};  // oldest first
  unsigned int n = 0;
  for (auto &c : cases) {
    h.advance(t0 + QEL_MAC_GC_INTERVAL - c.age - h.now());
    table::learn(mac(++n), a);
  }
  h.advance(t0 + QEL_MAC_GC_INTERVAL - h.now());
  n = 0;
  for (auto &c : cases) EXPECT_EQ(entry(mac(++n)).has_value(), c.survives) << "age " << c.age;
}

TEST_F(aging, the_default_timeout_keeps_an_idle_mac_five_to_six_minutes) {
  h.advance(1);
  table::learn(mac(1), a);
  h.advance(QEL_MAC_TIMEOUT_DEFAULT - 1);  // the pass at 300 s finds age 299.99 s
  EXPECT_TRUE(entry(mac(1)));
  h.advance(QEL_MAC_GC_INTERVAL);
  EXPECT_FALSE(entry(mac(1)));
}

TEST_F(aging, a_changed_timeout_applies_from_the_next_pass) {
  table::learn(mac(1), a);
  h.advance(QEL_MAC_GC_INTERVAL);  // pass 1, default timeout
  ASSERT_TRUE(entry(mac(1)));
  table::learn(mac(2), a);
  set_timeout(QEL_MAC_GC_INTERVAL + 1000);
  h.advance(QEL_MAC_GC_INTERVAL);  // pass 2: ages 12000 and 6000
  EXPECT_FALSE(entry(mac(1)));
  EXPECT_TRUE(entry(mac(2)));
}

// The pass reads the timeout once, before it takes its locks: a change made
// while it waits for them applies from the next pass on.
TEST_F(aging, a_running_pass_keeps_the_timeout_it_read) {
  set_timeout(1000);
  table::learn(mac(1), a);
  h.advance(QEL_MAC_GC_INTERVAL - 2000);
  table::learn(mac(2), a);  // age 2000 at the pass

  mutex_lock(&qel_ctx.tunnel_lock);
  std::thread pass([this] {
    kern::host::thread_scope control;  // process context, no CPU
    h.advance(2000);
  });
  // Nothing else takes RTNL here: once it is held, the pass has read its
  // timeout and waits for tunnel_lock.
  while (!rtnl_is_locked()) std::this_thread::yield();
  set_timeout(3000);
  mutex_unlock(&qel_ctx.tunnel_lock);
  pass.join();
  EXPECT_FALSE(entry(mac(1)));
  EXPECT_FALSE(entry(mac(2))) << "the pass used the timeout of 1000 it read";

  table::learn(mac(3), a);
  h.advance(QEL_MAC_GC_INTERVAL - 2000);
  table::learn(mac(4), a);
  h.advance(2000);  // the next pass: ages 6000 and 2000 against 3000
  EXPECT_FALSE(entry(mac(3)));
  EXPECT_TRUE(entry(mac(4)));
}

TEST_F(aging, activity_marks_refresh_an_entry_at_the_pass_and_are_cleared) {
  set_timeout(1000);
  table::learn(mac(1), a);
  table::learn(mac(2), a);
  table::learn(mac(3), a);
  live_entry(mac(1))->activity = true;
  live_entry(mac(2))->activity_epoch = 7;
  h.advance(QEL_MAC_GC_INTERVAL);
  for (unsigned int i : {1u, 2u}) {
    auto e = entry(mac(i));
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->last_seen, t0 + QEL_MAC_GC_INTERVAL);
    EXPECT_FALSE(e->activity);
    EXPECT_EQ(e->activity_epoch, 0u);
  }
  EXPECT_FALSE(entry(mac(3)));
  h.advance(QEL_MAC_GC_INTERVAL);  // no marks this time
  EXPECT_EQ(count(), 0);
}

TEST_F(aging, writing_acl_aging_false_runs_a_pass_at_once_and_true_does_not) {
  set_timeout(100);
  table::learn(mac(1), a);
  h.advance(200);
  const unsigned long due = t0 + QEL_MAC_GC_INTERVAL;

  EXPECT_EQ(h.param_set("acl_aging", "1"), 0);
  EXPECT_EQ(gc_due(), due);
  EXPECT_EQ(h.param_set("acl_aging", "maybe"), -EINVAL);
  EXPECT_EQ(h.param_get("acl_aging"), "Y");
  EXPECT_EQ(gc_due(), due);
  h.advance(0);
  ASSERT_TRUE(entry(mac(1)));

  EXPECT_EQ(h.param_set("acl_aging", "0"), 0);
  EXPECT_EQ(h.param_get("acl_aging"), "N");
  EXPECT_EQ(gc_due(), h.now());
  EXPECT_TRUE(entry(mac(1))) << "the pass runs on the workqueue, not in the write";
  h.advance(0);
  EXPECT_FALSE(entry(mac(1)));
  EXPECT_EQ(gc_due(), h.now() + QEL_MAC_GC_INTERVAL);
  // Already false: writing it again kicks again.
  table::learn(mac(2), a);
  h.advance(101);
  EXPECT_EQ(h.param_set("acl_aging", "n"), 0);
  h.advance(0);
  EXPECT_FALSE(entry(mac(2)));
}

TEST(aging_window, acl_aging_false_queues_nothing_before_load_or_after_unload) {
  sim::host h{qtest::opts()};
  unsigned long when;
  EXPECT_EQ(h.param_set("acl_aging", "0"), 0);
  EXPECT_FALSE(delayed_work_pending(&qel_ctx.mac_gc_work));
  EXPECT_FALSE(kern::host::wq_next_due(&when));
  ASSERT_EQ(h.load(), 0);
  EXPECT_EQ(h.param_get("acl_aging"), "Y");
  ASSERT_EQ(h.unload(), 0);
  EXPECT_FALSE(delayed_work_pending(&qel_ctx.mac_gc_work));
  EXPECT_EQ(h.param_set("acl_aging", "0"), 0);
  EXPECT_FALSE(delayed_work_pending(&qel_ctx.mac_gc_work));
  EXPECT_FALSE(kern::host::wq_next_due(&when));
}

TEST_F(aging, probe_counters_read_zero_and_cannot_be_written) {
  set_timeout(1000);
  for (int pass = 0; pass < 3; pass++) {
    table::learn(mac(pass), a);
    h.advance(QEL_MAC_GC_INTERVAL);
  }
  for (const char *name : {"acl_active", "acl_positive", "acl_idle", "acl_errors"}) {
    EXPECT_EQ(h.param_get(name), "0") << name;
    EXPECT_EQ(h.param_set(name, "1"), -EACCES) << name;
    EXPECT_EQ(h.param_get(name), "0") << name;
  }
  EXPECT_EQ(h.log_count("ACL activity unavailable"), 0u);
}

// The pass is held at its first lock (RTNL, which the test takes) while
// another thread unloads. Unload must stop at the aging work until the pass
// ends: if it went on, it would empty the tunnel table (a step that needs no
// RTNL) while the pass still runs, and the pass would then walk a destroyed
// table. The pass's re-arm must not survive the unload either.
TEST_F(aging, unload_waits_for_a_running_pass) {
  set_timeout(100);
  for (unsigned int i = 0; i < 64; i++) table::learn(mac(i), i % 2 ? a : b);
  ASSERT_EQ(qel_tunnel_add(10, QEL_ENCAP_VLAN, 0, 0, 0, 0, 255), 0);

  rtnl_lock();
  std::thread pass([this] {
    kern::host::thread_scope control;  // process context, no CPU
    h.advance(QEL_MAC_GC_INTERVAL);
  });
  // Taken off the pending list when it starts running (and blocks on RTNL).
  // No lock or join can express "has reached this point", hence the spins.
  while (delayed_work_pending(&qel_ctx.mac_gc_work)) std::this_thread::yield();

  std::atomic<bool> unloaded{false};
  int rc = -1;
  std::thread unloader([&] {
    kern::host::thread_scope control;  // process context, no CPU
    rc = h.unload();
    unloaded = true;
  });
  // Either unload waits on the pass (the cancel is in progress) or it went
  // past the aging work and emptied the tunnel table.
  while (__atomic_load_n(&qel_ctx.mac_gc_work.canceling, __ATOMIC_RELAXED) == 0 && !list_empty(&qel_ctx.tunnels))
    std::this_thread::yield();
  EXPECT_FALSE(list_empty(&qel_ctx.tunnels)) << "unload went past the aging work while a pass was running";
  EXPECT_FALSE(unloaded);
  rtnl_unlock();
  pass.join();
  unloader.join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(h.loaded());
  EXPECT_FALSE(delayed_work_pending(&qel_ctx.mac_gc_work));
}

}  // namespace
