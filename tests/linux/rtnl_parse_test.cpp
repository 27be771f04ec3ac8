// The mirror's reader on hand-built rtnetlink messages (attributes missing,
// unknown, truncated), events applied to a snapshot, and the ordered diff
// of snapshot pairs.
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <functional>
#include <string>
#include <vector>

#include "qel_linux/rtnl_mirror.h"
#include "sim/netlink.h"

namespace {

using namespace qel::rtnl;
using sim::nl::attrs;
using sim::nl::bytes;
using sim::nl::msg;

uint32_t ip(int a, int b, int c, int d) {
  uint8_t x[4] = {(uint8_t)a, (uint8_t)b, (uint8_t)c, (uint8_t)d};
  uint32_t v;
  memcpy(&v, x, 4);
  return v;
}
const bytes kMac = {0x02, 0, 0, 0, 0, 0x11};

// Writes only the netlink header and the fixed ifinfomsg; callers chain the attributes after it,
// which is where a parser looks for them. Fields not set here are zero.
msg link_msg(int ifindex, unsigned flags, uint16_t type = RTM_NEWLINK, uint8_t family = AF_UNSPEC) {
  struct ifinfomsg ifi {};
  ifi.ifi_family = family;
  ifi.ifi_index = ifindex;
  ifi.ifi_flags = flags;
  return msg(type, 0).append(&ifi, sizeof(ifi));
}
// Carries no address by itself. A caller has to add IFA_LOCAL or IFA_ADDRESS, and the bare message
// serves below as one that must be refused.
msg addr_msg(int ifindex, unsigned prefixlen, uint8_t family = AF_INET, uint16_t type = RTM_NEWADDR) {
  struct ifaddrmsg ifa {};
  ifa.ifa_family = family;
  ifa.ifa_prefixlen = (uint8_t)prefixlen;
  ifa.ifa_index = (uint32_t)ifindex;
  return msg(type, 0).append(&ifa, sizeof(ifa));
}
// The table field of rtmsg is a single byte, so a table such as 1000 has to be given in RTA_TABLE
// by the caller. Scope and protocol are fixed here, and the expected routes built in the test
// below repeat the same two values.
msg route_msg(unsigned dst_len, uint8_t type = RTN_UNICAST, uint8_t table = RT_TABLE_MAIN, unsigned flags = 0,
              uint8_t family = AF_INET) {
  struct rtmsg r {};
  r.rtm_family = family;
  r.rtm_dst_len = (uint8_t)dst_len;
  r.rtm_table = table;
  r.rtm_type = type;
  r.rtm_scope = RT_SCOPE_UNIVERSE;
  r.rtm_protocol = RTPROT_STATIC;
  r.rtm_flags = flags;
  return msg(RTM_NEWROUTE, 0).append(&r, sizeof(r));
}

// A view into the buffer, valid until the vector is resized or destroyed. It checks no length, so
// the parsers are given the real size beside it.
const struct nlmsghdr *hdr(const bytes &b) { return (const struct nlmsghdr *)b.data(); }

// What the message with every attribute should parse to. Each accepted case starts from this and
// changes only the fields in which its message differs, so a change here must be matched in the
// messages of the links test.
rtnl_link full_link() {
  rtnl_link l;
  l.ifindex = 4;
  l.name = "br0";
  l.mtu = 1500;
  l.mac = kMac;
  l.alias = "uplink";
  l.kind = "bridge";
  l.bridge = true;
  l.master = 0;
  l.up = true;
  l.carrier = true;
  return l;
}

TEST(rtnl_parse, links) {
  struct tcase {
    const char *what;
    bytes m;
    bool ok;
    // Null for messages that must be refused; the loop moves on before it would be called.
    std::function<void(rtnl_link &)> expect;  // from full_link()
  };
  // Leaves out IFLA_LINKINFO so that a case can omit it or place it after other attributes.
  auto base = [] {
    return link_msg(4, IFF_UP | IFF_LOWER_UP)
        .str(IFLA_IFNAME, "br0")
        .u32(IFLA_MTU, 1500)
        .raw(IFLA_ADDRESS, kMac)
        .str(IFLA_IFALIAS, "uplink");
  };
  attrs bridge_info = attrs().str(IFLA_INFO_KIND, "bridge");
  bytes whole = base().nest(IFLA_LINKINFO, bridge_info);
  bytes truncated = whole;
  // The cut falls inside the trailing linkinfo, so name, MTU and MAC are still whole. The parser
  // must refuse the message all the same, not return a partly filled link.
  truncated.resize(truncated.size() - 8);  // nlmsg_len says more than there is
  const tcase cases[] = {
      {"every attribute", whole, true, [](rtnl_link &) {}},
      {"unknown attributes skipped", base().u32(999, 7).nest(IFLA_LINKINFO, bridge_info).u8(IFLA_OPERSTATE, 6), true,
       [](rtnl_link &) {}},
      {"no linkinfo: no kind, not a bridge", base(), true,
       [](rtnl_link &l) {
         l.kind = "";
         l.bridge = false;
       }},
      {"veth with a master, down",
       link_msg(4, 0)
           .str(IFLA_IFNAME, "br0")
           .u32(IFLA_MTU, 1500)
           .raw(IFLA_ADDRESS, kMac)
           .str(IFLA_IFALIAS, "uplink")
           .u32(IFLA_MASTER, 9)
           .nest(IFLA_LINKINFO, attrs().str(IFLA_INFO_KIND, "veth")),
       true,
       [](rtnl_link &l) {
         // This message is built without base() because its interface flags are 0: that clears up,
         // and carrier as well, since no IFLA_CARRIER is present to say otherwise.
         l.kind = "veth";
         l.bridge = false;
         l.master = 9;
         l.up = false;
         l.carrier = false;
       }},
      {"IFLA_CARRIER overrides IFF_LOWER_UP", base().u8(IFLA_CARRIER, 0).nest(IFLA_LINKINFO, bridge_info), true,
       [](rtnl_link &l) { l.carrier = false; }},
      {"a bridge's note on its port (AF_BRIDGE)", link_msg(4, IFF_UP, RTM_DELLINK, AF_BRIDGE).str(IFLA_IFNAME, "br0"),
       false, nullptr},
      {"no name", link_msg(4, IFF_UP).u32(IFLA_MTU, 1500), false, nullptr},
      {"no ifindex", link_msg(0, IFF_UP).str(IFLA_IFNAME, "x"), false, nullptr},
      {"truncated", truncated, false, nullptr},
      {"family header cut", msg(RTM_NEWLINK, 0).append("abcd", 4), false, nullptr},
      {"an address message", addr_msg(4, 24).u32(IFA_LOCAL, ip(10, 0, 0, 1)), false, nullptr},
  };
  for (const tcase &c : cases) {
    SCOPED_TRACE(c.what);
    rtnl_link got;
    // A marker that shows whether a refused message wrote to the output.
    got.name = "untouched";
    ASSERT_EQ(parse_link(hdr(c.m), c.m.size(), &got), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.name, "untouched");
      // Calling the empty std::function of a refused case would throw.
      continue;
    }
    rtnl_link want = full_link();
    c.expect(want);
    EXPECT_EQ(got, want);
  }
}

