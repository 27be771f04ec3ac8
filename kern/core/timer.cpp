// The timer core. Pending timers sit in a set ordered by (expiry, arming
// order) under one mutex, so finding the next due timer costs O(log n)
// however many neighbour, reassembly and route timers are armed.
#include <condition_variable>
#include <mutex>
#include <set>

#include "kern/host.h"
#include "kern/jiffies.h"
#include "kern/rcupdate.h"
#include "kern/smp.h"
#include "kern/spinlock.h"
#include "kern/timer.h"

namespace {
struct timer_order {
  bool operator()(const struct timer_list *a, const struct timer_list *b) const {
    if (a->expires != b->expires) return time_before(a->expires, b->expires);
    return a->seq < b->seq;
  }
};

std::mutex timer_mu;
std::condition_variable timer_cv;
std::set<struct timer_list *, timer_order> armed;  // under timer_mu
unsigned long arm_seq;                             // under timer_mu
// Callbacks running now. Kept here rather than in the timer: a callback may
// free its own timer (a reassembly queue dropping its last reference), so
// the core must not touch the timer once the callback has returned.
std::multiset<const struct timer_list *> running_now;  // under timer_mu

bool is_running(const struct timer_list *t) { return running_now.count(t) != 0; }

void disarm_locked(struct timer_list *t) {
  if (t->pending) armed.erase(t);
  t->pending = false;
}

void arm_locked(struct timer_list *t, unsigned long expires) {
  disarm_locked(t);  // the key changes: take it out before touching it
  t->expires = expires;
  t->seq = ++arm_seq;
  t->pending = true;
  int cpu = kern::this_cpu;
  t->cpu = cpu < 0 ? 0 : cpu;
  armed.insert(t);
}
}  // namespace

void timer_setup(struct timer_list *timer, void (*function)(struct timer_list *), unsigned int flags) {
  std::lock_guard<std::mutex> g(timer_mu);
  timer->expires = 0;
  timer->function = function;
  timer->flags = flags;
  timer->pending = false;
  timer->deleting = 0;
  timer->seq = 0;
  timer->cpu = 0;
}

int mod_timer(struct timer_list *timer, unsigned long expires) {
  std::lock_guard<std::mutex> g(timer_mu);
  int was = timer->pending;
  if (timer->deleting) return was;
  arm_locked(timer, expires);
  return was;
}

void add_timer(struct timer_list *timer) {
  std::lock_guard<std::mutex> g(timer_mu);
  BUG_ON(timer->pending);
  if (timer->deleting) return;
  arm_locked(timer, timer->expires);
}

int del_timer(struct timer_list *timer) {
  std::lock_guard<std::mutex> g(timer_mu);
  int was = timer->pending;
  disarm_locked(timer);
  return was;
}

int del_timer_sync(struct timer_list *timer) {
  std::unique_lock<std::mutex> g(timer_mu);
  int was = timer->pending;
  timer->deleting++;
  disarm_locked(timer);
  timer_cv.wait(g, [timer] { return !is_running(timer); });
  disarm_locked(timer);
  timer->deleting--;
  return was;
}

int timer_pending(const struct timer_list *timer) {
  std::lock_guard<std::mutex> g(timer_mu);
  return timer->pending;
}

namespace kern::host {
bool timers_next_due(unsigned long *when) {
  std::lock_guard<std::mutex> g(timer_mu);
  if (armed.empty()) return false;
  *when = (*armed.begin())->expires;
  return true;
}

int timers_pending() {
  std::lock_guard<std::mutex> g(timer_mu);
  return (int)armed.size();
}

int timers_run_due(unsigned long now) {
  int ran = 0;
  for (;;) {
    struct timer_list *t;
    {
      std::lock_guard<std::mutex> g(timer_mu);
      if (armed.empty()) break;
      t = *armed.begin();
      if (time_after(t->expires, now)) break;
      disarm_locked(t);
      running_now.insert(t);
    }
    // Softirq context on the CPU that armed the timer, as in the kernel,
    // inside an RCU read section. The callback may free the timer: only its
    // address is used afterwards.
    {
      cpu_scope as_cpu(t->cpu);
      softirq_scope softirq;
      rcu_read_lock();
      t->function(t);
      {
        std::lock_guard<std::mutex> g(timer_mu);
        running_now.erase(running_now.find(t));
      }
      rcu_read_unlock();
    }
    timer_cv.notify_all();
    ran++;
  }
  return ran;
}
}  // namespace kern::host
