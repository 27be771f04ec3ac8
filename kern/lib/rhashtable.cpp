// rhashtable on cds_lfht (memb flavour). See kern/rhashtable.h for the
// contract. Every cds_lfht call below runs inside an RCU read section, as
// liburcu requires for lookup, add, del and iteration.
#include "kern/rhashtable.h"

#include <sys/random.h>

#include <cerrno>
#include <ctime>

#include "core/alloc.h"
#include "kern/printk.h"

#if defined(QEL_TSAN)
extern "C" {
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
}
// ThreadSanitizer does not see the ordering liburcu's uninstrumented list
// operations provide. Publication of an element is modelled as a release on
// its node before cds_lfht_add_unique, and every place that obtains a node
// from the list (the match callback, lookups, walks, removal) acquires it
// before touching the element: what the inserter wrote before inserting
// happens before what a reader does with the element.
#define RHT_PUBLISH(node) __tsan_release((void *)(node))
#define RHT_OBTAIN(node) __tsan_acquire((void *)(node))
#else
#define RHT_PUBLISH(node) \
  do {                    \
  } while (0)
#define RHT_OBTAIN(node) \
  do {                   \
  } while (0)
#endif

namespace {

constexpr unsigned int kMinSize = 4;       // buckets, as the kernel's HASH_MIN_SIZE
constexpr unsigned int kDefaultSize = 64;  // buckets without nelem_hint
constexpr unsigned int kMaxElems = 1u << 31;
constexpr unsigned int kMaxBuckets = 1u << 20;
// Teardown unlinks this many elements per grace period (no allocation).
constexpr unsigned int kFreeBatch = 256;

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

inline void *rht_obj(const struct rhashtable *ht, const struct cds_lfht_node *node) {
  return (char *)node - ht->p.head_offset;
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

// cds_lfht match callback: `key` is the rhashtable_compare_arg of the call.
int rht_match(struct cds_lfht_node *node, const void *key) {
  auto *arg = (struct rhashtable_compare_arg *)key;
  const struct rhashtable *ht = arg->ht;
  RHT_OBTAIN(node);
  const void *obj = rht_obj(ht, node);
  if (ht->p.obj_cmpfn) return ht->p.obj_cmpfn(arg, obj) == 0;
  return memcmp(rht_obj_key(ht, obj), arg->key, ht->p.key_len) == 0;
}

// The node holding `key` under `hash`, or NULL. Caller holds the read lock.
struct cds_lfht_node *rht_find(struct rhashtable *ht, const void *key, u32 hash) {
  struct rhashtable_compare_arg arg = {ht, key};
  struct cds_lfht_iter it;
  cds_lfht_lookup(ht->tbl, hash, rht_match, &arg, &it);
  struct cds_lfht_node *node = cds_lfht_iter_get_node(&it);
  if (node) RHT_OBTAIN(node);
  return node;
}

}  // namespace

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

  // Node accounting is what keeps the bucket count proportional to the
  // element count: without it cds_lfht grows on every chain of three at
  // insert, whatever the load, and a 20000-element table ends up with
  // millions of buckets (walks slow down a hundredfold). Its price: past
  // 1024 elements per split counter (CPUs rounded up to a power of two) it
  // also shrinks, to one bucket per element, after mass removal. That is
  // the only shrinking there is; automatic_shrinking cannot switch it off.
  const int flags = CDS_LFHT_AUTO_RESIZE | CDS_LFHT_ACCOUNTING;

  // A bucket limit makes cds_lfht reserve address space for all of it up
  // front; past kMaxBuckets only the element limit is enforced.
  unsigned long max_buckets = p.max_size <= kMaxBuckets ? p.max_size : 0;
  // The bucket array is a sleeping kernel allocation: injected GFP_KERNEL
  // faults hit it as well.
  if (kern::alloc_should_fail(kern::host::fault::alloc_kernel)) return -ENOMEM;
  struct cds_lfht *tbl = cds_lfht_new_flavor(size, p.min_size, max_buckets, flags, &urcu_memb_flavor, nullptr);
  if (!tbl) return -ENOMEM;