TEST(rtnl_parse, addresses_and_routes) {
  rtnl_addr a;
  bytes m = addr_msg(3, 24)
                .u32(IFA_ADDRESS, ip(10, 0, 0, 1))
                .u32(IFA_LOCAL, ip(10, 0, 0, 2))
                .u32(IFA_BROADCAST, ip(10, 0, 0, 255))
                .str(IFA_LABEL, "eth0:1")
                .u32(IFA_FLAGS, 0x80);
  ASSERT_TRUE(parse_addr(hdr(m), m.size(), &a));
  EXPECT_EQ(a, (rtnl_addr{3, ip(10, 0, 0, 2), 24, ip(10, 0, 0, 255), "eth0:1"}));
  m = addr_msg(3, 32).u32(IFA_ADDRESS, ip(10, 0, 0, 1));  // peer-less: IFA_ADDRESS alone
  // The same object is parsed into again on purpose or not, it still holds the broadcast and label
  // of the first message, so expecting 0 and an empty label also checks that parse_addr clears old
  // values.
  ASSERT_TRUE(parse_addr(hdr(m), m.size(), &a));
  EXPECT_EQ(a, (rtnl_addr{3, ip(10, 0, 0, 1), 32, 0, ""}));
  // Three refusals: no address at all, an IPv6 address, and an IFA_LOCAL of two bytes where an
  // IPv4 address needs four.
  for (bytes bad : {(bytes)addr_msg(3, 24), (bytes)addr_msg(3, 64, AF_INET6).raw(IFA_ADDRESS, bytes(16, 1)),
                    (bytes)addr_msg(3, 24).u16(IFA_LOCAL, 1)}) {
    rtnl_addr x;
    EXPECT_FALSE(parse_addr(hdr(bad), bad.size(), &x));
  }

  struct rcase {
    const char *what;
    bytes m;
    rtnl_route want;
    bool mirrorable;
  };
  // Builds the expected route from the values that vary between cases; scope and protocol must
  // equal those set by route_msg.
  auto r = [](uint32_t dst, unsigned len, uint32_t gw, int oif, uint32_t prio, unsigned type, unsigned flags,
              uint32_t table, bool mp) {
    rtnl_route x;
    x.dst = dst, x.dst_len = len, x.gateway = gw, x.oif = oif, x.priority = prio, x.scope = RT_SCOPE_UNIVERSE;
    x.type = type, x.protocol = RTPROT_STATIC, x.flags = flags, x.table = table, x.multipath = mp;
    return x;
  };
  const rcase cases[] = {
      {"default via a gateway",
       route_msg(0)
           .u32(RTA_TABLE, RT_TABLE_MAIN)
           .u32(RTA_GATEWAY, ip(10, 0, 0, 1))
           .u32(RTA_OIF, 3)
           .u32(RTA_PRIORITY, 100)
           .u32(777, 1),
       r(0, 0, ip(10, 0, 0, 1), 3, 100, RTN_UNICAST, 0, RT_TABLE_MAIN, false), true},
      {"onlink",
       route_msg(24, RTN_UNICAST, RT_TABLE_MAIN, RTNH_F_ONLINK).u32(RTA_DST, ip(192, 0, 2, 0)).u32(RTA_OIF, 3),
       r(ip(192, 0, 2, 0), 24, 0, 3, 0, RTN_UNICAST, RTNH_F_ONLINK, RT_TABLE_MAIN, false), true},
      {"other table (RTA_TABLE beyond u8)",
       route_msg(0, RTN_UNICAST, RT_TABLE_COMPAT).u32(RTA_TABLE, 1000).u32(RTA_OIF, 3),
       r(0, 0, 0, 3, 0, RTN_UNICAST, 0, 1000, false), false},
      {"local type", route_msg(32, RTN_LOCAL, RT_TABLE_LOCAL).u32(RTA_DST, ip(10, 0, 0, 2)).u32(RTA_OIF, 3),
       r(ip(10, 0, 0, 2), 32, 0, 3, 0, RTN_LOCAL, 0, RT_TABLE_LOCAL, false), false},
      {"multipath", route_msg(0).raw(RTA_MULTIPATH, bytes(8, 0)), r(0, 0, 0, 0, 0, RTN_UNICAST, 0, RT_TABLE_MAIN, true),
       false},
  };
  for (const rcase &c : cases) {
    SCOPED_TRACE(c.what);
    rtnl_route got;
    // Routes that are not to be mirrored still parse. Another table, a local type or several next
    // hops only make mirrorable() false.
    ASSERT_TRUE(parse_route(hdr(c.m), c.m.size(), &got));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.mirrorable(), c.mirrorable);
  }
  // Depends on the onlink case staying second in the table. Its expected route was just found
  // equal to the parsed one, so this covers both.
  EXPECT_TRUE(cases[1].want.onlink());
  bytes v6 = route_msg(0, RTN_UNICAST, RT_TABLE_MAIN, 0, AF_INET6);
  bytes cut = route_msg(0);
  // Leaves 4 of the 12 bytes of rtmsg after the netlink header, so the family can be read but the
  // fixed header is incomplete.
  cut.resize(NLMSG_HDRLEN + 4);
  rtnl_route x;
  EXPECT_FALSE(parse_route(hdr(v6), v6.size(), &x));
  EXPECT_FALSE(parse_route(hdr(cut), cut.size(), &x));
}

