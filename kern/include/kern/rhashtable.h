// Resizable RCU hash table with the kernel's rhashtable API.
//
// Layout: a bucket table (struct bucket_table) is an array of RCU pointers,
// each the head of a singly linked chain through the struct rhash_head
// embedded in the elements. A chain ends in a "nulls" marker instead of
// NULL: the address of its own bucket slot with bit 0 set. A reader that
// followed an element which a rehash moved meanwhile ends up in a chain of
// the new table, sees a marker that is not its bucket's, and walks its
// bucket again.
//
// Concurrency contract (as in the kernel):
//  - Lookups and walks run under rcu_read_lock (softirq context and a
//    bottom-half-disabled section count) and take no lock; a looked-up
//    element stays valid until the reader's rcu_read_unlock.
//  - Inserts, removes and replaces take the table's spinlock (ht->lock,
//    with bottom halves off) and may run concurrently with each other, with
//    readers, walkers and a rehash. The max_size check is exact.
//  - An element that was in the table is freed (or re-inserted) only after a
//    grace period: kfree_rcu/call_rcu after rhashtable_remove_fast.
//  - rhashtable_free_and_destroy/rhashtable_destroy run without concurrent
//    users, in process context: not inside an RCU read section and not on
//    the call_rcu thread (they wait for the resize work and grace periods).
//  - The `params` of the lookups and _fast calls must be those the table
//    was initialised with, as in the kernel: lookups are inline and use
//    them, so that with constant parameters the default hash and the
//    compare of a small key become straight-line code (no call). Writers
//    use the table's own copy.
//
// Resizing (deferred work on the system workqueue, process context): the
// table grows x2 while it holds more than 75% of its bucket count (up to
// max_size buckets); with automatic_shrinking it shrinks below 30% to the
// smallest power of two that keeps it under 75% (at least min_size). Inserts
// never allocate: past 75% they queue the work and go on into longer
// chains, so they fail only with -EEXIST or -E2BIG (-EINVAL on a table that
// is not initialised). A failed allocation leaves the table as it is (the
// next insert past the threshold asks again). A rehash attaches the new
// table as the old one's future_tbl, then moves the elements bucket by
// bucket under ht->lock, each from the tail of its old chain to the head of
// its new one; lookups that miss in a table go on to its future_tbl, so
// every element present stays findable throughout. Inserts go to the newest
// table. The old bucket table is freed after a grace period.
//
// Walks follow the kernel's: bucket by bucket, remembering the slot and the
// position in it across stop/start. A resize since the walk began (or since
// rhashtable_walk_enter) makes rhashtable_walk_start_check return -EAGAIN,
// and rhashtable_walk_next return ERR_PTR(-EAGAIN) when it reaches the end
// of a table that has a future one; either way the walk starts over on the
// newer table, so elements may be returned twice. Without a resize, an
// element present for the whole walk is returned exactly once, unless the
// last element returned before a stop was removed while the walker was
// stopped: then elements of its bucket may be returned again (never
// missed). Elements added or removed during the walk may or may not be
// returned. The walk order depends on the per-table random hash seed.
#pragma once
#include <cstdint>

#include "kern/atomic.h"
#include "kern/err.h"
#include "kern/jhash.h"
#include "kern/kernel.h"
#include "kern/rcupdate.h"
#include "kern/spinlock.h"
#include "kern/workqueue.h"

