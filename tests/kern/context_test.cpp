// Execution contexts, checked: what the kernel's debug options catch
// (sleeping in atomic context, a spinlock's inconsistent softirq usage,
// suspicious RCU dereferences, per-CPU access without a CPU, unregistered
// RCU threads) fails the test with a message naming the rule; the valid
// forms pass silently. And the interleaving steps a test places at a lock,
// a walk or a grace period.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/delay.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/interrupt.h"
#include "kern/list.h"
#include "kern/mutex.h"
#include "kern/percpu.h"
#include "kern/rcupdate.h"
#include "kern/rhashtable.h"
#include "kern/rtnetlink.h"
#include "kern/slab.h"
#include "kern/spinlock.h"
#include "kern/timer.h"
#include "kern/workqueue.h"
#include "sim/host.h"

namespace {

#if KERN_CHECKS

// A host whose kernel-world failures are collected instead of failing the
// test, so that each case can say which failure it expects.
class context : public ::testing::Test {
 protected:
  std::mutex mu;
  std::vector<std::string> failures;
  sim::host h{[this] {
    sim::host_opts o;
    o.cpus = 4;
    o.on_failure = [this](const std::string &what) {
      std::lock_guard<std::mutex> g(mu);
      failures.push_back(what);
    };
    return o;
  }()};

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(failures, {});
  }
  // Exactly one failure, containing every needle.
  void expect_one(const std::vector<std::string> &needles) {
    auto got = take();
    ASSERT_EQ(got.size(), 1u) << (got.empty() ? "no failure" : got[0]);
    for (const auto &n : needles) EXPECT_NE(got[0].find(n), std::string::npos) << got[0] << "\nlacks: " << n;
  }
  void expect_none() {
    auto got = take();
    EXPECT_TRUE(got.empty()) << got[0];
  }
};

void idle_work(struct work_struct *) {}

struct sleeper {
  const char *name;
  std::function<void()> call;
};

std::vector<sleeper> sleepers() {
  static DEFINE_MUTEX(test_mutex);
  static struct delayed_work dw;
  INIT_DELAYED_WORK(&dw, idle_work);
  return {
      {"mutex_lock",
       [] {
         mutex_lock(&test_mutex);
         mutex_unlock(&test_mutex);
       }},
      {"rtnl_lock",
       [] {
         rtnl_lock();
         rtnl_unlock();
       }},
      {"kmalloc(GFP_KERNEL)", [] { kfree(kmalloc(16, GFP_KERNEL)); }},
      {"kzalloc(GFP_KERNEL)", [] { kfree(kzalloc(16, GFP_KERNEL)); }},
      {"alloc_percpu", [] { free_percpu(alloc_percpu(int)); }},
      {"synchronize_rcu", [] { synchronize_rcu(); }},
      {"rcu_barrier", [] { rcu_barrier(); }},
      {"msleep", [] { msleep(0); }},
      {"cancel_delayed_work_sync", [] { cancel_delayed_work_sync(&dw); }},
  };
}

struct atomic_ctx {
  const char *name;
  const char *rule;  // what the report names
  std::function<void(const std::function<void()> &)> run;
};

std::vector<atomic_ctx> atomic_contexts() {
  static DEFINE_SPINLOCK(ctx_lock);
  return {
      {"rcu read section", "inside an RCU read section",
       [](const std::function<void()> &f) {
         kern::rcu_guard g;
         f();
       }},
      {"spinlock", "under a spinlock",
       [](const std::function<void()> &f) {
         spin_lock_bh(&ctx_lock);
         f();
         spin_unlock_bh(&ctx_lock);
       }},
      {"softirq", "in softirq context",
       [](const std::function<void()> &f) {
         kern::host::softirq_scope s;
         f();
       }},
      {"bottom halves off", "with bottom halves disabled",
       [](const std::function<void()> &f) {
         local_bh_disable();
         f();
         local_bh_enable();
       }},
  };
}

TEST_F(context, every_sleeping_call_fails_in_every_atomic_context) {
  for (const auto &c : atomic_contexts()) {
    for (const auto &s : sleepers()) {
      SCOPED_TRACE(std::string(s.name) + " in " + c.name);
      c.run(s.call);
      expect_one({"BUG: sleeping function called from invalid context", c.rule});
    }
  }
}

