// rtnetlink messages into plain structs, with libmnl's attribute walk
// (written out: the mnl_attr_for_each macros are not C++). Kern-free.
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>

#include "qel_linux/rtnl_mirror.h"

namespace qel::rtnl {
namespace {

// Calls fn(attr) for each whole attribute after a family header of `hdr`
// bytes; false when the message is shorter than that header or its length
// lies beyond `len`.
template <class F>
bool each_attr(const struct nlmsghdr *nlh, size_t len, size_t hdr, F fn) {
  // The buffer must hold a netlink header before nlmsg_len may be read. With the 16-byte ifinfomsg
  // the least length is 16 + 16 = 32.
  if (len < sizeof(*nlh) || nlh->nlmsg_len > len || nlh->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(hdr)) return false;
  const struct nlattr *a = (const struct nlattr *)mnl_nlmsg_get_payload_offset(nlh, hdr);
  int rem = (int)((const char *)mnl_nlmsg_get_payload_tail(nlh) - (const char *)a);
  while (mnl_attr_ok(a, rem)) {
    fn(a);
    // Uses a->nla_len, so it must come before a moves on.
    rem -= (int)MNL_ALIGN(a->nla_len);
    a = mnl_attr_next(a);
  }
  return true;
}

// Stops at the first NUL or at the payload's end, so a name without a terminator is not read past
// its attribute.
std::string str_of(const struct nlattr *a) {
  const char *p = (const char *)mnl_attr_get_payload(a);
  size_t n = mnl_attr_get_payload_len(a);
  return std::string(p, strnlen(p, n));
}

// A short payload leaves *v as it was. The bytes are not swapped, so IPv4 addresses stay in
// network order.
bool u32_of(const struct nlattr *a, uint32_t *v) {
  if (mnl_attr_get_payload_len(a) < 4) return false;
  *v = mnl_attr_get_u32(a);
  return true;
}

}  // namespace

// Leaves out other tables, special types such as local or blackhole, multipath routes (their next
// hops are not parsed) and routes without an output device.
bool rtnl_route::mirrorable() const { return table == RT_TABLE_MAIN && type == RTN_UNICAST && !multipath && oif != 0; }
bool rtnl_route::onlink() const { return flags & RTNH_F_ONLINK; }

// Collects into a local and moves it to *out at the end, so a refused message leaves *out
// untouched. The type test up front lets a caller try the three parsers in turn on one message.
bool parse_link(const struct nlmsghdr *nlh, size_t len, rtnl_link *out) {
  if (len < sizeof(*nlh) || (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK)) return false;
  rtnl_link l;
  bool named = false, carrier_attr = false;
  uint8_t carrier = 0;
  bool ok = each_attr(nlh, len, sizeof(struct ifinfomsg), [&](const struct nlattr *a) {
    switch (mnl_attr_get_type(a)) {
      case IFLA_IFNAME:
        l.name = str_of(a);
        named = !l.name.empty();
        break;
      case IFLA_MTU: u32_of(a, &l.mtu); break;
      case IFLA_ADDRESS: {
        const uint8_t *p = (const uint8_t *)mnl_attr_get_payload(a);
        l.mac.assign(p, p + mnl_attr_get_payload_len(a));
        break;
      }
      case IFLA_IFALIAS: l.alias = str_of(a); break;
      case IFLA_MASTER: {
        uint32_t m = 0;
        if (u32_of(a, &m)) l.master = (int)m;
        break;
      }
      case IFLA_CARRIER:
        if (mnl_attr_get_payload_len(a) >= 1) {
          carrier_attr = true;
          carrier = mnl_attr_get_u8(a);
        }
        break;
      // The payload is itself a run of attributes, walked like the outer one. rem is signed
      // because rounding can overshoot: 9 bytes left and an nla_len of 9 give 9 - 12 = -3, which
      // mnl_attr_ok refuses.
      case IFLA_LINKINFO:

      {
        const struct nlattr *n = (const struct nlattr *)mnl_attr_get_payload(a);
        int rem = (int)mnl_attr_get_payload_len(a);
        while (mnl_attr_ok(n, rem)) {
          if (mnl_attr_get_type(n) == IFLA_INFO_KIND) l.kind = str_of(n);
          rem -= (int)MNL_ALIGN(n->nla_len);
          n = mnl_attr_next(n);
        }
      } break;
      default: break;  // unknown or unused
    }
  });
  if (!ok || !named) return false;
  // The family header may be read now because each_attr has checked that the message holds it.
  const struct ifinfomsg *ifi = (const struct ifinfomsg *)mnl_nlmsg_get_payload(nlh);
  // The bridge's own notes about its ports (AF_BRIDGE, an RTM_DELLINK when
  // a port leaves) are not about the device.
  if (ifi->ifi_family != AF_UNSPEC) return false;
  l.ifindex = ifi->ifi_index;
  l.up = ifi->ifi_flags & IFF_UP;
  // The attribute wins over the flag: a carrier of 0 gives false even with IFF_LOWER_UP set.
  l.carrier = carrier_attr ? carrier != 0 : (ifi->ifi_flags & IFF_LOWER_UP) != 0;
  l.bridge = l.kind == "bridge";
  if (l.ifindex <= 0) return false;
  *out = std::move(l);
  return true;
}

bool parse_addr(const struct nlmsghdr *nlh, size_t len, rtnl_addr *out) {
  if (len < sizeof(*nlh) || (nlh->nlmsg_type != RTM_NEWADDR && nlh->nlmsg_type != RTM_DELADDR)) return false;
  rtnl_addr r;
  bool local = false, address = false;
  uint32_t addr_v = 0;
  bool ok = each_attr(nlh, len, sizeof(struct ifaddrmsg), [&](const struct nlattr *a) {
    switch (mnl_attr_get_type(a)) {
      // On a point-to-point device IFA_LOCAL is the own address and IFA_ADDRESS the peer's. They
      // are kept apart and settled after the walk, so their order in the message does not matter.
      case IFA_LOCAL: local = u32_of(a, &r.addr); break;
      case IFA_ADDRESS: address = u32_of(a, &addr_v); break;
      case IFA_BROADCAST: u32_of(a, &r.broadcast); break;
      case IFA_LABEL: r.label = str_of(a); break;
      default: break;
    }
  });
  if (!ok) return false;
  const struct ifaddrmsg *ifa = (const struct ifaddrmsg *)mnl_nlmsg_get_payload(nlh);
  // The family is tested after the walk, so 4 bytes of an IPv6 address may have been read by then;
  // they are discarded with r.
  if (ifa->ifa_family != AF_INET || (!local && !address)) return false;
  if (!local) r.addr = addr_v;
  r.ifindex = (int)ifa->ifa_index;
  r.prefixlen = ifa->ifa_prefixlen;
  *out = std::move(r);
  return true;
}

bool parse_route(const struct nlmsghdr *nlh, size_t len, rtnl_route *out) {
  if (len < sizeof(*nlh) || (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE)) return false;
  rtnl_route r;
  bool table_attr = false;
  bool ok = each_attr(nlh, len, sizeof(struct rtmsg), [&](const struct nlattr *a) {
    uint32_t v = 0;
    switch (mnl_attr_get_type(a)) {
      case RTA_DST: u32_of(a, &r.dst); break;
      case RTA_GATEWAY: u32_of(a, &r.gateway); break;
      case RTA_OIF:
        if (u32_of(a, &v)) r.oif = (int)v;
        break;
      case RTA_PRIORITY: u32_of(a, &r.priority); break;
      // The header's rtm_table is one byte, so a table such as 1000 fits just in this attribute;
      // the byte is used when the attribute is absent or short.
      case RTA_TABLE: table_attr = u32_of(a, &r.table); break;
      case RTA_MULTIPATH: r.multipath = true; break;
      default: break;
    }
  });
  if (!ok) return false;
  const struct rtmsg *rtm = (const struct rtmsg *)mnl_nlmsg_get_payload(nlh);
  if (rtm->rtm_family != AF_INET) return false;
  r.dst_len = rtm->rtm_dst_len;
  r.scope = rtm->rtm_scope;
  r.type = rtm->rtm_type;
  r.protocol = rtm->rtm_protocol;
  r.flags = rtm->rtm_flags;
  if (!table_attr) r.table = rtm->rtm_table;
  *out = r;
  return true;
}

// Keeps the messages' order, which apply() depends on: a delete followed by a new must not be
// swapped. Other types and messages their parser refuses give no event.
std::vector<event> parse_events(const void *buf, size_t len) {
  std::vector<event> out;
  const struct nlmsghdr *nlh = (const struct nlmsghdr *)buf;
  int rem = (int)len;
  while (mnl_nlmsg_ok(nlh, rem)) {
    event e;
    // mnl_nlmsg_ok has checked that this length lies within what is left of the buffer.
    size_t n = nlh->nlmsg_len;
    switch (nlh->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        if (parse_link(nlh, n, &e.link)) e.kind = nlh->nlmsg_type == RTM_NEWLINK ? event::new_link : event::del_link;
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        if (parse_addr(nlh, n, &e.addr)) e.kind = nlh->nlmsg_type == RTM_NEWADDR ? event::new_addr : event::del_addr;
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        if (parse_route(nlh, n, &e.route))
          e.kind = nlh->nlmsg_type == RTM_NEWROUTE ? event::new_route : event::del_route;
        break;
      default: break;
    }
    if (e.kind != event::none) out.push_back(std::move(e));
    nlh = mnl_nlmsg_next(nlh, &rem);
  }
  return out;
}

namespace {
// The identity of an object in its list (what a replacement matches).
bool same_addr(const rtnl_addr &a, const rtnl_addr &b) {
  // Label and broadcast are left out, so an address announced with a new label replaces the old
  // entry instead of standing beside it.
  return a.ifindex == b.ifindex && a.addr == b.addr && a.prefixlen == b.prefixlen;
}
// Type, scope, protocol and flags are not part of the identity; a route that differs just in these
// is replaced.
bool same_route(const rtnl_route &a, const rtnl_route &b) {
  return a.table == b.table && a.dst == b.dst && a.dst_len == b.dst_len && a.priority == b.priority && a.oif == b.oif &&
         a.gateway == b.gateway;
}
// Erases the first match, then appends when add is set. A replaced object moves to the end, and
// deleting an absent one does nothing. diff() looks objects up by value or ifindex, so the order
// does not matter to it.
template <class T, class Same>
void put(std::vector<T> *v, const T &x, bool add, Same same) {
  auto it = std::find_if(v->begin(), v->end(), [&](const T &y) { return same(x, y); });
  if (it != v->end()) v->erase(it);
  if (add) v->push_back(x);
}
}  // namespace

// Brings the snapshot forward by one event; events have to be applied in the order they were
// received.
void apply(snapshot *s, const event &e) {
  auto same_link = [](const rtnl_link &a, const rtnl_link &b) { return a.ifindex == b.ifindex; };
  switch (e.kind) {
    case event::new_link:
      put(&s->links, e.link, true, same_link);
      // A device that goes down loses its IPv4 routes without any
      // RTM_DELROUTE being sent (the kernel flushes them quietly), all but
      // the local routes of its own addresses.
      if (!e.link.up)
        std::erase_if(s->routes, [&](const rtnl_route &r) { return r.oif == e.link.ifindex && r.type != RTN_LOCAL; });
      break;
    case event::del_link:
      put(&s->links, e.link, false, same_link);
      // The kernel removes a device's addresses and routes with it.
      std::erase_if(s->addrs, [&](const rtnl_addr &a) { return a.ifindex == e.link.ifindex; });
      // Local routes go too here, unlike when the device is merely down.
      std::erase_if(s->routes, [&](const rtnl_route &r) { return r.oif == e.link.ifindex; });
      break;
    case event::new_addr: put(&s->addrs, e.addr, true, same_addr); break;
    case event::del_addr: put(&s->addrs, e.addr, false, same_addr); break;
    case event::new_route: put(&s->routes, e.route, true, same_route); break;
    case event::del_route: put(&s->routes, e.route, false, same_route); break;
    case event::none: break;
  }
}

}  // namespace qel::rtnl
