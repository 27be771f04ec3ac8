// The neighbour core: tables, the resolution state machine and its timer,
// the output functions and the per-device cleanup. The protocol (ARP)
// supplies construction and solicitation through tbl->constructor and
// n->ops.
//
// Lock rules (see kern/neighbour.h): tbl->lock for the chains and creation,
// n->lock for one entry's state, address, queue and timer. n->lock is taken
// inside tbl->lock (ifdown), never the other way round, and is dropped
// before any frame is sent. nud_state, output and used are also read
// without the lock on the packet path (READ_ONCE; written with WRITE_ONCE
// under the lock).
#include "kern/neighbour.h"

#include "kern/etherdevice.h"
#include "kern/interrupt.h"
#include "kern/jhash.h"
#include "kern/random.h"

namespace {

u32 neigh_hash(const struct neigh_table *tbl, const void *pkey, const struct net_device *dev) {
  u32 key;
  memcpy(&key, pkey, sizeof(key));
  return jhash_2words(key, (u32)dev->ifindex, tbl->hash_rnd) & ((1u << NEIGH_HASHBITS) - 1);
}

bool key_eq(const struct neighbour *n, const void *pkey, const struct net_device *dev) {
  return n->dev == dev && !memcmp(n->primary_key, pkey, sizeof(n->primary_key));
}

// n->lock held. The armed timer owns a reference.
void neigh_add_timer(struct neighbour *n, unsigned long when) {
  neigh_hold(n);
  if (unlikely(mod_timer(&n->timer, when))) {
    pr_err("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
    neigh_release(n);
  }
}

// n->lock held.
bool neigh_del_timer(struct neighbour *n) {
  if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
    neigh_release(n);
    return true;
  }
  return false;
}

void set_state(struct neighbour *n, u8 state) { WRITE_ONCE(n->nud_state, state); }
void neigh_connect(struct neighbour *n) { WRITE_ONCE(n->output, n->ops->connected_output); }
void neigh_suspect(struct neighbour *n) { WRITE_ONCE(n->output, n->ops->output); }

int neigh_max_probes(const struct neighbour *n) {
  const struct neigh_parms *p = n->parms;
  return p->ucast_probes + p->app_probes + ((n->nud_state & NUD_PROBE) ? p->mcast_reprobes : p->mcast_probes);
}

// n->lock held on entry, released on return.
void neigh_probe(struct neighbour *n) {
  struct sk_buff *skb = skb_peek_tail(&n->arp_queue);
  // The solicitation may look at the frame that wants the answer (its
  // source address); a clone keeps it alive if the queue overflows meanwhile.
  if (skb) skb = skb_clone(skb, GFP_ATOMIC);
  spin_unlock(&n->lock);
  if (n->ops->solicit) n->ops->solicit(n, skb);
  atomic_inc(&n->probes);
  consume_skb(skb);
}

// n->lock held. The entry failed: every queued frame is reported and freed.
void neigh_invalidate(struct neighbour *n) {
  WRITE_ONCE(n->updated, jiffies);
  struct sk_buff *skb;
  while (n->nud_state == NUD_FAILED && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
    n->arp_queue_len--;
    spin_unlock(&n->lock);
    n->ops->error_report(n, skb);
    spin_lock(&n->lock);
  }
  __skb_queue_purge(&n->arp_queue);
  n->arp_queue_len = 0;
}

void neigh_timer_handler(struct timer_list *t) {
  struct neighbour *n = from_timer(n, t, timer);
  struct neigh_parms *p = n->parms;
  spin_lock(&n->lock);
  u8 state = n->nud_state;
  unsigned long now = jiffies, next = now + HZ;
  if (!(state & NUD_IN_TIMER)) goto out;

  if (state & NUD_REACHABLE) {
    if (time_before_eq(now, n->confirmed + p->reachable_time)) {
      next = n->confirmed + p->reachable_time;
    } else if (time_before_eq(now, READ_ONCE(n->used) + p->delay_probe_time)) {
      set_state(n, NUD_DELAY);
      WRITE_ONCE(n->updated, now);
      neigh_suspect(n);
      next = now + p->delay_probe_time;
    } else {
      set_state(n, NUD_STALE);
      WRITE_ONCE(n->updated, now);
      neigh_suspect(n);
    }
  } else if (state & NUD_DELAY) {
    if (time_before_eq(now, n->confirmed + p->delay_probe_time)) {
      set_state(n, NUD_REACHABLE);
      WRITE_ONCE(n->updated, now);
      neigh_connect(n);
      next = n->confirmed + p->reachable_time;
    } else {
      set_state(n, NUD_PROBE);
      WRITE_ONCE(n->updated, now);
      atomic_set(&n->probes, 0);
      next = now + p->retrans_time;
    }
  } else {
    next = now + p->retrans_time;  // INCOMPLETE, PROBE
  }

  if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&n->probes) >= neigh_max_probes(n)) {
    set_state(n, NUD_FAILED);
    neigh_suspect(n);
    neigh_invalidate(n);
    goto out;
  }
  if (n->nud_state & NUD_IN_TIMER) {
    if (time_before(next, now + HZ / 2)) next = now + HZ / 2;
    if (!mod_timer(&n->timer, next)) neigh_hold(n);
  }
  if (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
    neigh_probe(n);  // unlocks
  } else {
  out:
    spin_unlock(&n->lock);
  }
  neigh_release(n);  // this run's reference
}