// A datagram of several events, a truncated one at the end ignored;
// applied to a snapshot, a link's removal takes its addresses and routes.
TEST(rtnl_parse, events_apply_to_a_snapshot) {
  // The link appears twice, first with MTU 1500 and last with 9000, so that applying the messages
  // in order has to update the existing entry.
  bytes d = sim::nl::concat({link_msg(3, IFF_UP).str(IFLA_IFNAME, "eth0").u32(IFLA_MTU, 1500),
                             addr_msg(3, 24).u32(IFA_LOCAL, ip(10, 0, 0, 2)),
                             route_msg(24).u32(RTA_DST, ip(10, 0, 0, 0)).u32(RTA_OIF, 3),
                             link_msg(3, IFF_UP).str(IFLA_IFNAME, "eth0").u32(IFLA_MTU, 9000)});
  auto ev = parse_events(d.data(), d.size());
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, event::new_link);
  EXPECT_EQ(ev[1].kind, event::new_addr);
  EXPECT_EQ(ev[2].kind, event::new_route);
  snapshot s;
  for (auto &e : ev) apply(&s, e);
  // One link, not two: the second message for ifindex 3 replaced the first, which is why the MTU
  // is now 9000.
  ASSERT_EQ(s.links.size(), 1u);
  EXPECT_EQ(s.links[0].mtu, 9000u);
  EXPECT_EQ(s.addrs.size(), 1u);
  EXPECT_EQ(s.routes.size(), 1u);
  // Down: its routes go (the kernel sends no RTM_DELROUTE for them), its address stays.
  bytes down = link_msg(3, 0).str(IFLA_IFNAME, "eth0").u32(IFLA_MTU, 9000);
  for (auto &e : parse_events(down.data(), down.size())) apply(&s, e);
  EXPECT_EQ(s.addrs.size(), 1u);
  EXPECT_TRUE(s.routes.empty());
  // Replaying the first events brings eth0 up before the route is added again, and the closing
  // link message also has IFF_UP, so the route stays.
  for (auto &e : ev) apply(&s, e);
  EXPECT_EQ(s.routes.size(), 1u);
  bytes del = link_msg(3, 0, RTM_DELLINK).str(IFLA_IFNAME, "eth0");
  auto dev = parse_events(del.data(), del.size());
  ASSERT_EQ(dev.size(), 1u);
  // No separate address or route deletions are fed in; apply has to drop whatever refers to
  // ifindex 3 together with the link.
  apply(&s, dev[0]);
  EXPECT_TRUE(s.links.empty());
  EXPECT_TRUE(s.addrs.empty());
  EXPECT_TRUE(s.routes.empty());
}

