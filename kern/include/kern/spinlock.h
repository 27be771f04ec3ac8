// spinlock_t. The lock is one word taken with an atomic exchange (acquire)
// and released with a store (release), so an uncontended lock costs one
// locked instruction and a contended one spins on a plain load of its own
// cache line, as the kernel's does; waiters that spin long yield the host
// CPU, because a datapath thread may share it with the holder. Its all-zero
// state is the unlocked state, so a spinlock inside kzalloc'd memory needs no
// init. ThreadSanitizer sees the acquire/release pair as the lock's
// ordering. Owner tracking backs lockdep_assert_held.
//
// Bottom halves are real as far as the checks go: spin_lock_bh disables them
// for the duration (in_softirq() is true meanwhile), and with KERN_CHECKS each
// lock remembers the contexts it was taken in. A lock taken in softirq
// context and also taken in process context with bottom halves enabled is the
// classic self-deadlock (the softirq interrupts the holder on its CPU and
// spins forever): the second of the two usages is reported, naming the lock,
// as lockdep reports {SOFTIRQ-ON-W} -> {IN-SOFTIRQ-W}. Sleeping while holding
// a spinlock is reported by might_sleep.
#pragma once
#if defined(QEL_TSAN)
#include <sanitizer/tsan_interface.h>
// ThreadSanitizer is told of every lock and unlock, so that it checks the
// order in which spinlocks are taken (lock-order inversions) as it does for
// mutexes; the word itself still carries the ordering.
#define KERN_TSAN_MUTEX(call) call
#else
#define KERN_TSAN_MUTEX(call) ((void)0)
#endif
#include "kern/compiler.h"
#include "kern/context.h"
#include "kern/interrupt.h"

typedef struct __capability("spinlock") spinlock {
  unsigned int locked;  // 1 while held
  unsigned long owner;  // kern thread id of the holder, 0 when free
  unsigned int usage;   // kern::lock_used_* bits, KERN_CHECKS only
  const char *name;     // for reports; NULL in zeroed memory (reported by address)
}
spinlock_t;

namespace kern {
unsigned long thread_id();  // stable non-zero id of the calling thread

enum : unsigned int {
  lock_used_in_softirq = 1u,  // taken while serving softirq work
  lock_used_softirq_on = 2u,  // taken in process context with bottom halves enabled
  lock_usage_reported = 4u,
};
void spin_usage_slow(spinlock_t *l, unsigned int bit);
void spin_lock_contended(spinlock_t *l);  // waits until the exchange wins
static inline bool spin_try_raw(spinlock_t *l) {
  return __atomic_load_n(&l->locked, __ATOMIC_RELAXED) == 0 &&
         __atomic_exchange_n(&l->locked, 1u, __ATOMIC_ACQUIRE) == 0;
}
static inline void spin_usage_check(spinlock_t *l) {
  unsigned int bit = softirq_serving > 0 ? lock_used_in_softirq : bh_disabled > 0 ? 0u : lock_used_softirq_on;
  if (bit && unlikely(!(__atomic_load_n(&l->usage, __ATOMIC_RELAXED) & bit))) spin_usage_slow(l, bit);
}
static inline void spin_lock_init_named(spinlock_t *l, const char *name) {
  l->locked = 0;
  l->owner = 0;
  l->usage = 0;
  l->name = name;
}
}  // namespace kern

#define __SPIN_LOCK_UNLOCKED(x) \
  { 0, 0, 0, #x }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define spin_lock_init(l) ::kern::spin_lock_init_named((l), #l)

static inline void spin_lock(spinlock_t *l) __acquires(l) __no_lock_analysis {
  bool hooks = kern::interleave_hooks();
  if (hooks) kern::lock_hook_run(l, l->name, kern::hook_before_lock);
#if KERN_CHECKS
  kern::spin_usage_check(l);
#endif
  KERN_TSAN_MUTEX(__tsan_mutex_pre_lock(l, 0));
  if (unlikely(__atomic_exchange_n(&l->locked, 1u, __ATOMIC_ACQUIRE) != 0)) kern::spin_lock_contended(l);
  KERN_TSAN_MUTEX(__tsan_mutex_post_lock(l, 0, 0));
  __atomic_store_n(&l->owner, kern::thread_id(), __ATOMIC_RELAXED);
#if KERN_CHECKS
  kern::spin_depth++;
#endif
  if (hooks) kern::lock_hook_run(l, l->name, kern::hook_after_lock);
}
static inline void spin_unlock(spinlock_t *l) __releases(l) __no_lock_analysis {
#if KERN_CHECKS
  kern::spin_depth--;
#endif
  __atomic_store_n(&l->owner, 0UL, __ATOMIC_RELAXED);
  KERN_TSAN_MUTEX(__tsan_mutex_pre_unlock(l, 0));
  __atomic_store_n(&l->locked, 0u, __ATOMIC_RELEASE);
  KERN_TSAN_MUTEX(__tsan_mutex_post_unlock(l, 0));
}
// A try-lock cannot deadlock, so it records no usage.
static inline int spin_trylock(spinlock_t *l) __try_acquires(1, l) __no_lock_analysis {
  KERN_TSAN_MUTEX(__tsan_mutex_pre_lock(l, __tsan_mutex_try_lock));
  if (!kern::spin_try_raw(l)) {
    KERN_TSAN_MUTEX(__tsan_mutex_post_lock(l, __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0));
    return 0;
  }
  KERN_TSAN_MUTEX(__tsan_mutex_post_lock(l, __tsan_mutex_try_lock, 0));
  __atomic_store_n(&l->owner, kern::thread_id(), __ATOMIC_RELAXED);
#if KERN_CHECKS
  kern::spin_depth++;
#endif
  return 1;
}
static inline bool spin_is_locked(spinlock_t *l) { return __atomic_load_n(&l->owner, __ATOMIC_RELAXED) != 0; }
static inline bool spin_held_by_me(const spinlock_t *l) {
  return __atomic_load_n(&l->owner, __ATOMIC_RELAXED) == kern::thread_id();
}
static inline void spin_lock_bh(spinlock_t *l) __acquires(l) __no_lock_analysis {
  local_bh_disable();
  spin_lock(l);
}
static inline void spin_unlock_bh(spinlock_t *l) __releases(l) __no_lock_analysis {
  spin_unlock(l);
  local_bh_enable();
}
// No hard interrupts here: disabling them keeps softirq work away too.
#define spin_lock_irqsave(l, flags) ((void)(flags), spin_lock_bh(l))
#define spin_unlock_irqrestore(l, flags) ((void)(flags), spin_unlock_bh(l))

typedef spinlock_t raw_spinlock_t;
#define raw_spin_lock_init spin_lock_init
#define raw_spin_trylock spin_trylock
#define raw_spin_unlock spin_unlock

namespace kern {
// RAII guard for C++ callers: kern::spin_guard g(&lock);
class __scoped_capability spin_guard {
 public:
  explicit spin_guard(spinlock_t *l) __acquires(l) : l_(l) { spin_lock(l_); }
  ~spin_guard() __releases() { spin_unlock(l_); }
  spin_guard(const spin_guard &) = delete;
  spin_guard &operator=(const spin_guard &) = delete;

 private:
  spinlock_t *l_;
};
}  // namespace kern
