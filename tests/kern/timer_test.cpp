// Kernel timers on the virtual clock: expiry order, re-arming, deletion, and
// their interleaving with delayed work.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kern/host.h"
#include "kern/jiffies.h"
#include "kern/timer.h"
#include "kern/workqueue.h"
#include "qtest.h"

namespace {

struct probe {
  struct timer_list timer;
  int id;
  std::vector<std::pair<int, unsigned long>> *trace;
  int rearm_left = 0;
  unsigned long rearm_delay = 0;
};

void probe_fn(struct timer_list *t) {
  struct probe *p = from_timer(p, t, timer);
  p->trace->push_back({p->id, jiffies});
  if (p->rearm_left > 0) {
    p->rearm_left--;
    mod_timer(&p->timer, jiffies + p->rearm_delay);
  }
}

class timers : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  std::vector<std::pair<int, unsigned long>> trace;
  probe make(int id) {
    probe p{};
    p.id = id;
    p.trace = &trace;
    timer_setup(&p.timer, probe_fn, 0);
    return p;
  }
};

TEST_F(timers, run_at_their_jiffy_in_expiry_then_arming_order) {
  unsigned long t0 = h.now();
  probe a = make(1), b = make(2), c = make(3), d = make(4);
  mod_timer(&a.timer, t0 + 30);
  mod_timer(&b.timer, t0 + 10);
  mod_timer(&c.timer, t0 + 30);  // same jiffy as a, armed later
  mod_timer(&d.timer, t0 + 31);
  h.advance(29);
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0], std::make_pair(2, t0 + 10));
  h.advance(1);
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[1], std::make_pair(1, t0 + 30));
  EXPECT_EQ(trace[2], std::make_pair(3, t0 + 30));
  EXPECT_TRUE(timer_pending(&d.timer));
  h.advance(1);
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_FALSE(timer_pending(&d.timer));
}

TEST_F(timers, mod_timer_moves_a_pending_timer_and_reports_it) {
  unsigned long t0 = h.now();
  probe a = make(1);
  EXPECT_EQ(mod_timer(&a.timer, t0 + 100), 0);
  EXPECT_EQ(mod_timer(&a.timer, t0 + 5), 1);  // earlier: the old expiry is gone
  h.advance(5);
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].second, t0 + 5);
  h.advance(200);
  EXPECT_EQ(trace.size(), 1u);  // runs once
}

TEST_F(timers, a_callback_rearms_itself_and_expired_expiry_runs_at_once) {
  unsigned long t0 = h.now();
  probe a = make(1);
  a.rearm_left = 2;
  a.rearm_delay = 7;
  mod_timer(&a.timer, t0 - 3);  // already in the past: due now
  h.run_pending();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].second, t0);
  h.advance(100);
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[1].second, t0 + 7);
  EXPECT_EQ(trace[2].second, t0 + 14);
}

TEST_F(timers, del_timer_disarms) {
  probe a = make(1);
  EXPECT_EQ(del_timer(&a.timer), 0);
  mod_timer(&a.timer, h.now() + 10);
  EXPECT_EQ(del_timer(&a.timer), 1);
  EXPECT_EQ(del_timer_sync(&a.timer), 0);
  h.advance(50);
  EXPECT_TRUE(trace.empty());
}

struct dw_probe {
  struct delayed_work work;
  std::vector<std::pair<int, unsigned long>> *trace;
};
void dw_fn(struct work_struct *w) {
  auto *p = container_of(to_delayed_work(w), struct dw_probe, work);
  p->trace->push_back({100, jiffies});
}

TEST_F(timers, interleave_with_delayed_work_by_due_jiffy) {
  unsigned long t0 = h.now();
  probe a = make(1), b = make(2);
  dw_probe w{};
  w.trace = &trace;
  INIT_DELAYED_WORK(&w.work, dw_fn);
  mod_timer(&a.timer, t0 + 20);
  schedule_delayed_work(&w.work, 15);
  mod_timer(&b.timer, t0 + 15);  // same jiffy as the work: the timer first
  h.advance(30);
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0], std::make_pair(2, t0 + 15));
  EXPECT_EQ(trace[1], std::make_pair(100, t0 + 15));
  EXPECT_EQ(trace[2], std::make_pair(1, t0 + 20));
}

// del_timer_sync returns only after a running callback has returned, and the
// callback cannot re-arm the timer meanwhile.
struct blocking {
  struct timer_list timer;
  std::atomic<int> stage{0};  // 1: callback running, 2: released
  std::atomic<bool> deleted{false};
  std::atomic<bool> seen_deleted_early{false};
};
void blocking_fn(struct timer_list *t) {
  blocking *b = from_timer(b, t, timer);
  b->stage.store(1);
  while (b->stage.load() != 2) std::this_thread::yield();
  if (b->deleted.load()) b->seen_deleted_early.store(true);
  mod_timer(&b->timer, jiffies + 1);  // refused: a delete is waiting
}

TEST_F(timers, del_timer_sync_waits_for_a_running_callback_and_blocks_rearming) {
  blocking b;
  timer_setup(&b.timer, blocking_fn, 0);
  mod_timer(&b.timer, h.now() + 1);
  std::thread driver([&] {
    kern::host::thread_enter(1);
    kern::host::timers_run_due(h.now() + 1);
    kern::host::thread_exit();
  });
  while (b.stage.load() != 1) std::this_thread::yield();
  std::atomic<bool> entering{false};
  std::thread deleter([&] {
    entering.store(true);
    del_timer_sync(&b.timer);
    b.deleted.store(true);
  });
  while (!entering.load()) std::this_thread::yield();
  for (int i = 0; i < 1000; i++) std::this_thread::yield();  // let it reach the wait
  b.stage.store(2);
  driver.join();
  deleter.join();
  EXPECT_FALSE(b.seen_deleted_early.load());
  EXPECT_FALSE(timer_pending(&b.timer));
}

// The kernel lets a callback free the object its timer lives in (a
// reassembly queue dropping its last reference does). The core must not
// touch the timer after the callback returns; AddressSanitizer sees it if
// it does.
struct self_freeing {
  struct timer_list timer;
  int *ran;
};

TEST_F(timers, a_callback_may_free_its_own_timer) {
  int ran = 0;
  for (int i = 0; i < 3; i++) {
    auto *obj = new self_freeing{};
    obj->ran = &ran;
    timer_setup(
        &obj->timer,
        [](struct timer_list *t) {
          self_freeing *o = from_timer(o, t, timer);
          ++*o->ran;
          delete o;
        },
        0);
    mod_timer(&obj->timer, h.now() + 5 + i);
  }
  h.advance(10);
  EXPECT_EQ(ran, 3);
}

TEST(timers_host, an_armed_timer_at_host_end_is_a_failure) {
  std::vector<std::string> failures;
  static struct timer_list t;
  {
    sim::host h{{.cpus = 2, .on_failure = [&](const std::string &w) { failures.push_back(w); }}};
    timer_setup(
        &t, [](struct timer_list *) {}, 0);
    mod_timer(&t, h.now() + 1000);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "timer still armed at host end");
  del_timer(&t);
}

}  // namespace
