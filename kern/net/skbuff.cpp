// Socket buffers: the caches that feed them, allocation and release,
// clones and copies, head expansion, trimming, checksum completion, queues
// and VLAN tags.
//
// Caches. Two kinds of object are cached: sk_buffs, and heads of two size
// classes. Each CPU has a stack of each, owned by one thread at a time: the
// thread running as that CPU claims it (one compare-and-swap on the CPU's
// `owner` word when the thread first allocates or frees there, or after it
// moved to another CPU id) and from then on pushes and pops with plain
// stores. A second thread with the same CPU id (a control thread, which
// defaults to CPU 0) finds the cache owned and uses the global pool under its
// mutex; it claims the cache when the owner gives it up (on moving to another
// CPU id or exiting). A CPU whose stack is empty refills half of it from the
// global pool, one whose stack is full spills half there; the global pool
// gives surplus back to the heap. Objects travel between CPUs only through
// the global pool (its mutex) or an ownership hand-over (release/acquire on
// `owner`), so whoever pops an object sees every write of whoever pushed it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/alloc.h"
#include "core/sched.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/if_vlan.h"
#include "kern/skbuff.h"
#include "kern/smp.h"

#if KERN_SKB_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kern {

void skb_poison(const void *p, size_t n) {
#if KERN_SKB_ASAN
  if (n) ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void skb_unpoison(const void *p, size_t n) {
#if KERN_SKB_ASAN
  if (n) ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void skb_panic(const struct sk_buff *skb, unsigned int sz, const char *op) {
  char buf[256];
  snprintf(buf, sizeof(buf), "%s: len:%u put:%u head:%p data:%p tail:%#x end:%#x dev:%s", op, skb->len, sz,
           (void *)skb->head, (void *)skb->data, skb->tail, skb->end, skb->dev ? skb->dev->name : "<NULL>");
  bug(__FILE__, __LINE__, buf);
}

namespace {

constexpr unsigned SHINFO_SIZE = SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
constexpr unsigned SKB_OBJ_SIZE = SKB_DATA_ALIGN(sizeof(struct sk_buff));
constexpr u8 HEAP_CLASS = 0xff;

// Object kinds: 0 the sk_buff, 1 and 2 the head classes. A class holds any
// head whose aligned data area fits: 2 KiB covers an MTU-sized frame with
// its headroom, the large class a 64 KiB GSO frame with headroom.
constexpr unsigned NKINDS = 3;
constexpr unsigned HEAD_CLASS_DATA[NKINDS] = {0, 2048, 65536 + 2048};
constexpr unsigned PCPU_CAP[NKINDS] = {256, 256, 8};
constexpr unsigned PCPU_SLOTS = 256;
constexpr unsigned GLOBAL_CAP[NKINDS] = {4096, 4096, 64};
constexpr unsigned GLOBAL_SLOTS = 4096;

constexpr size_t obj_size(unsigned kind) { return kind == 0 ? SKB_OBJ_SIZE : HEAD_CLASS_DATA[kind] + SHINFO_SIZE; }

struct alignas(64) cpu_cache {
  std::atomic<unsigned long> owner{0};  // kern thread id of the owning thread, 0: free
  unsigned n[NKINDS] = {};
  void *slots[NKINDS][PCPU_SLOTS];
};

struct global_pool {
  std::mutex mu;
  unsigned n[NKINDS] = {};
  void *slots[NKINDS][GLOBAL_SLOTS];
};

cpu_cache caches[NR_CPUS];
global_pool global;
std::atomic<unsigned long> heap_allocs{0};

void *heap_get(unsigned kind, size_t size) {
  (void)kind;
  void *p = aligned_alloc(64, size);
  if (p) heap_allocs.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void heap_put(void *p, size_t size) {
  skb_unpoison(p, size);
  free(p);
}

// Moves up to `want` objects of `kind` from the global pool onto c.
void refill(cpu_cache &c, unsigned kind, unsigned want) {
  std::lock_guard<std::mutex> g(global.mu);
  while (want-- && global.n[kind]) c.slots[kind][c.n[kind]++] = global.slots[kind][--global.n[kind]];
}

// Moves half of c's objects of `kind` to the global pool (the heap beyond
// its capacity).
void spill(cpu_cache &c, unsigned kind) {
  unsigned move = PCPU_CAP[kind] / 2;
  std::lock_guard<std::mutex> g(global.mu);
  while (move--) {
    void *p = c.slots[kind][--c.n[kind]];
    if (global.n[kind] < GLOBAL_CAP[kind]) global.slots[kind][global.n[kind]++] = p;
    else heap_put(p, obj_size(kind));
  }
}

// The calling thread's claim on a CPU cache. Plain thread-local data, so
// that the allocation path reaches it without a TLS wrapper call; the claim
// is given up at thread exit by a separate object that only the slow path
// touches (it is constructed the first time a thread claims a cache).
struct cache_claim {
  int cpu = -1;
  cpu_cache *c = nullptr;
  void drop() {
    if (c) c->owner.store(0, std::memory_order_release);
    c = nullptr;
  }
};
thread_local cache_claim mine;
struct claim_release {
  ~claim_release() { mine.drop(); }
};
thread_local claim_release mine_at_exit;

noinline cpu_cache *claim_slow(int cpu) {
  (void)&mine_at_exit;  // registers the release at thread exit
  if (mine.cpu != cpu) {
    mine.drop();
    mine.cpu = cpu;
  }
  if ((unsigned)cpu >= (unsigned)NR_CPUS) return nullptr;
  cpu_cache &c = caches[cpu];
  unsigned long expected = 0;
  if (c.owner.load(std::memory_order_relaxed) == 0 &&
      c.owner.compare_exchange_strong(expected, thread_id(), std::memory_order_acquire))
    mine.c = &c;
  return mine.c;
}

}  // namespace

// The CPU's holder gives it up (core/sched.h): the cache goes with it.
void skb_cpu_cache_release(int cpu) {
  if (mine.cpu == cpu) mine.drop();
}

namespace {
// The CPU cache this thread may use, or NULL: use the global pool.
inline cpu_cache *my_cache() {
  int cpu = this_cpu;
  if (likely(mine.cpu == cpu && mine.c)) return mine.c;
  return claim_slow(cpu);
}

// The pool's slow paths: no CPU cache of this thread's, an empty stack or
// a full one. Out of line, so that the fast paths stay leaf code.
noinline void *obj_get_slow(cpu_cache *c, unsigned kind) {
  void *p = nullptr;
  if (c) {
    refill(*c, kind, PCPU_CAP[kind] / 2);
    if (c->n[kind]) p = c->slots[kind][--c->n[kind]];
  } else {
    std::lock_guard<std::mutex> g(global.mu);
    if (global.n[kind]) p = global.slots[kind][--global.n[kind]];
  }
  return p ? p : heap_get(kind, obj_size(kind));
}

noinline void obj_put_slow(cpu_cache *c, unsigned kind, void *p) {
  if (c) {
    spill(*c, kind);
    c->slots[kind][c->n[kind]++] = p;
    return;
  }
  {
    std::lock_guard<std::mutex> g(global.mu);
    if (global.n[kind] < GLOBAL_CAP[kind]) {
      global.slots[kind][global.n[kind]++] = p;
      return;
    }
  }
  heap_put(p, obj_size(kind));
}

// An object of `kind`, poisoned whole when it came from a cache. NULL only
// when the heap is exhausted.
inline void *obj_get(unsigned kind) {
  cpu_cache *c = my_cache();
  if (likely(c && c->n[kind])) return c->slots[kind][--c->n[kind]];
  return obj_get_slow(c, kind);
}

// Gives an object back; poisoned before any other thread can reach it.
inline void obj_put(unsigned kind, void *p) {
  skb_poison(p, obj_size(kind));
  cpu_cache *c = my_cache();
  if (likely(c && c->n[kind] < PCPU_CAP[kind])) {
    c->slots[kind][c->n[kind]++] = p;
    return;
  }
  obj_put_slow(c, kind, p);
}

struct sk_buff *skb_obj_get() {
  auto *skb = static_cast<struct sk_buff *>(obj_get(0));
  if (skb) {
    skb_unpoison(skb, sizeof(*skb));
    alloc_live_kmalloc(1);
  }
  return skb;
}

// Every sk_buff handed out counts as a live object until it is released,
// so that a host sees a leaked frame as it sees a leaked kmalloc.
void skb_obj_put(struct sk_buff *skb) {
  alloc_live_kmalloc(-1);
  obj_put(0, skb);
}

// A head with `size` (64-byte aligned) bytes of data area: the data area
// poisoned, the shared info zeroed with dataref 1.
unsigned char *head_get(unsigned int size) {
  unsigned char *head;
  u8 cls;
  if (size <= HEAD_CLASS_DATA[1]) {
    cls = 1;
  } else if (size <= HEAD_CLASS_DATA[2]) {
    cls = 2;
  } else {
    cls = HEAP_CLASS;
  }
  if (cls != HEAP_CLASS) head = static_cast<unsigned char *>(obj_get(cls));
  else head = static_cast<unsigned char *>(heap_get(0, size + SHINFO_SIZE));
  if (!head) return nullptr;
  skb_poison(head, cls == HEAP_CLASS ? size : obj_size(cls));
  auto *sh = reinterpret_cast<struct skb_shared_info *>(head + size);
  skb_unpoison(sh, sizeof(*sh));
  memset(sh, 0, sizeof(*sh));
  atomic_set(&sh->dataref, 1);
  sh->head_class = cls;
  return head;
}

void head_put(unsigned char *head, unsigned int end) {
  u8 cls = reinterpret_cast<struct skb_shared_info *>(head + end)->head_class;
  if (cls == HEAP_CLASS) heap_put(head, end + SHINFO_SIZE);
  else obj_put(cls, head);
}

// Drops this sk_buff's use of its head; the last user frees it. An sk_buff
// that was never cloned is the head's only user.
void skb_release_data(struct sk_buff *skb) {
  if (skb->cloned && atomic_dec_return(&skb_shinfo(skb)->dataref) != 0) return;
  head_put(skb->head, skb->end);
}

void skb_release_all(struct sk_buff *skb) {
  skb_dst_drop(skb);
  if (skb->head) skb_release_data(skb);
}

void skb_free(struct sk_buff *skb) {
  skb_release_all(skb);
  skb_obj_put(skb);
}

// A fresh sk_buff: all zero but one user and no MAC or transport header.
const struct sk_buff skb_template = [] {
  struct sk_buff t;
  memset(&t, 0, sizeof(t));
  atomic_set(&t.users, 1);
  t.mac_header = (u16)~0U;
  t.transport_header = (u16)~0U;
  return t;
}();

struct sk_buff *skb_alloc_nofault(unsigned int size) {
  if (size > SKB_MAX_ALLOC) return nullptr;
  struct sk_buff *skb = skb_obj_get();
  if (!skb) return nullptr;
  unsigned int end = SKB_DATA_ALIGN(size);
  unsigned char *head = head_get(end);
  if (!head) {
    skb_obj_put(skb);
    return nullptr;
  }
  // From a template: a fixed-size copy compiles to vector stores, where a
  // memset of the same size becomes a slow string instruction.
  memcpy(skb, &skb_template, sizeof(*skb));
  skb->head = skb->data = head;
  skb->end = end;
  skb->truesize = end + SKB_OBJ_SIZE + SHINFO_SIZE;
  return skb;
}

// The lowest offset from head that a user of the head may read: bytes in
// front of data stay readable after a pull (the MAC header lives there) and
// are poisoned below what any push handed out. Without AddressSanitizer
// everything is readable.
unsigned int readable_from(const struct sk_buff *skb) {
#if KERN_SKB_ASAN
  const unsigned char *p = skb->data;
  while (p > skb->head && !__asan_address_is_poisoned(p - 1)) p--;
  return (unsigned int)(p - skb->head);
#else
  (void)skb;
  return 0;
#endif
}

// Metadata of old onto n (a fresh sk_buff with its own head): everything but
// the buffer pointers, queue links, users, clone state and the route, which
// gets its own reference. Header offsets are moved by `off`.
void copy_skb_header(struct sk_buff *n, const struct sk_buff *old, int off) {
  unsigned char *head = n->head, *data = n->data;
  sk_buff_data_t tail = n->tail, end = n->end;
  unsigned int truesize = n->truesize, len = n->len;
  memcpy(n, old, sizeof(*n));
  n->head = head;
  n->data = data;
  n->tail = tail;
  n->end = end;
  n->truesize = truesize;
  n->len = len;
  n->next = n->prev = nullptr;
  atomic_set(&n->users, 1);
  n->cloned = 0;
  n->nohdr = 0;
  n->_skb_refdst = 0;
  skb_dst_copy(n, old);
  if (skb_mac_header_was_set(old)) n->mac_header = (u16)(n->mac_header + off);
  if (skb_transport_header_was_set(old)) n->transport_header = (u16)(n->transport_header + off);
  n->network_header = (u16)(n->network_header + off);
  n->inner_mac_header = (u16)(n->inner_mac_header + off);
  n->inner_network_header = (u16)(n->inner_network_header + off);
  n->inner_transport_header = (u16)(n->inner_transport_header + off);
  if (old->ip_summed == CHECKSUM_PARTIAL) n->csum_start = (u16)(n->csum_start + off);
  struct skb_shared_info *ns = skb_shinfo(n), *os = skb_shinfo(old);
  ns->gso_size = os->gso_size;
  ns->gso_segs = os->gso_segs;
  ns->gso_type = os->gso_type;
  ns->tx_flags = os->tx_flags;
}

}  // namespace

namespace host {
unsigned long skb_heap_allocs() { return heap_allocs.load(std::memory_order_relaxed); }
bool skb_cpu_cache_owned(int cpu) {
  return (unsigned)cpu < (unsigned)NR_CPUS && caches[cpu].owner.load(std::memory_order_acquire) != 0;
}

void skb_caches_drain() {
  // No other thread may be allocating or freeing socket buffers meanwhile.
  for (auto &c : caches) {
    for (unsigned k = 0; k < NKINDS; k++)
      while (c.n[k]) heap_put(c.slots[k][--c.n[k]], obj_size(k));
  }
  std::lock_guard<std::mutex> g(global.mu);
  for (unsigned k = 0; k < NKINDS; k++)
    while (global.n[k]) heap_put(global.slots[k][--global.n[k]], obj_size(k));
}
}  // namespace host

int __skb_cow(struct sk_buff *skb, unsigned int headroom, bool cloned) {
  unsigned int delta = 0;
  if (headroom > skb_headroom(skb)) delta = headroom - skb_headroom(skb);
  if (delta || cloned) return pskb_expand_head(skb, (int)ALIGN(delta, (unsigned int)NET_SKB_PAD), 0, GFP_ATOMIC);
  return 0;
}

}  // namespace kern

using namespace kern;

// --- allocation and release

struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp) {
  (void)gfp;
  if (alloc_should_fail(host::fault::alloc_skb)) return nullptr;
  return skb_alloc_nofault(size);
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp) {
  struct sk_buff *skb = alloc_skb(len + NET_SKB_PAD, gfp);
  if (!skb) return nullptr;
  skb_reserve(skb, NET_SKB_PAD);
  skb->dev = dev;
  return skb;
}

void kfree_skb(struct sk_buff *skb) {
  if (!skb_unref(skb)) return;
  skb_free(skb);
}

void consume_skb(struct sk_buff *skb) {
  if (!skb_unref(skb)) return;
  skb_free(skb);
}

void kfree_skb_list(struct sk_buff *segs) {
  while (segs) {
    struct sk_buff *next = segs->next;
    kfree_skb(segs);
    segs = next;
  }
}

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp) {
  (void)gfp;
  if (alloc_should_fail(host::fault::alloc_skb)) return nullptr;
  struct sk_buff *n = skb_obj_get();
  if (!n) return nullptr;
  memcpy(n, skb, sizeof(*n));
  n->next = n->prev = nullptr;
  atomic_set(&n->users, 1);
  n->cloned = 1;
  n->nohdr = 0;
  skb_dst_copy(n, skb);
  // The original becomes a user that must count its release too.
  skb->cloned = 1;
  atomic_inc(&skb_shinfo(skb)->dataref);
  return n;
}

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp) {
  (void)gfp;
  if (newheadroom < 0 || newtailroom < 0) return nullptr;
  if (alloc_should_fail(host::fault::alloc_skb)) return nullptr;
  struct sk_buff *n = skb_alloc_nofault((unsigned int)newheadroom + skb->len + (unsigned int)newtailroom);
  if (!n) return nullptr;
  int oldheadroom = (int)skb_headroom(skb);
  // What of the old headroom comes along: the readable part that fits.
  int from = (int)readable_from(skb);
  int head_copy_len = oldheadroom - from;
  if (head_copy_len > newheadroom) head_copy_len = newheadroom;
  skb_reserve(n, newheadroom);
  skb_unpoison(n->data - head_copy_len, (size_t)head_copy_len);
  skb_put(n, skb->len);
  memcpy(n->data - head_copy_len, skb->data - head_copy_len, (size_t)head_copy_len + skb->len);
  copy_skb_header(n, skb, newheadroom - oldheadroom);
  return n;
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp) {
  return skb_copy_expand(skb, (int)skb_headroom(skb), skb_tailroom(skb), gfp);
}

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp) {
  (void)gfp;
  BUG_ON(nhead < 0 || ntail < 0);
  BUG_ON(skb_shared(skb));
  if (alloc_should_fail(host::fault::alloc_skb)) return -ENOMEM;
  unsigned int size = SKB_DATA_ALIGN(skb->end + (unsigned int)nhead + (unsigned int)ntail);
  if (size > SKB_MAX_ALLOC) return -ENOMEM;
  unsigned char *head = head_get(size);
  if (!head) return -ENOMEM;

  unsigned int from = readable_from(skb);
  skb_unpoison(head + nhead + from, skb->tail - from);
  memcpy(head + nhead + from, skb->head + from, skb->tail - from);
  struct skb_shared_info *ns = reinterpret_cast<struct skb_shared_info *>(head + size), *os = skb_shinfo(skb);
  ns->gso_size = os->gso_size;
  ns->gso_segs = os->gso_segs;
  ns->gso_type = os->gso_type;
  ns->tx_flags = os->tx_flags;

  unsigned char *old_data = skb->data;
  skb_release_data(skb);
  skb->data = head + nhead + (old_data - skb->head);
  skb->head = head;
  skb->tail += (unsigned int)nhead;
  skb->end = size;
  if (skb_mac_header_was_set(skb)) skb->mac_header = (u16)(skb->mac_header + nhead);
  if (skb_transport_header_was_set(skb)) skb->transport_header = (u16)(skb->transport_header + nhead);
  skb->network_header = (u16)(skb->network_header + nhead);
  skb->inner_mac_header = (u16)(skb->inner_mac_header + nhead);
  skb->inner_network_header = (u16)(skb->inner_network_header + nhead);
  skb->inner_transport_header = (u16)(skb->inner_transport_header + nhead);
  if (skb->ip_summed == CHECKSUM_PARTIAL) skb->csum_start = (u16)(skb->csum_start + nhead);
  skb->cloned = 0;
  skb->nohdr = 0;
  skb->truesize = size + SKB_OBJ_SIZE + SHINFO_SIZE;
  return 0;
}

struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom) {
  int delta = (int)headroom - (int)skb_headroom(skb);
  if (delta <= 0) return skb_copy(skb, GFP_ATOMIC);
  struct sk_buff *n = skb_clone(skb, GFP_ATOMIC);
  if (n && pskb_expand_head(n, (int)SKB_DATA_ALIGN((unsigned int)delta), 0, GFP_ATOMIC)) {
    kfree_skb(n);
    n = nullptr;
  }
  return n;
}

struct sk_buff *skb_unshare(struct sk_buff *skb, gfp_t gfp) {
  if (!skb_cloned(skb)) return skb;
  struct sk_buff *n = skb_copy(skb, gfp);
  if (likely(n)) consume_skb(skb);
  else kfree_skb(skb);
  return n;
}

struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t gfp) {
  if (!skb_shared(skb)) return skb;
  struct sk_buff *n = skb_clone(skb, gfp);
  if (likely(n)) consume_skb(skb);
  else kfree_skb(skb);
  return n;
}

// --- length changes

void skb_trim(struct sk_buff *skb, unsigned int len) {
  if (skb->len <= len) return;
  skb->len = len;
  skb_set_tail_pointer(skb, (int)len);
  // Other users of a shared head may still own the cut bytes.
  if (!skb_cloned(skb)) skb_poison(skb_tail_pointer(skb), skb->end - skb->tail);
}

