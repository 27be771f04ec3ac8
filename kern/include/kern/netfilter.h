// Netfilter hook registration records. The registry itself belongs to the
// ingress path; this header carries the record types and constants.
#pragma once
#include <linux/netfilter.h>

#include "kern/kernel.h"
#include "kern/list.h"

struct sk_buff;
struct net;
struct net_device;
struct nf_hook_state;

typedef unsigned int nf_hookfn(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);

struct nf_hook_ops {
  nf_hookfn *hook;
  struct net_device *dev;
  void *priv;
  u8 pf;
  unsigned int hooknum;
  int priority;
};
