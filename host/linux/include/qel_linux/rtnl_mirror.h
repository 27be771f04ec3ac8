// The rtnetlink mirror's reader: the namespace's links, IPv4 addresses and
// main-table IPv4 routes as plain structs, from a dump or from events, and
// the ordered difference of two snapshots. No kern header here: applying
// a change list to kern lives elsewhere.
//
// The apply layer (not built yet) is meant to take the change list in order:
//   struct rtnl_apply { virtual void link_added(const rtnl_link &) = 0;
//                       virtual void link_changed(const rtnl_link &old, const rtnl_link &now) = 0;
//                       virtual void link_removed(const rtnl_link &) = 0;
//                       virtual void addr(bool add, const rtnl_addr &) = 0;
//                       virtual void route(bool add, const rtnl_route &) = 0; };
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct nlmsghdr;

namespace qel::rtnl {

struct rtnl_link {
  int ifindex = 0;
  std::string name;
  unsigned int mtu = 0;
  std::vector<uint8_t> mac;  // IFLA_ADDRESS as given (6 bytes on Ethernet)
  std::string alias;
  std::string kind;      // IFLA_INFO_KIND ("veth", "bridge"), empty when none
  bool bridge = false;   // kind "bridge"
  int master = 0;        // IFLA_MASTER, 0 when none
  bool up = false;       // IFF_UP
  bool carrier = false;  // IFF_LOWER_UP, or IFLA_CARRIER when given
  bool operator==(const rtnl_link &) const = default;
};

struct rtnl_addr {
  int ifindex = 0;
  uint32_t addr = 0;  // network byte order (IFA_LOCAL, else IFA_ADDRESS)
  unsigned int prefixlen = 0;
  uint32_t broadcast = 0;  // network byte order, 0 when none
  std::string label;
  bool operator==(const rtnl_addr &) const = default;
};

struct rtnl_route {
  uint32_t dst = 0;  // network byte order
  unsigned int dst_len = 0;
  uint32_t gateway = 0;  // network byte order, 0 when none
  int oif = 0;
  uint32_t priority = 0;
  unsigned int scope = 0, type = 0, protocol = 0;
  unsigned int flags = 0;  // rtm_flags (RTNH_F_ONLINK, ...)
  uint32_t table = 0;      // RTA_TABLE, else rtm_table
  bool multipath = false;  // RTA_MULTIPATH present (the nexthops are not read)
  // What kern's FIB can hold: a unicast route of the main table on one
  // device; the others are read and reported, not mirrored.
  bool mirrorable() const;
  bool onlink() const;
  bool operator==(const rtnl_route &) const = default;
};

struct snapshot {
  std::vector<rtnl_link> links;
  std::vector<rtnl_addr> addrs;
  std::vector<rtnl_route> routes;
};

// --- parsing one message. Each returns false (out untouched) when the
// message is not of its kind, is truncated, or lacks what identifies the
// object (a link's IFLA_IFNAME, an address's IFA_LOCAL/IFA_ADDRESS);
// unknown attributes are skipped. `len` is the bytes available at nlh.
bool parse_link(const struct nlmsghdr *nlh, size_t len, rtnl_link *out);
bool parse_addr(const struct nlmsghdr *nlh, size_t len, rtnl_addr *out);    // AF_INET only
bool parse_route(const struct nlmsghdr *nlh, size_t len, rtnl_route *out);  // AF_INET only

// An event: what changed, parsed (RTM_NEW*/RTM_DEL*).
struct event {
  enum kind_t { none, new_link, del_link, new_addr, del_addr, new_route, del_route } kind = none;
  rtnl_link link;
  rtnl_addr addr;
  rtnl_route route;
};
// Every message of a datagram as events (unparsable ones skipped).
std::vector<event> parse_events(const void *buf, size_t len);
// Applies events to a snapshot, as a fresh dump would now show it.
void apply(snapshot *s, const event &e);

// --- the ordered difference from `was` to `now`
struct change {
  enum kind_t {
    route_removed,
    addr_removed,
    link_removed,
    link_added,
    link_renamed,
    link_mtu,
    link_mac,
    link_alias,
    link_master,
    link_up,
    link_down,
    link_carrier,
    addr_added,
    route_added,
  } kind;
  rtnl_link link;  // the link as now (as was, for link_removed)
  rtnl_addr addr;
  rtnl_route route;
};
// Removals first (routes, then addresses, then links), then links added and
// changed (in ifindex order), then addresses and routes added: so a
// device's routes go before the device and a new device comes before its
// addresses and routes. A link whose kind changed counts as removed and added.
std::vector<change> diff(const snapshot &was, const snapshot &now);

// --- sockets (NETLINK_ROUTE of the calling thread's network namespace)
// A dump of links, IPv4 addresses and IPv4 routes (every table): 0 or -errno.
int dump(snapshot *out);

class events {
 public:
  events() = default;
  ~events();
  events(const events &) = delete;
  events &operator=(const events &) = delete;
  // Subscribes to RTMGRP_LINK, RTMGRP_IPV4_IFADDR, RTMGRP_IPV4_ROUTE: 0 or -errno.
  int open();
  int fd() const;  // to poll
  // Reads what is queued without blocking: 0 (nothing more), 1 events were
  // appended, -ENOBUFS events were lost (re-dump and diff), or -errno.
  int read(std::vector<event> *out);

 private:
  struct mnl_socket *sock_ = nullptr;
};

}  // namespace qel::rtnl
