// The FIB of init_net, route lookups, and destination entries.
//
// Lock rules. RTNL serialises FIB changes; a change publishes a new
// immutable table (sorted for lookup) and frees the old one after a grace
// period. Lookups read the published table inside an RCU read section and
// take no lock. Route entries are reference-counted (dst_hold/dst_release).
#include <cstdlib>
#include <vector>

#include "core/alloc.h"
#include "kern/inetdevice.h"
#include "kern/ip.h"
#include "kern/netlink.h"
#include "kern/route.h"
#include "kern/rtnetlink.h"

namespace {

struct fib_route {
  __be32 dst;  // masked to plen
  __be32 mask;
  int plen;
  __be32 gw;  // 0: directly connected
  struct net_device *dev;
  unsigned int mtu;
  u32 metric;
  unsigned long seq;  // insertion order, the last tie-breaker
  bool connected;     // made by an address (fib_add_connected)
  bool onlink;        // RTNH_F_ONLINK: gw need not be inside a connected prefix
};

struct fib_table {
  struct rcu_head rcu;
  unsigned int n;
  struct fib_route r[];
};

struct fib_table __rcu *fib_main;  // NULL: empty
unsigned long fib_seq;             // RTNL
// The route generation (rt_genid_ipv4). Writers move it on after publishing
// a change (release); lookups read it before the table (acquire): a route
// stamped with the new generation was looked up in the new table.
int route_genid;

bool route_before(const struct fib_route &a, const struct fib_route &b) {
  if (a.plen != b.plen) return a.plen > b.plen;
  if (a.metric != b.metric) return a.metric < b.metric;
  return a.seq < b.seq;
}

// RTNL. Publishes a copy of the current table with `add` inserted (when
// non-NULL) and every route for which drop() is true left out.
template <class Drop>
int fib_rebuild(const struct fib_route *add, Drop drop) {
  struct fib_table *old = rtnl_dereference(fib_main);
  unsigned int n = old ? old->n : 0, kept = 0;
  std::vector<char> gone(n);  // drop() is asked once per route
  for (unsigned int i = 0; i < n; i++) {
    gone[i] = drop(old->r[i]);
    if (!gone[i]) kept++;
  }
  unsigned int total = kept + (add ? 1 : 0);
  struct fib_table *t = nullptr;
  if (total) {
    // Host configuration: counted as live (it is kfree'd), never failed.
    t = static_cast<struct fib_table *>(kern::host_kzalloc(sizeof(*t) + total * sizeof(struct fib_route)));
    if (!t) return -ENOMEM;
    unsigned int j = 0;
    bool placed = !add;
    for (unsigned int i = 0; i < n; i++) {
      if (gone[i]) continue;
      if (!placed && route_before(*add, old->r[i])) {
        t->r[j++] = *add;
        placed = true;
      }
      t->r[j++] = old->r[i];
    }
    if (!placed) t->r[j++] = *add;
    t->n = j;
  }
  rcu_assign_pointer(fib_main, t);
  if (old) kfree_rcu(old, rcu);
  return 0;
}

// RCU. The connected prefix of dev that holds addr.
bool on_link(const struct net_device *dev, __be32 addr) {
  struct fib_table *t = rcu_dereference(fib_main);
  for (unsigned int i = 0; t && i < t->n; i++) {
    const struct fib_route &r = t->r[i];
    if (r.dev == dev && !r.gw && (addr & r.mask) == r.dst) return true;
  }
  return false;
}

unsigned int ipv4_mtu(const struct dst_entry *dst) {
  const struct rtable *rt = (const struct rtable *)dst;
  unsigned int mtu = rt->rt_pmtu;
  if (!mtu) mtu = rt->rt_mtu;
  if (!mtu) mtu = READ_ONCE(dst->dev->mtu);
  return mtu;
}

struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32) {
  return dst_rtable(dst)->rt_genid == rt_genid_ipv4(dev_net(dst->dev)) ? dst : nullptr;
}

const struct dst_ops ipv4_dst_ops = {AF_INET, ipv4_mtu, nullptr, ipv4_dst_check};

void dst_destroy(struct dst_entry *dst) {
  if (dst->ops->destroy) dst->ops->destroy(dst);
  dev_put(dst->dev);
  kfree(dst);
}

void dst_destroy_rcu(struct rcu_head *head) { dst_destroy(container_of(head, struct dst_entry, rcu_head)); }

}  // namespace

int rt_genid_ipv4(const struct net *) { return __atomic_load_n(&route_genid, __ATOMIC_ACQUIRE); }
void rt_genid_bump_ipv4(struct net *) { __atomic_add_fetch(&route_genid, 1, __ATOMIC_RELEASE); }