// Embedded in each element. Owned by the table while the element is in it.
struct rhash_head {
  struct rhash_head __rcu *next;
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
  bool automatic_shrinking = false;       // shrink below 30% load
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

// One bucket array. size, mask and the empty markers are set before the
// table is published; future_tbl is set once, under ht->lock, when a rehash
// starts, and never cleared.
struct bucket_table {
  unsigned int size;  // a power of two
  unsigned int mask;  // size - 1
  struct bucket_table __rcu *future_tbl;
  struct rcu_head rcu;
  struct rhash_head __rcu *buckets[];
};

struct rhashtable {
  struct bucket_table __rcu *tbl;  // NULL before init, after a failed init and after destroy
  struct rht_conf p;               // from rhashtable_init
  unsigned int max_elems;          // -E2BIG at this many elements: 2 * max_size as in the kernel, else 2^31
  u32 hash_rnd;                    // per-table seed of the default hash, shared by every bucket table
  atomic_t nelems;                 // elements in the table; read with atomic_read
  unsigned long resizes;           // tables replaced so far; walkers compare it (acquire/release)
  spinlock_t lock;                 // writers: insert, remove, replace, each step of a rehash
  struct delayed_work run_work;    // the resize worker
};

// Walker: the table and slot it is in, how many elements of that slot it
// returned (skip), the last one (compared by address after a stop, not
// read), and how many followed it in its chain at the stop (rest).
struct rhashtable_iter {
  struct rhashtable *ht;
  struct bucket_table *tbl;  // dereferenced only inside the walk's read section, and only while
                             // `resizes` still matches the table's
  unsigned long resizes;
  unsigned int slot;
  unsigned int skip;
  unsigned int rest;
  struct rhash_head *p;
  bool in_rcu;  // between walk_start and walk_stop
  bool done;    // the end was reached
};

// Returns 0; -EINVAL for bad parameters (no key and no obj_hashfn, obj_hashfn
// without obj_cmpfn, a NULL table or parameter block); -ENOMEM when the
// bucket array cannot be allocated. On failure `ht` is left destroyed
// (rhashtable_destroy on it is a no-op).
int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);

// Cancels the resize work, frees every element with free_fn(element, arg)
// (if free_fn is not NULL), waits for queued RCU callbacks (rcu_barrier) and
// frees the buckets. No concurrent users; not in a read section.
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
// Unlinks every element without freeing it, then destroys the table.
void rhashtable_destroy(struct rhashtable *ht);

// Out-of-line implementations behind the kernel-named inline wrappers.
void *rht_insert(struct rhashtable *ht, struct rhash_head *obj, bool want_old);
int rht_remove(struct rhashtable *ht, struct rhash_head *obj);
int rht_replace(struct rhashtable *ht, struct rhash_head *obj_old, struct rhash_head *obj_new);

namespace kern::rht {
static __always_inline bool is_nulls(const struct rhash_head *p) { return ((uintptr_t)p & 1) != 0; }
static __always_inline struct rhash_head *nulls_of(struct rhash_head *const *bkt) {
  return (struct rhash_head *)((uintptr_t)bkt | 1);
}
template <class T>
static __always_inline T load(T const &p) {
  return __atomic_load_n(&p, __ATOMIC_ACQUIRE);
}

template <class T>
static __always_inline T ld(const u8 *p) {
  T v;
  memcpy(&v, p, sizeof(v));
  return v;
}
// Key equality. For a constant len up to 16 two overlapping fixed-size
// loads from each side cover the key (6 bytes: bytes 0-3 and 2-5).
static __always_inline bool key_eq(const void *a, const void *b, unsigned int len) {
  const u8 *x = (const u8 *)a, *y = (const u8 *)b;
  if (__builtin_constant_p(len) && len >= 1 && len <= 16) {
    if (len >= 8) return ((ld<u64>(x) ^ ld<u64>(y)) | (ld<u64>(x + len - 8) ^ ld<u64>(y + len - 8))) == 0;
    if (len >= 4) return ((ld<u32>(x) ^ ld<u32>(y)) | (ld<u32>(x + len - 4) ^ ld<u32>(y + len - 4))) == 0;
    if (len >= 2) return ((ld<u16>(x) ^ ld<u16>(y)) | (ld<u16>(x + len - 2) ^ ld<u16>(y + len - 2))) == 0;
    return *x == *y;
  }
  return memcmp(a, b, len) == 0;
}

// jhash of a key of 1 to 12 bytes, for a length known at compile time: the
// bytes are added little-endian to lookup3's three words (what jhash's tail
// does byte by byte), then the final mix. Equal to jhash(key, len, seed).
static __always_inline u32 load_le_partial(const u8 *p, unsigned int n) {
  if (n >= 4) return ld<u32>(p);
  if (n == 3) return (u32)ld<u16>(p) | (u32)p[2] << 16;
  if (n == 2) return ld<u16>(p);
  return p[0];
}
static __always_inline u32 key_hash(const void *key, unsigned int len, u32 seed) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (__builtin_constant_p(len) && len >= 1 && len <= 12) {
    const u8 *k = (const u8 *)key;
    u32 a, b, c;
    a = b = c = JHASH_INITVAL + len + seed;
    a += load_le_partial(k, len);
    if (len > 4) b += load_le_partial(k + 4, len - 4);
    if (len > 8) c += load_le_partial(k + 8, len - 8);
    __jhash_final(a, b, c);
    return c;
  }
#endif
  return jhash(key, len, seed);
}

