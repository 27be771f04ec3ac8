// Network devices: allocation, registration, the device list and its hash
// chains, unregistration and its todo, the netdevice notifier chain, and
// device configuration (MTU, alias, up/down).
//
// Lock rules. RTNL guards the device list and hash chains (writers), every
// reg_state transition up to NETREG_UNREGISTERING, the notifier chain and
// net_todo_list. Readers of the list and chains use RCU. The todo runs after
// RTNL is released on a private snapshot; parked devices are guarded by
// stuck_mu.
#include "kern/netdevice.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/alloc.h"
#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/netfilter.h"
#include "kern/printk.h"
#include "kern/slab.h"

// Constant-initialised (so usable from any static initialiser); every other
// member starts zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct net init_net = {.dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head)};
#pragma GCC diagnostic pop

namespace {

RAW_NOTIFIER_HEAD(netdev_chain);  // RTNL
LIST_HEAD(net_todo_list);         // RTNL

std::atomic<bool> unregister_wait{true};

// Devices the todo gave up on (simulator), linked through todo_list.
std::mutex stuck_mu;
LIST_HEAD(stuck_list);

constexpr unsigned int kMaxUnits = 32768;  // "%d" names: units 0..kMaxUnits-1

// --- hash chains
unsigned int name_hash(const char *name) {
  u32 h = 2166136261u;  // FNV-1a over the name as compared (at most IFNAMSIZ bytes)
  for (size_t i = 0; i < IFNAMSIZ && name[i]; i++) {
    h ^= (u8)name[i];
    h *= 16777619u;
  }
  return (h ^ (h >> 16)) & (NETDEV_HASHENTRIES - 1);
}

unsigned int index_hash(int ifindex) { return (unsigned int)ifindex & (NETDEV_HASHENTRIES - 1); }

void hnode_add_rcu(struct netdev_hnode *n, struct netdev_hnode **head) {
  struct netdev_hnode *first = *head;
  n->next = first;
  n->pprev = head;
  if (first) first->pprev = &n->next;
  __atomic_store_n(head, n, __ATOMIC_RELEASE);
}

// The node keeps its ->next so that a reader standing on it can move on.
void hnode_del_rcu(struct netdev_hnode *n) {
  struct netdev_hnode *next = n->next;
  __atomic_store_n(n->pprev, next, __ATOMIC_RELEASE);
  if (next) next->pprev = n->pprev;
  n->pprev = nullptr;
}

#define hnode_first_(headp) __atomic_load_n((headp), __ATOMIC_ACQUIRE)
#define hnode_next_(n) __atomic_load_n(&(n)->next, __ATOMIC_ACQUIRE)

// RTNL or RCU.
struct net_device *name_lookup(struct net *net, const char *name) {
  for (struct netdev_hnode *n = hnode_first_(&net->dev_name_head[name_hash(name)]); n; n = hnode_next_(n)) {
    struct net_device *dev = container_of(n, struct net_device, name_hlist);
    if (!strncmp(dev->name, name, IFNAMSIZ)) return dev;
  }
  return nullptr;
}

struct net_device *index_lookup(struct net *net, int ifindex) {
  for (struct netdev_hnode *n = hnode_first_(&net->dev_index_head[index_hash(ifindex)]); n; n = hnode_next_(n)) {
    struct net_device *dev = container_of(n, struct net_device, index_hlist);
    if (dev->ifindex == ifindex) return dev;
  }
  return nullptr;
}

void list_netdevice(struct net_device *dev) {
  struct net *net = dev_net(dev);
  list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
  hnode_add_rcu(&dev->name_hlist, &net->dev_name_head[name_hash(dev->name)]);
  hnode_add_rcu(&dev->index_hlist, &net->dev_index_head[index_hash(dev->ifindex)]);
  net->dev_base_seq++;
}

void unlist_netdevice(struct net_device *dev) {
  list_del_rcu(&dev->dev_list);
  hnode_del_rcu(&dev->name_hlist);
  hnode_del_rcu(&dev->index_hlist);
  dev_net(dev)->dev_base_seq++;
}

// --- names and indices (RTNL)
// A plain name must be valid and free; a name with one "%d" takes the
// lowest unit whose expansion is free.
int dev_prepare_name(struct net *net, struct net_device *dev) {
  if (strnlen(dev->name, IFNAMSIZ) == IFNAMSIZ) return -EINVAL;
  const char *pct = strchr(dev->name, '%');
  if (!pct) {
    if (!dev_valid_name(dev->name)) return -EINVAL;
    return name_lookup(net, dev->name) ? -EEXIST : 0;
  }
  if (pct[1] != 'd' || strchr(pct + 2, '%')) return -EINVAL;
  std::string prefix(dev->name, (size_t)(pct - dev->name));
  std::string suffix(pct + 2);
  for (unsigned int unit = 0; unit < kMaxUnits; unit++) {
    std::string cand = prefix + std::to_string(unit) + suffix;
    if (cand.size() >= IFNAMSIZ) return -ENFILE;
    if (!dev_valid_name(cand.c_str())) return -EINVAL;
    if (!name_lookup(net, cand.c_str())) {
      memcpy(dev->name, cand.c_str(), cand.size() + 1);
      return 0;
    }
  }
  return -ENFILE;
}

int dev_assign_index(struct net *net, struct net_device *dev) {
  if (dev->ifindex < 0) return -EINVAL;
  if (dev->ifindex > 0) return index_lookup(net, dev->ifindex) ? -EBUSY : 0;
  for (;;) {
    if (++net->ifindex <= 0) net->ifindex = 1;
    if (!index_lookup(net, net->ifindex)) break;
  }
  dev->ifindex = net->ifindex;
  return 0;
}

// --- notifier helpers (RTNL)
int call_netdevice_notifier(struct notifier_block *nb, unsigned long val, struct net_device *dev) {
  struct netdev_notifier_info info = {dev, nullptr};
  return nb->notifier_call(nb, val, &info);
}

int call_register_notifiers(struct notifier_block *nb, struct net_device *dev) {
  int err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
  if (err) return err;
  if (dev->flags & IFF_UP) call_netdevice_notifier(nb, NETDEV_UP, dev);
  return 0;
}

void call_unregister_notifiers(struct notifier_block *nb, struct net_device *dev) {
  if (dev->flags & IFF_UP) {
    call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
    call_netdevice_notifier(nb, NETDEV_DOWN, dev);
  }
  call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
}

// --- allocation
struct net_device *netdev_alloc(int sizeof_priv, const char *name, void (*setup)(struct net_device *), bool host) {
  if (sizeof_priv < 0 || !name || strnlen(name, IFNAMSIZ) == IFNAMSIZ) {
    pr_warn("alloc_netdev: invalid name or private size\n");
    return nullptr;
  }
  size_t size = ALIGN(sizeof(struct net_device), (size_t)NETDEV_ALIGN) + (size_t)sizeof_priv;
  // The host's own devices are kfree-able like the module's, but injected
  // faults never hit them.
  void *mem = host ? kern::host_kzalloc(size) : kzalloc(size, GFP_KERNEL);
  if (!mem) return nullptr;
  auto *dev = static_cast<struct net_device *>(mem);
  strscpy(dev->name, name, IFNAMSIZ);
  INIT_LIST_HEAD(&dev->dev_list);
  INIT_LIST_HEAD(&dev->unreg_list);
  INIT_LIST_HEAD(&dev->close_list);
  INIT_LIST_HEAD(&dev->todo_list);
  atomic_set(&dev->dev_refcnt, 1);
  dev->nd_net = &init_net;
  dev->priv_size = (size_t)sizeof_priv;
  if (setup) setup(dev);
  return dev;
}

int set_alias(struct net_device *dev, const char *alias, size_t len, bool host) {
  if (len >= IFALIASZ) return -EINVAL;
  struct dev_ifalias *na = nullptr;
  if (len) {
    size_t size = sizeof(*na) + len + 1;
    na = static_cast<struct dev_ifalias *>(host ? kern::host_kzalloc(size) : kmalloc(size, GFP_KERNEL));
    if (!na) return -ENOMEM;
    memcpy(na->ifalias, alias, len);
    na->ifalias[len] = '\0';
  }
  // The exchange orders concurrent setters; each frees the one it replaced.
  struct dev_ifalias *old = rcu_replace_pointer(dev->ifalias, na, true);
  if (old) kfree_rcu(old, rcuhead);
  return (int)len;
}

bool is_stuck_locked(struct net_device *dev) {
  struct net_device *d;
  list_for_each_entry(d, &stuck_list, todo_list)
    if (d == dev) return true;
  return false;
}

// The end of an unregistration: every reference but the device's own is gone.
void netdev_finish(struct net_device *dev) {
  if (dev->priv_destructor) dev->priv_destructor(dev);
  if (dev->needs_free_netdev) free_netdev(dev);
}

using wait_clock = std::chrono::steady_clock;

// A device of the list whose count is back at 1. In the simulator's mode,
// NULL when there is none (the caller parks them); otherwise waits for one.
struct net_device *wait_allrefs_any(struct list_head *list) {
  struct net_device *dev;
  list_for_each_entry(dev, list, todo_list)
    if (netdev_refcnt_read(dev) == 1) return dev;
  if (!unregister_wait.load()) {
    // Releases can be chained through RCU callbacks (a deferred drop of a
    // route whose own release frees it after another grace period): a few
    // more barriers let such chains finish before the device counts as held.
    for (int round = 0; round < 4; round++) {
      rcu_barrier();
      list_for_each_entry(dev, list, todo_list)
        if (netdev_refcnt_read(dev) == 1) return dev;
    }
    return nullptr;
  }