int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len) {
  if (len >= skb->len) return 0;
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  return __pskb_trim(skb, len);
}

int skb_pad(struct sk_buff *skb, int pad) {
  if (pad <= 0) return 0;
  int ntail = pad - skb_tailroom(skb);
  if (ntail > 0 || skb_cloned(skb)) {
    if (pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC)) {
      kfree_skb(skb);
      return -ENOMEM;
    }
  }
  // The pad bytes are the caller's to put next.
  skb_unpoison(skb_tail_pointer(skb), (size_t)pad);
  memset(skb_tail_pointer(skb), 0, (size_t)pad);
  return 0;
}

void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len) {
  unsigned char *data = skb->data;
  BUG_ON(len > skb->len);
  __skb_pull(skb, len);
  skb_postpull_rcsum(skb, data, len);
  return skb->data;
}

// --- copying bytes

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len) {
  if (len < 0 || offset < -(int)skb_headroom(skb) || offset > (int)skb->len - len) return -EFAULT;
  memcpy(to, skb->data + offset, (size_t)len);
  return 0;
}

int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len) {
  if (len < 0 || offset < -(int)skb_headroom(skb) || offset > (int)skb->len - len) return -EFAULT;
  memcpy(skb->data + offset, from, (size_t)len);
  return 0;
}