// --- the diff
rtnl_link L(int idx, std::string name, std::string kind = "veth") {
  rtnl_link l;
  l.ifindex = idx, l.name = std::move(name), l.mtu = 1500, l.mac = kMac, l.kind = std::move(kind);
  // Reads l.kind, not the parameter, which was moved from on the line above.
  l.bridge = l.kind == "bridge", l.up = true, l.carrier = true;
  return l;
}
// A /24 with no broadcast and no label.
rtnl_addr A(int idx, uint32_t a) { return rtnl_addr{idx, a, 24, 0, ""}; }
rtnl_route R(int oif, uint32_t dst) {
  rtnl_route r;
  // Gateway and priority are left as rtnl_route sets them; the metric case below changes only
  // priority.
  r.dst = dst, r.dst_len = 24, r.oif = oif, r.table = RT_TABLE_MAIN, r.type = RTN_UNICAST;
  return r;
}

// Turns a change list into text such as "link_up(2) ", so that one string comparison checks kinds,
// order and count together. The names are indexed by change::kind, so the array must follow the
// order of that enum and grow with it.
std::string describe(const std::vector<change> &cs) {
  static const char *names[] = {"route_removed", "addr_removed", "link_removed", "link_added",  "link_renamed",
                                "link_mtu",      "link_mac",     "link_alias",   "link_master", "link_up",
                                "link_down",     "link_carrier", "addr_added",   "route_added"};
  std::string s;
  for (const change &c : cs) {
    s += names[c.kind];
    // Picks the index from the member that belongs to the kind of change: the outgoing interface
    // for routes, the owning interface for addresses, the link's own index otherwise.
    int idx = c.kind == change::route_removed || c.kind == change::route_added ? c.route.oif
              : c.kind == change::addr_removed || c.kind == change::addr_added ? c.addr.ifindex
                                                                               : c.link.ifindex;
    s += "(" + std::to_string(idx) + ") ";
  }
  return s;
}