// --- destination entries
void dst_init(struct dst_entry *dst, const struct dst_ops *ops, struct net_device *dev, short initial_obsolete,
              unsigned short flags) {
  dst->dev = dev;
  dev_hold(dev);
  dst->ops = ops;
  dst->obsolete = initial_obsolete;
  dst->flags = flags;
  dst->lastuse = jiffies;
  atomic_set(&dst->__refcnt, 1);
}

void dst_release(struct dst_entry *dst) {
  if (!dst) return;
  int left = __atomic_sub_fetch(&dst->__refcnt.counter, 1, __ATOMIC_ACQ_REL);
  if (unlikely(left < 0)) {
    pr_warn("dst_release underflow\n");
    return;
  }
  if (left == 0) call_rcu(&dst->rcu_head, dst_destroy_rcu);
}

void dst_release_immediate(struct dst_entry *dst) {
  if (!dst) return;
  int left = __atomic_sub_fetch(&dst->__refcnt.counter, 1, __ATOMIC_ACQ_REL);
  if (unlikely(left < 0)) {
    pr_warn("dst_release_immediate underflow\n");
    return;
  }
  if (left == 0) dst_destroy(dst);
}

// --- FIB changes
namespace {

// RTNL. The checks and the insertion every add shares.
int route_insert(struct fib_route r, struct netlink_ext_ack *extack) {
  if (!r.dev || r.plen < 0 || r.plen > 32) return -EINVAL;
  struct in_device *in_dev = __in_dev_get_rtnl(r.dev);
  if (!in_dev || in_dev->dead) {
    NL_SET_ERR_MSG(extack, "Nexthop device has no IPv4 configuration");
    return -ENODEV;
  }
  if (!(r.dev->flags & IFF_UP)) {
    // A down device has no routes: they come back with it (connected
    // ones) or from the host (the rest).
    NL_SET_ERR_MSG(extack, "Nexthop device is not up");
    return -ENETDOWN;
  }
  __be32 gw = r.gw;
  if (gw && (ipv4_is_multicast(gw) || ipv4_is_lbcast(gw) || ipv4_is_zeronet(gw))) {
    NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
    return -EINVAL;
  }
  if (gw && r.onlink) {
    // On-link: the host says the gateway is on the device's link, so it
    // need not be inside a connected prefix; it must still be another host.
    if (__ip_dev_find(&init_net, gw, false)) {
      NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
      return -EINVAL;
    }
  } else if (gw) {
    kern::rcu_guard g;
    if (!on_link(r.dev, gw)) {  // a gateway must be on a connected prefix
      NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
      return -ENETUNREACH;
    }
  }
  r.mask = inet_make_mask(r.plen);
  r.dst &= r.mask;
  r.seq = ++fib_seq;
  struct fib_table *t = rtnl_dereference(fib_main);
  for (unsigned int i = 0; t && i < t->n; i++) {
    const struct fib_route &o = t->r[i];
    if (o.dst == r.dst && o.plen == r.plen && o.gw == gw && o.dev == r.dev && o.metric == r.metric) {
      NL_SET_ERR_MSG(extack, "Route already exists");
      return -EEXIST;
    }
  }
  return fib_rebuild(&r, [](const struct fib_route &) { return false; });
}

// RTNL. Removes the first route that matches; metric NULL matches any.
int route_remove(__be32 dst, int plen, __be32 gw, const struct net_device *dev, const u32 *metric) {
  if (plen < 0 || plen > 32) return -EINVAL;
  __be32 mask = inet_make_mask(plen);
  bool found = false;
  auto match = [&](const struct fib_route &r) {
    bool m = !found && r.plen == plen && r.dst == (dst & mask) && (!gw || r.gw == gw) && (!dev || r.dev == dev) &&
             (!metric || r.metric == *metric);
    if (m) found = true;
    return m;
  };
  int err = fib_rebuild(nullptr, match);
  if (err) return err;
  return found ? 0 : -ESRCH;
}

// RTNL. The route kinds kern holds: IPv4, one next hop, unicast routes of
// the main table. The local table's local and broadcast routes are what kern
// derives from the addresses (-EEXIST, as an add of a route already there).
// 0 when cfg describes a main-table unicast route; else the errno, with the
// reason in extack.
int cfg_check(const struct fib_config *cfg, struct net_device **dev, struct netlink_ext_ack *extack) {
  if (cfg->fc_family != AF_INET) {
    NL_SET_ERR_MSG(extack, "Only IPv4 routes are supported");
    return -EAFNOSUPPORT;
  }
  if (cfg->fc_nhs > 1) {
    NL_SET_ERR_MSG(extack, "Multipath routes are not supported");
    return -EOPNOTSUPP;
  }
  if (cfg->fc_dst_len > 32) {
    NL_SET_ERR_MSG(extack, "Invalid prefix length");
    return -EINVAL;
  }
  if (cfg->fc_table == RT_TABLE_LOCAL && (cfg->fc_type == RTN_LOCAL || cfg->fc_type == RTN_BROADCAST)) {
    NL_SET_ERR_MSG(extack, "Local and broadcast routes follow the addresses");
    return -EEXIST;
  }
  if (cfg->fc_table != RT_TABLE_MAIN && cfg->fc_table != RT_TABLE_UNSPEC && cfg->fc_table != RT_TABLE_LOCAL) {
    NL_SET_ERR_MSG(extack, "Only the main and local tables are supported");
    return -EOPNOTSUPP;
  }
  if (cfg->fc_type != RTN_UNICAST || cfg->fc_table == RT_TABLE_LOCAL) {
    NL_SET_ERR_MSG(extack, "Only unicast routes are supported");
    return -EOPNOTSUPP;
  }
  *dev = nullptr;
  if (cfg->fc_oif) {
    *dev = __dev_get_by_index(&init_net, cfg->fc_oif);
    if (!*dev) {
      NL_SET_ERR_MSG(extack, "Nexthop device not found");
      return -ENODEV;
    }
  }
  return 0;
}

}  // namespace

