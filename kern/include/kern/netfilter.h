// The netfilter core as far as devices go: NFPROTO_NETDEV ingress hooks.
//
// Each device carries an RCU-published, immutable array of its ingress
// hooks (dev->nf_hooks_ingress) sorted by priority, lowest first; hooks of
// equal priority run in registration order. Registration and unregistration
// build a new array under the core's mutex (process context, may sleep; no
// RTNL needed) and publish it; unregistration returns only after a grace
// period, so that no CPU still runs the hook once it returns and its ops and
// private data may be freed. The receive path runs a device's hooks one after
// the other inside one RCU read section (see netif_receive_skb).
#pragma once
#include <linux/netfilter.h>

#include "kern/kernel.h"
#include "kern/list.h"
#include "kern/rcupdate.h"

struct sk_buff;
struct sock;
struct net;
struct net_device;
struct nf_hook_state;

typedef unsigned int nf_hookfn(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);

// A registration. The caller owns the record; it stays in use (the core
// points at it) until nf_unregister_net_hook returns.
struct nf_hook_ops {
  nf_hookfn *hook;
  struct net_device *dev;  // NFPROTO_NETDEV: the device whose ingress this hooks
  void *priv;              // handed to hook unchanged
  u8 pf;                   // NFPROTO_*
  unsigned int hooknum;    // NF_NETDEV_INGRESS
  int priority;            // lower runs first
};

// What a hook is told about the frame's path.
struct nf_hook_state {
  u8 hook;  // hooknum
  u8 pf;
  struct net_device *in;   // receiving device (ingress)
  struct net_device *out;  // NULL at ingress
  struct net *net;
  int (*okfn)(struct net *net, struct sock *sk, struct sk_buff *skb);  // NULL here
};

struct nf_hook_entry {
  nf_hookfn *hook;
  void *priv;
};

// One device's hooks as published: num_hook_entries entries in run order,
// and the ops they came from (same order), for unregistration.
struct nf_hook_entries {
  u16 num_hook_entries;
  struct rcu_head rcu;
  const struct nf_hook_ops **orig_ops;  // points into the same allocation
  struct nf_hook_entry hooks[];
};

// 0, -EINVAL (pf not NFPROTO_NETDEV, hooknum not NF_NETDEV_INGRESS, no hook
// function, no device or a device of another namespace), -ENODEV (the device
// is not registered), -EEXIST (these ops are already registered), -ENOMEM.
int nf_register_net_hook(struct net *net, const struct nf_hook_ops *ops);
// Removes ops and waits for a grace period. Unknown ops: a warning, nothing else.
void nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *ops);
int nf_register_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n);

namespace kern {
// Runs dev's ingress hooks on skb (inside the caller's RCU read section).
// 1: every hook accepted, the frame goes on; 0: a hook stole it; -1: a hook
// dropped it (freed here).
int nf_hook_ingress(struct sk_buff *skb);
// The device is freed: its hook array (hooks its owner never removed) goes too.
void nf_hook_ingress_free(struct net_device *dev);
}  // namespace kern
