// The netfilter core for NFPROTO_NETDEV ingress: per-device hook arrays,
// rebuilt on every change and published with RCU.
//
// Lock rules. nf_hook_mutex serialises writers of every device's array
// (process context; RTNL is not needed and may or may not be held).
// Readers (the receive path) only rcu_dereference the array inside their
// read section. A replaced array is freed after a grace period. The host's
// hook observer is called after nf_hook_mutex is released (observer_mu only
// guards the pointer, never held while it runs).
#include "kern/netfilter.h"

#include <functional>
#include <mutex>

#include "kern/host.h"
#include "kern/mutex.h"
#include "kern/netdevice.h"
#include "kern/skbuff.h"

namespace {

DEFINE_MUTEX(nf_hook_mutex);

unsigned int accept_all(void *, struct sk_buff *, const struct nf_hook_state *) { return NF_ACCEPT; }
// Stands in for ops whose removal could not allocate a new array.
const struct nf_hook_ops dummy_ops = {accept_all, nullptr, nullptr, NFPROTO_NETDEV, NF_NETDEV_INGRESS, INT_MIN_K};

size_t entries_size(unsigned int n) {
  return sizeof(struct nf_hook_entries) + n * sizeof(struct nf_hook_entry) + n * sizeof(struct nf_hook_ops *);
}

struct nf_hook_entries *entries_alloc(unsigned int n) {
  if (n == 0) return nullptr;
  auto *e = static_cast<struct nf_hook_entries *>(kzalloc(entries_size(n), GFP_KERNEL));
  if (!e) return nullptr;
  e->num_hook_entries = (u16)n;
  e->orig_ops = reinterpret_cast<const struct nf_hook_ops **>(&e->hooks[n]);
  return e;
}

void entries_free_rcu(struct nf_hook_entries *e) {
  if (e) kfree_rcu(e, rcu);
}

// No shared_ptr here: its control block's vtable, emitted by this
// -fno-rtti file, would stand in for the one the hosts' code expects.
std::mutex observer_mu;
kern::host::hook_observer_fn observer;  // observer_mu

// Process context, no netfilter lock held: the observer runs on a copy.
void tell_observer(struct net_device *dev, bool registered) {
  kern::host::hook_observer_fn fn;
  {
    std::lock_guard<std::mutex> g(observer_mu);
    fn = observer;
  }
  if (fn) fn(dev, registered);
}

int validate(struct net *net, const struct nf_hook_ops *ops) {
  if (ops->pf != NFPROTO_NETDEV || ops->hooknum != NF_NETDEV_INGRESS || !ops->hook || !ops->dev) return -EINVAL;
  if (!net_eq(dev_net(ops->dev), net)) return -EINVAL;
  return 0;
}

}  // namespace

int nf_register_net_hook(struct net *net, const struct nf_hook_ops *ops) {
  int err = validate(net, ops);
  if (err) return err;
  struct net_device *dev = ops->dev;
  mutex_lock(&nf_hook_mutex);
  if (READ_ONCE(dev->reg_state) != NETREG_REGISTERED) {
    mutex_unlock(&nf_hook_mutex);
    return -ENODEV;
  }
  struct nf_hook_entries *old = rcu_dereference_protected(dev->nf_hooks_ingress, 1);
  unsigned int n = old ? old->num_hook_entries : 0;
  for (unsigned int i = 0; i < n; i++) {
    if (old->orig_ops[i] == ops) {
      mutex_unlock(&nf_hook_mutex);
      return -EEXIST;
    }
  }
  struct nf_hook_entries *e = entries_alloc(n + 1);
  if (!e) {
    mutex_unlock(&nf_hook_mutex);
    return -ENOMEM;
  }
  // Insert after every hook of lower or equal priority.
  unsigned int j = 0;
  bool inserted = false;
  for (unsigned int i = 0; i < n; i++) {
    if (!inserted && ops->priority < old->orig_ops[i]->priority) {
      e->orig_ops[j] = ops;
      e->hooks[j++] = {ops->hook, ops->priv};
      inserted = true;
    }
    e->orig_ops[j] = old->orig_ops[i];
    e->hooks[j++] = old->hooks[i];
  }
  if (!inserted) {
    e->orig_ops[j] = ops;
    e->hooks[j] = {ops->hook, ops->priv};
  }
  rcu_assign_pointer(dev->nf_hooks_ingress, e);
  mutex_unlock(&nf_hook_mutex);
  entries_free_rcu(old);
  tell_observer(dev, true);
  return 0;
}

void nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *ops) {
  if (validate(net, ops)) {
    pr_warn("nf_unregister_net_hook: invalid hook ops\n");
    return;
  }
  struct net_device *dev = ops->dev;
  mutex_lock(&nf_hook_mutex);
  struct nf_hook_entries *old = rcu_dereference_protected(dev->nf_hooks_ingress, 1);
  unsigned int n = old ? old->num_hook_entries : 0, at = n;
  for (unsigned int i = 0; i < n; i++)
    if (old->orig_ops[i] == ops) at = i;
  if (at == n) {
    mutex_unlock(&nf_hook_mutex);
    pr_warn("nf_unregister_net_hook: hook not found on %s\n", dev->name);
    return;
  }
  // A shrunk copy; if that cannot be allocated the entry is replaced in
  // place by one that accepts, so that the caller's ops may still go.
  struct nf_hook_entries *e = entries_alloc(n - 1);
  if (n > 1 && !e) {
    __atomic_store_n(&old->hooks[at].hook, &accept_all, __ATOMIC_RELEASE);
    old->orig_ops[at] = &dummy_ops;
    mutex_unlock(&nf_hook_mutex);
    synchronize_rcu();
    tell_observer(dev, false);
    return;
  }
  for (unsigned int i = 0, j = 0; i < n; i++) {
    if (i == at) continue;
    e->orig_ops[j] = old->orig_ops[i];
    e->hooks[j++] = old->hooks[i];
  }
  rcu_assign_pointer(dev->nf_hooks_ingress, e);
  mutex_unlock(&nf_hook_mutex);
  // Nobody runs the hook after this: its ops and priv may be freed.
  synchronize_rcu();
  kfree(old);
  tell_observer(dev, false);
}

int nf_register_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    int err = nf_register_net_hook(net, &reg[i]);
    if (err) {
      while (i-- > 0) nf_unregister_net_hook(net, &reg[i]);
      return err;
    }
  }
  return 0;
}

void nf_unregister_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) nf_unregister_net_hook(net, &reg[i]);
}

namespace kern {

int nf_hook_ingress(struct sk_buff *skb) {
  struct net_device *dev = skb->dev;
  struct nf_hook_entries *e = rcu_dereference(dev->nf_hooks_ingress);
  if (!e) return 1;
  struct nf_hook_state state = {NF_NETDEV_INGRESS, NFPROTO_NETDEV, dev, nullptr, dev_net(dev), nullptr};
  for (unsigned int i = 0; i < e->num_hook_entries; i++) {
    nf_hookfn *fn = __atomic_load_n(&e->hooks[i].hook, __ATOMIC_ACQUIRE);
    unsigned int verdict = fn(e->hooks[i].priv, skb, &state);
    switch (verdict & NF_VERDICT_MASK) {
      case NF_ACCEPT: continue;
      case NF_STOLEN: return 0;
      default:
        // NF_DROP, and verdicts with no handler here (queueing, repeat): the
        // frame is dropped, as the kernel does without a queue handler.
        atomic64_inc(&dev->rx_dropped);
        kfree_skb(skb);
        return -1;
    }
  }
  return 1;
}

void nf_hook_ingress_free(struct net_device *dev) {
  // Past every grace period (the device itself is being freed).
  kfree(rcu_dereference_protected(dev->nf_hooks_ingress, 1));
  dev->nf_hooks_ingress = nullptr;
}

}  // namespace kern

namespace kern::host {
void set_hook_observer(hook_observer_fn fn) {
  hook_observer_fn old;
  std::lock_guard<std::mutex> g(observer_mu);
  old.swap(observer);
  observer = std::move(fn);
}
}  // namespace kern::host
