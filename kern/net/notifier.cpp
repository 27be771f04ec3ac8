// Raw notifier chains: the chain's user provides the locking (RTNL for the
// netdevice chain), so registration, removal and calls never overlap.
#include "kern/notifier.h"

#include "kern/printk.h"

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n) {
  for (struct notifier_block *p = nh->head; p; p = p->next) {
    if (p == n) {
      pr_warn("notifier callback %p already registered\n", (void *)n->notifier_call);
      return -EEXIST;
    }
  }
  // Before the first block of lower priority: equal priorities keep
  // registration order.
  struct notifier_block **nl = &nh->head;
  while (*nl && n->priority <= (*nl)->priority) nl = &(*nl)->next;
  n->next = *nl;
  *nl = n;
  return 0;
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n) {
  for (struct notifier_block **nl = &nh->head; *nl; nl = &(*nl)->next) {
    if (*nl == n) {
      *nl = n->next;
      n->next = nullptr;
      return 0;
    }
  }
  return -ENOENT;
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v) {
  int ret = NOTIFY_DONE;
  struct notifier_block *nb = nh->head;
  while (nb) {
    struct notifier_block *next = nb->next;
    ret = nb->notifier_call(nb, val, v);
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
  }
  return ret;
}