  auto rebroadcast = wait_clock::now(), warning = rebroadcast;
  for (;;) {
    if (wait_clock::now() - rebroadcast >= std::chrono::seconds(1)) {
      // A holder that missed the first NETDEV_UNREGISTER gets another chance.
      rtnl_lock();
      list_for_each_entry(dev, list, todo_list) call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
      __rtnl_unlock();
      rcu_barrier();
      rebroadcast = wait_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    list_for_each_entry(dev, list, todo_list)
      if (netdev_refcnt_read(dev) == 1) return dev;
    if (wait_clock::now() - warning >= std::chrono::seconds(10)) {
      list_for_each_entry(dev, list, todo_list) {
        pr_warn("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
                netdev_refcnt_read(dev));
      }
      warning = wait_clock::now();
    }
  }
}

void park_stuck(struct list_head *list) {
  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, list, todo_list) {
    char msg[96];
    snprintf(msg, sizeof(msg), "unregister_netdevice: %s still has %d references", dev->name,
             netdev_refcnt_read(dev) - 1);
    {
      std::lock_guard<std::mutex> g(stuck_mu);
      list_move_tail(&dev->todo_list, &stuck_list);
    }
    pr_err("%s\n", msg);
    kern::host::report_failure(msg);
  }
}

// --- configuration steps shared by the kernel's setters and the host's
// forced ones (RTNL, registered device)
// Renames dev (NETDEV_CHANGENAME). veto: a notifier's error puts the old
// name back (announced again) and is returned; else it is ignored.
int rename_locked(struct net_device *dev, const char *newname, bool veto) {
  if (strnlen(newname, IFNAMSIZ) == IFNAMSIZ || !dev_valid_name(newname)) return -EINVAL;
  if (!strncmp(dev->name, newname, IFNAMSIZ)) return 0;
  struct net *net = dev_net(dev);
  if (name_lookup(net, newname)) return -EEXIST;
  char oldname[IFNAMSIZ];
  memcpy(oldname, dev->name, IFNAMSIZ);
  // Out of the name chain while the name changes: a lookup under RCU finds
  // the device by its old name or its new one, or (in between) not at all.
  hnode_del_rcu(&dev->name_hlist);
  synchronize_rcu();
  strncpy(dev->name, newname, IFNAMSIZ);
  hnode_add_rcu(&dev->name_hlist, &net->dev_name_head[name_hash(dev->name)]);
  int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
  if (err && veto) {
    hnode_del_rcu(&dev->name_hlist);
    synchronize_rcu();
    memcpy(dev->name, oldname, IFNAMSIZ);
    hnode_add_rcu(&dev->name_hlist, &net->dev_name_head[name_hash(dev->name)]);
    call_netdevice_notifiers(NETDEV_CHANGENAME, dev);
    return err;
  }
  return 0;
}

// Sets the MTU and sends NETDEV_CHANGEMTU with the old one; the chain's errno.
int change_mtu_notify(struct net_device *dev, unsigned int mtu, unsigned int *orig) {
  struct netdev_notifier_info_ext info = {};
  info.info.dev = dev;
  *orig = dev->mtu;
  info.ext.mtu = *orig;
  WRITE_ONCE(dev->mtu, mtu);
  return notifier_to_errno(call_netdevice_notifiers_info(NETDEV_CHANGEMTU, &info.info));
}

// IFF_UP and NETDEV_UP, for a device that is down.
void open_notify(struct net_device *dev) {
  WRITE_ONCE(dev->flags, dev->flags | IFF_UP);
  call_netdevice_notifiers(NETDEV_UP, dev);
}

void set_carrier(struct net_device *dev, bool on) {
  ASSERT_RTNL();
  const unsigned int bits = IFF_LOWER_UP | IFF_RUNNING;
  if (netif_carrier_ok(dev) == on) return;
  WRITE_ONCE(dev->flags, on ? dev->flags | bits : dev->flags & ~bits);
  if (dev->reg_state != NETREG_REGISTERED || !(dev->flags & IFF_UP)) return;
  struct netdev_notifier_change_info info = {};
  info.info.dev = dev;
  call_netdevice_notifiers_info(NETDEV_CHANGE, &info.info);
}

}  // namespace

