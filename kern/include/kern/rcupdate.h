// RCU on liburcu's memb flavour. Never include <urcu.h>: its API map would
// #define the kernel names. Every thread that reads under RCU or calls
// call_rcu must be registered for its life (kern::host::thread_enter or
// kern::host::thread_scope does it; an unregistered reader is a failure).
// synchronize_rcu and rcu_barrier sleep (might_sleep).
#pragma once
#include <urcu/urcu-memb.h>

#include "kern/compiler.h"
#include "kern/context.h"
#include "kern/interrupt.h"
#include "kern/kernel.h"

// liburcu's pointer helpers stay defined after its flavour header; replace
// them with acquire/release atomics under the kernel's names.
#undef rcu_dereference
#undef rcu_assign_pointer
#undef rcu_set_pointer
#undef rcu_xchg_pointer
#undef rcu_cmpxchg_pointer

namespace kern {
// An unregistered thread entering a read section (or calling call_rcu) is
// a failure: registration belongs to the thread's life
// (kern::host::thread_enter / thread_scope), never to a first read lock.
void rcu_read_lock_slow();  // reports unregistered threads, annotates for TSan
void rcu_read_unlock_slow();
[[gnu::cold, noreturn]] void rcu_unlock_unbalanced();  // rcu_read_unlock outside a read section: a BUG
void rcu_register_for_life();                          // the registrar of kern::host::thread_enter
[[gnu::cold]] void rcu_deref_failed(const char *what, const char *expr, const char *file, int line);
static inline void rcu_check(bool ok, const char *what, const char *expr, const char *file, int line) {
  if (unlikely(!ok)) rcu_deref_failed(what, expr, file, line);
}
}  // namespace kern

static inline void rcu_read_lock(void) {
#if defined(QEL_TSAN)
  kern::rcu_read_lock_slow();
#else
  // Nested sections only count: liburcu's reader state is thread-local
  // storage of a shared library (a call to reach it), ours is not.
  if (kern::rcu_depth > 0) {
    kern::rcu_depth++;
    return;
  }
  if (unlikely(!kern::rcu_registered)) {
    kern::rcu_read_lock_slow();
    return;
  }
  urcu_memb_read_lock();
  kern::rcu_depth++;
#endif
}
static inline void rcu_read_unlock(void) {
#if defined(QEL_TSAN)
  kern::rcu_read_unlock_slow();
#else
#if KERN_CHECKS
  if (unlikely(kern::rcu_depth <= 0)) kern::rcu_unlock_unbalanced();
#endif
  if (--kern::rcu_depth == 0) urcu_memb_read_unlock();
#endif
}
static inline bool rcu_read_lock_held(void) { return kern::rcu_depth > 0; }
// Softirq context and a bottom-half-disabled section are read sections of
// their own (the kernel's RCU flavours are one since 4.20).
static inline bool rcu_read_lock_bh_held(void) { return kern::softirq_serving > 0 || kern::bh_disabled > 0; }
static inline bool rcu_read_lock_any_held(void) { return rcu_read_lock_held() || rcu_read_lock_bh_held(); }
static inline void rcu_read_lock_bh(void) {
  local_bh_disable();
  rcu_read_lock();
}
static inline void rcu_read_unlock_bh(void) {
  rcu_read_unlock();
  local_bh_enable();
}

void synchronize_rcu(void);
static inline void synchronize_net(void) { synchronize_rcu(); }
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));
void rcu_barrier(void);

bool rtnl_held_by_me(void);

// The dereference checks. rcu_dereference_check(p, c): inside a read section
// (softirq included) or where c holds, typically lockdep_is_held(&lock);
// rcu_dereference_protected(p, c): where c holds (the updater's side).
// Evaluated in the checked builds; in release c is not evaluated.
#if KERN_CHECKS
#define rcu_deref_checked_(p, ok, what) \
  (::kern::rcu_check((ok), what, #p, __FILE__, __LINE__), __atomic_load_n(&(p), __ATOMIC_ACQUIRE))
#define rcu_dereference_check(p, c) rcu_deref_checked_(p, (c) || rcu_read_lock_any_held(), "rcu_dereference_check")
#define rcu_dereference(p) rcu_deref_checked_(p, rcu_read_lock_any_held(), "rcu_dereference")
#define rcu_dereference_bh(p) rcu_deref_checked_(p, rcu_read_lock_bh_held(), "rcu_dereference_bh")
#define rcu_dereference_protected(p, c) \
  (::kern::rcu_check((c), "rcu_dereference_protected", #p, __FILE__, __LINE__), __atomic_load_n(&(p), __ATOMIC_RELAXED))
#else
#define rcu_dereference_check(p, c) ((void)sizeof((c) ? 1 : 0), __atomic_load_n(&(p), __ATOMIC_ACQUIRE))
#define rcu_dereference(p) (__atomic_load_n(&(p), __ATOMIC_ACQUIRE))
#define rcu_dereference_bh(p) rcu_dereference(p)
#define rcu_dereference_protected(p, c) ((void)sizeof((c) ? 1 : 0), __atomic_load_n(&(p), __ATOMIC_RELAXED))
#endif
#define rcu_dereference_raw(p) (__atomic_load_n(&(p), __ATOMIC_ACQUIRE))
#define rcu_dereference_rtnl(p) rcu_dereference_check(p, rtnl_held_by_me())
#define rtnl_dereference(p) rcu_dereference_protected(p, rtnl_held_by_me())
#define rcu_access_pointer(p) (__atomic_load_n(&(p), __ATOMIC_RELAXED))
#define rcu_assign_pointer(p, v) (__atomic_store_n(&(p), (v), __ATOMIC_RELEASE))
#define RCU_INIT_POINTER(p, v) (__atomic_store_n(&(p), (v), __ATOMIC_RELAXED))
#define rcu_replace_pointer(p, v, c) (__atomic_exchange_n(&(p), (v), __ATOMIC_ACQ_REL))

// kfree_rcu(ptr, field): free the object that embeds `field` after a grace
// period. A captureless lambda per call site recovers the object's address.
#define kfree_rcu(ptr, field)                                                              \
  call_rcu(&(ptr)->field, [](struct rcu_head *kfree_rcu_head_) {                           \
    using kfree_rcu_type_ = std::remove_pointer_t<std::remove_reference_t<decltype(ptr)>>; \
    kfree(container_of(kfree_rcu_head_, kfree_rcu_type_, field));                          \
  })

#include "kern/slab.h"

namespace kern {
class rcu_guard {
 public:
  rcu_guard() { rcu_read_lock(); }
  ~rcu_guard() { rcu_read_unlock(); }
  rcu_guard(const rcu_guard &) = delete;
  rcu_guard &operator=(const rcu_guard &) = delete;
};
}  // namespace kern