// --- checksums

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum) {
  BUG_ON(offset < 0 || len < 0 || offset > (int)skb->len - len);
  return csum_partial(skb->data + offset, len, csum);
}

int skb_checksum_help(struct sk_buff *skb) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
  }
  if (skb->ip_summed != CHECKSUM_PARTIAL) return 0;
  if (unlikely(skb_is_gso(skb))) return -EINVAL;
  int offset = skb_checksum_start_offset(skb);
  if (unlikely(offset < 0 || offset >= (int)skb_headlen(skb))) return -EINVAL;
  int at = offset + skb->csum_offset;
  if (unlikely(at + (int)sizeof(__sum16) > (int)skb_headlen(skb))) return -EINVAL;
  __wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
  if (skb_cloned(skb)) {
    int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
    if (err) return err;
  }
  __sum16 sum = csum_fold(csum);
  // 0 on the wire means "no checksum" for UDP: send its one's-complement twin.
  if (!sum) sum = (__sum16)0xffff;
  memcpy(skb->data + at, &sum, sizeof(sum));
  skb->ip_summed = CHECKSUM_NONE;
  return 0;
}

void skb_scrub_packet(struct sk_buff *skb, bool xnet) {
  skb->pkt_type = PACKET_HOST;
  skb->skb_iif = 0;
  skb->ignore_df = 0;
  skb_dst_drop(skb);
  nf_reset_ct(skb);
  nf_reset_trace(skb);
  if (!xnet) return;
  skb->mark = 0;
}