namespace kern {
void netdev_refcnt_bad(struct net_device *dev) {
  // Saturate at the device's own reference so that the todo still works.
  __atomic_fetch_add(&dev->dev_refcnt.counter, 1, __ATOMIC_RELAXED);
  char msg[96];
  snprintf(msg, sizeof(msg), "dev_put: %s: reference count underflow", dev->name);
  pr_err("%s\n", msg);
  host::report_failure(msg);
}

namespace host {
void set_unregister_waits(bool wait) { unregister_wait.store(wait); }
bool unregister_waits() { return unregister_wait.load(); }

int netdev_reap_stuck() {
  rcu_barrier();
  LIST_HEAD(done);
  int held = 0;
  {
    std::lock_guard<std::mutex> g(stuck_mu);
    struct net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &stuck_list, todo_list) {
      if (netdev_refcnt_read(dev) == 1) list_move_tail(&dev->todo_list, &done);
      else held++;
    }
  }
  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, &done, todo_list) {
    list_del_init(&dev->todo_list);
    netdev_finish(dev);
  }
  return held;
}

struct net_device *alloc_host_netdev(int sizeof_priv, const char *name, void (*setup)(struct net_device *)) {
  return netdev_alloc(sizeof_priv, name, setup, true);
}

int set_host_alias(struct net_device *dev, const char *alias, size_t len) { return set_alias(dev, alias, len, true); }

