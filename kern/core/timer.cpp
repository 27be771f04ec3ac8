// The timer core. Every CPU has its own list of pending timers, a set
// ordered by (expiry, arming order), so finding a CPU's next due timer
// costs O(log n) however many neighbour, reassembly and route timers are
// armed. The lists, and which thread holds which CPU, share one lock
// (sched::mu, core/sched.h).
//
// A timer due on CPU n runs on the thread that is CPU n. A timer whose CPU
// is held by another thread when the virtual clock reaches it is handed to
// that thread (moved to the CPU's handed list, still pending: del_timer
// takes it back) and runs at its next poll point.
#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "core/sched.h"
#include "kern/host.h"
#include "kern/jiffies.h"
#include "kern/rcupdate.h"
#include "kern/smp.h"
#include "kern/spinlock.h"
#include "kern/timer.h"

namespace kern {
// The wake-up a host set (kern::host::set_wakeup); time.cpp's workqueue
// side calls it too.
void wakeup_call(int cpu);
}  // namespace kern

namespace {
using kern::sched::cv;
using kern::sched::mu;

struct timer_order {
  bool operator()(const struct timer_list *a, const struct timer_list *b) const {
    if (a->expires != b->expires) return time_before(a->expires, b->expires);
    return a->seq < b->seq;
  }
};
using timer_set = std::set<struct timer_list *, timer_order>;

timer_set armed[NR_CPUS];                             // under mu, per CPU
std::vector<struct timer_list *> handed_to[NR_CPUS];  // under mu: due, handed to the CPU's holder
unsigned long arm_seq;                                // under mu
// Callbacks running now. Kept here rather than in the timer: a callback may
// free its own timer (a reassembly queue dropping its last reference), so
// the core must not touch the timer once the callback has returned.
std::multiset<const struct timer_list *> running_now;  // under mu

bool is_running(const struct timer_list *t) { return running_now.count(t) != 0; }

bool is_handed(int cpu, const struct timer_list *t) {
  const auto &h = handed_to[cpu];
  return std::find(h.begin(), h.end(), t) != h.end();
}

void unhand_locked(struct timer_list *t) {
  auto &h = handed_to[t->cpu];
  h.erase(std::find(h.begin(), h.end(), t));
  __atomic_store_n(&kern::sched::handed[t->cpu], (int)h.size(), __ATOMIC_RELAXED);
  t->handed = false;
}

void disarm_locked(struct timer_list *t) {
  if (t->pending) {
    if (t->handed) unhand_locked(t);
    else armed[t->cpu].erase(t);
  }
  t->pending = false;
}

// Arms t on the calling CPU's list (CPU 0's for a control thread). True
// when that makes the list's earliest expiry earlier: its thread may sleep
// until the old one.
bool arm_locked(struct timer_list *t, unsigned long expires) {
  disarm_locked(t);  // the key changes: take it out before touching it
  t->expires = expires;
  t->seq = ++arm_seq;
  t->pending = true;
  int cpu = kern::this_cpu;
  t->cpu = cpu < 0 ? 0 : cpu;
  timer_set &list = armed[t->cpu];
  list.insert(t);
  cv.notify_all();
  return *list.begin() == t;
}

// Runs t, taken off its list and marked running, as its CPU in softirq
// context inside an RCU read section; the caller holds t's CPU. The callback
// may free the timer: only its address is used afterwards.
void run_one(std::unique_lock<std::mutex> &g, struct timer_list *t) {
  int cpu = t->cpu;
  g.unlock();
  {
    int old = kern::this_cpu;
    kern::this_cpu = cpu;
    kern::softirq_serving++;  // not a softirq_scope: its end would poll with mu taken
    rcu_read_lock();
    t->function(t);
    rcu_read_unlock();
    kern::softirq_serving--;
    kern::this_cpu = old;
  }
  g.lock();
  running_now.erase(running_now.find(t));
  cv.notify_all();
}

void start_locked(struct timer_list *t) {
  disarm_locked(t);
  running_now.insert(t);
}

struct timer_list *earliest_locked(int cpu) {
  return armed[cpu].empty() ? nullptr : *armed[cpu].begin();
}

struct timer_list *earliest_all_locked() {
  struct timer_list *best = nullptr;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    struct timer_list *t = earliest_locked(cpu);
    if (t && (!best || timer_order()(t, best))) best = t;
  }
  return best;
}

void wake_if(bool earlier, int cpu) {
  if (earlier) kern::wakeup_call(cpu);
}
}  // namespace