TEST_F(context, sleeping_calls_pass_in_process_context_and_atomic_allocation_everywhere) {
  for (const auto &s : sleepers()) {
    SCOPED_TRACE(s.name);
    s.call();
    expect_none();
  }
  for (const auto &c : atomic_contexts()) {
    SCOPED_TRACE(c.name);
    c.run([] {
      kfree(kmalloc(16, GFP_ATOMIC));
      kfree(kzalloc(16, GFP_NOWAIT));
      free_percpu(alloc_percpu_gfp(int, GFP_ATOMIC));
    });
    expect_none();
  }
}

// A hook-like thread: a CPU in softirq context.
void on_softirq_thread(int cpu, const std::function<void()> &fn) {
  std::thread t([&] {
    kern::host::thread_scope as_cpu(cpu);
    kern::host::softirq_scope softirq;
    fn();
  });
  t.join();
}

TEST_F(context, a_softirq_thread_that_sleeps_fails) {
  static DEFINE_MUTEX(cfg_mutex);
  on_softirq_thread(1, [] {
    EXPECT_TRUE(in_softirq());
    EXPECT_TRUE(in_interrupt());
    mutex_lock(&cfg_mutex);
    mutex_unlock(&cfg_mutex);
  });
  expect_one({"sleeping function called from invalid context", "in softirq context"});
}

TEST_F(context, spin_lock_bh_disables_bottom_halves_for_its_duration) {
  static DEFINE_SPINLOCK(l);
  EXPECT_FALSE(in_softirq());
  spin_lock_bh(&l);
  EXPECT_TRUE(in_softirq());
  EXPECT_FALSE(in_serving_softirq());
  spin_unlock_bh(&l);
  EXPECT_FALSE(in_softirq());
  {
    kern::host::softirq_scope s;
    EXPECT_TRUE(in_serving_softirq());
  }
  EXPECT_FALSE(in_interrupt());
  expect_none();
}

