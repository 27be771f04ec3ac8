// The rhashtable: bucket tables of RCU chains ending in nulls markers,
// writers under ht->lock, resizing in deferred work. See kern/rhashtable.h
// for the contract.
//
// Memory ordering: every store a reader may see is a release store of a
// pointer (a bucket head, an element's next, a table's future_tbl, ht->tbl)
// and every reader load of one is an acquire load, so what a writer wrote
// before publishing an element or a table happens before what a reader does
// with it. Writers read under ht->lock with plain loads: only they store.
#include "kern/rhashtable.h"

#include <sys/random.h>

#include <cerrno>
#include <ctime>

#include "core/alloc.h"
#include "kern/printk.h"

namespace {

constexpr unsigned int kMinSize = 4;       // buckets, as the kernel's HASH_MIN_SIZE
constexpr unsigned int kDefaultSize = 64;  // buckets without nelem_hint
constexpr unsigned int kMaxElems = 1u << 31;
constexpr unsigned int kMaxBuckets = 1u << 26;  // growth stops here even without max_size

using kern::rht::is_nulls;
using kern::rht::nulls_of;

unsigned long roundup_pow_of_two(unsigned long n) {
  if (n <= 1) return 1;
  return 1UL << (64 - __builtin_clzl(n - 1));
}
unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << (63 - __builtin_clzl(n)); }

u32 random_seed() {
  u32 seed;
  for (;;) {
    ssize_t n = getrandom(&seed, sizeof(seed), 0);
    if (n == (ssize_t)sizeof(seed)) return seed;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // No entropy source: still vary per table and per run.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  static u32 counter;
  return jhash_3words((u32)ts.tv_nsec, (u32)ts.tv_sec, __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED), 0);
}

template <class T>
inline void publish(T *&slot, T *v) {
  __atomic_store_n(&slot, v, __ATOMIC_RELEASE);
}

inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he) {
  return (char *)he - ht->p.head_offset;
}
inline const void *rht_obj_key(const struct rhashtable *ht, const void *obj) {
  return (const char *)obj + ht->p.key_offset;
}

inline u32 rht_key_hash(const struct rhashtable *ht, const void *key) {
  if (ht->p.hashfn) return ht->p.hashfn(key, ht->p.key_len, ht->hash_rnd);
  return jhash(key, ht->p.key_len, ht->hash_rnd);
}
inline u32 rht_obj_hash(const struct rhashtable *ht, const void *obj) {
  if (ht->p.obj_hashfn) return ht->p.obj_hashfn(obj, ht->p.key_len, ht->hash_rnd);
  return rht_key_hash(ht, rht_obj_key(ht, obj));
}
// Does `obj` hold arg->key?
inline bool rht_match(struct rhashtable_compare_arg *arg, const void *obj) {
  const struct rhashtable *ht = arg->ht;
  if (ht->p.obj_cmpfn) return ht->p.obj_cmpfn(arg, obj) == 0;
  return memcmp(rht_obj_key(ht, obj), arg->key, ht->p.key_len) == 0;
}

// The table's bucket array: a sleeping kernel allocation, seen by the
// host's fault injection and accounting.
struct bucket_table *bucket_table_alloc(unsigned int size) {
  size_t bytes = sizeof(struct bucket_table) + (size_t)size * sizeof(struct rhash_head *);
  auto *t = (struct bucket_table *)kmalloc(bytes, GFP_KERNEL | __GFP_NOWARN);
  if (!t) return nullptr;
  t->size = size;
  t->mask = size - 1;
  t->future_tbl = nullptr;
  for (unsigned int i = 0; i < size; i++) t->buckets[i] = nulls_of(&t->buckets[i]);
  return t;
}

void bucket_table_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct bucket_table, rcu)); }

// The kernel's load rules, on the newest table.
bool grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl) {
  unsigned int n = (unsigned int)atomic_read(&ht->nelems);
  return n > tbl->size / 4 * 3 && (!ht->p.max_size || tbl->size < ht->p.max_size) && tbl->size < kMaxBuckets;
}
bool shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl) {
  unsigned int n = (unsigned int)atomic_read(&ht->nelems);
  return ht->p.automatic_shrinking && n < tbl->size * 3 / 10 && tbl->size > ht->p.min_size;
}

// Caller holds ht->lock.
struct bucket_table *last_table(struct rhashtable *ht) {
  struct bucket_table *t = ht->tbl;
  while (t->future_tbl) t = t->future_tbl;
  return t;
}

