// One thread per CPU: being a CPU is exclusive, a timer runs on its CPU's
// thread (handed to it when another thread advances the clock), jiffies is
// a variable a tick sets, and a host is woken when an arm makes its next due
// time earlier.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/interrupt.h"
#include "kern/jiffies.h"
#include "kern/percpu.h"
#include "kern/timer.h"
#include "kern/workqueue.h"
#include "qtest.h"

namespace {

class cpus : public ::testing::Test {
 protected:
  sim::host h{qtest::opts(4)};
};

// --- a CPU's thread polls until told to stop
struct poller {
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> id{0};
  std::thread t;
  explicit poller(int cpu) {
    std::latch up{1};
    t = std::thread([this, cpu, &up] {
      kern::host::thread_scope as_cpu(cpu);
      id = std::hash<std::thread::id>()(std::this_thread::get_id());
      up.count_down();
      while (!stop.load()) {
        kern::host::cpu_run_timers(jiffies - 1000);  // handed timers only: its own list is not due yet
        std::this_thread::yield();
      }
    });
    up.wait();
  }
  ~poller() {
    stop = true;
    t.join();
  }
};

unsigned long me() { return std::hash<std::thread::id>()(std::this_thread::get_id()); }

// A worker thread as CPU 0 and a timer of CPU 0's list (a control thread's
// arm) each add 10^6 to one per-CPU counter while the test thread advances
// the clock: the timer runs on the worker's thread, so no add is lost.
struct counting_timer {
  struct timer_list timer;
  u64 *counter;
  std::atomic<unsigned long> ran_on{0};
  std::atomic<bool> done{false};
};

constexpr int kAdds = 1000000;

TEST_F(cpus, a_worker_and_a_timer_of_its_cpu_count_exactly) {
  u64 *counter = alloc_percpu(u64);
  ASSERT_NE(counter, nullptr);
  counting_timer ct{};
  ct.counter = counter;
  timer_setup(
      &ct.timer,
      [](struct timer_list *t) {
        counting_timer *c = from_timer(c, t, timer);
        for (int i = 0; i < kAdds; i++) this_cpu_inc(*c->counter);
        c->ran_on = me();
        c->done = true;
      },
      0);
  mod_timer(&ct.timer, jiffies + 1);  // a control thread's: CPU 0's list

  std::latch started{1};
  std::atomic<unsigned long> worker_id{0};
  std::thread worker([&] {
    kern::host::thread_scope as_cpu(0);
    worker_id = me();
    started.count_down();
    for (int i = 0; i < kAdds; i++) {
      this_cpu_inc(*counter);
      if ((i & 1023) == 0) kern::host::cpu_run_timers(jiffies);
    }
    while (!ct.done.load()) kern::host::cpu_run_timers(jiffies);
  });
  started.wait();
  h.advance(1);
  worker.join();
  EXPECT_TRUE(ct.done.load());
  EXPECT_EQ(ct.ran_on.load(), worker_id.load()) << "CPU 0's timer ran off CPU 0's thread";
  EXPECT_EQ(*per_cpu_ptr(counter, 0), 2u * kAdds);
  free_percpu(counter);
}

// Timers of several CPUs run in due-jiffy order, each as its CPU: on the
// test thread (which takes a free CPU for the callback) or, for a CPU
// another thread holds, handed to that thread.
struct trace_row {
  int id, cpu;
  unsigned long jiffy;
  bool softirq, on_holder;
  bool operator==(const trace_row &) const = default;
};
struct traced {
  struct timer_list timer;
  int id;
  std::vector<trace_row> *trace;
  std::atomic<unsigned long> *holder;
};

TEST_F(cpus, timers_run_in_due_order_each_on_its_cpus_thread) {
  struct row {
    int cpu;  // -1: armed by a control thread (CPU 0's list)
    unsigned long due;
  };
  const row rows[] = {{2, 30}, {1, 10}, {-1, 20}, {1, 20}, {3, 5}, {1, 40}, {0, 40}};
  std::vector<trace_row> trace;
  std::atomic<unsigned long> holder{0};
  std::vector<traced> ts(std::size(rows));
  const unsigned long t0 = h.now();
  for (size_t i = 0; i < ts.size(); i++) {
    ts[i].id = (int)i;
    ts[i].trace = &trace;
    ts[i].holder = &holder;
    timer_setup(
        &ts[i].timer,
        [](struct timer_list *t) {
          traced *p = from_timer(p, t, timer);
          int cpu = smp_processor_id();
          // The CPU is held while its timer runs, wherever it runs.
          EXPECT_TRUE(kern::host::cpu_taken(cpu));
          p->trace->push_back({p->id, cpu, jiffies, in_serving_softirq() != 0, me() == p->holder->load()});
        },
        0);
    auto arm = [&, i] { mod_timer(&ts[i].timer, t0 + rows[i].due); };
    if (rows[i].cpu >= 0) h.on_cpu(rows[i].cpu, arm);
    else arm();
  }
  unsigned long when = 0;
  ASSERT_TRUE(kern::host::timers_next_due_cpu(1, &when));
  EXPECT_EQ(when, t0 + 10);
  ASSERT_TRUE(kern::host::timers_next_due_cpu(0, &when));
  EXPECT_EQ(when, t0 + 20);
  EXPECT_FALSE(kern::host::timers_next_due_cpu(3 + 1, &when));
  {
    poller cpu1(1);
    holder = cpu1.id.load();
    h.advance(50);
  }
  const std::vector<trace_row> want = {
      {4, 3, t0 + 5, true, false},  {1, 1, t0 + 10, true, true},  {2, 0, t0 + 20, true, false},
      {3, 1, t0 + 20, true, true},  {0, 2, t0 + 30, true, false}, {5, 1, t0 + 40, true, true},
      {6, 0, t0 + 40, true, false},
  };
  EXPECT_EQ(trace, want);
  EXPECT_EQ(kern::host::timers_pending(), 0);
  for (int cpu = 0; cpu < 4; cpu++) EXPECT_FALSE(kern::host::cpu_taken(cpu)) << "CPU " << cpu << " kept";
}

// The deadlock rule's two sides: a thread holding a CPU that advances the
// clock runs its own CPU's timers itself, and a thread that waits to take
// a CPU runs what is handed to the CPUs it holds. Here A holds CPU 1 and
// advances past a timer of CPU 2, while B holds CPU 2 and waits for CPU 1.
TEST_F(cpus, a_thread_waiting_for_a_cpu_runs_the_timers_handed_to_it) {
  struct mark {
    struct timer_list timer;
    std::atomic<int> cpu{-2};
  } on1, on2;
  auto fn = [](struct timer_list *t) {
    mark *m = from_timer(m, t, timer);
    m->cpu = smp_processor_id();
  };
  timer_setup(&on1.timer, fn, 0);
  timer_setup(&on2.timer, fn, 0);
  h.on_cpu(1, [&] { mod_timer(&on1.timer, jiffies + 1); });
  h.on_cpu(2, [&] { mod_timer(&on2.timer, jiffies + 2); });
  std::latch a_holds{1}, b_holds{1};
  std::atomic<bool> b_got_cpu1{false};
  std::thread a([&] {
    kern::host::thread_scope as_cpu(1);
    a_holds.count_down();
    b_holds.wait();
    h.advance(2);
  });
  std::thread b([&] {
    kern::host::thread_scope as_cpu(2);
    b_holds.count_down();
    a_holds.wait();
    kern::host::cpu_scope also(1);  // waits until A ends
    b_got_cpu1 = true;
  });
  a.join();
  b.join();
  EXPECT_TRUE(b_got_cpu1.load());
  EXPECT_EQ(on1.cpu.load(), 1);
  EXPECT_EQ(on2.cpu.load(), 2);
  EXPECT_EQ(kern::host::timers_pending(), 0);
}

// A real host's CPU thread runs its own list at its poll point; a control
// thread has none to run.
TEST_F(cpus, cpu_run_timers_runs_the_calling_cpus_due_timers) {
  struct mark {
    struct timer_list timer;
    int cpu = -2;
    bool softirq = false;
  } m;
  timer_setup(
      &m.timer,
      [](struct timer_list *t) {
        mark *p = from_timer(p, t, timer);
        p->cpu = smp_processor_id();
        p->softirq = in_serving_softirq() != 0;
      },
      0);
  const unsigned long t0 = h.now();
  std::thread cpu3([&] {
    kern::host::thread_scope as_cpu(3);
    mod_timer(&m.timer, t0 + 2);
    EXPECT_EQ(kern::host::cpu_run_timers(t0 + 1), 0);
    EXPECT_EQ(kern::host::cpu_run_timers(t0 + 2), 1);
    EXPECT_EQ(kern::host::cpu_run_timers(t0 + 2), 0);
  });
  cpu3.join();
  EXPECT_EQ(m.cpu, 3);
  EXPECT_TRUE(m.softirq);
  mod_timer(&m.timer, t0);  // CPU 0's list
  EXPECT_EQ(kern::host::cpu_run_timers(t0), 0) << "a control thread ran timers";
  EXPECT_EQ(del_timer(&m.timer), 1);
}

// A host sleeping until the next due time is woken when an arm makes its
// CPU's earliest timer (or the workqueue's earliest item, -1) earlier.
TEST_F(cpus, an_arm_that_makes_the_next_due_time_earlier_wakes_its_cpu) {
  std::vector<int> woken;
  kern::host::set_wakeup([&](int cpu) { woken.push_back(cpu); });
  struct timer_list a, b, c, d;
  auto nop = [](struct timer_list *) {};
  for (auto *t : {&a, &b, &c, &d}) timer_setup(t, nop, 0);
  struct delayed_work w1, w2;
  INIT_DELAYED_WORK(&w1, [](struct work_struct *) {});
  INIT_DELAYED_WORK(&w2, [](struct work_struct *) {});
  const unsigned long t0 = h.now();
  struct step {
    std::function<void()> arm;
    std::vector<int> wakes;
  };
  const step steps[] = {
      {[&] { h.on_cpu(2, [&] { mod_timer(&a, t0 + 10); }); }, {2}},  // the first on CPU 2
      {[&] { h.on_cpu(2, [&] { mod_timer(&b, t0 + 20); }); }, {}},   // later: no wake
      {[&] { h.on_cpu(2, [&] { mod_timer(&c, t0 + 5); }); }, {2}},   // earlier
      {[&] { h.on_cpu(2, [&] { mod_timer(&c, t0 + 6); }); }, {2}},   // moved, still the earliest
      {[&] { mod_timer(&d, t0 + 30); }, {0}},                        // a control thread's: CPU 0
      {[&] { queue_delayed_work(system_wq, &w1, 100); }, {-1}},
      {[&] { queue_delayed_work(system_wq, &w2, 200); }, {}},
      {[&] { mod_delayed_work(system_wq, &w2, 50); }, {-1}},
  };
  for (size_t i = 0; i < std::size(steps); i++) {
    woken.clear();
    steps[i].arm();
    EXPECT_EQ(woken, steps[i].wakes) << "step " << i;
  }
  unsigned long when = 0;
  ASSERT_TRUE(kern::host::timers_next_due_cpu(2, &when));
  EXPECT_EQ(when, t0 + 6);
  ASSERT_TRUE(kern::host::wq_next_due(&when));
  EXPECT_EQ(when, t0 + 50);
  kern::host::set_wakeup(nullptr);
  for (auto *t : {&a, &b, &c, &d}) del_timer(t);
  cancel_delayed_work_sync(&w1);
  cancel_delayed_work_sync(&w2);
}

// The real clock: jiffies is a variable that clock_tick sets from the
// monotonic source, in 10 ms steps from INITIAL_JIFFIES, never backwards;
// reading it asks no clock.
TEST_F(cpus, the_real_clock_ticks_from_its_source_in_ten_ms_steps) {
  long long ns = 5000000000LL;
  int reads = 0;
  kern::host::clock_set_source([&] {
    reads++;
    return ns;
  });
  EXPECT_EQ(kern::host::clock_tick(), INITIAL_JIFFIES) << "a tick moved the virtual clock";
  kern::host::clock_use_real();
  EXPECT_EQ(jiffies, INITIAL_JIFFIES);
  struct row {
    long long step_ns;
    unsigned long want;  // jiffies after the tick, from INITIAL_JIFFIES
  };
  const row rows[] = {
      {9999999, 0}, {1, 1}, {35000000, 4}, {-20000000, 4} /* the source went back */, {25000000, 5}, {1000000000, 105},
  };
  for (const row &r : rows) {
    ns += r.step_ns;
    EXPECT_EQ(kern::host::clock_tick(), INITIAL_JIFFIES + r.want) << "after " << r.step_ns << " ns";
    int before = reads;
    for (int i = 0; i < 100; i++) EXPECT_EQ(jiffies, INITIAL_JIFFIES + r.want);
    EXPECT_EQ(reads, before) << "reading jiffies read the clock";
  }
  kern::host::clock_set_source(nullptr);
  kern::host::clock_set(INITIAL_JIFFIES);
  EXPECT_EQ(kern::host::clock_tick(), INITIAL_JIFFIES);
}

// A handed timer waits for its own CPU's thread and is still pending until
// it starts: another CPU's poll leaves it, and its CPU's thread may delete
// it (as the kernel's del_timer takes an expired timer its CPU has not run
// yet), after which it never runs.
TEST_F(cpus, a_handed_timer_runs_only_on_its_cpu_and_can_be_deleted_before) {
  struct mark {
    struct timer_list timer;
    std::atomic<int> runs{0};
  } m;
  timer_setup(
      &m.timer,
      [](struct timer_list *t) {
        mark *p = from_timer(p, t, timer);
        p->runs++;
      },
      0);
  h.on_cpu(1, [&] { mod_timer(&m.timer, jiffies + 1); });
  std::latch holds{1};
  std::thread cpu1([&] {
    kern::host::thread_scope as_cpu(1);
    holds.count_down();
    unsigned long when;
    // Handed over: off CPU 1's list, still pending.
    while (kern::host::timers_next_due_cpu(1, &when)) std::this_thread::yield();
    EXPECT_EQ(kern::host::timers_pending(), 1);
    std::thread cpu2([] {
      kern::host::thread_scope as_cpu(2);
      EXPECT_EQ(kern::host::cpu_run_timers(jiffies), 0) << "CPU 2 ran CPU 1's timer";
    });
    cpu2.join();
    EXPECT_EQ(timer_pending(&m.timer), 1);
    EXPECT_EQ(del_timer(&m.timer), 1);
    EXPECT_EQ(kern::host::cpu_run_timers(jiffies), 0);
  });
  holds.wait();
  h.advance(1);
  cpu1.join();
  EXPECT_EQ(m.runs.load(), 0);
  EXPECT_EQ(kern::host::timers_pending(), 0);
}

// The end of a CPU thread's outermost softirq work is a poll point (as the
// kernel runs pending softirqs on irq exit): a timer handed meanwhile runs
// there, on that thread.
TEST_F(cpus, the_end_of_softirq_work_runs_the_timers_handed_meanwhile) {
  struct mark {
    struct timer_list timer;
    std::atomic<unsigned long> ran_on{0};
  } m;
  timer_setup(
      &m.timer,
      [](struct timer_list *t) {
        mark *p = from_timer(p, t, timer);
        p->ran_on = me();
      },
      0);
  h.on_cpu(1, [&] { mod_timer(&m.timer, jiffies + 1); });
  std::latch holds{1};
  std::thread cpu1([&] {
    kern::host::thread_scope as_cpu(1);
    {
      kern::host::softirq_scope outer;
      holds.count_down();
      {
        kern::host::softirq_scope inner;
        unsigned long when;
        while (kern::host::timers_next_due_cpu(1, &when)) std::this_thread::yield();
      }
      EXPECT_EQ(m.ran_on.load(), 0u) << "ran inside softirq work";
    }
    EXPECT_EQ(m.ran_on.load(), me());
    EXPECT_TRUE(kern::host::cpu_taken(1));
  });
  holds.wait();
  h.advance(1);
  cpu1.join();
  EXPECT_FALSE(kern::host::cpu_taken(1));
}

// A holder that gives its CPU up before it polled leaves the handed timer
// to the advancing thread, which then takes the CPU and runs it itself.
TEST_F(cpus, a_timer_handed_to_a_thread_that_leaves_runs_on_the_advancing_thread) {
  struct mark {
    struct timer_list timer;
    std::atomic<unsigned long> ran_on{0};
    std::atomic<int> cpu{-2};
  } m;
  timer_setup(
      &m.timer,
      [](struct timer_list *t) {
        mark *p = from_timer(p, t, timer);
        p->ran_on = me();
        p->cpu = smp_processor_id();
      },
      0);
  h.on_cpu(1, [&] { mod_timer(&m.timer, jiffies + 1); });
  std::latch holds{1};
  std::thread cpu1([&] {
    kern::host::thread_scope as_cpu(1);
    holds.count_down();
    unsigned long when;
    while (kern::host::timers_next_due_cpu(1, &when)) std::this_thread::yield();
  });  // ends holding CPU 1, without a poll
  holds.wait();
  h.advance(1);
  cpu1.join();
  EXPECT_EQ(m.ran_on.load(), me());
  EXPECT_EQ(m.cpu.load(), 1);
  EXPECT_FALSE(kern::host::cpu_taken(1));
}

}  // namespace