  ht->p = p;
  ht->max_elems = max_elems;
  ht->hash_rnd = random_seed();
  atomic_set(&ht->nelems, 0);
  __atomic_store_n(&ht->tbl, tbl, __ATOMIC_RELEASE);
  return 0;
}

void *rht_lookup(struct rhashtable *ht, const void *key) {
  if (unlikely(!ht->tbl)) return nullptr;
  struct cds_lfht_node *node = rht_find(ht, key, rht_key_hash(ht, key));
  return node ? rht_obj(ht, node) : nullptr;
}

void *rht_insert(struct rhashtable *ht, struct rhash_head *obj, bool want_old) {
  if (unlikely(!ht->tbl)) return ERR_PTR(-EINVAL);
  const void *o = rht_obj(ht, &obj->node);
  const void *key = rht_obj_key(ht, o);
  u32 hash = rht_obj_hash(ht, o);
  kern::rcu_guard g;

  // As in the kernel, a present key wins over a full table.
  if (unlikely((unsigned int)atomic_read(&ht->nelems) >= ht->max_elems)) {
    struct cds_lfht_node *old = rht_find(ht, key, hash);
    if (!old) return ERR_PTR(-E2BIG);
    return want_old ? rht_obj(ht, old) : ERR_PTR(-EEXIST);
  }

  struct rhashtable_compare_arg arg = {ht, key};
  RHT_PUBLISH(&obj->node);
  struct cds_lfht_node *got = cds_lfht_add_unique(ht->tbl, hash, rht_match, &arg, &obj->node);
  if (got != &obj->node) {
    RHT_OBTAIN(got);
    return want_old ? rht_obj(ht, got) : ERR_PTR(-EEXIST);
  }
  atomic_inc(&ht->nelems);
  return nullptr;
}

int rht_remove(struct rhashtable *ht, struct rhash_head *obj) {
  if (unlikely(!ht->tbl)) return -ENOENT;
  const void *o = rht_obj(ht, &obj->node);
  const void *key = rht_obj_key(ht, o);
  u32 hash = rht_obj_hash(ht, o);
  kern::rcu_guard g;

  // cds_lfht_del trusts its argument to be linked; an element that never
  // was would corrupt the list. Only delete this very node once the list
  // itself has led to it. Keys are unique, so the walk over duplicates only
  // matters for a custom compare that matches more than its own key.
  struct rhashtable_compare_arg arg = {ht, key};
  struct cds_lfht_iter it;
  cds_lfht_lookup(ht->tbl, hash, rht_match, &arg, &it);
  struct cds_lfht_node *node;
  while ((node = cds_lfht_iter_get_node(&it)) && node != &obj->node)
    cds_lfht_next_duplicate(ht->tbl, rht_match, &arg, &it);
  if (!node) return -ENOENT;
  if (cds_lfht_del(ht->tbl, node) != 0) return -ENOENT;  // a concurrent remover won
  atomic_dec(&ht->nelems);
  return 0;
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg) {
  if (!ht || !ht->tbl) return;
  struct cds_lfht_node *batch[kFreeBatch];
  for (;;) {
    unsigned int n = 0;
    {
      kern::rcu_guard g;
      struct cds_lfht_iter it;
      cds_lfht_first(ht->tbl, &it);
      struct cds_lfht_node *node;
      while (n < kFreeBatch && (node = cds_lfht_iter_get_node(&it))) {
        RHT_OBTAIN(node);
        // The iterator already holds the successor: deleting here is safe.
        if (cds_lfht_del(ht->tbl, node) == 0) batch[n++] = node;
        cds_lfht_next(ht->tbl, &it);
      }
    }
    if (n == 0) break;
    atomic_sub((int)n, &ht->nelems);
    if (free_fn) {
      // Unlinked, but liburcu's resize worker may still stand on these
      // nodes inside its own read section.
      synchronize_rcu();
      for (unsigned int i = 0; i < n; i++) free_fn(rht_obj(ht, batch[i]), arg);
    }
  }
  // cds_lfht_destroy needs an empty table, outside read sections and off the
  // call_rcu thread; let queued callbacks (which may still reference the
  // caller's elements or the table) finish first.
  rcu_barrier();
  int err = cds_lfht_destroy(ht->tbl, nullptr);
  WARN_ON(err != 0);
  ht->tbl = nullptr;
  atomic_set(&ht->nelems, 0);
}

