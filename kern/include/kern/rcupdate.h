// RCU on liburcu's memb flavour. Never include <urcu.h>: its API map would
// #define the kernel names. Every thread that reads under RCU or calls
// call_rcu must be registered (kern::thread_enter does it).
#pragma once
#include <urcu/urcu-memb.h>

#include "kern/compiler.h"
#include "kern/kernel.h"

// liburcu's pointer helpers stay defined after its flavour header; replace
// them with acquire/release atomics under the kernel's names.
#undef rcu_dereference
#undef rcu_assign_pointer
#undef rcu_set_pointer
#undef rcu_xchg_pointer
#undef rcu_cmpxchg_pointer

namespace kern {
extern thread_local int rcu_depth;    // read-side nesting of this thread
extern thread_local bool rcu_registered;
void rcu_read_lock_slow();            // registers unregistered threads, annotates for TSan
void rcu_read_unlock_slow();
}  // namespace kern

static inline void rcu_read_lock(void) {
#if defined(QEL_TSAN)
  kern::rcu_read_lock_slow();
#else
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
  kern::rcu_depth--;
  urcu_memb_read_unlock();
#endif
}
static inline bool rcu_read_lock_held(void) { return kern::rcu_depth > 0; }
#define rcu_read_lock_bh rcu_read_lock
#define rcu_read_unlock_bh rcu_read_unlock

void synchronize_rcu(void);
static inline void synchronize_net(void) { synchronize_rcu(); }
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));
void rcu_barrier(void);

#define rcu_dereference(p) (__atomic_load_n(&(p), __ATOMIC_ACQUIRE))
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_bh(p) rcu_dereference(p)
#define rcu_dereference_check(p, c) rcu_dereference(p)
#define rcu_dereference_protected(p, c) (__atomic_load_n(&(p), __ATOMIC_RELAXED))
#define rcu_dereference_rtnl(p) rcu_dereference(p)
#define rtnl_dereference(p) rcu_dereference_protected(p, 1)
#define rcu_access_pointer(p) (__atomic_load_n(&(p), __ATOMIC_RELAXED))
#define rcu_assign_pointer(p, v) (__atomic_store_n(&(p), (v), __ATOMIC_RELEASE))
#define RCU_INIT_POINTER(p, v) (__atomic_store_n(&(p), (v), __ATOMIC_RELAXED))
#define rcu_replace_pointer(p, v, c) (__atomic_exchange_n(&(p), (v), __ATOMIC_ACQ_REL))

// kfree_rcu(ptr, field): free the object that embeds `field` after a grace
// period. A captureless lambda per call site recovers the object's address.
#define kfree_rcu(ptr, field)                                                                 \
  call_rcu(&(ptr)->field, [](struct rcu_head *kfree_rcu_head_) {                              \
    using kfree_rcu_type_ = std::remove_pointer_t<std::remove_reference_t<decltype(ptr)>>;    \
    kfree(container_of(kfree_rcu_head_, kfree_rcu_type_, field));                             \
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
