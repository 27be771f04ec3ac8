// struct mutex: a sleeping lock, process context only (mutex_lock may sleep,
// so it is checked by might_sleep).
#pragma once
#include <pthread.h>

#include "kern/bug.h"
#include "kern/context.h"
#include "kern/spinlock.h"

// Wraps a pthread mutex and records the holder's thread id beside it, so code can ask who holds
// the lock. Lock and trylock write owner once the pthread mutex is theirs, and unlock zeroes it
// first; the held-by-me checks and assertions below read only that field.
struct __capability("mutex") mutex {
  pthread_mutex_t m;
  unsigned long owner;
  const char *name;  // lock class name, for diagnostics
};

#define __MUTEX_INITIALIZER(x) \
  { PTHREAD_MUTEX_INITIALIZER, 0, #x }
#define DEFINE_MUTEX(x) struct mutex x = __MUTEX_INITIALIZER(x)

void __mutex_init(struct mutex *m, const char *name);
#define mutex_init(m) __mutex_init((m), #m)

static inline void mutex_lock(struct mutex *m) __acquires(m) __no_lock_analysis {
  might_sleep();
  // Sampled once, so the before and after hooks run as a pair or not at all.
  bool hooks = kern::interleave_hooks();
  if (hooks) kern::lock_hook_run(m, m->name, kern::hook_before_lock);
  pthread_mutex_lock(&m->m);
  __atomic_store_n(&m->owner, kern::thread_id(), __ATOMIC_RELAXED);
  if (hooks) kern::lock_hook_run(m, m->name, kern::hook_after_lock);
}
static inline int mutex_trylock(struct mutex *m) __try_acquires(1, m) __no_lock_analysis {
  // Inverts pthread's convention: 0 from pthread becomes 1 here, and a busy lock returns 0 without
  // waiting.
  if (pthread_mutex_trylock(&m->m) != 0) return 0;
  __atomic_store_n(&m->owner, kern::thread_id(), __ATOMIC_RELAXED);
  return 1;
}
static inline void mutex_unlock(struct mutex *m) __releases(m) __no_lock_analysis {
  // Must precede the unlock; cleared afterwards, it could wipe the id the next holder had just
  // stored.
  __atomic_store_n(&m->owner, 0UL, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&m->m);
}
// Only a snapshot: a locker that has not yet stored its id still reads as unlocked.
static inline bool mutex_is_locked(const struct mutex *m) { return __atomic_load_n(&m->owner, __ATOMIC_RELAXED) != 0; }
static inline bool mutex_held_by_me(const struct mutex *m) {
  return __atomic_load_n(&m->owner, __ATOMIC_RELAXED) == kern::thread_id();
}

namespace kern {
inline bool held_by_me(const struct mutex *m) { return mutex_held_by_me(m); }
// This overload lets the assertion macros below accept either lock type.
inline bool held_by_me(const spinlock_t *l) { return spin_held_by_me(l); }

class __scoped_capability mutex_guard {
 public:
  explicit mutex_guard(struct mutex *m) __acquires(m) : m_(m) { mutex_lock(m_); }
  ~mutex_guard() __releases() { mutex_unlock(m_); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;

 private:
  struct mutex *m_;
};
}  // namespace kern

#define KERN_ASSERT_HELD(l) BUG_ON(!::kern::held_by_me(l))
#define lockdep_assert_held(l) KERN_ASSERT_HELD(l)
// For rcu_dereference_check/_protected and list_for_each_entry_rcu conditions.
#define lockdep_is_held(l) (::kern::held_by_me(l))
