// IPv4 routes as the tunnel cache holds them: reference-counted entries
// released with ip_rt_put. Lookups arrive with the routing layer.
#pragma once
#include "kern/atomic.h"
#include "kern/dst.h"
#include "kern/kernel.h"

struct net_device;

struct dst_entry {
  struct net_device *dev;
  atomic_t __refcnt;
  void (*destroy)(struct dst_entry *dst);  // called when the last reference goes
};

struct rtable {
  struct dst_entry dst;
};

static inline void dst_hold(struct dst_entry *dst) { atomic_inc(&dst->__refcnt); }
static inline void ip_rt_put(struct rtable *rt) {
  if (rt) dst_release(&rt->dst);
}