// After the grace period, on whatever thread runs RCU callbacks: nothing
// here may call into RCU (the queue was purged by neigh_destroy).
void neigh_destroy_rcu(struct rcu_head *head) {
  struct neighbour *n = container_of(head, struct neighbour, rcu);
  dev_put(n->dev);
  kfree(n);
}

}  // namespace

void neigh_table_init(struct neigh_table *tbl) {
  spin_lock_init(&tbl->lock);
  tbl->hash_rnd = get_random_u32() | 1;
  struct neigh_parms *p = &tbl->parms;
  // Uniform in [base/2, 3*base/2), as the kernel draws it.
  p->reachable_time = p->base_reachable_time
                          ? (int)(get_random_u32() % (u32)p->base_reachable_time) + (p->base_reachable_time >> 1)
                          : 0;
}

void neigh_destroy(struct neighbour *n) {
  if (!n->dead) {
    pr_warn("Destroying alive neighbour %p\n", (void *)n);
    return;
  }
  // Frames still queued go now, in the releaser's context: they hold routes,
  // whose release needs a thread that may use RCU. Nobody else holds n.
  __skb_queue_purge(&n->arp_queue);
  n->arp_queue_len = 0;
  call_rcu(&n->rcu, neigh_destroy_rcu);
}

struct neighbour *__neigh_lookup_noref(struct neigh_table *tbl, const void *pkey, struct net_device *dev) {
  struct neighbour *n = rcu_dereference(tbl->hash_buckets[neigh_hash(tbl, pkey, dev)]);
  for (; n; n = rcu_dereference(n->next))
    if (key_eq(n, pkey, dev)) return n;
  return nullptr;
}

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev) {
  kern::rcu_guard g;
  struct neighbour *n = __neigh_lookup_noref(tbl, pkey, dev);
  return n ? neigh_hold_safe(n) : nullptr;
}

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref) {
  auto *n = static_cast<struct neighbour *>(kzalloc(sizeof(struct neighbour), GFP_ATOMIC));
  if (!n) return (struct neighbour *)ERR_PTR(-ENOMEM);
  spin_lock_init(&n->lock);
  skb_queue_head_init(&n->arp_queue);
  timer_setup(&n->timer, neigh_timer_handler, 0);
  n->tbl = tbl;
  n->parms = &tbl->parms;
  n->updated = n->used = jiffies;
  n->confirmed = jiffies - (unsigned long)(n->parms->base_reachable_time << 1);
  n->nud_state = NUD_NONE;
  n->output = neigh_blackhole;
  memcpy(n->primary_key, pkey, tbl->key_len);
  n->dev = dev;
  refcount_set(&n->refcnt, 1);  // the table's

  kern::rcu_guard g;
  int err = tbl->constructor(n);
  if (err) {
    kfree(n);
    return (struct neighbour *)ERR_PTR(err);
  }
  u32 h = neigh_hash(tbl, pkey, dev);
  spin_lock_bh(&tbl->lock);
  // Checked under the table lock: neigh_ifdown of a departing device holds
  // it too, so an entry either is seen and removed by it or never made.
  if (dev->reg_state != NETREG_REGISTERED || (tbl->dev_alive && !tbl->dev_alive(dev))) {
    spin_unlock_bh(&tbl->lock);
    kfree(n);
    return (struct neighbour *)ERR_PTR(-EINVAL);
  }
  for (struct neighbour *o = rcu_dereference_protected(tbl->hash_buckets[h], 1); o;
       o = rcu_dereference_protected(o->next, 1)) {
    if (key_eq(o, pkey, dev)) {
      // Someone else made it first.
      if (want_ref) neigh_hold(o);
      spin_unlock_bh(&tbl->lock);
      kfree(n);
      return o;
    }
  }
  dev_hold(dev);
  if (want_ref) neigh_hold(n);
  n->next = rcu_dereference_protected(tbl->hash_buckets[h], 1);
  rcu_assign_pointer(tbl->hash_buckets[h], n);
  atomic_inc(&tbl->entries);
  spin_unlock_bh(&tbl->lock);
  return n;
}