int dev_force_mtu(struct net_device *dev, unsigned int mtu) {
  kern::rtnl_guard g;
  if (dev->reg_state != NETREG_REGISTERED) return -ENODEV;
  if (mtu == dev->mtu) return 0;
  unsigned int orig;
  change_mtu_notify(dev, mtu, &orig);
  return 0;
}

int dev_force_up(struct net_device *dev, bool up) {
  kern::rtnl_guard g;
  if (dev->reg_state != NETREG_REGISTERED) return -ENODEV;
  if (up && !(dev->flags & IFF_UP)) open_notify(dev);
  if (!up) dev_close(dev);
  return 0;
}

int dev_force_name(struct net_device *dev, const char *name) {
  kern::rtnl_guard g;
  if (dev->reg_state != NETREG_REGISTERED) return -ENODEV;
  return rename_locked(dev, name, false);
}

int dev_force_addr(struct net_device *dev, const unsigned char *addr, size_t len) {
  kern::rtnl_guard g;
  if (dev->reg_state != NETREG_REGISTERED) return -ENODEV;
  if (len != dev->addr_len) return -EINVAL;
  if (!memcmp(dev->dev_addr, addr, len)) return 0;
  memcpy(dev->dev_addr, addr, len);
  call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return 0;
}

int dev_force_carrier(struct net_device *dev, bool on) {
  kern::rtnl_guard g;
  if (dev->reg_state != NETREG_REGISTERED) return -ENODEV;
  set_carrier(dev, on);
  return 0;
}
}  // namespace host
}  // namespace kern

