// RCU on liburcu memb. The slow paths register a thread that reads without
// having been registered (a misuse in the kernel sense, but harmless here)
// and carry the ThreadSanitizer annotations in the TSan build.
#include "kern/rcupdate.h"

#if defined(QEL_TSAN)
extern "C" {
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
}
namespace {
// One address stands for "a grace period": read-unlock releases it,
// synchronize and every callback acquire it, so that accesses before a
// reader's unlock happen before the free that follows the grace period.
char tsan_gp;
}
#define TSAN_RELEASE() __tsan_release(&tsan_gp)
#define TSAN_ACQUIRE() __tsan_acquire(&tsan_gp)
#else
#define TSAN_RELEASE() do {} while (0)
#define TSAN_ACQUIRE() do {} while (0)
#endif

namespace kern {
void rcu_read_lock_slow() {
  if (!rcu_registered) {
    urcu_memb_register_thread();
    rcu_registered = true;
  }
  urcu_memb_read_lock();
  rcu_depth++;
}

void rcu_read_unlock_slow() {
  TSAN_RELEASE();
  rcu_depth--;
  urcu_memb_read_unlock();
}
}  // namespace kern

void synchronize_rcu(void) {
  BUG_ON(kern::rcu_depth > 0);  // would wait for itself
  urcu_memb_synchronize_rcu();
  TSAN_ACQUIRE();
}

#if defined(QEL_TSAN)
#include <mutex>
#include <unordered_map>
namespace {
// liburcu calls head->func itself, so the original callback of a head is
// kept aside while it is queued, and an annotating trampoline runs it. The
// map is never destroyed: liburcu's call_rcu thread outlives static
// destructors, and an exit-time destructor would race with its last erase.
std::mutex tsan_cb_mu;
auto &tsan_cbs = *new std::unordered_map<struct rcu_head *, void (*)(struct rcu_head *)>;

void tsan_trampoline(struct rcu_head *h) {
  void (*fn)(struct rcu_head *);
  {
    std::lock_guard<std::mutex> g(tsan_cb_mu);
    auto it = tsan_cbs.find(h);
    fn = it->second;
    tsan_cbs.erase(it);
  }
  TSAN_ACQUIRE();
  fn(h);
  // What the callback did (typically a free) happens before whatever
  // follows a later rcu_barrier or grace period.
  TSAN_RELEASE();
}
}  // namespace
#endif

void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head)) {
  if (!kern::rcu_registered) {
    urcu_memb_register_thread();
    kern::rcu_registered = true;
  }
#if defined(QEL_TSAN)
  TSAN_RELEASE();
  {
    std::lock_guard<std::mutex> g(tsan_cb_mu);
    tsan_cbs[head] = func;
  }
  urcu_memb_call_rcu(head, tsan_trampoline);
#else
  urcu_memb_call_rcu(head, func);
#endif
}

void rcu_barrier(void) {
  BUG_ON(kern::rcu_depth > 0);
  urcu_memb_barrier();
  TSAN_ACQUIRE();
}