// Moves every element of old bucket b into `nt`, each time the last one of
// the chain: nothing follows it in the old chain, so a reader standing on
// it loses nothing when its next turns into the new chain (and sees the
// foreign marker at the end). It is linked into the new table before it is
// unlinked from the old one. Caller holds ht->lock.
void move_bucket(struct rhashtable *ht, struct bucket_table *old, unsigned int b, struct bucket_table *nt) {
  struct rhash_head **bkt = &old->buckets[b];
  struct rhash_head *const marker = nulls_of(bkt);
  for (;;) {
    struct rhash_head **pprev = bkt;
    struct rhash_head *he = *pprev;
    if (is_nulls(he)) break;
    while (!is_nulls(he->next)) {
      pprev = &he->next;
      he = he->next;
    }
    struct rhash_head **nb = &nt->buckets[rht_obj_hash(ht, rht_obj(ht, he)) & nt->mask];
    publish(he->next, *nb);
    publish(*nb, he);
    publish(*pprev, marker);
  }
}

void rehash(struct rhashtable *ht, struct bucket_table *old, struct bucket_table *nt) {
  spin_lock_bh(&ht->lock);
  publish(old->future_tbl, nt);  // from here inserts go to nt
  spin_unlock_bh(&ht->lock);
  // One bucket per lock hold, so that writers wait at most one chain.
  for (unsigned int b = 0; b < old->size; b++) {
    spin_lock_bh(&ht->lock);
    move_bucket(ht, old, b, nt);
    spin_unlock_bh(&ht->lock);
  }
  spin_lock_bh(&ht->lock);
  publish(ht->tbl, nt);
  __atomic_store_n(&ht->resizes, ht->resizes + 1, __ATOMIC_RELEASE);
  spin_unlock_bh(&ht->lock);
  // Readers that loaded the old table may still be in it (they go on to
  // nt through its future_tbl).
  call_rcu(&old->rcu, bucket_table_free_rcu);
}

// The resize work: grows x2 while above 75%, or shrinks once below 30%
// (automatic_shrinking), until the load is in between. Only this work
// replaces ht->tbl, and it never runs twice at once.
void deferred_worker(struct work_struct *work) {
  struct rhashtable *ht = container_of(to_delayed_work(work), struct rhashtable, run_work);
  for (;;) {
    struct bucket_table *tbl = ht->tbl;
    unsigned int size;
    if (grow_above_75(ht, tbl)) {
      size = tbl->size * 2;
    } else if (shrink_below_30(ht, tbl)) {
      unsigned long want = roundup_pow_of_two((unsigned long)atomic_read(&ht->nelems) * 3 / 2);
      size = (unsigned int)max_t(unsigned long, want, ht->p.min_size);
      if (size >= tbl->size) break;
    } else {
      break;
    }
    struct bucket_table *nt = bucket_table_alloc(size);
    if (!nt) break;  // the table stays as it is; the next insert past the threshold asks again
    rehash(ht, tbl, nt);
  }
}

void schedule_resize(struct rhashtable *ht) { schedule_delayed_work(&ht->run_work, 0); }

}  // namespace

namespace kern::rht {
void reader_check_failed(const struct rhashtable *ht) {
  (void)ht;
  rcu_deref_failed("rhashtable_lookup", "ht->tbl", __FILE__, __LINE__);
}
}  // namespace kern::rht

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params) {
  if (!ht || !params) return -EINVAL;
  memset(ht, 0, sizeof(*ht));
  if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn)) return -EINVAL;

  struct rht_conf p = {};
  p.key_len = params->key_len;
  p.key_offset = params->key_offset;
  p.head_offset = params->head_offset;
  p.automatic_shrinking = params->automatic_shrinking;
  p.hashfn = params->hashfn;
  p.obj_hashfn = params->obj_hashfn;
  p.obj_cmpfn = params->obj_cmpfn;
  p.min_size = (u16)clamp_t(unsigned long, roundup_pow_of_two(params->min_size), kMinSize, 1UL << 15);
  unsigned int max_elems = kMaxElems;
  if (params->max_size) {
    p.max_size = (unsigned int)rounddown_pow_of_two(params->max_size);
    if (p.max_size < kMaxElems / 2) max_elems = p.max_size * 2;
    if (p.max_size < p.min_size) p.min_size = (u16)p.max_size;
  }

  unsigned long size = kDefaultSize;
  if (params->nelem_hint)
    size = max_t(unsigned long, roundup_pow_of_two((unsigned long)params->nelem_hint * 4 / 3), p.min_size);
  if (p.max_size && size > p.max_size) size = p.max_size;

  struct bucket_table *tbl = bucket_table_alloc((unsigned int)size);
  if (!tbl) return -ENOMEM;

  ht->p = p;
  ht->max_elems = max_elems;
  ht->hash_rnd = random_seed();
  atomic_set(&ht->nelems, 0);
  kern::spin_lock_init_named(&ht->lock, "rhashtable");
  INIT_DELAYED_WORK(&ht->run_work, deferred_worker);
  publish(ht->tbl, tbl);
  return 0;
}