// --- allocation
struct net_device *alloc_netdev(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                void (*setup)(struct net_device *)) {
  (void)name_assign_type;
  return netdev_alloc(sizeof_priv, name, setup, false);
}

void free_netdev(struct net_device *dev) {
  if (!dev) return;
  switch (READ_ONCE(dev->reg_state)) {
    case NETREG_UNREGISTERING:
      // Only while the caller still holds the RTNL section that unregistered
      // it (a failed registration): the device waits on net_todo_list.
      ASSERT_RTNL();
      dev->needs_free_netdev = true;
      return;
    case NETREG_REGISTERED: {
      char msg[96];
      snprintf(msg, sizeof(msg), "free_netdev: %s is still registered", dev->name);
      pr_err("%s\n", msg);
      kern::host::report_failure(msg);
      return;
    }
    case NETREG_UNREGISTERED: {
      std::lock_guard<std::mutex> g(stuck_mu);
      if (is_stuck_locked(dev)) {
        dev->needs_free_netdev = true;  // netdev_reap_stuck() frees it
        return;
      }
      break;
    }
    default: break;
  }
  // Unpublished, or past every grace period: no reader can reach the alias
  // or hooks an owner left registered.
  kfree(rcu_dereference_protected(dev->ifalias, 1));
  kern::nf_hook_ingress_free(dev);
  kfree(dev);
}

// --- registration
int register_netdevice(struct net_device *dev) {
  ASSERT_RTNL();
  struct net *net = dev_net(dev);
  if (dev->reg_state != NETREG_UNINITIALIZED) {
    pr_warn("register_netdevice: %.*s: already registered (state %d)\n", IFNAMSIZ, dev->name, (int)dev->reg_state);
    return -EINVAL;
  }
  if (dev->addr_len > MAX_ADDR_LEN) return -EINVAL;
  int err = dev_prepare_name(net, dev);
  if (err) return err;
  err = dev_assign_index(net, dev);
  if (err) return err;

  WRITE_ONCE(dev->reg_state, NETREG_REGISTERED);
  list_netdevice(dev);

  err = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
  if (err) {
    // Undo through the ordinary path (NETDEV_UNREGISTER to everyone); the
    // caller frees the device once its RTNL section ends.
    dev->needs_free_netdev = false;
    unregister_netdevice_queue(dev, nullptr);
    return err;
  }
  if (dev->flags & IFF_UP) call_netdevice_notifiers(NETDEV_UP, dev);
  return 0;
}

int register_netdev(struct net_device *dev) {
  rtnl_lock();
  int err = register_netdevice(dev);
  rtnl_unlock();
  return err;
}

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head) {
  ASSERT_RTNL();
  if (dev->reg_state != NETREG_REGISTERED || dev->dismantle) {
    // Already on its way out (say, from a notifier of its own unregistration).
    pr_warn("unregister_netdevice: %.*s is not registered (state %d)\n", IFNAMSIZ, dev->name, (int)dev->reg_state);
    return;
  }
  if (head) {
    list_move_tail(&dev->unreg_list, head);
  } else {
    LIST_HEAD(single);
    list_add(&dev->unreg_list, &single);
    unregister_netdevice_many(&single);
  }
}