namespace kern::sched {
int run_handed_locked(std::unique_lock<std::mutex> &g) {
  int ran = 0;
  unsigned long long mine = cpus_held();
  for (int cpu = 0; mine; cpu++, mine >>= 1) {
    if (!(mine & 1)) continue;
    while (!handed_to[cpu].empty()) {
      struct timer_list *t = handed_to[cpu].front();
      start_locked(t);
      run_one(g, t);
      ran++;
    }
  }
  return ran;
}

int poll_slow() {
  std::unique_lock<std::mutex> g(mu);
  return run_handed_locked(g);
}
}  // namespace kern::sched

void timer_setup(struct timer_list *timer, void (*function)(struct timer_list *), unsigned int flags) {
  std::lock_guard<std::mutex> g(mu);
  timer->expires = 0;
  timer->function = function;
  timer->flags = flags;
  timer->pending = false;
  timer->handed = false;
  timer->deleting = 0;
  timer->seq = 0;
  timer->cpu = 0;
}

int mod_timer(struct timer_list *timer, unsigned long expires) {
  bool earlier;
  int was, cpu;
  {
    std::lock_guard<std::mutex> g(mu);
    was = timer->pending;
    if (timer->deleting) return was;
    earlier = arm_locked(timer, expires);
    cpu = timer->cpu;
  }
  wake_if(earlier, cpu);
  return was;
}

void add_timer(struct timer_list *timer) {
  bool earlier;
  int cpu;
  {
    std::lock_guard<std::mutex> g(mu);
    BUG_ON(timer->pending);
    if (timer->deleting) return;
    earlier = arm_locked(timer, timer->expires);
    cpu = timer->cpu;
  }
  wake_if(earlier, cpu);
}

int del_timer(struct timer_list *timer) {
  std::lock_guard<std::mutex> g(mu);
  int was = timer->pending;
  disarm_locked(timer);
  cv.notify_all();
  return was;
}

int del_timer_sync(struct timer_list *timer) {
  std::unique_lock<std::mutex> g(mu);
  int was = timer->pending;
  timer->deleting++;
  disarm_locked(timer);
  cv.notify_all();
  cv.wait(g, [timer] { return !is_running(timer); });
  disarm_locked(timer);
  timer->deleting--;
  return was;
}

int timer_pending(const struct timer_list *timer) {
  std::lock_guard<std::mutex> g(mu);
  return timer->pending;
}

namespace kern::host {
bool timers_next_due(unsigned long *when) {
  std::lock_guard<std::mutex> g(mu);
  struct timer_list *t = earliest_all_locked();
  if (!t) return false;
  *when = t->expires;
  return true;
}

bool timers_next_due_cpu(int cpu, unsigned long *when) {
  if (cpu < 0 || cpu >= NR_CPUS) return false;
  std::lock_guard<std::mutex> g(mu);
  struct timer_list *t = earliest_locked(cpu);
  if (!t) return false;
  *when = t->expires;
  return true;
}

int timers_pending() {
  std::lock_guard<std::mutex> g(mu);
  size_t n = 0;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) n += armed[cpu].size() + handed_to[cpu].size();
  return (int)n;
}

int timers_run_due(unsigned long now) {
  int ran = 0;
  std::unique_lock<std::mutex> g(mu);
  for (;;) {
    struct timer_list *t = earliest_all_locked();
    if (!t || time_after(t->expires, now)) break;
    int cpu = t->cpu;
    if (!sched::cpu_available_locked(cpu)) {
      // Another thread is CPU cpu: it runs the timer at its next poll point.
      armed[cpu].erase(t);
      t->handed = true;
      handed_to[cpu].push_back(t);
      __atomic_store_n(&sched::handed[cpu], (int)handed_to[cpu].size(), __ATOMIC_RELAXED);
      cv.notify_all();
      // Until it ran there (or was deleted meanwhile). t is compared, never
      // touched: its callback may have freed it. While waiting, this thread
      // runs what is handed to the CPUs it holds itself.
      for (;;) {
        if (!is_handed(cpu, t)) break;
        if (sched::cpu_available_locked(cpu)) break;  // the holder left: run it here
        if (sched::run_handed_locked(g)) continue;
        cv.wait(g);
      }
      if (!is_handed(cpu, t)) {
        cv.wait(g, [t] { return !is_running(t); });
        ran++;  // counted as run: it ran on its CPU's thread, or its deleter took it
        continue;
      }
    }
    sched::cpu_take_locked(cpu);
    start_locked(t);
    run_one(g, t);
    sched::cpu_put_locked(cpu);
    ran++;
  }
  return ran;
}

int cpu_run_timers(unsigned long now) {
  int cpu = this_cpu;
  if (cpu < 0) return 0;
  std::unique_lock<std::mutex> g(mu);
  int ran = sched::run_handed_locked(g);
  for (;;) {
    struct timer_list *t = earliest_locked(cpu);
    if (!t || time_after(t->expires, now)) break;
    start_locked(t);
    run_one(g, t);
    ran++;
  }
  return ran;
}
}  // namespace kern::host