void *rht_insert(struct rhashtable *ht, struct rhash_head *obj, bool want_old) {
  if (unlikely(!rcu_access_pointer(ht->tbl))) return ERR_PTR(-EINVAL);
  void *o = rht_obj(ht, obj);
  struct rhashtable_compare_arg arg = {ht, rht_obj_key(ht, o)};
  u32 hash = rht_obj_hash(ht, o);
  void *ret = nullptr;
  bool grow = false;

  spin_lock_bh(&ht->lock);
  // A rehash may be under way: the key may sit in any of the tables.
  struct bucket_table *last = nullptr;
  for (struct bucket_table *t = ht->tbl; t; t = t->future_tbl) {
    last = t;
    for (struct rhash_head *he = t->buckets[hash & t->mask]; !is_nulls(he); he = he->next) {
      if (rht_match(&arg, rht_obj(ht, he))) {
        ret = want_old ? rht_obj(ht, he) : ERR_PTR(-EEXIST);
        goto out;
      }
    }
  }
  // As in the kernel, a present key wins over a full table.
  if (unlikely((unsigned int)atomic_read(&ht->nelems) >= ht->max_elems)) {
    ret = ERR_PTR(-E2BIG);
    goto out;
  }
  {
    struct rhash_head **bkt = &last->buckets[hash & last->mask];
    RCU_INIT_POINTER(obj->next, *bkt);
    publish(*bkt, obj);
  }
  atomic_inc(&ht->nelems);
  grow = grow_above_75(ht, last);
out:
  spin_unlock_bh(&ht->lock);
  if (grow) schedule_resize(ht);
  return ret;
}

namespace {
// The link that points at `obj` in any of the tables, or NULL; *in gets the
// table. Caller holds ht->lock.
struct rhash_head **find_link(struct rhashtable *ht, const struct rhash_head *obj, u32 hash, struct bucket_table **in) {
  for (struct bucket_table *t = ht->tbl; t; t = t->future_tbl) {
    struct rhash_head **pprev = &t->buckets[hash & t->mask];
    for (struct rhash_head *he = *pprev; !is_nulls(he); pprev = &he->next, he = *pprev) {
      if (he == obj) {
        *in = t;
        return pprev;
      }
    }
  }
  return nullptr;
}
}  // namespace

int rht_remove(struct rhashtable *ht, struct rhash_head *obj) {
  if (unlikely(!rcu_access_pointer(ht->tbl))) return -ENOENT;
  u32 hash = rht_obj_hash(ht, rht_obj(ht, obj));
  bool shrink = false;
  int err = -ENOENT;

  spin_lock_bh(&ht->lock);
  struct bucket_table *in;
  struct rhash_head **link = find_link(ht, obj, hash, &in);
  if (link) {
    // Readers standing on obj keep following its next.
    publish(*link, obj->next);
    atomic_dec(&ht->nelems);
    shrink = shrink_below_30(ht, last_table(ht));
    err = 0;
  }
  spin_unlock_bh(&ht->lock);
  if (shrink) schedule_resize(ht);
  return err;
}

int rht_replace(struct rhashtable *ht, struct rhash_head *obj_old, struct rhash_head *obj_new) {
  if (unlikely(!rcu_access_pointer(ht->tbl))) return -ENOENT;
  u32 hash = rht_obj_hash(ht, rht_obj(ht, obj_old));
  u32 hash_new = rht_obj_hash(ht, rht_obj(ht, obj_new));
  int err = -ENOENT;

  spin_lock_bh(&ht->lock);
  struct bucket_table *in;
  struct rhash_head **link = find_link(ht, obj_old, hash, &in);
  if (link && (hash & in->mask) != (hash_new & in->mask)) {
    err = -EINVAL;
  } else if (link) {
    RCU_INIT_POINTER(obj_new->next, obj_old->next);
    publish(*link, obj_new);
    err = 0;
  }
  spin_unlock_bh(&ht->lock);
  return err;
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg) {
  if (!ht || !rcu_access_pointer(ht->tbl)) return;
  // The worker finishes a rehash it started; none starts afterwards (no
  // concurrent users), so only ht->tbl holds elements.
  cancel_delayed_work_sync(&ht->run_work);
  struct bucket_table *tbl = ht->tbl;
  WARN_ON(tbl->future_tbl != nullptr);
  for (unsigned int b = 0; b < tbl->size; b++) {
    struct rhash_head *he = tbl->buckets[b];
    RCU_INIT_POINTER(tbl->buckets[b], nulls_of(&tbl->buckets[b]));
    while (!is_nulls(he)) {
      struct rhash_head *next = he->next;
      if (free_fn) free_fn(rht_obj(ht, he), arg);
      he = next;
    }
  }
  atomic_set(&ht->nelems, 0);
  RCU_INIT_POINTER(ht->tbl, nullptr);
  // Queued callbacks (the caller's frees, replaced bucket tables) finish
  // first: they may still reference the caller's elements or the table.
  rcu_barrier();
  kfree(tbl);
}