void reader_check_failed(const struct rhashtable *ht);
static __always_inline void reader_check(struct rhashtable *ht) {
#if KERN_CHECKS
  if (unlikely(!rcu_read_lock_any_held() && !spin_held_by_me(&ht->lock))) reader_check_failed(ht);
#else
  (void)ht;
#endif
}
}  // namespace kern::rht

// Caller holds rcu_read_lock (softirq context counts). Returns the element with
// `key`, or NULL. Lock-free; follows the rehash into future tables.
static __always_inline void *rhashtable_lookup(struct rhashtable *ht, const void *key,
                                               const struct rhashtable_params params) {
  using namespace kern::rht;
  reader_check(ht);
  struct bucket_table *tbl = load(ht->tbl);
  if (unlikely(!tbl)) return nullptr;
  const unsigned int key_len = params.key_len;
  const unsigned int key_offset = params.key_offset;
  const unsigned int head_offset = params.head_offset;
  const rht_obj_cmpfn_t obj_cmpfn = params.obj_cmpfn;
  const u32 hash = params.hashfn ? params.hashfn(key, key_len, ht->hash_rnd) : key_hash(key, key_len, ht->hash_rnd);
  do {
    struct rhash_head *const *bkt = &tbl->buckets[hash & tbl->mask];
    struct rhash_head *he;
    do {
      for (he = load(*bkt); !is_nulls(he); he = load(he->next)) {
        void *obj = (char *)he - head_offset;
        if (obj_cmpfn) {
          struct rhashtable_compare_arg arg = {ht, key};
          if (obj_cmpfn(&arg, obj) == 0) return obj;
        } else if (key_eq((const char *)obj + key_offset, key, key_len)) {
          return obj;
        }
      }
      // Another bucket's marker: an element was moved under us; walk
      // this bucket again.
    } while (unlikely(he != nulls_of(bkt)));
    tbl = load(tbl->future_tbl);
  } while (unlikely(tbl != nullptr));
  return nullptr;
}

// Takes the RCU read lock itself. The element returned is only safe to use
// while the caller holds its own read lock (or the writers' lock).
static __always_inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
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

// Puts obj_new where obj_old is, atomically for readers (a lookup finds one
// or the other, never neither). 0; -ENOENT when obj_old is not in the table;
// -EINVAL when obj_new would belong to another bucket (keys should match).
// obj_old is freed after a grace period, as after a removal.
static inline int rhashtable_replace_fast(struct rhashtable *ht, struct rhash_head *obj_old, struct rhash_head *obj_new,
                                          const struct rhashtable_params params) {
  (void)params;
  return rht_replace(ht, obj_old, obj_new);
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
// Takes the RCU read lock until rhashtable_walk_stop. 0, or -EAGAIN when
// the table was resized since the walk began: the walk starts over.
int rhashtable_walk_start_check(struct rhashtable_iter *iter);
static inline void rhashtable_walk_start(struct rhashtable_iter *iter) { (void)rhashtable_walk_start_check(iter); }
// The next element, NULL at the end, or ERR_PTR(-EAGAIN) when a resize
// moved the elements on (the walk continues over the new table).
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);
