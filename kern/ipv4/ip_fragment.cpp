// IPv4 reassembly (see kern/ip_fragment.h for the contract).
//
// Locking. A queue is found or created under its hash bucket's lock, which
// is dropped before the queue's own lock is taken; every fragment operation
// runs under the queue lock. Unhashing (kill) takes the bucket lock inside
// the queue lock, so the order is queue -> bucket, and nothing takes a
// queue lock while holding a bucket lock. The reference count holds one
// reference for the hash membership, one for the armed timer and one per
// caller between lookup and put; the last put frees the queue, which may be
// the timer callback's own put.
#include <linux/ip.h>

#include <atomic>
#include <utility>

#include "../net/skb_meta.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/interrupt.h"
#include "kern/ip_fragment.h"
#include "kern/jhash.h"
#include "kern/jiffies.h"
#include "kern/random.h"
#include "kern/skbuff.h"
#include "kern/slab.h"
#include "kern/spinlock.h"
#include "kern/timer.h"

namespace {

constexpr u16 FRAG_DF = 0x4000;
constexpr u16 FRAG_MF = 0x2000;
constexpr u16 FRAG_OFFSET = 0x1fff;
constexpr int IP_MAX_LEN = 65535;

constexpr long DEFAULT_HIGH_THRESH = 4L * 1024 * 1024;
constexpr long DEFAULT_LOW_THRESH = 3L * 1024 * 1024;
constexpr unsigned long DEFAULT_TIME = 30 * HZ;

constexpr unsigned int NBUCKETS = 64;

enum : u8 { FRAG_FIRST_IN = 1, FRAG_LAST_IN = 2, FRAG_COMPLETE = 4 };

// ECN codepoints of the fragments seen, one bit each (RFC 3168 5.3).
enum : u8 { ECN_NOT_ECT = 1, ECN_ECT_1 = 2, ECN_ECT_0 = 4, ECN_CE = 8 };
constexpr u8 INET_ECN_MASK = 3;
constexpr u8 INET_ECN_CE = 3;

// A queued fragment's place, in skb->cb. Fragments received back to back
// (each starting where the previous one ended, appended at the tail) form a
// run; run_len is valid at the run's head. Duplicates are judged per run,
// as the kernel does.
struct frag_cb {
  int offset;
  int run_len;
  struct sk_buff *run_head;
};
static_assert(sizeof(frag_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

frag_cb *fcb(const struct sk_buff *skb) { return (frag_cb *)(void *)skb->cb; }

struct ipq {
  struct ipq *hnext;  // bucket chain, under the bucket lock
  unsigned int bucket;
  // key
  const struct net *net;
  __be32 saddr;
  __be32 daddr;
  __be16 id;
  u8 protocol;
  u32 user;

  atomic_t refcnt;
  struct timer_list timer;
  spinlock_t lock;
  // under lock
  u8 flags;
  u8 ecn;
  struct sk_buff *fragments;  // sorted by offset, linked through next
  struct sk_buff *tail;
  struct sk_buff *last_run_head;
  int len;          // end of the payload: final when FRAG_LAST_IN, else the furthest end seen
  int meat;         // payload bytes queued
  int max_size;     // largest fragment (IP header and payload)
  int max_df_size;  // largest fragment that carried DF
  long mem;         // truesize of the queued fragments
};

struct bucket {
  spinlock_t lock;
  struct ipq *chain;
};

// The reassembly state of init_net, the only namespace.
struct frag_dir {
  bucket buckets[NBUCKETS];
  std::atomic<long> mem{0};
  std::atomic<int> queues{0};
  std::atomic<long> high_thresh{DEFAULT_HIGH_THRESH};
  std::atomic<long> low_thresh{DEFAULT_LOW_THRESH};
  std::atomic<unsigned long> timeout{DEFAULT_TIME};
  std::atomic<u32> rnd{0};
  std::atomic<u64> reqds{0}, oks{0}, fails{0}, timeouts{0}, overlaps{0};
};

frag_dir dir;

void count(std::atomic<u64> &c) { c.fetch_add(1, std::memory_order_relaxed); }

u32 hash_key(__be32 saddr, __be32 daddr, __be16 id, u8 protocol, u32 user) {
  u32 rnd = dir.rnd.load(std::memory_order_relaxed);
  return jhash_3words((u32)id << 16 | protocol, (u32)saddr, (u32)daddr, rnd ^ user) % NBUCKETS;
}

void destroy(struct ipq *q) {
  struct sk_buff *skb = q->fragments;
  while (skb) {
    struct sk_buff *next = skb->next;
    skb->next = nullptr;
    kfree_skb(skb);
    skb = next;
  }
  dir.mem.fetch_sub(q->mem + (long)sizeof(*q), std::memory_order_relaxed);
  dir.queues.fetch_sub(1, std::memory_order_relaxed);
  kfree(q);
}

void put(struct ipq *q) {
  if (atomic_dec_and_test(&q->refcnt)) destroy(q);
}

// Takes the queue out of service: no new fragments, no timer. The caller
// holds q->lock and a reference of its own.
void kill(struct ipq *q) {
  if (del_timer(&q->timer)) atomic_dec(&q->refcnt);
  if (q->flags & FRAG_COMPLETE) return;
  q->flags |= FRAG_COMPLETE;
  bucket &b = dir.buckets[q->bucket];
  spin_lock(&b.lock);
  for (struct ipq **pp = &b.chain; *pp; pp = &(*pp)->hnext) {
    if (*pp == q) {
      *pp = q->hnext;
      break;
    }
  }
  spin_unlock(&b.lock);
  q->hnext = nullptr;
  atomic_dec(&q->refcnt);
}

void expire(struct timer_list *t) {
  struct ipq *q = from_timer(q, t, timer);
  spin_lock(&q->lock);
  if (!(q->flags & FRAG_COMPLETE)) {
    kill(q);
    count(dir.fails);
    count(dir.timeouts);
  }
  spin_unlock(&q->lock);
  put(q);  // the timer's reference
}

// The queue for the key, created when there is none; with a reference for
// the caller. NULL above the memory limit or without memory.
struct ipq *find(struct net *net, const u8 *nh, u32 user) {
  long high = dir.high_thresh.load(std::memory_order_relaxed);
  if (!high || dir.mem.load(std::memory_order_relaxed) > high) return nullptr;
  __be32 saddr = kern::get_raw32(nh + 12), daddr = kern::get_raw32(nh + 16);
  __be16 id = htons(kern::get_be16(nh + 4));
  u8 protocol = nh[9];
  unsigned int h = hash_key(saddr, daddr, id, protocol, user);
  bucket &b = dir.buckets[h];
  kern::spin_guard g(&b.lock);
  for (struct ipq *q = b.chain; q; q = q->hnext) {
    if (q->net == net && q->saddr == saddr && q->daddr == daddr && q->id == id && q->protocol == protocol &&
        q->user == user) {
      atomic_inc(&q->refcnt);
      return q;
    }
  }
  auto *q = static_cast<struct ipq *>(kzalloc(sizeof(struct ipq), GFP_ATOMIC));
  if (!q) return nullptr;
  q->bucket = h;
  q->net = net;
  q->saddr = saddr;
  q->daddr = daddr;
  q->id = id;
  q->protocol = protocol;
  q->user = user;
  kern::spin_lock_init_named(&q->lock, "ipfrag_queue_lock");
  atomic_set(&q->refcnt, 3);  // hash, timer, caller
  timer_setup(&q->timer, expire, 0);
  dir.mem.fetch_add((long)sizeof(*q), std::memory_order_relaxed);
  dir.queues.fetch_add(1, std::memory_order_relaxed);
  q->hnext = b.chain;
  b.chain = q;
  mod_timer(&q->timer, jiffies + dir.timeout.load(std::memory_order_relaxed));
  return q;
}

enum insert_result { FRAG_OK, FRAG_DUP, FRAG_OVERLAP };

void new_run(struct ipq *q, struct sk_buff *skb) {
  fcb(skb)->run_head = skb;
  fcb(skb)->run_len = (int)skb->len;
  q->last_run_head = skb;
}

insert_result insert(struct ipq *q, struct sk_buff *skb, int offset, int end) {
  struct sk_buff *last = q->tail;
  fcb(skb)->offset = offset;
  skb->next = nullptr;
  if (!last) {
    new_run(q, skb);
    q->fragments = q->tail = skb;
    return FRAG_OK;
  }
  int last_end = fcb(last)->offset + (int)last->len;
  if (last_end < end) {
    // The common case: behind everything queued so far.
    if (offset < last_end) return FRAG_OVERLAP;
    if (offset == last_end) {
      struct sk_buff *head = q->last_run_head;
      fcb(skb)->run_head = head;
      fcb(head)->run_len += (int)skb->len;
    } else {
      new_run(q, skb);
    }
    last->next = skb;
    q->tail = skb;
    return FRAG_OK;
  }
  // Somewhere before the tail: judge against every run, then link it in
  // order as a run of its own (it never becomes the last fragment here).
  struct sk_buff **link = &q->fragments;
  for (struct sk_buff *p = q->fragments; p; p = p->next) {
    const frag_cb *c = fcb(p);
    if (c->offset < offset) link = &p->next;
    if (c->run_head != p) continue;
    int run_end = c->offset + c->run_len;
    if (end <= c->offset) break;
    if (offset >= run_end) continue;
    if (offset >= c->offset && end <= run_end) return FRAG_DUP;
    return FRAG_OVERLAP;
  }
  fcb(skb)->run_head = skb;
  fcb(skb)->run_len = (int)skb->len;
  skb->next = *link;
  *link = skb;
  return FRAG_OK;
}

// The TOS bits to add to the first fragment's, or -1 for a combination that
// must be dropped.
int ecn_combine(u8 seen) {
  if ((seen & ECN_NOT_ECT) && (seen & ~ECN_NOT_ECT)) return -1;
  if ((seen & ECN_CE) && (seen & (ECN_ECT_0 | ECN_ECT_1))) return INET_ECN_CE;
  return 0;
}

// Builds the datagram into skb (the fragment that completed it, which is on
// the queue). Called with q->lock held and the queue complete.
int reasm(struct ipq *q, struct sk_buff *skb) {
  kill(q);
  int ecn = ecn_combine(q->ecn);
  if (ecn < 0) return -EINVAL;

  struct sk_buff *head = q->fragments;
  const u8 *hnh = skb_network_header(head);
  unsigned int ihl = (hnh[0] & 0x0f) * 4u;
  int len = (int)ihl + q->len;
  if (len > IP_MAX_LEN) return -E2BIG;

  unsigned int maclen = 0;
  if (skb_mac_header_was_set(head) && head->mac_header <= head->network_header)
    maclen = head->network_header - head->mac_header;

  struct sk_buff *n = alloc_skb(NET_SKB_PAD + maclen + (unsigned int)len, GFP_ATOMIC);
  if (!n) return -ENOMEM;
  skb_reserve(n, NET_SKB_PAD);
  skb_put_data(n, skb_mac_header(head), maclen);
  skb_put_data(n, hnh, ihl);
  // The checksum state the fragments share survives; a mix is CHECKSUM_NONE.
  // Each queued fragment's CHECKSUM_COMPLETE sum covers its payload only
  // (its header was pulled out of the sum), and every payload but the last
  // is a multiple of 8 bytes long, so the sums add as they stand.
  u8 summed = head->ip_summed;
  __wsum csum = 0;
  for (struct sk_buff *f = q->fragments; f; f = f->next) {
    skb_put_data(n, f->data, f->len);
    if (f->ip_summed != summed) summed = CHECKSUM_NONE;
    else if (summed == CHECKSUM_COMPLETE) csum = csum_add(csum, f->csum);
  }

  if (head != skb) {
    struct net_device *dev = skb->dev;  // the device the caller is processing
    kern::skb_copy_meta(skb, head);
    skb->dev = dev;
  }
  kern::skb_swap_heads(skb, n);
  memset(skb->cb, 0, sizeof(skb->cb));
  skb->ip_summed = summed;
  skb_reset_mac_header(skb);
  __skb_pull(skb, maclen);
  skb->mac_len = (u16)maclen;
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, (int)ihl);

  u8 *nh = skb_network_header(skb);
  kern::put_be16(nh + 2, (u16)len);
  nh[1] = (u8)(nh[1] | ecn);
  kern::put_be16(nh + 6, q->max_df_size == q->max_size ? FRAG_DF : 0);
  kern::put_be16(nh + 10, 0);
  __sum16 check = ip_fast_csum(nh, ihl / 4);
  memcpy(nh + 10, &check, 2);
  if (summed == CHECKSUM_COMPLETE) skb->csum = csum_partial(nh, (int)ihl, csum);

  // The fragments go; skb keeps the new head, n takes skb's old one away.
  struct sk_buff *f = q->fragments;
  while (f) {
    struct sk_buff *next = f->next;
    f->next = nullptr;
    if (f != skb) consume_skb(f);
    f = next;
  }
  q->fragments = q->tail = q->last_run_head = nullptr;
  dir.mem.fetch_sub(q->mem, std::memory_order_relaxed);
  q->mem = 0;
  consume_skb(n);
  skb->next = skb->prev = nullptr;
  count(dir.oks);
  return 0;
}

// One fragment into its queue, under q->lock. Consumes skb unless the
// datagram completes into it (0).
int frag_queue(struct ipq *q, struct sk_buff *skb) {
  int err = -ENOENT;
  if (q->flags & FRAG_COMPLETE) {
    kfree_skb(skb);
    return err;
  }
  const u8 *nh = skb_network_header(skb);
  u8 ecn = (u8)(1u << (nh[1] & INET_ECN_MASK));
  int frag = kern::get_be16(nh + 6);
  int flags = frag & ~FRAG_OFFSET;
  int offset = (frag & FRAG_OFFSET) << 3;
  int ihl = (nh[0] & 0x0f) * 4;
  int end = offset + (int)skb->len - skb_network_offset(skb) - ihl;
  bool df = frag & FRAG_DF;
  int pulled, fragsize;
  insert_result ins;

  // No datagram reaches beyond 65535 bytes: such a fragment is refused on
  // its own (as IPv6 reassembly refuses one), before it can move the end.
  if (end + ihl > IP_MAX_LEN) {
    count(dir.fails);
    kfree_skb(skb);
    return -E2BIG;
  }

  err = -EINVAL;
  if (!(flags & FRAG_MF)) {
    // The last fragment: nothing may lie beyond it, and the end is fixed.
    if (end < q->len || ((q->flags & FRAG_LAST_IN) && end != q->len)) goto discard_qp;
    q->flags |= FRAG_LAST_IN;
    q->len = end;
  } else {
    if (end & 7) {
      end &= ~7;
      if (skb->ip_summed != CHECKSUM_UNNECESSARY) skb->ip_summed = CHECKSUM_NONE;
    }
    if (end > q->len) {
      if (q->flags & FRAG_LAST_IN) goto discard_qp;
      q->len = end;
    }
  }
  if (end == offset) goto discard_qp;

  pulled = skb_network_offset(skb) + ihl;
  skb_postpull_rcsum(skb, skb->data, (unsigned int)pulled);
  __skb_pull(skb, (unsigned int)pulled);
  pskb_trim_rcsum(skb, (unsigned int)(end - offset));

  ins = insert(q, skb, offset, end);
  if (ins == FRAG_DUP) {
    kfree_skb(skb);
    return -EINVAL;
  }
  if (ins == FRAG_OVERLAP) {
    count(dir.overlaps);
    goto discard_qp;
  }

  q->meat += (int)skb->len;
  q->ecn |= ecn;
  q->mem += skb->truesize;
  dir.mem.fetch_add(skb->truesize, std::memory_order_relaxed);
  if (offset == 0) q->flags |= FRAG_FIRST_IN;
  fragsize = (int)skb->len + ihl;
  if (fragsize > q->max_size) q->max_size = fragsize;
  if (df && fragsize > q->max_df_size) q->max_df_size = fragsize;

  if ((q->flags & (FRAG_FIRST_IN | FRAG_LAST_IN)) == (FRAG_FIRST_IN | FRAG_LAST_IN) && q->meat == q->len) {
    err = reasm(q, skb);
    if (err) count(dir.fails);  // the queue is killed; its destruction frees skb
    return err;
  }
  skb_dst_drop(skb);
  return -EINPROGRESS;

discard_qp:
  kill(q);
  count(dir.fails);
  kfree_skb(skb);
  return err;
}

}  // namespace

int ip_defrag(struct net *net, struct sk_buff *skb, u32 user) {
  count(dir.reqds);
  int noff = skb_network_offset(skb);
  const u8 *nh = skb_network_header(skb);
  // Only the header's own bytes are checked: the caller has validated the
  // packet and trimmed it to its total length, as the IP receive path does.
  if (noff < 0 || !pskb_may_pull(skb, (unsigned int)noff + sizeof(struct iphdr)) || (nh[0] & 0x0f) < 5 ||
      !pskb_may_pull(skb, (unsigned int)noff + (nh[0] & 0x0f) * 4u)) {
    count(dir.fails);
    kfree_skb(skb);
    return -EINVAL;
  }
  struct ipq *q = find(net, nh, user);
  if (!q) {
    count(dir.fails);
    kfree_skb(skb);
    return -ENOMEM;
  }
  spin_lock(&q->lock);
  int ret = frag_queue(q, skb);
  spin_unlock(&q->lock);
  put(q);
  return ret;
}

namespace kern::host {

ipfrag_mib ipfrag_stats() {
  ipfrag_mib m;
  m.reasm_reqds = dir.reqds.load(std::memory_order_relaxed);
  m.reasm_oks = dir.oks.load(std::memory_order_relaxed);
  m.reasm_fails = dir.fails.load(std::memory_order_relaxed);
  m.reasm_timeout = dir.timeouts.load(std::memory_order_relaxed);
  m.reasm_overlaps = dir.overlaps.load(std::memory_order_relaxed);
  return m;
}

void ipfrag_set_thresh(long high, long low) {
  dir.high_thresh.store(high, std::memory_order_relaxed);
  dir.low_thresh.store(low, std::memory_order_relaxed);
}

void ipfrag_set_time(unsigned long ticks) { dir.timeout.store(ticks, std::memory_order_relaxed); }

long ipfrag_mem() { return dir.mem.load(std::memory_order_relaxed); }
int ipfrag_queues() { return dir.queues.load(std::memory_order_relaxed); }

void ipfrag_reset() {
  // Process context: the locks are the softirq path's.
  local_bh_disable();
  for (bucket &b : dir.buckets) {
    for (;;) {
      spin_lock(&b.lock);
      struct ipq *q = b.chain;
      if (q) atomic_inc(&q->refcnt);
      spin_unlock(&b.lock);
      if (!q) break;
      spin_lock(&q->lock);
      kill(q);
      spin_unlock(&q->lock);
      put(q);
    }
  }
  local_bh_enable();
  dir.high_thresh.store(DEFAULT_HIGH_THRESH, std::memory_order_relaxed);
  dir.low_thresh.store(DEFAULT_LOW_THRESH, std::memory_order_relaxed);
  dir.timeout.store(DEFAULT_TIME, std::memory_order_relaxed);
  dir.rnd.store(get_random_u32(), std::memory_order_relaxed);
  for (auto *c : {&dir.reqds, &dir.oks, &dir.fails, &dir.timeouts, &dir.overlaps})
    c->store(0, std::memory_order_relaxed);
}

}  // namespace kern::host
