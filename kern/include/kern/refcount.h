// refcount_t: a reference count that warns when a reference is taken on an
// object already at zero and when a release goes past zero. Every drop is
// acquire/release, so that whoever frees the object sees every holder's
// writes (a fence would do on the last drop alone, but ThreadSanitizer
// does not model fences).
#pragma once
#include "kern/atomic.h"
#include "kern/printk.h"

typedef struct refcount_struct {
  atomic_t refs;
} refcount_t;

#define REFCOUNT_INIT(n) \
  { ATOMIC_INIT(n) }

static inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
static inline unsigned int refcount_read(const refcount_t *r) { return (unsigned int)atomic_read(&r->refs); }
static inline void refcount_inc(refcount_t *r) {
  int old = __atomic_fetch_add(&r->refs.counter, 1, __ATOMIC_RELAXED);
  WARN_ON(old <= 0);  // taking a reference on an object already being freed
}
// Takes a reference unless the count already reached 0 (the object is going).
static inline bool refcount_inc_not_zero(refcount_t *r) {
  int old = __atomic_load_n(&r->refs.counter, __ATOMIC_RELAXED);
  do {
    if (old <= 0) return false;
  } while (!__atomic_compare_exchange_n(&r->refs.counter, &old, old + 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return true;
}
// True for the caller that dropped the last reference.
static inline bool refcount_dec_and_test(refcount_t *r) {
  int old = __atomic_fetch_sub(&r->refs.counter, 1, __ATOMIC_ACQ_REL);
  if (old == 1) return true;
  WARN_ON(old <= 0);
  return false;
}
static inline void refcount_dec(refcount_t *r) { WARN_ON(refcount_dec_and_test(r)); }
