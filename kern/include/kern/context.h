// The calling thread's execution context, as the kernel's debug options
// (lockdep, might_sleep, PROVE_RCU, DEBUG_PREEMPT) see it: which CPU it is,
// whether it runs softirq work or has bottom halves disabled, how deep it is
// in RCU read sections, how many spinlocks it holds. The checks built on it
// report through kern::host::report_failure and run only when KERN_CHECKS is
// set; the depths that give in_softirq() its meaning are kept in every build.
#pragma once
#include "kern/compiler.h"

namespace kern {
extern thread_local int this_cpu;         // -1: a control thread, not a CPU
extern thread_local int rcu_depth;        // read-side nesting
extern thread_local bool rcu_registered;  // with liburcu (kern::host::thread_enter)
extern thread_local int softirq_serving;  // >0 while the host runs softirq work on this thread
extern thread_local int bh_disabled;      // local_bh_disable nesting, spin_lock_bh included
extern thread_local int spin_depth;       // spinlocks held (counted when KERN_CHECKS)

[[gnu::cold]] void might_sleep_failed(const char *file, int line);
[[gnu::cold]] void no_cpu_failed(const char *what);

static inline bool atomic_context() {
  return rcu_depth > 0 || spin_depth > 0 || softirq_serving > 0 || bh_disabled > 0;
}
static inline void might_sleep_check(const char *file, int line) {
  if (unlikely(atomic_context())) might_sleep_failed(file, line);
}

// --- deterministic interleavings (kern::host::on_next_lock and friends).
// A test arms a one-shot step at a lock or a walk; the locking paths pay one
// relaxed load of this flag while nothing is armed.
extern int interleave_armed;
enum : int { hook_before_lock = 0, hook_after_lock = 1 };
enum : int { hook_walk = 2, hook_grace_period = 3 };
void lock_hook_run(const void *lock, const char *name, int when);
void walk_hook_run(const void *table, void *obj);
void grace_period_hook_run();
static inline bool interleave_hooks() { return unlikely(__atomic_load_n(&interleave_armed, __ATOMIC_RELAXED) != 0); }
}  // namespace kern

// Annotation of a function that may sleep: called inside an RCU read section,
// under a spinlock, with bottom halves disabled or in softirq context it is
// the kernel's "BUG: sleeping function called from invalid context".
#if KERN_CHECKS
#define might_sleep() ::kern::might_sleep_check(__FILE__, __LINE__)
#else
#define might_sleep() \
  do {                \
  } while (0)
#endif