TEST(rtnl_diff, snapshot_pairs_give_ordered_changes) {
  uint32_t a1 = ip(10, 0, 0, 1), a2 = ip(10, 0, 1, 1), n1 = ip(10, 0, 0, 0), n2 = ip(10, 0, 1, 0);
  // eth0 (2) has the only address and the only route; eth1 (3) has neither, so edits to it can
  // produce link changes alone.
  snapshot base{{L(2, "eth0"), L(3, "eth1")}, {A(2, a1)}, {R(2, n1)}};
  // Each call edits a fresh copy of base, so the cases do not affect one another.
  auto with = [&](std::function<void(snapshot &)> f) {
    snapshot s = base;
    f(s);
    return s;
  };
  struct tcase {
    const char *what;
    snapshot was, now;
    std::string changes;
  };
  const tcase cases[] = {
      {"nothing", base, base, ""},
      {"a link added with an address and a route: link first", base, with([&](snapshot &s) {
         // Pushed in the reverse of the expected order, so the link-first result has to come from
         // diff and not from how the vectors were filled.
         s.routes.push_back(R(4, n2));
         s.addrs.push_back(A(4, a2));
         s.links.push_back(L(4, "eth2"));
       }),
       "link_added(4) addr_added(4) route_added(4) "},
      {"a link removed with its address and route: routes, addresses, then the link", base, with([&](snapshot &s) {
         s.links.erase(s.links.begin());
         s.addrs.clear();
         s.routes.clear();
       }),
       "route_removed(2) addr_removed(2) link_removed(2) "},
      {"rename, mtu, mac, alias, master, down, carrier", base, with([&](snapshot &s) {
         // Changes several fields of eth1 at once: each must give its own change, in a fixed order
         // that starts with the rename.
         auto &l = s.links[1];
         l.name = "x";
         l.mtu = 9000;
         l.mac[5] = 9;
         l.alias = "a";
         l.master = 2;
         l.up = false;
         l.carrier = false;
       }),
       "link_renamed(3) link_mtu(3) link_mac(3) link_alias(3) link_master(3) link_down(3) link_carrier(3) "},
      {"up again", with([&](snapshot &s) { s.links[0].up = false; }), base, "link_up(2) "},
      {"an address replaced", base, with([&](snapshot &s) { s.addrs[0].prefixlen = 16; }),
       "addr_removed(2) addr_added(2) "},
      {"a route's metric changed", base, with([&](snapshot &s) { s.routes[0].priority = 5; }),
       "route_removed(2) route_added(2) "},
      {"the same ifindex now another kind of device: removed and added with its objects", base, with([&](snapshot &s) {
         // Only the link is edited. The address and route are equal in both snapshots, yet they
         // must be removed and added again, because the device that carried them is treated as
         // gone.
         s.links[0].kind = "bridge";
         s.links[0].bridge = true;
       }),
       "route_removed(2) addr_removed(2) link_removed(2) link_added(2) addr_added(2) route_added(2) "},
      {"from nothing", snapshot{}, base, "link_added(2) link_added(3) addr_added(2) route_added(2) "},
  };
  for (const tcase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(diff(c.was, c.now)), c.changes);
  }
  // The change carries the object as it is now.
  auto renamed = diff(base, with([&](snapshot &s) { s.links[1].name = "wan"; }));
  // Stops the test before indexing if the rename gave no change, or more than one.
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].link.name, "wan");
}

}  // namespace
