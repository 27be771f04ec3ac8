// Resizable hash table with the kernel's rhashtable API, on liburcu's
// cds_lfht (an RCU lock-free hash table over one split-ordered list).
//
// Concurrency contract (as in the kernel):
//  - Lookups and walks run under rcu_read_lock and take no lock; a looked-up
//    element stays valid until the reader's rcu_read_unlock.
//  - Inserts and removes may run concurrently with readers and walkers. The
//    table is safe under concurrent writers too, but the max_size check is
//    exact only when the caller serialises writers (the MAC table does, with
//    its spinlock).
//  - An element that was in the table is freed (or re-inserted) only after a
//    grace period: kfree_rcu/call_rcu after rhashtable_remove_fast.
//  - rhashtable_free_and_destroy/rhashtable_destroy run without concurrent
//    users, in process context: not inside an RCU read section and not on
//    the call_rcu thread (they wait for grace periods).
//  - Every thread that touches a table must be registered with RCU
//    (kern::host::thread_enter); the read-lock slow path registers late
//    threads as a fallback.
//
// Differences from the kernel worth knowing:
//  - The `params` argument of the _fast calls is accepted for source
//    compatibility; the table always uses the parameters it was initialised
//    with (the kernel requires them to be the same anyway).
//  - Growth is done by liburcu's resize worker; inserts never allocate, so
//    they fail only with -EEXIST or -E2BIG (-EINVAL on a table that is not
//    initialised).
//  - automatic_shrinking is recorded but cds_lfht decides: a table shrinks
//    only once it holds more than 1024 elements per CPU (CPUs rounded up to
//    a power of two) and loses many, and then to one bucket per element;
//    smaller tables never shrink. Node accounting, which brings this, is
//    what keeps the bucket count in proportion to the elements.
//  - Walks never return ERR_PTR(-EAGAIN): cds_lfht keeps every element on one
//    list ordered by bit-reversed hash, and a resize only adds or removes
//    bucket markers on that list, so the walk order does not change under a
//    resize. rhashtable_walk_start_check always returns 0. Callers may keep
//    their -EAGAIN handling; it is simply never taken.
//  - The walk order depends on the per-table random hash seed: nothing may
//    rely on it.
#pragma once
#include "kern/rcupdate.h"  // first: fixes up liburcu's pointer macros before rculfhash.h

#include <urcu/rculfhash.h>

#include "kern/atomic.h"
#include "kern/jhash.h"
#include "kern/kernel.h"

// Embedded in each element. Owned by the table while the element is in it.
struct rhash_head {
  struct cds_lfht_node node;
};

struct rhashtable;

