// Neighbour entries as the tunnel cache holds them: reference-counted,
// released with neigh_release. Resolution arrives with the ARP layer.
#pragma once
#include "kern/atomic.h"
#include "kern/kernel.h"

struct neighbour {
  atomic_t refcnt;
  void (*destroy)(struct neighbour *n);  // called when the last reference goes
};

static inline void neigh_hold(struct neighbour *n) { atomic_inc(&n->refcnt); }
static inline void neigh_release(struct neighbour *n) {
  if (n && atomic_dec_and_test(&n->refcnt) && n->destroy) n->destroy(n);
}
