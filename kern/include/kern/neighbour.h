// Neighbours: next hops with their link-layer address, resolved by a
// protocol (ARP for IPv4, kern/arp.h) through the states
//
//   NONE -> INCOMPLETE (solicits every retrans_time, at most
//           mcast_probes broadcast requests) -> REACHABLE on an answer,
//           FAILED after the last unanswered one (queued frames freed);
//   REACHABLE -> STALE reachable_time after the last confirmation (or
//           DELAY when the entry was used within delay_probe_time);
//   STALE -> DELAY on first use (the frame is sent at once);
//   DELAY -> REACHABLE when confirmed within delay_probe_time, else PROBE;
//   PROBE -> ucast_probes unicast requests retrans_time apart, then FAILED;
//   FAILED -> INCOMPLETE again on the next frame.
//
// Times are the kernel's ARP defaults in jiffies: base_reachable_time 30 s
// (reachable_time is drawn from [15 s, 45 s) when the table is set up),
// retrans_time 1 s, delay_probe_time 5 s, 3 unicast and 3 broadcast
// probes. Timers run on the host's clock (kern/timer.h). Unreferenced
// entries are not garbage-collected over time; they go with their device.
//
// Lifetime. refcnt counts the table's reference (while the entry is hashed),
// an armed timer's, and every holder's (neigh_hold / neigh_release). The
// entry holds a reference on its device; both go one grace period after
// the last reference, so a pointer found under RCU (the _noref lookups)
// stays valid until rcu_read_unlock. When the device goes down for good
// (neigh_ifdown) entries on it are unhashed, their timers stopped, queued
// frames freed and their output made to drop: holders keep dead entries.
//
// Lock rules. tbl->lock (a spinlock) guards the hash chains and creation;
// readers walk them under RCU. n->lock guards the entry's state, address,
// queue and timer; it is never held across a transmission. The address is
// also under ha_seq, so that transmitting frames copy it without the lock
// (neigh_ha_snapshot); packet paths take n->lock only while resolving.
#pragma once
#include <linux/neighbour.h>

#include "kern/jiffies.h"
#include "kern/kernel.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "kern/refcount.h"
#include "kern/seqlock.h"
#include "kern/skbuff.h"
#include "kern/spinlock.h"
#include "kern/timer.h"

#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)

// neigh_update flags
#define NEIGH_UPDATE_F_OVERRIDE 0x00000001
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x00000002
#define NEIGH_UPDATE_F_ADMIN 0x80000000

struct neighbour;
struct neigh_table;

struct neigh_parms {
  int base_reachable_time;  // jiffies
  int reachable_time;       // drawn around base_reachable_time
  int retrans_time;
  int delay_probe_time;
  int ucast_probes;
  int mcast_probes;
  int app_probes;
  int mcast_reprobes;
  int locktime;            // a different address is not taken within this of the last update
  unsigned int queue_len;  // frames held while resolving; the oldest is dropped beyond
};

struct neigh_ops {
  int family;
  void (*solicit)(struct neighbour *n, struct sk_buff *skb);  // skb: the frame that wants it, or NULL
  void (*error_report)(struct neighbour *n, struct sk_buff *skb);
  int (*output)(struct neighbour *n, struct sk_buff *skb);
  int (*connected_output)(struct neighbour *n, struct sk_buff *skb);
};

struct neighbour {
  struct neighbour __rcu *next;  // hash chain (tbl->lock, RCU)
  struct neigh_table *tbl;
  struct neigh_parms *parms;
  unsigned long confirmed;  // last proof of reachability
  unsigned long updated;    // last state change
  unsigned long used;       // last frame sent through it
  spinlock_t lock;
  refcount_t refcnt;
  unsigned int arp_queue_len;
  struct sk_buff_head arp_queue;  // frames waiting for resolution (n->lock)
  struct timer_list timer;
  atomic_t probes;
  u8 flags;
  u8 nud_state;
  u8 type;  // RTN_UNICAST, RTN_BROADCAST, RTN_MULTICAST
  u8 dead;
  seqcount_t ha_seq;  // changes of ha (under lock), for lock-free readers
  union {             // whole words, for the lock-free copies of neigh_ha_snapshot
    unsigned char ha[ALIGN(MAX_ADDR_LEN, sizeof(u64))];
    u64 ha_words[ALIGN(MAX_ADDR_LEN, sizeof(u64)) / sizeof(u64)];
  };
  int (*output)(struct neighbour *n, struct sk_buff *skb);
  const struct neigh_ops *ops;
  struct rcu_head rcu;
  struct net_device *dev;  // a reference is held
  u32 primary_key[1];      // the IPv4 address (network order)
};

#define NEIGH_HASHBITS 8