// The classic self-deadlock: a lock taken by softirq work and, in process
// context, with bottom halves enabled. Reported whichever usage comes
// second, naming the lock; _bh in process context is the cure.
TEST_F(context, a_lock_taken_in_softirq_and_with_bottom_halves_on_fails_naming_it) {
  static DEFINE_SPINLOCK(rx_lock_a);
  static DEFINE_SPINLOCK(rx_lock_b);
  static DEFINE_SPINLOCK(rx_lock_ok);
  struct {
    spinlock_t *l;
    const char *name;
    bool softirq_first;
  } cases[] = {{&rx_lock_a, "rx_lock_a", true}, {&rx_lock_b, "rx_lock_b", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto in_softirq_take = [&] {
      on_softirq_thread(2, [&] {
        spin_lock(c.l);
        spin_unlock(c.l);
      });
    };
    auto process_take = [&] {
      spin_lock(c.l);
      spin_unlock(c.l);
    };
    if (c.softirq_first) {
      in_softirq_take();
      expect_none();
      process_take();
    } else {
      process_take();
      expect_none();
      in_softirq_take();
    }
    expect_one({"inconsistent lock state", std::string("spinlock ") + c.name, "{IN-SOFTIRQ-W}", "{SOFTIRQ-ON-W}",
                "spin_lock_bh"});
    process_take();  // reported once per lock
    expect_none();
  }
  on_softirq_thread(2, [] {
    spin_lock(&rx_lock_ok);
    spin_unlock(&rx_lock_ok);
  });
  spin_lock_bh(&rx_lock_ok);
  spin_unlock_bh(&rx_lock_ok);
  EXPECT_TRUE(spin_trylock(&rx_lock_ok));  // a try-lock cannot deadlock
  spin_unlock(&rx_lock_ok);
  expect_none();
}

struct obj {
  int v;
  struct list_head list;
};
obj *gp;
LIST_HEAD(objs);

TEST_F(context, rcu_dereference_outside_a_read_section_fails) {
  static obj o{7, {}};
  rcu_assign_pointer(gp, &o);
  obj *p = rcu_dereference(gp);
  expect_one({"suspicious RCU usage", "rcu_dereference(gp)", "outside an RCU read section"});
  EXPECT_EQ(p, &o);
  on_softirq_thread(1, [] { EXPECT_EQ(rcu_dereference(gp)->v, 7); });  // softirq is a read section
  {
    kern::rcu_guard g;
    EXPECT_EQ(rcu_dereference(gp)->v, 7);
  }
  {
    local_bh_disable();
    EXPECT_EQ(rcu_dereference_bh(gp)->v, 7);
    local_bh_enable();
  }
  expect_none();
  (void)rcu_dereference_bh(gp);
  expect_one({"suspicious RCU usage", "rcu_dereference_bh(gp)"});
  RCU_INIT_POINTER(gp, nullptr);
}

TEST_F(context, dereference_conditions_name_the_protecting_lock) {
  static DEFINE_MUTEX(upd_mutex);
  static DEFINE_SPINLOCK(upd_lock);
  static obj o{1, {}};
  rcu_assign_pointer(gp, &o);

  (void)rcu_dereference_check(gp, lockdep_is_held(&upd_mutex));
  expect_one({"suspicious RCU usage", "rcu_dereference_check(gp)"});
  mutex_lock(&upd_mutex);
  EXPECT_EQ(rcu_dereference_check(gp, lockdep_is_held(&upd_mutex)), &o);
  mutex_unlock(&upd_mutex);
  {
    kern::rcu_guard g;  // a read section is enough for _check
    EXPECT_EQ(rcu_dereference_check(gp, lockdep_is_held(&upd_mutex)), &o);
  }
  expect_none();

  {
    kern::rcu_guard g;  // but not for _protected: it names the updater's lock only
    (void)rcu_dereference_protected(gp, lockdep_is_held(&upd_lock));
  }
  expect_one({"suspicious RCU usage", "rcu_dereference_protected(gp)"});
  spin_lock_bh(&upd_lock);
  EXPECT_EQ(rcu_dereference_protected(gp, lockdep_is_held(&upd_lock)), &o);
  spin_unlock_bh(&upd_lock);
  expect_none();

  (void)rtnl_dereference(gp);
  expect_one({"rcu_dereference_protected(gp)"});
  rtnl_lock();
  (void)rtnl_dereference(gp);
  (void)rcu_dereference_rtnl(gp);
  rtnl_unlock();
  expect_none();
  RCU_INIT_POINTER(gp, nullptr);
}

TEST_F(context, rcu_list_walks_need_a_read_section_or_their_condition) {
  static DEFINE_MUTEX(list_mutex);
  static obj a{1, {}};
  list_add_tail_rcu(&a.list, &objs);
  obj *pos;
  int n = 0;
  list_for_each_entry_rcu(pos, &objs, list) n += pos->v;
  expect_one({"suspicious RCU usage", "list_for_each_entry_rcu", "outside an RCU read section"});
  list_for_each_entry_rcu(pos, &objs, list, lockdep_is_held(&list_mutex)) n += pos->v;
  expect_one({"list_for_each_entry_rcu"});
  mutex_lock(&list_mutex);
  list_for_each_entry_rcu(pos, &objs, list, lockdep_is_held(&list_mutex)) n += pos->v;
  mutex_unlock(&list_mutex);
  {
    kern::rcu_guard g;
    list_for_each_entry_rcu(pos, &objs, list) n += pos->v;
  }
  expect_none();
  EXPECT_EQ(n, 4);
  list_del_rcu(&a.list);
  synchronize_rcu();
}

TEST_F(context, a_control_thread_has_no_cpu) {
  struct pc {
    u64 n;
  };
  pc *p = alloc_percpu(pc);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kern::host::current_cpu(), -1);
  (void)smp_processor_id();
  expect_one({"smp_processor_id() on a thread that is not a CPU"});
  this_cpu_ptr(p)->n++;
  expect_one({"not a CPU"});
  h.on_cpu(3, [&] { this_cpu_ptr(p)->n += 10; });
  {
    kern::host::cpu_scope as_cpu(1);
    this_cpu_ptr(p)->n += 100;
  }
  expect_none();
  EXPECT_EQ(per_cpu_ptr(p, 3)->n, 10u);
  EXPECT_EQ(per_cpu_ptr(p, 1)->n, 100u);
  EXPECT_EQ(kern::host::current_cpu(), -1);
  free_percpu(p);
}

