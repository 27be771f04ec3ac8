// RCU on liburcu memb. The slow paths report a thread that reads without
// having been registered (then register it, so that the test goes on
// safely) and carry the ThreadSanitizer annotations in the TSan build.
#include <cstdio>
#include <string>

#include "kern/host.h"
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
}  // namespace
#define TSAN_RELEASE() __tsan_release(&tsan_gp)
#define TSAN_ACQUIRE() __tsan_acquire(&tsan_gp)
#else
#define TSAN_RELEASE() \
  do {                 \
  } while (0)
#define TSAN_ACQUIRE() \
  do {                 \
  } while (0)
#endif

namespace kern {
namespace {
void require_registered(const char *what) {
  if (likely(rcu_registered)) return;
  // liburcu's call_rcu worker registers itself with liburcu (and is the
  // only thread with call_rcu data of its own): a callback that queues
  // another (a route dropping its last reference while a retired record is
  // released) runs there and may use RCU.
  if (urcu_memb_get_thread_call_rcu_data() != nullptr) {
    rcu_registered = true;
    return;
  }
  host::report_failure(std::string("BUG: ") + what +
                       " on a thread not registered with RCU (kern::host::thread_enter / thread_scope)");
  rcu_register_for_life();
}
}  // namespace

void rcu_read_lock_slow() {
  require_registered("rcu_read_lock");
  urcu_memb_read_lock();
  rcu_depth++;
}

void rcu_unlock_unbalanced() { bug(__FILE__, __LINE__, "rcu_read_unlock outside a read section"); }

void rcu_read_unlock_slow() {
#if KERN_CHECKS
  if (unlikely(rcu_depth <= 0)) rcu_unlock_unbalanced();
#endif
  TSAN_RELEASE();
  rcu_depth--;
  urcu_memb_read_unlock();
}

void rcu_deref_failed(const char *what, const char *expr, const char *file, int line) {
  char buf[512];
  snprintf(buf, sizeof(buf),
           "suspicious RCU usage: %s(%s) at %s:%d outside an RCU read section and without the protection "
           "named in its condition",
           what, expr, file, line);
  host::report_failure(buf);
}

void rcu_list_check(bool cond, const char *file, int line) {
  if (likely(cond || rcu_read_lock_any_held())) return;
  char buf[512];
  snprintf(buf, sizeof(buf),
           "suspicious RCU usage: list_for_each_entry_rcu at %s:%d outside an RCU read section and without "
           "the lock named in its condition",
           file, line);
  host::report_failure(buf);
}

// Waiting inside a read section would wait for itself: might_sleep reports
// it in the checked builds (and the wait is skipped so the test goes on);
// release builds stop there.
bool grace_period_wait_invalid() {
  might_sleep();
  if (likely(rcu_depth == 0)) return false;
  if (!KERN_CHECKS) BUG();
  return true;
}
}  // namespace kern

void synchronize_rcu(void) {
  if (kern::grace_period_wait_invalid()) return;
  if (kern::interleave_hooks()) kern::grace_period_hook_run();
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
  kern::require_registered("call_rcu");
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
  if (kern::grace_period_wait_invalid()) return;
  urcu_memb_barrier();
  TSAN_ACQUIRE();
}
