// Destination cache entries: what a routed packet carries (skb_dst) and
// what a route lookup hands out. An entry holds a reference on its device
// for as long as it lives; the entry is freed, and the device reference
// dropped, one grace period after its last reference goes, so that a reader
// that found it under RCU may still look at it until rcu_read_unlock.
#pragma once
#include "kern/atomic.h"
#include "kern/kernel.h"
#include "kern/rcupdate.h"

struct dst_entry;
struct net;
struct net_device;
struct sk_buff;
struct sock;

// Behaviour of one family's entries.
struct dst_ops {
  unsigned short family;
  unsigned int (*mtu)(const struct dst_entry *dst);
  void (*destroy)(struct dst_entry *dst);  // last reference gone, after the grace period
  // Whether an entry whose obsolete is non-zero may still be used: dst, or
  // NULL when it is stale (IPv4: the route generation moved on).
  struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
};

#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2
#define DST_OBSOLETE_FORCE_CHK -1
#define DST_OBSOLETE_KILL -2

#define DST_NOXFRM 0x0002
#define DST_NOPOLICY 0x0004

struct dst_entry {
  struct net_device *dev;  // a reference is held
  const struct dst_ops *ops;
  unsigned long expires;
  int (*input)(struct sk_buff *skb);
  int (*output)(struct net *net, struct sock *sk, struct sk_buff *skb);
  unsigned short flags;
  short obsolete;  // DST_OBSOLETE_*: non-zero once the entry may no longer be used as is
  unsigned short header_len;
  atomic_t __refcnt;
  unsigned long lastuse;
  struct rcu_head rcu_head;
};

// Takes one more reference on an entry the caller already holds one on
// (or that is published under RCU and known to be alive).
static inline void dst_hold(struct dst_entry *dst) {
  int old = __atomic_fetch_add(&dst->__refcnt.counter, 1, __ATOMIC_RELAXED);
  WARN_ON(old <= 0);
}
// Takes a reference unless the count already reached 0 (the entry is being
// freed): false then, and the caller must not use it beyond its read section.
static inline bool dst_hold_safe(struct dst_entry *dst) {
  int old = __atomic_load_n(&dst->__refcnt.counter, __ATOMIC_RELAXED);
  do {
    if (old <= 0) return false;
  } while (
      !__atomic_compare_exchange_n(&dst->__refcnt.counter, &old, old + 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return true;
}
// One more reference, returned (NULL is allowed).
static inline struct dst_entry *dst_clone(struct dst_entry *dst) {
  if (dst) dst_hold(dst);
  return dst;
}
// Drops one reference (NULL is allowed); the last one frees the entry after
// a grace period.
void dst_release(struct dst_entry *dst);
// Same; the caller knows no reader can still see the entry.
void dst_release_immediate(struct dst_entry *dst);

// dst when it may still be used as it is, NULL when it is stale and the
// holder must look its route up again (the holder's reference stays its
// own to drop). RCU or a reference.
static inline struct dst_entry *dst_check(struct dst_entry *dst, u32 cookie) {
  if (dst->obsolete) dst = dst->ops->check(dst, cookie);
  return dst;
}

static inline unsigned int dst_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }
static inline int dst_refcnt(const struct dst_entry *dst) { return atomic_read(&dst->__refcnt); }

// Initialises a new entry with one reference and takes a reference on dev.
void dst_init(struct dst_entry *dst, const struct dst_ops *ops, struct net_device *dev, short initial_obsolete,
              unsigned short flags);
