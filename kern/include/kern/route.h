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
//
// The route generation: a device going down or coming up moves it on after
// its FIB change is published, and a route carries the generation read
// before its lookup, so a holder that caches a route learns from
// dst_check() that it is stale (its next hop may have died with a link, or
// a link's routes came back). Route and address changes leave it as it is:
// a cached route serves on through them until its holder looks again.
//
// A device going down (NETDEV_DOWN) loses every route through it (its
// connected prefixes and the gateway routes via it, on-link ones included)
// and its neighbours; coming up (NETDEV_UP) gives back the connected route
// of each primary address's prefix, not the gateway routes: the host adds
// those again. Local addresses are no FIB routes here (inet_addr_type and
// local delivery read the addresses), so they stay through a down as the
// kernel's local routes do. An address added while its device is down gives
// its prefix no route until the device comes up.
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

// The current route generation of net (only init_net exists).
int rt_genid_ipv4(const struct net *net);
// Moves the generation on: every route handed out so far is stale.
void rt_genid_bump_ipv4(struct net *net);
static inline void rt_cache_flush(struct net *net) { rt_genid_bump_ipv4(net); }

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
// (same prefix, gateway, device and metric), -ENETDOWN (dev is down),
// -ENOMEM.
int fib_route_add(struct net *net, __be32 dst, int plen, __be32 gw, struct net_device *dev, unsigned int mtu,
                  u32 metric);
// -ESRCH when no route matches (gw 0 / dev NULL match any).
int fib_route_del(struct net *net, __be32 dst, int plen, __be32 gw, struct net_device *dev);

// A route as a host's routing table describes it (what an RTM_NEWROUTE or
// RTM_DELROUTE carries), for a host that mirrors its own table into kern.
struct fib_config {
  u8 fc_family;   // AF_INET
  u8 fc_type;     // RTN_*
  u32 fc_table;   // RT_TABLE_* (RT_TABLE_UNSPEC: main)
  __be32 fc_dst;  // masked to the prefix
  u8 fc_dst_len;
  __be32 fc_gw4;           // 0: directly connected
  int fc_oif;              // the device's ifindex (0 on a delete: any device)
  u32 fc_flags;            // RTNH_F_*: RTNH_F_ONLINK is honoured, others ignored
  u32 fc_priority;         // the metric
  bool fc_priority_given;  // delete: only the route of that metric
  unsigned int fc_mtu;     // 0: the device's
  int fc_nhs;              // next hops given (RTA_MULTIPATH entries); 0 or 1 here
};
struct netlink_ext_ack;
// RTNL held. The route kinds kern holds: IPv4 unicast routes of the main
// table (RT_TABLE_UNSPEC too) with one next hop. Others are refused with the
// reason in extack->_msg: -EAFNOSUPPORT for another family, -EOPNOTSUPP for
// multipath, another table, or another type; the local table's RTN_LOCAL and
// RTN_BROADCAST routes answer -EEXIST (kern derives them from the
// addresses). A connected route (no gateway) for a prefix an address of the
// device already gave it answers -EEXIST whatever its metric: the host
// ignores -EEXIST. With RTNH_F_ONLINK the gateway need not be inside a
// connected prefix (the device must be up, the gateway not one of ours);
// such a route stays when a prefix goes. Otherwise as fib_route_add, with
// the reason of an -EINVAL/-ENETUNREACH/-EEXIST/-ENODEV in extack.
int fib_table_insert(struct net *net, const struct fib_config *cfg, struct netlink_ext_ack *extack);
// RTNL held. Removes the first route of prefix fc_dst/fc_dst_len that
// matches fc_gw4 (0: any), fc_oif (0: any) and, when fc_priority_given,
// exactly fc_priority. Kinds refused as fib_table_insert refuses them (the
// local table's local and broadcast routes: -EEXIST, nothing removed);
// -ESRCH when no route matches.
int fib_table_delete(struct net *net, const struct fib_config *cfg, struct netlink_ext_ack *extack);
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