int __neigh_event_send(struct neighbour *n, struct sk_buff *skb) {
  int rc = 0;
  bool immediate_probe = false;
  struct neigh_parms *p = n->parms;
  // Bottom halves stay off until the end: neigh_probe drops only the lock.
  local_bh_disable();
  spin_lock(&n->lock);
  if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)) goto out_unlock;
  if (n->dead) {
    if (n->nud_state & NUD_STALE) goto out_unlock;
    goto out_dead;
  }
  if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
    if (p->mcast_probes + p->app_probes) {
      unsigned long now = jiffies;
      atomic_set(&n->probes, p->ucast_probes);
      set_state(n, NUD_INCOMPLETE);
      WRITE_ONCE(n->updated, now);
      neigh_add_timer(n, now + max_t(unsigned long, p->retrans_time, HZ / 100));
      immediate_probe = true;
    } else {
      set_state(n, NUD_FAILED);
      WRITE_ONCE(n->updated, jiffies);
      goto out_dead;
    }
  } else if (n->nud_state & NUD_STALE) {
    set_state(n, NUD_DELAY);
    WRITE_ONCE(n->updated, jiffies);
    neigh_add_timer(n, jiffies + p->delay_probe_time);
  }
  if (n->nud_state == NUD_INCOMPLETE) {
    if (skb) {
      // Bounded: the oldest frames make room.
      while (n->arp_queue_len >= p->queue_len) {
        struct sk_buff *old = __skb_dequeue(&n->arp_queue);
        if (!old) break;
        n->arp_queue_len--;
        kfree_skb(old);
      }
      __skb_queue_tail(&n->arp_queue, skb);
      n->arp_queue_len++;
    }
    rc = 1;
  }
out_unlock:
  if (immediate_probe) neigh_probe(n);  // unlocks
  else spin_unlock(&n->lock);
  local_bh_enable();
  return rc;
out_dead:
  spin_unlock(&n->lock);
  local_bh_enable();
  kfree_skb(skb);
  return 1;
}