// --- queues

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk) {
  spin_guard g(&list->lock);
  __skb_queue_tail(list, newsk);
}

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk) {
  spin_guard g(&list->lock);
  __skb_queue_head(list, newsk);
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list) {
  spin_guard g(&list->lock);
  return __skb_dequeue(list);
}

struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list) {
  spin_guard g(&list->lock);
  return __skb_dequeue_tail(list);
}

void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list) {
  spin_guard g(&list->lock);
  __skb_unlink(skb, list);
}

void skb_queue_purge(struct sk_buff_head *list) {
  struct sk_buff *skb;
  while ((skb = skb_dequeue(list)) != nullptr) kfree_skb(skb);
}

// --- VLAN tags

int __vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci) {
  if (unlikely(skb->len < 2 * ETH_ALEN)) return -EINVAL;
  if (skb_cow_head(skb, VLAN_HLEN) < 0) return -ENOMEM;
  skb_push(skb, VLAN_HLEN);
  // The two addresses move to the front; the old type stays where it was
  // and becomes the encapsulated type.
  memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
  if (skb_mac_header_was_set(skb)) skb->mac_header = (u16)(skb->mac_header - VLAN_HLEN);
  auto *veth = reinterpret_cast<struct vlan_ethhdr *>(skb->data);
  veth->h_vlan_proto = vlan_proto;
  veth->h_vlan_TCI = htons(vlan_tci);
  return 0;
}