// Timer callbacks are softirq work, as the receive path is: in them
// in_serving_softirq() holds, sleeping fails, and a lock they take counts as
// taken in softirq context, so process context taking it without _bh is
// reported.
struct timer_probe {
  struct timer_list timer;
  void (*body)();
};
void timer_probe_fn(struct timer_list *t) {
  timer_probe *p = from_timer(p, t, timer);
  p->body();
}

TEST_F(context, timer_callbacks_run_in_softirq_context) {
  static DEFINE_MUTEX(timer_cfg_mutex);
  static DEFINE_SPINLOCK(timer_tbl_lock);
  struct {
    const char *what;
    void (*in_timer)();
    void (*then_in_process)();
    std::vector<std::string> want;  // the one failure expected; empty for none
  } const cases[] = {
      {"softirq context",
       [] {
         EXPECT_TRUE(in_serving_softirq());
         EXPECT_TRUE(in_softirq());
         EXPECT_FALSE(in_task());
       },
       [] {},
       {}},
      {"sleeping",
       [] {
         mutex_lock(&timer_cfg_mutex);
         mutex_unlock(&timer_cfg_mutex);
       },
       [] {},
       {"sleeping function called from invalid context", "in softirq context"}},
      {"a lock shared with process context",
       [] {
         spin_lock(&timer_tbl_lock);
         spin_unlock(&timer_tbl_lock);
       },
       [] {
         spin_lock(&timer_tbl_lock);
         spin_unlock(&timer_tbl_lock);
       },
       {"inconsistent lock state", "spinlock timer_tbl_lock", "{IN-SOFTIRQ-W}"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    timer_probe p;
    p.body = c.in_timer;
    timer_setup(&p.timer, timer_probe_fn, 0);
    mod_timer(&p.timer, h.now() + 1);
    h.advance(1);
    EXPECT_FALSE(timer_pending(&p.timer));
    c.then_in_process();
    if (c.want.empty()) expect_none();
    else expect_one(c.want);
  }
  EXPECT_FALSE(in_softirq()) << "the clock's driver is back in process context";
}

struct rcu_obj {
  struct rcu_head rcu;
};

TEST_F(context, an_unregistered_thread_entering_rcu_fails) {
  auto *o = (rcu_obj *)kzalloc(sizeof(rcu_obj), GFP_KERNEL);
  std::thread t([o] {
    EXPECT_FALSE(kern::host::thread_registered());
    rcu_read_lock();
    rcu_read_unlock();
    call_rcu(&o->rcu, [](struct rcu_head *h) { kfree(h); });
  });
  t.join();
  expect_one({"rcu_read_lock on a thread not registered with RCU"});
  std::thread u([] {
    auto *p = (rcu_obj *)kzalloc(sizeof(rcu_obj), GFP_KERNEL);
    call_rcu(&p->rcu, [](struct rcu_head *h) { kfree(h); });
  });
  u.join();
  expect_one({"call_rcu on a thread not registered with RCU"});
  rcu_barrier();
}

// Registration lasts as long as the thread: readers that came and went
// leave nothing behind that a grace period would wait on (or touch: ASan).
TEST_F(context, registration_ends_with_the_thread) {
  for (int i = 0; i < 8; i++) {
    std::thread t([i] {
      kern::host::thread_scope as_cpu(i % 4);
      EXPECT_TRUE(kern::host::thread_registered());
      kern::rcu_guard g;
    });
    t.join();
  }
  synchronize_rcu();
  expect_none();
}

#endif  // KERN_CHECKS

// The registrar ends the registration with the thread, and refuses to end
// it inside a read section: such a thread would leave every later grace
// period waiting for it.
TEST(rcu_registration, a_thread_that_ends_inside_a_read_section_is_a_bug) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::host h{};
        std::thread t([] {
          kern::host::thread_scope as_cpu(1);
          rcu_read_lock();
        });
        t.join();
      },
      "kernel BUG at .*rcu_depth != 0");
}

