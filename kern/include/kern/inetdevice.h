// IPv4 state of a device: its addresses.
//
// A device gets its in_device at NETDEV_REGISTER and loses it at
// NETDEV_UNREGISTER (dead set, unpublished, freed after a grace period).
// Address lists are RCU lists; writers hold RTNL. The first address of a
// prefix on a device is primary; further ones in the same prefix are
// secondary (IFA_F_SECONDARY) and never chosen as a source.
#pragma once
#include <linux/if_addr.h>
#include <linux/in.h>
#include <linux/rtnetlink.h>

#include "kern/byteorder.h"
#include "kern/kernel.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "kern/refcount.h"

struct in_device;

struct in_ifaddr {
  struct in_ifaddr __rcu *ifa_next;
  struct in_device *ifa_dev;
  struct rcu_head rcu_head;
  __be32 ifa_local;    // the address
  __be32 ifa_address;  // the same here (no point-to-point peers)
  __be32 ifa_mask;
  __be32 ifa_broadcast;  // 0 for /31 and /32
  unsigned char ifa_scope;
  unsigned char ifa_prefixlen;
  u32 ifa_flags;  // IFA_F_*
  char ifa_label[IFNAMSIZ];
};

struct in_device {
  struct net_device *dev;
  refcount_t refcnt;
  int dead;  // the device is unregistering: no new addresses, neighbours or routes
  struct in_ifaddr __rcu *ifa_list;
  struct rcu_head rcu_head;
};

static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev) { return rcu_dereference(dev->ip_ptr); }
static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev) {
  return rcu_dereference_protected(dev->ip_ptr, 1);
}

#define in_dev_for_each_ifa_rcu(ifa, in_dev) \
  for (ifa = rcu_dereference((in_dev)->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next))
#define in_dev_for_each_ifa_rtnl(ifa, in_dev) \
  for (ifa = rtnl_dereference((in_dev)->ifa_list); ifa; ifa = rtnl_dereference(ifa->ifa_next))

static inline __be32 inet_make_mask(int logmask) {
  if (logmask) return htonl(~((1U << (32 - logmask)) - 1));
  return 0;
}
static inline bool inet_ifa_match(__be32 addr, const struct in_ifaddr *ifa) {
  return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}
static inline bool ipv4_is_multicast(__be32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xe0000000); }
static inline bool ipv4_is_lbcast(__be32 addr) { return addr == htonl(INADDR_BROADCAST); }
static inline bool ipv4_is_zeronet(__be32 addr) { return (addr & htonl(0xff000000)) == htonl(0x00000000); }
static inline bool ipv4_is_loopback(__be32 addr) { return (addr & htonl(0xff000000)) == htonl(0x7f000000); }

// A source address for talking to dst (0: anyone) through dev: a primary
// address of dev whose prefix holds dst, else dev's first primary address
// within scope, else the first primary address of any device; 0 if none.
// RCU or RTNL.
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
// The device that owns addr, or NULL (with devref, a reference is taken).
// RCU or RTNL.
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref);
// addr is one of dev's addresses (RCU or RTNL).
bool inet_addr_on_dev(const struct net_device *dev, __be32 addr);

// --- changes (RTNL held). Adding an address adds the connected route of
// its prefix (once per prefix and device); deleting the last address of a
// prefix removes it. -EINVAL (bad prefix length, zero/multicast/broadcast
// address, no in_device), -EEXIST (dev has it), -ENOMEM; delete: -EADDRNOTAVAIL.
int inet_addr_add(struct net_device *dev, __be32 local, int prefixlen);
int inet_addr_del(struct net_device *dev, __be32 local, int prefixlen);