struct neigh_table {
  int family;
  unsigned int key_len;
  const char *id;
  __be16 protocol;
  int (*constructor)(struct neighbour *n);
  // Whether entries may still be made on dev (under tbl->lock, RCU).
  bool (*dev_alive)(struct net_device *dev);
  struct neigh_parms parms;
  spinlock_t lock;
  atomic_t entries;
  u32 hash_rnd;
  struct neighbour __rcu *hash_buckets[1 << NEIGH_HASHBITS];
};

void neigh_destroy(struct neighbour *n);

static inline void neigh_hold(struct neighbour *n) { refcount_inc(&n->refcnt); }
static inline void neigh_release(struct neighbour *n) {
  if (n && refcount_dec_and_test(&n->refcnt)) neigh_destroy(n);
}
// A reference on an entry found without one, unless it is already going.
static inline struct neighbour *neigh_hold_safe(struct neighbour *n) {
  return refcount_inc_not_zero(&n->refcnt) ? n : nullptr;
}

// The entry's link-layer address (dev->addr_len bytes) into dst, whole,
// without taking n->lock.
static inline void neigh_ha_snapshot(void *dst, const struct neighbour *n, const struct net_device *dev) {
  unsigned int seq;
  do {
    seq = read_seqcount_begin(&n->ha_seq);
    kern::seq_copy_out(dst, n->ha_words, dev->addr_len);
  } while (read_seqcount_retry(&n->ha_seq, seq));
}

// Sets up a table: parameters from the protocol's defaults, reachable_time drawn.
void neigh_table_init(struct neigh_table *tbl);

// RCU. No reference taken.
struct neighbour *__neigh_lookup_noref(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
// With a reference, or NULL.
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
// Finds or creates the entry for pkey on dev (created in NUD_NONE, or NOARP
// for broadcast and multicast keys). want_ref: the caller gets a reference;
// else the pointer is valid for the caller's read section. ERR_PTR:
// -EINVAL (the device has no IPv4 state, or is going away), -ENOMEM.
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref);

// Moves n to state `neww` (NUD_*), learning lladdr when given (a different
// address replaces the old one only with NEIGH_UPDATE_F_OVERRIDE, or when the
// entry had none). Becoming valid sends the queued frames. 0, or -EPERM for
// a dead entry.
int neigh_update(struct neighbour *n, const u8 *lladdr, u8 neww, u32 flags, u32 nlmsg_pid);
// The protocol heard from saddr with lladdr on dev: the entry (created when
// missing) becomes STALE with that address, unless it already holds it.
// Returns the entry without a reference (RCU), or NULL.
struct neighbour *neigh_event_ns(struct neigh_table *tbl, const u8 *lladdr, const void *saddr, struct net_device *dev);

// Starts resolution or queues skb as the state needs. 0: send it now;
// 1: queued (or dropped: FAILED without probes), the frame is no longer
// the caller's.
int __neigh_event_send(struct neighbour *n, struct sk_buff *skb);
static inline int neigh_event_send(struct neighbour *n, struct sk_buff *skb) {
  unsigned long now = jiffies;
  if (READ_ONCE(n->used) != now) WRITE_ONCE(n->used, now);
  if (!(READ_ONCE(n->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))) return __neigh_event_send(n, skb);
  return 0;
}

// Output functions (n->output). skb->data at the network header (it is
// reset there), skb->dev the entry's device. They build the link-layer header
// with n->ha and the device's address and dev_queue_xmit the frame, or queue
// it while resolving. Consume the frame. Result: dev_queue_xmit's, 0 when
// queued, -EINVAL when the header could not be built.
int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb);
int neigh_connected_output(struct neighbour *n, struct sk_buff *skb);
int neigh_direct_output(struct neighbour *n, struct sk_buff *skb);
int neigh_blackhole(struct neighbour *n, struct sk_buff *skb);  // dead entries: frees, -ENETDOWN

// Sends skb through n. There is no cached header here, so skip_cache only
// says what the kernel's would: every frame takes n->output.
static inline int neigh_output(struct neighbour *n, struct sk_buff *skb, bool skip_cache) {
  (void)skip_cache;
  return READ_ONCE(n->output)(n, skb);
}

// dev goes away (RTNL): its entries leave the table, timers stop, queues are
// freed and holders are left dead entries whose output drops. dev NULL: all.
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);

static inline const char *neigh_state_name(u8 state) {
  switch (state) {
    case NUD_NONE: return "NONE";
    case NUD_INCOMPLETE: return "INCOMPLETE";
    case NUD_REACHABLE: return "REACHABLE";
    case NUD_STALE: return "STALE";
    case NUD_DELAY: return "DELAY";
    case NUD_PROBE: return "PROBE";
    case NUD_FAILED: return "FAILED";
    case NUD_NOARP: return "NOARP";
    case NUD_PERMANENT: return "PERMANENT";
    default: return "?";
  }
}