int neigh_update(struct neighbour *n, const u8 *lladdr, u8 neww, u32 flags, u32 nlmsg_pid) {
  (void)nlmsg_pid;
  struct net_device *dev = n->dev;
  int err = -EPERM;
  spin_lock_bh(&n->lock);
  u8 old = n->nud_state;
  if (n->dead) goto out;

  if (!(neww & NUD_VALID)) {
    neigh_del_timer(n);
    if (old & NUD_CONNECTED) neigh_suspect(n);
    set_state(n, neww);
    err = 0;
    if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (neww & NUD_FAILED)) neigh_invalidate(n);
    goto out;
  }

  if (!dev->addr_len) {
    lladdr = n->ha;
  } else if (lladdr) {
    if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len)) lladdr = n->ha;
  } else {
    err = -EINVAL;
    if (!(old & NUD_VALID)) goto out;
    lladdr = n->ha;
  }

  if (neww & NUD_CONNECTED) n->confirmed = jiffies;
  err = 0;
  if (old & NUD_VALID) {
    if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
      if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
        lladdr = n->ha;
        neww = NUD_STALE;
      } else {
        goto out;
      }
    } else if (lladdr == n->ha && neww == NUD_STALE && !(flags & NEIGH_UPDATE_F_ADMIN)) {
      neww = old;  // hearing from a known neighbour does not demote it
    }
  }
  // Only an update that changes something restarts the lock time: answers
  // that change nothing must not keep a new address out for ever.
  if (neww != old || lladdr != n->ha) WRITE_ONCE(n->updated, jiffies);

  if (neww != old) {
    neigh_del_timer(n);
    if (neww & NUD_PROBE) atomic_set(&n->probes, 0);
    if (neww & NUD_IN_TIMER)
      neigh_add_timer(n, jiffies + ((neww & NUD_REACHABLE) ? (unsigned long)n->parms->reachable_time : 0));
    set_state(n, neww);
  }
  if (lladdr != n->ha) {
    write_seqcount_begin(&n->ha_seq);
    kern::seq_copy_in(n->ha_words, lladdr, dev->addr_len);
    write_seqcount_end(&n->ha_seq);
    if (!(neww & NUD_CONNECTED)) n->confirmed = jiffies - (unsigned long)(n->parms->base_reachable_time << 1);
  }
  if (neww == old) goto out;
  if (neww & NUD_CONNECTED) neigh_connect(n);
  else neigh_suspect(n);
  if (!(old & NUD_VALID)) {
    // Resolved: what waited leaves now, outside the lock.
    struct sk_buff *skb;
    while ((n->nud_state & NUD_VALID) && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
      n->arp_queue_len--;
      spin_unlock_bh(&n->lock);
      READ_ONCE(n->output)(n, skb);
      spin_lock_bh(&n->lock);
    }
    __skb_queue_purge(&n->arp_queue);
    n->arp_queue_len = 0;
  }
out:
  spin_unlock_bh(&n->lock);
  return err;
}

struct neighbour *neigh_event_ns(struct neigh_table *tbl, const u8 *lladdr, const void *saddr, struct net_device *dev) {
  struct neighbour *n = __neigh_lookup_noref(tbl, saddr, dev);
  if (!n) n = __neigh_create(tbl, saddr, dev, false);
  if (IS_ERR(n)) return nullptr;
  neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
  return n;
}

namespace {
int build_and_send(struct neighbour *n, struct sk_buff *skb) {
  struct net_device *dev = n->dev;
  __skb_pull(skb, (unsigned int)skb_network_offset(skb));
  u8 ha[MAX_ADDR_LEN];
  neigh_ha_snapshot(ha, n, dev);
  if (unlikely(skb_headroom(skb) < dev->hard_header_len)) {
    kfree_skb(skb);
    return -EINVAL;
  }
  if (dev_hard_header(skb, dev, ntohs(skb->protocol), ha, nullptr, skb->len) < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return dev_queue_xmit(skb);
}
}  // namespace

int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb) {
  if (neigh_event_send(n, skb)) return 0;  // queued, or dropped by the entry
  return build_and_send(n, skb);
}

int neigh_connected_output(struct neighbour *n, struct sk_buff *skb) { return build_and_send(n, skb); }

int neigh_direct_output(struct neighbour *, struct sk_buff *skb) { return dev_queue_xmit(skb); }

int neigh_blackhole(struct neighbour *, struct sk_buff *skb) {
  kfree_skb(skb);
  return -ENETDOWN;
}

int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev) {
  spin_lock_bh(&tbl->lock);
  for (unsigned int h = 0; h < (1u << NEIGH_HASHBITS); h++) {
    struct neighbour __rcu **pp = &tbl->hash_buckets[h];
    struct neighbour *n;
    while ((n = rcu_dereference_protected(*pp, 1)) != nullptr) {
      if (dev && n->dev != dev) {
        pp = &n->next;
        continue;
      }
      rcu_assign_pointer(*pp, rcu_dereference_protected(n->next, 1));
      spin_lock(&n->lock);
      neigh_del_timer(n);
      n->dead = 1;
      if (refcount_read(&n->refcnt) != 1) {
        // Still held: what it queued goes, and what it is asked to send is dropped.
        __skb_queue_purge(&n->arp_queue);
        n->arp_queue_len = 0;
        WRITE_ONCE(n->output, neigh_blackhole);
        set_state(n, (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE);
      }
      spin_unlock(&n->lock);
      atomic_dec(&tbl->entries);
      neigh_release(n);  // the table's reference
    }
  }
  spin_unlock_bh(&tbl->lock);
  return 0;
}
