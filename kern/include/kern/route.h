// IPv4 routes: the FIB of init_net and the entries its lookups return.
//
// The FIB holds connected routes (one per address prefix, added with the
// address) and gateway routes; a lookup takes the longest matching prefix
// among routes whose device is up, then the lowest metric, then the oldest.
// It is an RCU-published array: lookups take no lock, changes (RTNL) publish
// a new array and free the old one after a grace period. When a device
// unregisters, every route through it leaves the FIB; entries already
// handed out keep their device reference until their holders release them,
// which is what lets the unregistration complete.
//
// Every successful lookup returns a struct rtable of its own with one
// reference for the caller (lookups happen at resolution, not per packet).
#pragma once
#include <linux/in.h>
#include <linux/rtnetlink.h>

#include "kern/dst.h"
#include "kern/err.h"
#include "kern/flow.h"
#include "kern/kernel.h"

struct net;
struct net_device;
struct sock;
struct sk_buff;

struct rtable {
  struct dst_entry dst;  // first: a dst_entry pointer is the rtable pointer
  int rt_genid;
  unsigned int rt_flags;
  u16 rt_type;  // RTN_UNICAST, RTN_BROADCAST, RTN_MULTICAST
  u8 rt_is_input;
  u8 rt_uses_gateway;  // the next hop is rt_gw4, not the destination
  int rt_iif;
  u8 rt_gw_family;  // AF_INET when there is a gateway, else 0
  __be32 rt_gw4;
  u32 rt_mtu_locked : 1;
  u32 rt_pmtu : 31;     // learned path MTU, 0: none
  unsigned int rt_mtu;  // the route's MTU metric, 0: the device's
};

static inline struct rtable *dst_rtable(struct dst_entry *dst) { return container_of(dst, struct rtable, dst); }
static inline void ip_rt_put(struct rtable *rt) {
  if (rt) dst_release(&rt->dst);
}

// Looks a route up for fl4 in net (only init_net exists). On success
// fl4->saddr is filled when it was 0 (the device's primary address for the
// next hop, or 0 when no device has one). Errors: -ENETUNREACH (no route,
// or daddr 0), -EINVAL (a non-zero saddr that is not a local address, or
// multicast/limited broadcast without an output device), -ENODEV (oif
// names no device that is up), -ENOMEM. sk is not used.
struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *fl4, const struct sock *sk);
static inline struct rtable *ip_route_output_key(struct net *net, struct flowi4 *fl4) {
  return ip_route_output_flow(net, fl4, nullptr);
}
static inline struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *fl4) {
  return ip_route_output_flow(net, fl4, nullptr);
}

// The kind of address addr is in net: RTN_LOCAL (one of ours),
// RTN_BROADCAST (limited, or a subnet broadcast of ours), RTN_MULTICAST,
// RTN_UNICAST (reachable through a route), else RTN_UNREACHABLE.
unsigned int inet_addr_type(struct net *net, __be32 addr);

// --- changes (RTNL held; kern/host.h has the host's locked forms)
// A route to dst/plen (dst masked to the prefix) through dev, via gw when
// gw is non-zero; mtu 0: the device's. -EINVAL (bad prefix, gateway not
// unicast), -ENETUNREACH (gw not inside a connected prefix of dev), -EEXIST
// (same prefix, gateway, device and metric), -ENOMEM.
int fib_route_add(struct net *net, __be32 dst, int plen, __be32 gw, struct net_device *dev, unsigned int mtu,
                  u32 metric);
// -ESRCH when no route matches (gw 0 / dev NULL match any).
int fib_route_del(struct net *net, __be32 dst, int plen, __be32 gw, struct net_device *dev);
// Removes every route through dev (its unregistration, or its last address
// of a prefix going: prefix-only when plen >= 0).
void fib_flush_dev(struct net *net, struct net_device *dev);
void fib_del_connected(struct net *net, struct net_device *dev, __be32 prefix, int plen);
int fib_add_connected(struct net *net, struct net_device *dev, __be32 prefix, int plen);

#include "kern/arp.h"

// The next hop of a routed packet (RCU, no reference): the route's IPv4
// gateway, or for a directly connected destination the packet's IPv4
// destination (skb's network header). *is_v6gw is set false (no IPv6
// gateways exist here). ERR_PTR as __neigh_create.
struct neighbour *ip_neigh_for_gw(struct rtable *rt, struct sk_buff *skb, bool *is_v6gw);