void rhashtable_destroy(struct rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

// --- walker

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter) {
  memset(iter, 0, sizeof(*iter));
  iter->ht = ht;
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
  iter->live = false;  // the position is re-found from last_rh/last
  return 0;
}

void rhashtable_walk_stop(struct rhashtable_iter *iter) {
  if (WARN_ON(!iter->in_rcu)) return;
  if (iter->live && iter->started && !iter->done) {
    // Still under the read lock: count what follows the last element with
    // the same reverse hash, the part of its run not returned yet.
    struct cds_lfht_iter c = iter->it;
    struct cds_lfht_node *node;
    unsigned long n = 0;
    for (;;) {
      cds_lfht_next(iter->ht->tbl, &c);
      node = cds_lfht_iter_get_node(&c);
      if (!node) break;
      RHT_OBTAIN(node);
      if (node->reverse_hash != iter->last_rh) break;
      n++;
    }
    iter->run_rest = n;
  }
  iter->live = false;
  iter->in_rcu = false;
  rcu_read_unlock();
}

namespace {
// Positions iter->it after the last element returned before the walk was
// stopped. The list is ordered by reverse hash and that order survives
// resizes, so everything before last_rh has been returned already.
//
// Elements sharing last_rh form a run. cds_lfht_add_unique puts a new
// element at the front of its run, so a run is: elements added while the
// walker was stopped, then the survivors of the run as it was, in their old
// order, whose not-yet-returned part (at most run_rest elements) sits at the
// back. The walk continues run_rest elements before the end of the run, or
// right after the last element if that is found later than that. The last
// element is recognised by address only, and its memory may have been
// reused by a new element of the same run: such an impostor sits at the
// front, never after a survivor, so trusting it cannot skip anything. The
// walk never skips an element that was in the run all along and repeats at
// most as many as were removed from the run's back.
void rht_walk_resume(struct rhashtable_iter *iter) {
  struct cds_lfht *tbl = iter->ht->tbl;
  struct cds_lfht_iter *it = &iter->it;
  struct cds_lfht_node *node;
  cds_lfht_first(tbl, it);
  while ((node = cds_lfht_iter_get_node(it))) {
    RHT_OBTAIN(node);
    if (node->reverse_hash >= iter->last_rh) break;
    cds_lfht_next(tbl, it);
  }
  unsigned long len = 0, after_last = 0;
  struct cds_lfht_iter run = *it;
  while ((node = cds_lfht_iter_get_node(&run))) {
    RHT_OBTAIN(node);
    if (node->reverse_hash != iter->last_rh) break;
    len++;
    if (node == &iter->last->node) after_last = len;
    cds_lfht_next(tbl, &run);
  }
  unsigned long skip = len > iter->run_rest ? len - iter->run_rest : 0;
  if (after_last > skip) skip = after_last;
  for (; skip; skip--) cds_lfht_next(tbl, it);
}
}  // namespace

void *rhashtable_walk_next(struct rhashtable_iter *iter) {
  if (WARN_ON(!iter->in_rcu) || !iter->ht || !iter->ht->tbl || iter->done) return nullptr;
  struct cds_lfht *tbl = iter->ht->tbl;
  if (!iter->live) {
    if (iter->started) rht_walk_resume(iter);
    else cds_lfht_first(tbl, &iter->it);
    iter->live = true;
  } else {
    cds_lfht_next(tbl, &iter->it);
  }
  struct cds_lfht_node *node = cds_lfht_iter_get_node(&iter->it);
  if (!node) {
    iter->done = true;
    return nullptr;
  }
  RHT_OBTAIN(node);
  iter->started = true;
  iter->last_rh = node->reverse_hash;
  iter->last = container_of(node, struct rhash_head, node);
  void *obj = rht_obj(iter->ht, node);
  if (kern::interleave_hooks()) kern::walk_hook_run(iter->ht, obj);  // a test's step (kern::host::on_walk_element)
  return obj;
}