int fib_route_add(struct net *net, __be32 dst, int plen, __be32 gw, struct net_device *dev, unsigned int mtu,
                  u32 metric) {
  ASSERT_RTNL();
  if (!net_eq(net, &init_net)) return -EINVAL;
  struct fib_route r = {};
  r.dst = dst;
  r.plen = plen;
  r.gw = gw;
  r.dev = dev;
  r.mtu = mtu;
  r.metric = metric;
  return route_insert(r, nullptr);
}

int fib_route_del(struct net *, __be32 dst, int plen, __be32 gw, struct net_device *dev) {
  ASSERT_RTNL();
  return route_remove(dst, plen, gw, dev, nullptr);
}

int fib_table_insert(struct net *net, const struct fib_config *cfg, struct netlink_ext_ack *extack) {
  ASSERT_RTNL();
  if (!net_eq(net, &init_net)) return -EINVAL;
  struct net_device *dev;
  int err = cfg_check(cfg, &dev, extack);
  if (err) return err;
  if (!dev) {
    NL_SET_ERR_MSG(extack, "Nexthop device required");
    return -EINVAL;
  }
  __be32 mask = inet_make_mask(cfg->fc_dst_len);
  if (!cfg->fc_gw4) {
    // The host's own connected route of an address: kern made it with the
    // address, whatever the host's metric for it.
    struct fib_table *t = rtnl_dereference(fib_main);
    for (unsigned int i = 0; t && i < t->n; i++) {
      const struct fib_route &o = t->r[i];
      if (o.connected && o.dev == dev && o.plen == cfg->fc_dst_len && o.dst == (cfg->fc_dst & mask)) {
        NL_SET_ERR_MSG(extack, "The address's connected route exists");
        return -EEXIST;
      }
    }
  }
  struct fib_route r = {};
  r.dst = cfg->fc_dst;
  r.plen = cfg->fc_dst_len;
  r.gw = cfg->fc_gw4;
  r.dev = dev;
  r.mtu = cfg->fc_mtu;
  r.metric = cfg->fc_priority;
  r.onlink = cfg->fc_flags & RTNH_F_ONLINK;
  return route_insert(r, extack);
}

int fib_table_delete(struct net *net, const struct fib_config *cfg, struct netlink_ext_ack *extack) {
  ASSERT_RTNL();
  if (!net_eq(net, &init_net)) return -EINVAL;
  struct net_device *dev;
  int err = cfg_check(cfg, &dev, extack);
  if (err) return err;
  err = route_remove(cfg->fc_dst, cfg->fc_dst_len, cfg->fc_gw4, dev,
                     cfg->fc_priority_given ? &cfg->fc_priority : nullptr);
  if (err == -ESRCH) NL_SET_ERR_MSG(extack, "No such route");
  return err;
}

int fib_add_connected(struct net *, struct net_device *dev, __be32 prefix, int plen) {
  ASSERT_RTNL();
  struct fib_route r = {};
  r.dst = prefix;
  r.plen = plen;
  r.dev = dev;
  r.connected = true;
  return route_insert(r, nullptr);
}

void fib_del_connected(struct net *, struct net_device *dev, __be32 prefix, int plen) {
  ASSERT_RTNL();
  // The prefix goes, and gateways that were reachable only through it.
  __be32 mask = inet_make_mask(plen);
  auto drop = [&](const struct fib_route &r) {
    if (r.dev != dev) return false;
    if (!r.gw) return r.plen == plen && r.dst == prefix;
    return !r.onlink && (r.gw & mask) == prefix;
  };
  if (fib_rebuild(nullptr, drop)) pr_err("fib: out of memory removing a prefix of %s\n", dev->name);
}