// A thread that takes a spinlock it already holds would spin for ever: it
// is a BUG (under ThreadSanitizer, which hears of every spinlock, its own
// double-lock report may come first).
TEST(spinlock_death, taking_a_spinlock_this_thread_holds_is_a_bug) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::host h{};
        spinlock_t l{};
        spin_lock(&l);
        spin_lock(&l);
      },
      "recursive locking of a spinlock this thread holds|double lock");
}

// --- interleaving steps (every build)
class interleave : public ::testing::Test {
 protected:
  sim::host h{[] {
    sim::host_opts o;
    o.cpus = 4;
    o.on_failure = [](const std::string &what) { ADD_FAILURE() << "kernel world: " << what; };
    return o;
  }()};
};

TEST_F(interleave, a_lock_step_runs_once_on_the_locking_thread_before_or_after) {
  static DEFINE_SPINLOCK(l);
  static DEFINE_SPINLOCK(other);
  static DEFINE_MUTEX(m);
  std::vector<std::string> seen;
  kern::host::on_next_lock(&l, [&] { seen.push_back(spin_held_by_me(&l) ? "before:held" : "before:free"); });
  kern::host::on_next_lock(
      &l, [&] { seen.push_back(spin_held_by_me(&l) ? "after:held" : "after:free"); }, kern::host::lock_point::after);
  kern::host::on_next_lock(&m, [&] {
    // The step may pass its own point again: it is disarmed already.
    seen.push_back(mutex_held_by_me(&m) ? "m:held" : "m:free");
  });
  EXPECT_EQ(kern::host::interleavings_armed(), 3);
  spin_lock(&other);  // another lock: nothing runs
  spin_unlock(&other);
  EXPECT_TRUE(seen.empty());
  std::thread t([] {
    kern::host::thread_scope as_cpu(1);
    spin_lock_bh(&l);
    spin_unlock_bh(&l);
    spin_lock_bh(&l);  // once only
    spin_unlock_bh(&l);
  });
  t.join();
  mutex_lock(&m);
  mutex_unlock(&m);
  EXPECT_EQ(seen, (std::vector<std::string>{"before:free", "after:held", "m:free"}));
  EXPECT_EQ(kern::host::interleavings_armed(), 0);

  bool rtnl_step = false;
  kern::host::on_next_lock(
      kern::host::rtnl_lock_id(), [&] { rtnl_step = rtnl_held_by_me(); }, kern::host::lock_point::after);
  rtnl_lock();
  rtnl_unlock();
  EXPECT_TRUE(rtnl_step);
}

struct elem {
  u32 key;
  struct rhash_head node;
};
const struct rhashtable_params elem_params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(elem, key),
    .head_offset = offsetof(elem, node),
};

TEST_F(interleave, a_walk_step_sees_the_element_before_the_walker_inside_its_section) {
  struct rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &elem_params), 0);
  elem e[3] = {{1, {}}, {2, {}}, {3, {}}};
  for (auto &x : e) ASSERT_EQ(rhashtable_insert_fast(&ht, &x.node, elem_params), 0);
  void *stepped = nullptr;
  bool in_section = false;
  kern::host::on_walk_element(&ht, [&](void *obj) {
    stepped = obj;
    in_section = rcu_read_lock_held();
  });
  struct rhashtable_iter it;
  rhashtable_walk_enter(&ht, &it);
  rhashtable_walk_start(&it);
  void *first = rhashtable_walk_next(&it);
  EXPECT_EQ(stepped, first);
  EXPECT_TRUE(in_section);
  stepped = nullptr;
  while (rhashtable_walk_next(&it)) {
  }
  EXPECT_EQ(stepped, nullptr);  // once only
  rhashtable_walk_stop(&it);
  rhashtable_walk_exit(&it);
  for (auto &x : e) ASSERT_EQ(rhashtable_remove_fast(&ht, &x.node, elem_params), 0);
  synchronize_rcu();
  rhashtable_destroy(&ht);
}

TEST_F(interleave, a_grace_period_step_runs_before_the_wait) {
  int ran = 0;
  kern::host::on_next_grace_period([&] { ran++; });
  synchronize_rcu();
  synchronize_rcu();
  EXPECT_EQ(ran, 1);
}

}  // namespace