void unregister_netdevice_many(struct list_head *head) {
  ASSERT_RTNL();
  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, head, unreg_list) {
    if (dev->reg_state != NETREG_REGISTERED || dev->dismantle) {
      pr_warn("unregister_netdevice: %.*s is not registered (state %d)\n", IFNAMSIZ, dev->name, (int)dev->reg_state);
      list_del_init(&dev->unreg_list);
      continue;
    }
    dev->dismantle = true;
  }
  if (list_empty(head)) return;

  // Close the ones that are up: every GOING_DOWN, then every DOWN.
  LIST_HEAD(close_head);
  list_for_each_entry(dev, head, unreg_list) {
    if (dev->flags & IFF_UP) list_add_tail(&dev->close_list, &close_head);
  }
  list_for_each_entry(dev, &close_head, close_list) call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
  list_for_each_entry(dev, &close_head, close_list) WRITE_ONCE(dev->flags, dev->flags & ~IFF_UP);
  list_for_each_entry_safe(dev, tmp, &close_head, close_list) {
    call_netdevice_notifiers(NETDEV_DOWN, dev);
    list_del_init(&dev->close_list);
  }

  list_for_each_entry(dev, head, unreg_list) {
    unlist_netdevice(dev);
    WRITE_ONCE(dev->reg_state, NETREG_UNREGISTERING);
  }
  // No reader that found a device through the list is still inside its
  // read section when the protocols hear of the unregistration.
  synchronize_net();
  list_for_each_entry(dev, head, unreg_list) call_netdevice_notifiers(NETDEV_UNREGISTER, dev);

  list_for_each_entry_safe(dev, tmp, head, unreg_list) {
    list_del_init(&dev->unreg_list);
    list_add_tail(&dev->todo_list, &net_todo_list);
  }
}

void unregister_netdev(struct net_device *dev) {
  rtnl_lock();
  unregister_netdevice(dev);
  rtnl_unlock();
}

void netdev_run_todo(void) {
  LIST_HEAD(list);
  list_splice_init(&net_todo_list, &list);  // snapshot under RTNL
  __rtnl_unlock();
  if (list_empty(&list)) return;

  // Deferred frees (and the references they drop) have run.
  synchronize_net();
  rcu_barrier();

  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, &list, todo_list) {
    if (READ_ONCE(dev->reg_state) != NETREG_UNREGISTERING) {
      pr_err("network todo '%s' but state %d\n", dev->name, (int)dev->reg_state);
      list_del_init(&dev->todo_list);
      continue;
    }
    WRITE_ONCE(dev->reg_state, NETREG_UNREGISTERED);
  }

  while (!list_empty(&list)) {
    dev = wait_allrefs_any(&list);
    if (!dev) {
      park_stuck(&list);
      break;
    }
    list_del_init(&dev->todo_list);
    netdev_finish(dev);
  }
}

// --- walks and lookups
struct net_device *__dev_get_by_name(struct net *net, const char *name) {
  ASSERT_RTNL();
  return name_lookup(net, name);
}

struct net_device *dev_get_by_name_rcu(struct net *net, const char *name) {
  return name_lookup(net, name);
}

struct net_device *dev_get_by_name(struct net *net, const char *name) {
  kern::rcu_guard g;
  struct net_device *dev = name_lookup(net, name);
  dev_hold(dev);
  return dev;
}

struct net_device *__dev_get_by_index(struct net *net, int ifindex) {
  ASSERT_RTNL();
  return index_lookup(net, ifindex);
}

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex) {
  return index_lookup(net, ifindex);
}

struct net_device *dev_get_by_index(struct net *net, int ifindex) {
  kern::rcu_guard g;
  struct net_device *dev = index_lookup(net, ifindex);
  dev_hold(dev);
  return dev;
}

// --- configuration
int dev_validate_mtu(struct net_device *dev, int mtu, struct netlink_ext_ack *extack) {
  (void)extack;
  if (mtu < 0 || (unsigned int)mtu < dev->min_mtu) return -EINVAL;
  if (dev->max_mtu > 0 && (unsigned int)mtu > dev->max_mtu) return -EINVAL;
  return 0;
}

int dev_set_mtu(struct net_device *dev, int new_mtu) {
  ASSERT_RTNL();
  if (new_mtu >= 0 && (unsigned int)new_mtu == dev->mtu) return 0;
  int err = dev_validate_mtu(dev, new_mtu, nullptr);
  if (err) return err;
  if (dev->reg_state != NETREG_REGISTERED) return -ENODEV;

  struct netdev_notifier_info_ext info = {};
  info.info.dev = dev;
  info.ext.mtu = (u32)new_mtu;
  err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRECHANGEMTU, &info.info));
  if (err) return err;

  unsigned int orig;
  err = change_mtu_notify(dev, (unsigned int)new_mtu, &orig);
  if (err) {
    unsigned int vetoed;
    change_mtu_notify(dev, orig, &vetoed);  // back to the old MTU, announced the same way
  }
  return err;
}

