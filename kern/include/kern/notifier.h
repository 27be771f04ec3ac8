// Notifier chains. A chain is a singly linked list of callbacks kept in
// descending priority order (equal priorities in registration order). The
// raw chain has no lock of its own: its user serialises registration and
// calls (the netdevice chain is protected by RTNL).
#pragma once
#include "kern/errno.h"

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
  notifier_fn_t notifier_call;
  struct notifier_block *next;
  int priority;
};

struct raw_notifier_head {
  struct notifier_block *head;
};

#define RAW_NOTIFIER_INIT(name) \
  { nullptr }
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

#define NOTIFY_DONE 0x0000                      // don't care
#define NOTIFY_OK 0x0001                        // suits me
#define NOTIFY_STOP_MASK 0x8000                 // don't call further
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)  // veto the action
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

// An errno carried through a notifier return value: notifier_to_errno()
// recovers it; NOTIFY_DONE, NOTIFY_OK and NOTIFY_STOP map to 0.
static inline int notifier_from_errno(int err) {
  if (err) return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
  return NOTIFY_OK;
}
static inline int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

// -EEXIST when nb is already on the chain; -ENOENT when it is not.
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
// Calls every block in order until one returns a value with
// NOTIFY_STOP_MASK; returns the last value (NOTIFY_DONE for an empty chain).
// A callback may not change the chain it is called from.
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
