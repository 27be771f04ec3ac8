// IPv4 addresses of devices, and the IPv4 layer's reaction to device events.
//
// Lock rules. RTNL guards every in_device and address list change; readers
// use RCU. in_device and addresses are configuration the host makes (not
// the module), so their allocations are counted but never failed.
#include <cstdlib>
#include <mutex>

#include "core/alloc.h"
#include "kern/arp.h"
#include "kern/host.h"
#include "kern/inetdevice.h"
#include "kern/ip.h"
#include "kern/notifier.h"
#include "kern/route.h"
#include "kern/rtnetlink.h"

namespace {

// Counted like kmalloc (they are kfree'd), never failed by injection.
void *cfg_zalloc(size_t size) { return kern::host_kzalloc(size); }

struct in_device *inetdev_init(struct net_device *dev) {
  auto *in_dev = static_cast<struct in_device *>(cfg_zalloc(sizeof(struct in_device)));
  if (!in_dev) return nullptr;
  in_dev->dev = dev;
  refcount_set(&in_dev->refcnt, 1);
  rcu_assign_pointer(dev->ip_ptr, in_dev);
  return in_dev;
}

void inetdev_destroy(struct in_device *in_dev) {
  struct net_device *dev = in_dev->dev;
  WRITE_ONCE(in_dev->dead, 1);
  fib_flush_dev(dev_net(dev), dev);
  struct in_ifaddr *ifa = rtnl_dereference(in_dev->ifa_list);
  RCU_INIT_POINTER(in_dev->ifa_list, nullptr);
  while (ifa) {
    struct in_ifaddr *next = rtnl_dereference(ifa->ifa_next);
    kfree_rcu(ifa, rcu_head);
    ifa = next;
  }
  RCU_INIT_POINTER(dev->ip_ptr, nullptr);
  neigh_ifdown(&arp_tbl, dev);
  kfree_rcu(in_dev, rcu_head);
}

bool prefix_has_other(const struct in_device *in_dev, const struct in_ifaddr *skip, __be32 prefix, __be32 mask);

// RTNL. The connected route of each primary address's prefix comes back
// with the link; gateway routes do not (the host adds them again).
void inetdev_up(struct net_device *dev, struct in_device *in_dev) {
  const struct in_ifaddr *ifa;
  in_dev_for_each_ifa_rtnl(ifa, in_dev) {
    if (ifa->ifa_flags & IFA_F_SECONDARY || ifa->ifa_prefixlen >= 32) continue;
    int err = fib_add_connected(dev_net(dev), dev, ifa->ifa_local & ifa->ifa_mask, ifa->ifa_prefixlen);
    if (err && err != -EEXIST)
      pr_err("fib: %pI4/%u of %s not restored: %d\n", &ifa->ifa_local, ifa->ifa_prefixlen, dev->name, err);
  }
  rt_cache_flush(dev_net(dev));
}

int inetdev_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  switch (event) {
    case NETDEV_REGISTER:
      if (!in_dev && !inetdev_init(dev)) return notifier_from_errno(-ENOMEM);
      break;
    case NETDEV_UP:
      if (in_dev) inetdev_up(dev, in_dev);
      break;
    case NETDEV_DOWN:
      // A link that went down takes its routes and its resolved next hops
      // with it; every route handed out is stale.
      fib_flush_dev(dev_net(dev), dev);
      rt_cache_flush(dev_net(dev));
      neigh_ifdown(&arp_tbl, dev);
      break;
    case NETDEV_UNREGISTER:
      if (in_dev) inetdev_destroy(in_dev);
      break;
    default: break;
  }
  return NOTIFY_DONE;
}

struct notifier_block ip_netdev_notifier = {inetdev_event, nullptr, 0};

bool prefix_has_other(const struct in_device *in_dev, const struct in_ifaddr *skip, __be32 prefix, __be32 mask) {
  const struct in_ifaddr *ifa;
  in_dev_for_each_ifa_rtnl(ifa, in_dev) {
    if (ifa != skip && ifa->ifa_mask == mask && (ifa->ifa_local & mask) == prefix) return true;
  }
  return false;
}

}  // namespace

__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope) {
  kern::rcu_guard g;
  __be32 addr = 0;
  struct in_device *in_dev = __in_dev_get_rcu(dev);
  const struct in_ifaddr *ifa;
  if (in_dev) {
    in_dev_for_each_ifa_rcu(ifa, in_dev) {
      if (ifa->ifa_flags & IFA_F_SECONDARY) continue;
      if (ifa->ifa_scope > scope) continue;
      if (!dst || inet_ifa_match(dst, ifa)) return ifa->ifa_local;
      if (!addr) addr = ifa->ifa_local;
    }
  }
  if (addr) return addr;
  // Nothing on dev: any primary address of another device will do.
  struct net_device *d;
  for_each_netdev_rcu(dev_net(dev), d) {
    in_dev = __in_dev_get_rcu(d);
    if (!in_dev) continue;
    in_dev_for_each_ifa_rcu(ifa, in_dev) {
      if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= scope) return ifa->ifa_local;
    }
  }
  return 0;
}