void rhashtable_destroy(struct rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

// --- walker

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter) {
  memset(iter, 0, sizeof(*iter));
  iter->ht = ht;
  // The count before the table: a count that still matches at a later
  // start proves the table read here is still the current one.
  iter->resizes = __atomic_load_n(&ht->resizes, __ATOMIC_ACQUIRE);
  iter->tbl = kern::rht::load(ht->tbl);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter) {
  // A walker left started would keep its read section open forever and
  // every later synchronize_rcu would wait on it.
  if (WARN_ON(iter->in_rcu)) rhashtable_walk_stop(iter);
  iter->ht = nullptr;
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter) {
  if (WARN_ON(iter->in_rcu)) return 0;
  rcu_read_lock();
  iter->in_rcu = true;
  if (iter->done || !iter->ht) return 0;
  struct rhashtable *ht = iter->ht;
  unsigned long resizes = __atomic_load_n(&ht->resizes, __ATOMIC_ACQUIRE);
  if (resizes != iter->resizes) {
    // The table the walker was in may be freed: start over on the new one.
    iter->resizes = resizes;
    iter->tbl = kern::rht::load(ht->tbl);
    iter->slot = iter->skip = iter->rest = 0;
    iter->p = nullptr;
    return -EAGAIN;
  }
  if (!iter->p || !iter->tbl || iter->slot >= iter->tbl->size) return 0;
  // Re-find the last element in its chain. New elements enter at the head
  // and the ones not returned yet (at most `rest`) are at the tail, so the
  // walk goes on after the last element, or `rest` before the end if that
  // is later: the last element is known by address only, and its memory may
  // now be a new element at the head. Nothing present all along is skipped.
  unsigned int len = 0, pos = 0;
  for (struct rhash_head *he = kern::rht::load(iter->tbl->buckets[iter->slot]); !is_nulls(he);
       he = kern::rht::load(he->next)) {
    len++;
    if (he == iter->p) pos = len;
  }
  unsigned int from_end = len > iter->rest ? len - iter->rest : 0;
  if (pos && pos >= from_end) {
    iter->skip = pos;
  } else {
    iter->skip = from_end;
    iter->p = nullptr;
  }
  return 0;
}

void rhashtable_walk_stop(struct rhashtable_iter *iter) {
  if (WARN_ON(!iter->in_rcu)) return;
  unsigned int rest = 0;
  if (iter->p && !iter->done) {
    for (struct rhash_head *he = kern::rht::load(iter->p->next); !is_nulls(he); he = kern::rht::load(he->next)) rest++;
  }
  iter->rest = rest;
  iter->in_rcu = false;
  rcu_read_unlock();
}

namespace {
// The element after `skip` elements of the current slot or a later one;
// at the end of the table, its future table (ERR_PTR(-EAGAIN)) or the end.
void *walk_find_next(struct rhashtable_iter *iter) {
  struct bucket_table *tbl = iter->tbl;
  for (; iter->slot < tbl->size; iter->slot++) {
    unsigned int skip = iter->skip;
    struct rhash_head *he = kern::rht::load(tbl->buckets[iter->slot]);
    while (!is_nulls(he) && skip) {
      skip--;
      he = kern::rht::load(he->next);
    }
    if (!is_nulls(he)) {
      iter->skip++;
      iter->p = he;
      return rht_obj(iter->ht, he);
    }
    iter->skip = 0;
  }
  iter->p = nullptr;
  struct bucket_table *future = kern::rht::load(tbl->future_tbl);
  if (future) {
    iter->tbl = future;
    iter->slot = iter->skip = 0;
    return ERR_PTR(-EAGAIN);
  }
  iter->done = true;
  return nullptr;
}
}  // namespace

void *rhashtable_walk_next(struct rhashtable_iter *iter) {
  if (WARN_ON(!iter->in_rcu) || !iter->ht || !iter->tbl || iter->done) return nullptr;
  void *obj = nullptr;
  if (iter->p) {
    struct rhash_head *next = kern::rht::load(iter->p->next);
    if (!is_nulls(next)) {
      iter->skip++;
      iter->p = next;
      obj = rht_obj(iter->ht, next);
    } else {
      iter->slot++;
      iter->skip = 0;
      iter->p = nullptr;
    }
  }
  if (!obj) obj = walk_find_next(iter);
  if (obj && !IS_ERR(obj) && kern::interleave_hooks())
    kern::walk_hook_run(iter->ht, obj);  // a test's step (kern::host::on_walk_element)
  return obj;
}
