#include <sched.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/mutex.h"
#include "kern/netdevice.h"
#include "kern/rtnetlink.h"
#include "kern/seqlock.h"

void __mutex_init(struct mutex *m, const char *name) {
  pthread_mutex_init(&m->m, nullptr);
  m->owner = 0;
  m->name = name;
}

namespace {
DEFINE_MUTEX(rtnl_mutex);
}

void rtnl_lock(void) __no_lock_analysis { mutex_lock(&rtnl_mutex); }
// Drops the mutex only; rtnl_unlock() also finishes pending unregistrations.
void __rtnl_unlock(void) __no_lock_analysis {
  ASSERT_RTNL();
  mutex_unlock(&rtnl_mutex);
}
// As in the kernel, releasing RTNL runs the netdevice todo (which drops the
// mutex itself and then waits for the unregistered devices' references).
void rtnl_unlock(void) __no_lock_analysis { netdev_run_todo(); }
int rtnl_trylock(void) __no_lock_analysis { return mutex_trylock(&rtnl_mutex); }
bool rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }
bool rtnl_held_by_me(void) { return mutex_held_by_me(&rtnl_mutex); }

namespace kern {
rtnl_capability rtnl_cap;

// Spins on a plain load (the line stays shared until the holder's release
// store), then retries the exchange. After a while the waiter yields: on
// this host the holder may be a thread that the scheduler took off its CPU.
// A writer inside its section: as a contended lock, spin, then yield (the
// writer may be a thread the host scheduler took off its CPU).
unsigned int read_seqcount_wait(const seqcount_t *s) {
  for (unsigned int spins = 0;; spins++) {
    unsigned int seq = __atomic_load_n(&s->sequence, __ATOMIC_ACQUIRE);
    if (!(seq & 1)) return seq;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (spins >= 256) sched_yield();
  }
}

void spin_lock_contended(spinlock_t *l) {
  // The holder waiting on itself would spin forever: a recursive lock.
  if (__atomic_load_n(&l->owner, __ATOMIC_RELAXED) == thread_id())
    bug(__FILE__, __LINE__, "spin_lock: recursive locking of a spinlock this thread holds");
  for (unsigned int spins = 0;; spins++) {
    if (spin_try_raw(l)) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (spins >= 256) sched_yield();
  }
}

void spin_usage_slow(spinlock_t *l, unsigned int bit) {
  constexpr unsigned int both = lock_used_in_softirq | lock_used_softirq_on;
  unsigned int old = __atomic_fetch_or(&l->usage, bit, __ATOMIC_RELAXED);
  if (((old | bit) & both) != both || (old & lock_usage_reported)) return;
  if (__atomic_fetch_or(&l->usage, lock_usage_reported, __ATOMIC_RELAXED) & lock_usage_reported) return;
  char name[64];
  if (l->name) snprintf(name, sizeof(name), "%s", l->name);
  else snprintf(name, sizeof(name), "%p", (void *)l);
  char buf[512];
  snprintf(buf, sizeof(buf),
           "inconsistent lock state: spinlock %s taken in softirq context {IN-SOFTIRQ-W} and in process "
           "context with bottom halves enabled {SOFTIRQ-ON-W}: a softirq on the holder's CPU deadlocks on it; "
           "process context must take it with spin_lock_bh (now %s)",
           name, bit == lock_used_in_softirq ? "taken in softirq" : "taken with bottom halves enabled");
  host::report_failure(buf);
}

// --- interleaving steps
int interleave_armed;

namespace {
struct step {
  const void *at;    // a lock, a table or a point; NULL when matched by name
  std::string name;  // a lock's class name (DEFINE_SPINLOCK/DEFINE_MUTEX/mutex_init)
  int when;
  std::function<void(void *)> fn;
};
std::mutex steps_mu;
std::vector<step> steps;  // under steps_mu; interleave_armed mirrors its size

void arm(const void *at, std::string name, int when, std::function<void(void *)> fn) {
  std::lock_guard<std::mutex> g(steps_mu);
  steps.push_back({at, std::move(name), when, std::move(fn)});
  __atomic_store_n(&interleave_armed, (int)steps.size(), __ATOMIC_RELAXED);
}

bool take(const void *at, const char *name, int when, std::function<void(void *)> *fn) {
  std::lock_guard<std::mutex> g(steps_mu);
  for (auto it = steps.begin(); it != steps.end(); ++it) {
    bool match = it->at ? it->at == at : name && it->name == name;
    if (match && it->when == when) {
      *fn = std::move(it->fn);
      steps.erase(it);
      __atomic_store_n(&interleave_armed, (int)steps.size(), __ATOMIC_RELAXED);
      return true;
    }
  }
  return false;
}
char grace_period_point;
}  // namespace

void lock_hook_run(const void *lock, const char *name, int when) {
  std::function<void(void *)> fn;
  if (take(lock, name, when, &fn)) fn(nullptr);
}

void walk_hook_run(const void *table, void *obj) {
  std::function<void(void *)> fn;
  if (take(table, nullptr, hook_walk, &fn)) fn(obj);
}

void grace_period_hook_run() { lock_hook_run(&grace_period_point, nullptr, hook_grace_period); }

namespace host {
void on_next_lock(const void *lock, std::function<void()> fn, lock_point at) {
  arm(lock, {}, at == lock_point::before ? hook_before_lock : hook_after_lock, [fn = std::move(fn)](void *) { fn(); });
}
void on_next_lock_named(const std::string &name, std::function<void()> fn, lock_point at) {
  arm(nullptr, name, at == lock_point::before ? hook_before_lock : hook_after_lock,
      [fn = std::move(fn)](void *) { fn(); });
}
const void *rtnl_lock_id() { return &rtnl_mutex; }
void on_walk_element(const struct rhashtable *ht, std::function<void(void *obj)> fn) {
  arm(ht, {}, hook_walk, std::move(fn));
}
void on_next_grace_period(std::function<void()> fn) {
  arm(&grace_period_point, {}, hook_grace_period, [fn = std::move(fn)](void *) { fn(); });
}
int interleavings_armed() {
  std::lock_guard<std::mutex> g(steps_mu);
  return (int)steps.size();
}
void clear_interleavings() {
  std::lock_guard<std::mutex> g(steps_mu);
  steps.clear();
  __atomic_store_n(&interleave_armed, 0, __ATOMIC_RELAXED);
}
}  // namespace host
}  // namespace kern