bool inet_addr_on_dev(const struct net_device *dev, __be32 addr) {
  kern::rcu_guard g;
  struct in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev) return false;
  const struct in_ifaddr *ifa;
  in_dev_for_each_ifa_rcu(ifa, in_dev) if (ifa->ifa_local == addr) return true;
  return false;
}

struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref) {
  kern::rcu_guard g;
  struct net_device *dev;
  for_each_netdev_rcu(net, dev) {
    if (inet_addr_on_dev(dev, addr)) {
      if (devref) dev_hold(dev);
      return dev;
    }
  }
  return nullptr;
}

int inet_addr_add(struct net_device *dev, __be32 local, int prefixlen) {
  ASSERT_RTNL();
  if (prefixlen < 0 || prefixlen > 32) return -EINVAL;
  if (ipv4_is_zeronet(local) || ipv4_is_multicast(local) || ipv4_is_lbcast(local)) return -EINVAL;
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev || in_dev->dead) return -EINVAL;
  struct in_ifaddr *ifa;
  in_dev_for_each_ifa_rtnl(ifa, in_dev) if (ifa->ifa_local == local) return -EEXIST;

  __be32 mask = inet_make_mask(prefixlen);
  ifa = static_cast<struct in_ifaddr *>(cfg_zalloc(sizeof(*ifa)));
  if (!ifa) return -ENOMEM;
  ifa->ifa_dev = in_dev;
  ifa->ifa_local = ifa->ifa_address = local;
  ifa->ifa_mask = mask;
  ifa->ifa_prefixlen = (unsigned char)prefixlen;
  ifa->ifa_broadcast = prefixlen < 31 ? (local | ~mask) : 0;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_flags = IFA_F_PERMANENT;
  strscpy(ifa->ifa_label, dev->name, IFNAMSIZ);
  bool first = !prefix_has_other(in_dev, nullptr, local & mask, mask);
  if (!first) ifa->ifa_flags |= IFA_F_SECONDARY;
  // A device that is down gets the prefix's route when it comes up.
  if (first && prefixlen < 32 && (dev->flags & IFF_UP)) {
    int err = fib_add_connected(dev_net(dev), dev, local & mask, prefixlen);
    if (err) {
      kfree(ifa);
      return err;
    }
  }
  // Appended: the list keeps the order addresses were added in.
  struct in_ifaddr __rcu **pp = &in_dev->ifa_list;
  while (rtnl_dereference(*pp)) pp = &rtnl_dereference(*pp)->ifa_next;
  rcu_assign_pointer(*pp, ifa);
  return 0;
}

int inet_addr_del(struct net_device *dev, __be32 local, int prefixlen) {
  ASSERT_RTNL();
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -EADDRNOTAVAIL;
  struct in_ifaddr __rcu **pp = &in_dev->ifa_list;
  struct in_ifaddr *ifa;
  for (; (ifa = rtnl_dereference(*pp)); pp = &ifa->ifa_next) {
    if (ifa->ifa_local == local && ifa->ifa_prefixlen == prefixlen) break;
  }
  if (!ifa) return -EADDRNOTAVAIL;
  rcu_assign_pointer(*pp, rtnl_dereference(ifa->ifa_next));
  __be32 prefix = local & ifa->ifa_mask;
  if (!prefix_has_other(in_dev, ifa, prefix, ifa->ifa_mask)) {
    if (prefixlen < 32) fib_del_connected(dev_net(dev), dev, prefix, prefixlen);
  } else if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
    // The next address of the prefix becomes its primary.
    struct in_ifaddr *o;
    in_dev_for_each_ifa_rtnl(o, in_dev) {
      if (o->ifa_mask == ifa->ifa_mask && (o->ifa_local & o->ifa_mask) == prefix) {
        o->ifa_flags &= ~IFA_F_SECONDARY;
        break;
      }
    }
  }
  kfree_rcu(ifa, rcu_head);
  return 0;
}

namespace kern::host {
void net_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    kern::arp_init();
    kern::ip_input_init();
    int err = register_netdevice_notifier(&ip_netdev_notifier);
    if (err) report_failure("net_init: IPv4 notifier registration failed: " + std::to_string(err));
  });
}
}  // namespace kern::host