struct sk_buff *vlan_insert_tag_set_proto(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci) {
  skb = vlan_insert_tag(skb, vlan_proto, vlan_tci);
  if (skb) skb->protocol = vlan_proto;
  return skb;
}

int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci) {
  if (skb_vlan_tag_present(skb)) {
    // The tag in place moves into the frame: data must be at the MAC header.
    if (skb_mac_header_was_set(skb) && skb->data != skb_mac_header(skb)) return -EINVAL;
    int err = __vlan_insert_tag(skb, skb->vlan_proto, skb_vlan_tag_get(skb));
    if (err) return err;
    skb->protocol = skb->vlan_proto;
    skb->mac_len = (u16)(skb->mac_len + VLAN_HLEN);
    skb_postpush_rcsum(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
  }
  __vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
  return 0;
}

int skb_vlan_pop(struct sk_buff *skb) {
  if (skb_vlan_tag_present(skb)) {
    __vlan_hwaccel_clear_tag(skb);
    return 0;
  }
  if (!eth_type_vlan(skb->protocol) || skb->len < VLAN_ETH_HLEN) return 0;
  if (skb_mac_header_was_set(skb) && skb->data != skb_mac_header(skb)) return -EINVAL;
  int err = skb_cow_head(skb, 0);
  if (err) return err;
  auto *veth = reinterpret_cast<struct vlan_ethhdr *>(skb->data);
  skb->protocol = veth->h_vlan_encapsulated_proto;
  memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
  __skb_pull(skb, VLAN_HLEN);
  skb_reset_mac_header(skb);
  return 0;
}

struct sk_buff *skb_vlan_untag(struct sk_buff *skb) {
  if (unlikely(skb_vlan_tag_present(skb)) || !eth_type_vlan(skb->protocol)) return skb;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (unlikely(!skb)) return nullptr;
  // The tag and a type behind it; the MAC header must sit right in front.
  if (unlikely(!pskb_may_pull(skb, VLAN_HLEN) || !skb_mac_header_was_set(skb) ||
               skb->data - skb_mac_header(skb) < ETH_HLEN)) {
    kfree_skb(skb);
    return nullptr;
  }
  if (skb_cow(skb, skb_headroom(skb)) < 0) {
    kfree_skb(skb);
    return nullptr;
  }
  auto *vhdr = reinterpret_cast<struct vlan_hdr *>(skb->data);
  __vlan_hwaccel_put_tag(skb, skb->protocol, ntohs(vhdr->h_vlan_TCI));
  __be16 proto = vhdr->h_vlan_encapsulated_proto;
  skb_pull_rcsum(skb, VLAN_HLEN);
  if (ntohs(proto) >= ETH_P_802_3_MIN) {
    skb->protocol = proto;
  } else {
    u16 raw = 0;
    if (skb->len >= 2) memcpy(&raw, skb->data, 2);
    skb->protocol = raw == 0xFFFF ? htons(ETH_P_802_3) : htons(ETH_P_802_2);
  }
  // The addresses move up against the data, over the tag.
  int mac_len = (int)(skb->data - skb_mac_header(skb));
  memmove(skb_mac_header(skb) + VLAN_HLEN, skb_mac_header(skb), (size_t)(mac_len - VLAN_HLEN - 2));
  skb->mac_header = (u16)(skb->mac_header + VLAN_HLEN);
  skb_reset_network_header(skb);
  skb_reset_transport_header(skb);
  skb_reset_mac_len(skb);
  return skb;
}

__be16 __vlan_get_protocol(const struct sk_buff *skb, __be16 type, int *depth) {
  unsigned int vlan_depth = skb->mac_len;
  if (eth_type_vlan(type)) {
    if (vlan_depth) {
      if (vlan_depth < VLAN_HLEN) return 0;
      vlan_depth -= VLAN_HLEN;
    } else {
      vlan_depth = ETH_HLEN;
    }
    do {
      if (unlikely(vlan_depth + VLAN_HLEN > skb_headlen(skb))) return 0;
      auto *vh = reinterpret_cast<const struct vlan_hdr *>(skb->data + vlan_depth);
      type = vh->h_vlan_encapsulated_proto;
      vlan_depth += VLAN_HLEN;
    } while (eth_type_vlan(type));
  }
  if (depth) *depth = (int)vlan_depth;
  return type;
}
