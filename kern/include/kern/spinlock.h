// spinlock_t. There are no bottom halves in user space, so the _bh and plain
// forms are the same lock. The lock is a pthread mutex: its all-zero state is
// the unlocked state, so a spinlock inside kzalloc'd memory needs no init, and
// ThreadSanitizer understands it. Owner tracking backs lockdep_assert_held.
#pragma once
#include <pthread.h>

#include "kern/compiler.h"

typedef struct spinlock {
  pthread_mutex_t m;
  unsigned long owner;  // kern thread id of the holder, 0 when free
} spinlock_t;

namespace kern {
unsigned long thread_id();  // stable non-zero id of the calling thread
}

#define __SPIN_LOCK_UNLOCKED(x) { PTHREAD_MUTEX_INITIALIZER, 0 }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

static inline void spin_lock_init(spinlock_t *l) {
  pthread_mutex_init(&l->m, nullptr);
  l->owner = 0;
}
static inline void spin_lock(spinlock_t *l) {
  pthread_mutex_lock(&l->m);
  __atomic_store_n(&l->owner, kern::thread_id(), __ATOMIC_RELAXED);
}
static inline void spin_unlock(spinlock_t *l) {
  __atomic_store_n(&l->owner, 0UL, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&l->m);
}
static inline int spin_trylock(spinlock_t *l) {
  if (pthread_mutex_trylock(&l->m) != 0) return 0;
  __atomic_store_n(&l->owner, kern::thread_id(), __ATOMIC_RELAXED);
  return 1;
}
static inline bool spin_is_locked(spinlock_t *l) { return __atomic_load_n(&l->owner, __ATOMIC_RELAXED) != 0; }
static inline bool spin_held_by_me(const spinlock_t *l) {
  return __atomic_load_n(&l->owner, __ATOMIC_RELAXED) == kern::thread_id();
}
#define spin_lock_bh(l) spin_lock(l)
#define spin_unlock_bh(l) spin_unlock(l)
#define spin_lock_irqsave(l, flags) ((void)(flags), spin_lock(l))
#define spin_unlock_irqrestore(l, flags) ((void)(flags), spin_unlock(l))
#define local_bh_disable() do {} while (0)
#define local_bh_enable() do {} while (0)

typedef spinlock_t raw_spinlock_t;
#define raw_spin_lock_init spin_lock_init
#define raw_spin_trylock spin_trylock
#define raw_spin_unlock spin_unlock

namespace kern {
// RAII guard for C++ callers: kern::spin_guard g(&lock);
class spin_guard {
 public:
  explicit spin_guard(spinlock_t *l) : l_(l) { spin_lock(l_); }
  ~spin_guard() { spin_unlock(l_); }
  spin_guard(const spin_guard &) = delete;
  spin_guard &operator=(const spin_guard &) = delete;

 private:
  spinlock_t *l_;
};
}  // namespace kern