struct rhashtable_compare_arg {
  struct rhashtable *ht;
  const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
// Returns 0 when `obj` matches arg->key.
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

// Members have default initialisers so that designated initialisers may
// name only what they set (-Wmissing-field-initializers stays quiet).
struct rhashtable_params {
  u16 nelem_hint = 0;                     // expected number of elements; sizes the first table
  u16 key_len = 0;                        // bytes of key at key_offset
  u16 key_offset = 0;                     // offset of the key in the element
  u16 head_offset = 0;                    // offset of the struct rhash_head in the element
  unsigned int max_size = 0;              // max buckets (rounded down to a power of two); 0: no limit.
                                          // The table holds at most 2 * max_size elements.
  u16 min_size = 0;                       // min buckets (rounded up to a power of two, at least 4)
  bool automatic_shrinking = false;       // recorded only; see above for when cds_lfht shrinks
  rht_hashfn_t hashfn = nullptr;          // hash of a key; default jhash
  rht_obj_hashfn_t obj_hashfn = nullptr;  // hash of an element; default hashfn of its key
  rht_obj_cmpfn_t obj_cmpfn = nullptr;    // element vs key; default memcmp of key_len bytes
};

// What the table keeps of its parameters. A plain struct, so that
// struct rhashtable stays trivial (zero-filled or memset contexts embed it).
struct rht_conf {
  u16 key_len, key_offset, head_offset;
  u16 min_size;           // normalised: power of two, >= 4 unless max_size is smaller
  unsigned int max_size;  // normalised: power of two, or 0
  bool automatic_shrinking;
  rht_hashfn_t hashfn;
  rht_obj_hashfn_t obj_hashfn;
  rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
  struct cds_lfht *tbl;    // NULL before init, after a failed init and after destroy
  struct rht_conf p;       // from rhashtable_init
  unsigned int max_elems;  // -E2BIG at this many elements: 2 * max_size as in the kernel, else 2^31
  u32 hash_rnd;            // per-table seed of the default hash
  atomic_t nelems;         // elements in the table; read with atomic_read
};

// Walker. Between rhashtable_walk_start and rhashtable_walk_stop the walker
// holds the RCU read lock and follows the live list. After a stop it keeps
// only its position: the reverse hash and the address of the last element
// returned (compared, never dereferenced) and how many elements of that
// element's equal-hash run were still ahead. The next start re-finds its
// place. An element present for the whole walk is returned at least once,
// and only once unless, while the walker was stopped, its last element was
// removed and so was another element sharing that element's full hash.
// Elements added or removed during the walk may or may not be returned.
struct rhashtable_iter {
  struct rhashtable *ht;
  struct cds_lfht_iter it;        // valid only while `live`
  unsigned long last_rh;          // reverse hash of the last element returned
  unsigned long run_rest;         // elements after it with the same reverse hash, at stop
  const struct rhash_head *last;  // last element returned (compared, not read)
  bool started;                   // something was returned since walk_enter
  bool live;                      // `it` belongs to the current read section
  bool in_rcu;                    // between walk_start and walk_stop
  bool done;                      // the end was reached
};

// Returns 0; -EINVAL for bad parameters (no key and no obj_hashfn, obj_hashfn
// without obj_cmpfn, a NULL table or parameter block); -ENOMEM when the
// lock-free table cannot be created. On failure `ht` is left destroyed
// (rhashtable_destroy on it is a no-op).
int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);

// Frees every element with free_fn(element, arg) (if free_fn is not NULL)
// after unlinking it and waiting for a grace period, then destroys the table
// after rcu_barrier. No concurrent users; not in a read section.
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
// Unlinks every element without freeing it, then destroys the table.
void rhashtable_destroy(struct rhashtable *ht);

// Out-of-line implementations behind the kernel-named inline wrappers.
void *rht_lookup(struct rhashtable *ht, const void *key);
void *rht_insert(struct rhashtable *ht, struct rhash_head *obj, bool want_old);
int rht_remove(struct rhashtable *ht, struct rhash_head *obj);

// Caller holds rcu_read_lock. Returns the element with `key`, or NULL.
static inline void *rhashtable_lookup(struct rhashtable *ht, const void *key, const struct rhashtable_params params) {
  (void)params;
  return rht_lookup(ht, key);
}

// Takes the RCU read lock itself. The element returned is only safe to use
// while the caller holds its own read lock (or the writers' lock).
static inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
                                           const struct rhashtable_params params) {
  kern::rcu_guard g;
  return rhashtable_lookup(ht, key, params);
}

// Unique insert: NULL when inserted, the element already holding the key,
// or ERR_PTR(-E2BIG) when the table is full (max_size).
static inline void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
                                                      const struct rhashtable_params params) {
  (void)params;
  return rht_insert(ht, obj, true);
}

// Unique insert: 0, -EEXIST when the key is present, -E2BIG when full.
static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
                                         const struct rhashtable_params params) {
  (void)params;
  return PTR_ERR_OR_ZERO(rht_insert(ht, obj, false));
}
static inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
                                                const struct rhashtable_params params) {
  return rhashtable_insert_fast(ht, obj, params);
}

// 0, or -ENOENT when this very element is not in the table (never inserted,
// already removed, or another element holds its key).
static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
                                         const struct rhashtable_params params) {
  (void)params;
  return rht_remove(ht, obj);
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
// Takes the RCU read lock until rhashtable_walk_stop. Returns 0.
int rhashtable_walk_start_check(struct rhashtable_iter *iter);
static inline void rhashtable_walk_start(struct rhashtable_iter *iter) { (void)rhashtable_walk_start_check(iter); }
// The next element, or NULL at the end. Never ERR_PTR(-EAGAIN) (see above).
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);