void fib_flush_dev(struct net *, struct net_device *dev) {
  ASSERT_RTNL();
  if (fib_rebuild(nullptr, [dev](const struct fib_route &r) { return r.dev == dev; }))
    pr_err("fib: out of memory flushing %s\n", dev->name);
}

// --- lookups
struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *fl4, const struct sock *) {
  if (!net_eq(net, &init_net)) return (struct rtable *)ERR_PTR(-EINVAL);
  kern::rcu_guard g;
  int genid = rt_genid_ipv4(net);  // before the table: see route_genid
  __be32 daddr = fl4->daddr;
  if (!daddr) return (struct rtable *)ERR_PTR(-ENETUNREACH);
  if (fl4->saddr) {
    if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
      return (struct rtable *)ERR_PTR(-EINVAL);
    if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(net, fl4->saddr, false))
      return (struct rtable *)ERR_PTR(-EINVAL);
  }
  struct net_device *dev_out = nullptr;
  if (fl4->flowi4_oif) {
    dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
    if (!dev_out || !netif_running(dev_out) || !__in_dev_get_rcu(dev_out)) return (struct rtable *)ERR_PTR(-ENODEV);
  }
  u16 type = RTN_UNICAST;
  if (ipv4_is_lbcast(daddr)) type = RTN_BROADCAST;
  else if (ipv4_is_multicast(daddr)) type = RTN_MULTICAST;
  if (type != RTN_UNICAST && !dev_out) return (struct rtable *)ERR_PTR(-EINVAL);

  const struct fib_route *hit = nullptr;
  struct fib_table *t = rcu_dereference(fib_main);
  if (type == RTN_UNICAST) {
    for (unsigned int i = 0; t && i < t->n; i++) {
      const struct fib_route &r = t->r[i];
      if ((daddr & r.mask) != r.dst) continue;
      if (dev_out && r.dev != dev_out) continue;
      if (!netif_running(r.dev)) continue;
      struct in_device *in_dev = __in_dev_get_rcu(r.dev);
      if (!in_dev || READ_ONCE(in_dev->dead)) continue;
      hit = &r;
      break;
    }
    // With an output device and no route through it, the destination is
    // taken to be on its link (as the kernel does).
    if (!hit && !dev_out) return (struct rtable *)ERR_PTR(-ENETUNREACH);
  }
  struct net_device *dev = hit ? hit->dev : dev_out;
  auto *rt = static_cast<struct rtable *>(kzalloc(sizeof(struct rtable), GFP_ATOMIC));
  if (!rt) return (struct rtable *)ERR_PTR(-ENOMEM);
  dst_init(&rt->dst, &ipv4_dst_ops, dev, DST_OBSOLETE_FORCE_CHK, 0);
  rt->dst.output = ip_output;
  rt->rt_type = type;
  rt->rt_genid = genid;
  rt->rt_iif = 0;
  if (hit && hit->gw) {
    rt->rt_gw_family = AF_INET;
    rt->rt_gw4 = hit->gw;
    rt->rt_uses_gateway = 1;
  }
  rt->rt_mtu = hit ? hit->mtu : 0;
  if (!fl4->saddr) fl4->saddr = inet_select_addr(dev, rt->rt_uses_gateway ? rt->rt_gw4 : daddr, RT_SCOPE_UNIVERSE);
  return rt;
}

unsigned int inet_addr_type(struct net *net, __be32 addr) {
  if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr)) return RTN_BROADCAST;
  if (ipv4_is_multicast(addr)) return RTN_MULTICAST;
  kern::rcu_guard g;
  if (__ip_dev_find(net, addr, false)) return RTN_LOCAL;
  struct fib_table *t = rcu_dereference(fib_main);
  for (unsigned int i = 0; t && i < t->n; i++) {
    const struct fib_route &r = t->r[i];
    if ((addr & r.mask) != r.dst) continue;
    if (!r.gw && r.plen < 31 && addr == (r.dst | ~r.mask)) return RTN_BROADCAST;
    return RTN_UNICAST;
  }
  return RTN_UNREACHABLE;
}

struct neighbour *ip_neigh_for_gw(struct rtable *rt, struct sk_buff *skb, bool *is_v6gw) {
  *is_v6gw = false;
  struct net_device *dev = rt->dst.dev;
  if (rt->rt_gw_family == AF_INET) return ip_neigh_gw4(dev, rt->rt_gw4);
  if (rt->rt_gw_family) return (struct neighbour *)ERR_PTR(-EAFNOSUPPORT);
  return ip_neigh_gw4(dev, ip_hdr(skb)->daddr);
}