int dev_change_name(struct net_device *dev, const char *newname) {
  ASSERT_RTNL();
  if (dev->reg_state != NETREG_REGISTERED) return -ENODEV;
  if (dev->flags & IFF_UP) return -EBUSY;  // only a device that is down is renamed
  return rename_locked(dev, newname, true);
}

int dev_set_alias(struct net_device *dev, const char *alias, size_t len) { return set_alias(dev, alias, len, false); }

int dev_get_alias(const struct net_device *dev, char *name, size_t len) {
  kern::rcu_guard g;
  const struct dev_ifalias *alias = rcu_dereference(dev->ifalias);
  if (!alias) {
    if (len) name[0] = '\0';
    return 0;
  }
  return snprintf(name, len, "%s", alias->ifalias);
}

int dev_open(struct net_device *dev, struct netlink_ext_ack *extack) {
  ASSERT_RTNL();
  if (dev->flags & IFF_UP) return 0;
  if (dev->reg_state != NETREG_REGISTERED) return -ENODEV;
  struct netdev_notifier_info info = {dev, extack};
  int err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_UP, &info));
  if (err) return err;
  open_notify(dev);
  return 0;
}

void dev_close(struct net_device *dev) {
  ASSERT_RTNL();
  if (!(dev->flags & IFF_UP)) return;
  if (dev->reg_state != NETREG_REGISTERED) {
    WRITE_ONCE(dev->flags, dev->flags & ~IFF_UP);
    return;
  }
  call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
  WRITE_ONCE(dev->flags, dev->flags & ~IFF_UP);
  call_netdevice_notifiers(NETDEV_DOWN, dev);
}

int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack) {
  ASSERT_RTNL();
  const unsigned int changeable = IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL |
                                  IFF_AUTOMEDIA | IFF_PROMISC | IFF_ALLMULTI;
  unsigned int old = dev->flags;
  WRITE_ONCE(dev->flags, (old & ~changeable) | (flags & changeable));
  int err = 0;
  if ((old ^ flags) & IFF_UP) {
    if (old & IFF_UP) dev_close(dev);
    else err = dev_open(dev, extack);
  }
  unsigned int changes = (old ^ dev->flags) & ~(IFF_UP | IFF_VOLATILE);
  if (changes && (dev->flags & IFF_UP) && dev->reg_state == NETREG_REGISTERED) {
    struct netdev_notifier_change_info info = {};
    info.info.dev = dev;
    info.info.extack = extack;
    info.flags_changed = changes;
    call_netdevice_notifiers_info(NETDEV_CHANGE, &info.info);
  }
  return err;
}

unsigned int dev_get_flags(const struct net_device *dev) { return READ_ONCE(dev->flags); }

void netif_carrier_on(struct net_device *dev) { set_carrier(dev, true); }
void netif_carrier_off(struct net_device *dev) { set_carrier(dev, false); }

// --- the notifier chain
int register_netdevice_notifier(struct notifier_block *nb) {
  rtnl_lock();
  int err = raw_notifier_chain_register(&netdev_chain, nb);
  if (!err) {
    struct net_device *dev, *last = nullptr;
    for_each_netdev(&init_net, dev) {
      err = call_register_notifiers(nb, dev);
      if (err) {
        last = dev;
        break;
      }
    }
    if (err) {
      // Roll back: the devices nb accepted hear they are gone.
      for_each_netdev(&init_net, dev) {
        if (dev == last) break;
        call_unregister_notifiers(nb, dev);
      }
      raw_notifier_chain_unregister(&netdev_chain, nb);
    }
  }
  rtnl_unlock();
  return err;
}

int unregister_netdevice_notifier(struct notifier_block *nb) {
  rtnl_lock();
  int err = raw_notifier_chain_unregister(&netdev_chain, nb);
  if (!err) {
    struct net_device *dev;
    for_each_netdev(&init_net, dev) call_unregister_notifiers(nb, dev);
  }
  rtnl_unlock();
  return err;
}

int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info) {
  ASSERT_RTNL();
  return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev) {
  struct netdev_notifier_info info = {dev, nullptr};
  return call_netdevice_notifiers_info(val, &info);
}
