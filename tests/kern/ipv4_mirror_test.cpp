// IPv4 as a host mirrors its own configuration into it: route kinds kern
// cannot hold refused with a reason, the host's connected routes not added
// twice, on-link gateways, deletes that name a metric; and with the host
// kernel owning the local addresses, no ARP answers and no local delivery
// for them while kern still resolves its own next hops.
#include <gtest/gtest.h>

#include <string>

#include "ipv4_env.h"
#include "kern/host.h"
#include "kern/netlink.h"
#include "kern/rtnetlink.h"

namespace {

using namespace ipv4_env;

class ipv4_mirror : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  // Initialised through h, so h has to stay declared before it.
  struct net_device &up = h.add_dev("up0", {.mac = kOurMac});
  void SetUp() override { ASSERT_EQ(h.add_addr(up, "192.0.2.2/24"), 0); }

  // Builds a config that is valid as it stands, which lets a test spoil or extend one field at a
  // time. Addresses come in host order and are stored in network order; a gw of 0 means directly
  // connected.
  struct fib_config route(const char *prefix, int plen, std::uint32_t gw = 0, u32 metric = 0) {
    struct fib_config cfg = {};
    cfg.fc_family = AF_INET;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_dst = be(fr::ip4(prefix));
    cfg.fc_dst_len = (u8)plen;
    cfg.fc_gw4 = gw ? be(gw) : 0;
    cfg.fc_oif = up.ifindex;
    cfg.fc_priority = metric;
    cfg.fc_nhs = 1;
    return cfg;
  }
  // A change through fib_table_insert or fib_table_delete; the reason it
  // gave, if any, into *why.
  int change(int (*fn)(struct net *, const struct fib_config *, struct netlink_ext_ack *), const struct fib_config &cfg,
             std::string *why) {
    // Zeroed so that a call which gives no reason leaves _msg null, which becomes an empty string
    // below rather than a std::string built from null.
    struct netlink_ext_ack ack = {};
    kern::rtnl_guard g;
    int err = fn(&init_net, &cfg, &ack);
    if (why) *why = ack._msg ? ack._msg : "";
    return err;
  }
  int insert(const struct fib_config &cfg, std::string *why = nullptr) { return change(fib_table_insert, cfg, why); }
  int remove(const struct fib_config &cfg, std::string *why = nullptr) { return change(fib_table_delete, cfg, why); }
  // The gateway a lookup of `to` picks (0: directly connected), or the
  // lookup's error.
  long next_hop(std::uint32_t to) {
    long out = 0;
    h.on_cpu(0, [&] {
      struct flowi4 fl4 = {};
      fl4.daddr = be(to);
      struct rtable *rt = ip_route_output_key(&init_net, &fl4);
      if (IS_ERR(rt)) {
        out = PTR_ERR(rt);
        return;
      }
      // The gateway is read before ip_rt_put drops the reference that the lookup returned.
      out = rt->rt_uses_gateway ? (long)ntohl(rt->rt_gw4) : 0;
      ip_rt_put(rt);
    });
    return out;
  }
};

TEST_F(ipv4_mirror, routes_kern_cannot_hold_are_refused_with_a_reason_and_change_nothing) {
  // Every row begins as the same acceptable route through kGwIp and differs by its lambda alone,
  // so the expected error can be put down to that change. Inside, change is the lambda's parameter
  // and hides the fixture's method.
  auto with = [&](auto change) {
    struct fib_config c = route("10.7.0.0", 16, kGwIp);
    change(c);
    return c;
  };
  struct {
    const char *what;
    struct fib_config cfg;
    int err;
    const char *why;
  } cases[] = {
      {"IPv6", with([](auto &c) { c.fc_family = AF_INET6; }), -EAFNOSUPPORT, "Only IPv4 routes are supported"},
      {"multipath", with([](auto &c) { c.fc_nhs = 2; }), -EOPNOTSUPP, "Multipath routes are not supported"},
      {"another table", with([](auto &c) { c.fc_table = 100; }), -EOPNOTSUPP,
       "Only the main and local tables are supported"},
      {"a blackhole", with([](auto &c) { c.fc_type = RTN_BLACKHOLE; }), -EOPNOTSUPP,
       "Only unicast routes are supported"},
      {"unreachable", with([](auto &c) { c.fc_type = RTN_UNREACHABLE; }), -EOPNOTSUPP,
       "Only unicast routes are supported"},
      {"unicast in the local table", with([](auto &c) { c.fc_table = RT_TABLE_LOCAL; }), -EOPNOTSUPP,
       "Only unicast routes are supported"},
      {"the local table's local route: the address holds it", with([](auto &c) {
         // Both fields have to change: with the table alone, as in the row before, the unicast
         // type is refused first with a different error.
         c.fc_table = RT_TABLE_LOCAL;
         c.fc_type = RTN_LOCAL;
       }),
       -EEXIST, "Local and broadcast routes follow the addresses"},
      {"a gateway off every connected prefix", with([](auto &c) { c.fc_gw4 = be(fr::ip4("198.51.100.1")); }),
       -ENETUNREACH, "Nexthop has invalid gateway"},
      {"on-link, but the gateway is our own address", with([](auto &c) {
         c.fc_gw4 = be(kOurIp);
         c.fc_flags = RTNH_F_ONLINK;
       }),
       -EINVAL, "Nexthop has invalid gateway"},
      {"no such device", with([](auto &c) { c.fc_oif = 999; }), -ENODEV, "Nexthop device not found"},
      {"no device", with([](auto &c) { c.fc_oif = 0; }), -EINVAL, "Nexthop device required"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(insert(c.cfg, &why), c.err);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(next_hop(fr::ip4("10.7.1.1")), -ENETUNREACH) << "nothing was added";
  }
  // The same kinds are refused on delete, and a route that is there stays.
  ASSERT_EQ(insert(route("10.7.0.0", 16, kGwIp)), 0);
  for (auto &c : cases) {
    // Skips three of the eleven rows. Gateway validity matters when adding, and a delete may leave
    // the device out, as the metric test below does with fc_oif 0.
    if (c.err == -ENETUNREACH || c.cfg.fc_gw4 == be(kOurIp) || c.cfg.fc_oif == 0) continue;  // add-only checks
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(remove(c.cfg, &why), c.err);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(next_hop(fr::ip4("10.7.1.1")), (long)kGwIp);
  }
}

TEST_F(ipv4_mirror, the_hosts_own_connected_route_is_not_added_twice) {
  // The address made its connected route; the host's copy of it, at the
  // host's metric, answers -EEXIST and adds nothing.
  for (u32 metric : {0u, 100u}) {
    SCOPED_TRACE(metric);
    std::string why;
    EXPECT_EQ(insert(route("192.0.2.0", 24, 0, metric), &why), -EEXIST);
    EXPECT_EQ(why, "The address's connected route exists");
  }
  // One removal leaves the prefix without a route: there was only one.
  {
    // The guard is confined to this block because insert() below takes it again through change().
    kern::rtnl_guard g;
    ASSERT_EQ(fib_route_del(&init_net, be(fr::ip4("192.0.2.0")), 24, 0, &up), 0);
  }
  EXPECT_EQ(next_hop(fr::ip4("192.0.2.9")), -ENETUNREACH);
  // Another prefix on the link is the host's own to add.
  EXPECT_EQ(insert(route("192.0.3.0", 24)), 0);
  EXPECT_EQ(next_hop(fr::ip4("192.0.3.9")), 0);
}

TEST_F(ipv4_mirror, an_on_link_gateway_outside_every_prefix_is_used_and_resolved_on_its_link) {
  const std::uint32_t gw = fr::ip4("198.51.100.1");
  struct fib_config cfg = route("0.0.0.0", 0, gw);
  // Without this flag the same gateway is refused with -ENETUNREACH, as the refusal table above
  // shows.
  cfg.fc_flags = RTNH_F_ONLINK;
  ASSERT_EQ(insert(cfg), 0);
  EXPECT_EQ(next_hop(kFarIp), (long)gw);
  // A packet toward it asks for the gateway on up0.
  h.on_cpu(0, [&] {
    struct flowi4 fl4 = {};
    fl4.daddr = be(kFarIp);
    struct rtable *rt = ip_route_output_key(&init_net, &fl4);
    ASSERT_FALSE(IS_ERR(rt));
    bytes ip = udp_packet(kFarIp, 10);
    struct sk_buff *skb = alloc_skb((unsigned int)ip.size() + 64, GFP_ATOMIC);
    ASSERT_NE(skb, nullptr);
    // The 64 extra bytes allocated above become headroom, where the link header can be put in
    // front of the packet.
    skb_reserve(skb, 64);
    skb_put_data(skb, ip.data(), (unsigned int)ip.size());
    skb_reset_network_header(skb);
    // The skb takes over the route reference, so there is no ip_rt_put here, unlike in next_hop().
    skb_dst_set(skb, &rt->dst);
    EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), 0);
  });
  ASSERT_EQ(h.tx(up).size(), 1u);
  // The one frame sent is the ARP request, and it asks for gw, not kFarIp; the UDP packet itself
  // waits for the answer.
  EXPECT_EQ(h.tx(up).pop().bytes, fr::eth(kBroadcast, kOurMac).arp(1, kOurMac, kOurIp, fr::mac_t{}, gw).build());
  // On a device that is down it is refused.
  {
    kern::rtnl_guard g;
    dev_close(&up);
  }
  std::string why;
  struct fib_config other = route("10.8.0.0", 16, gw);
  other.fc_flags = RTNH_F_ONLINK;
  EXPECT_EQ(insert(other, &why), -ENETDOWN);
  EXPECT_EQ(why, "Nexthop device is not up");
}

TEST_F(ipv4_mirror, a_delete_that_names_a_metric_removes_only_that_route) {
  const std::uint32_t gw2 = fr::ip4("192.0.2.3");
  struct {
    const char *what;
    // Needed beside metric because 0 is itself a metric. The last two rows both pass 0: named, it
    // matches neither route and gives -ESRCH; not named, it removes the metric-10 route and leaves
    // gw2.
    bool named;
    u32 metric;
    int err;
    long left;  // the next hop afterwards
  } cases[] = {
      {"metric 20 named: the metric-10 route stays", true, 20, 0, (long)kGwIp},
      {"metric 10 named: the metric-20 route is left", true, 10, 0, (long)gw2},
      {"a metric neither has: nothing removed", true, 30, -ESRCH, (long)kGwIp},
      {"metric 0 named: neither has it", true, 0, -ESRCH, (long)kGwIp},
      {"no metric named: the first (lowest) goes", false, 0, 0, (long)gw2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(insert(route("10.5.0.0", 16, kGwIp, 10)), 0);
    ASSERT_EQ(insert(route("10.5.0.0", 16, gw2, 20)), 0);
    struct fib_config del = route("10.5.0.0", 16);
    // With the device cleared and no gateway set, the delete is narrowed by prefix and metric
    // alone.
    del.fc_oif = 0;
    del.fc_priority = c.metric;
    del.fc_priority_given = c.named;
    EXPECT_EQ(remove(del), c.err);
    EXPECT_EQ(next_hop(fr::ip4("10.5.1.1")), c.left);
    kern::rtnl_guard g;
    // Drains what the row left, one route or both, so that the next row's two inserts start from
    // an empty prefix.
    while (fib_route_del(&init_net, be(fr::ip4("10.5.0.0")), 16, 0, nullptr) == 0) {
    }
  }
}

class host_owns_local : public env {
 protected:
  const fr::mac_t peer = fr::mac("02:00:00:00:00:33");
  const std::uint32_t peer_ip = fr::ip4("192.0.2.33");
  // The switch is not set on h, so it is put back here for later tests; gtest runs TearDown even
  // when an ASSERT ended the body early.
  void TearDown() override { kern::host::set_host_stack_owns_local(false); }
};

TEST_F(host_owns_local, kern_answers_and_takes_for_its_addresses_only_when_the_host_does_not) {
  bytes request = fr::eth(kBroadcast, peer).arp_request(peer, peer_ip, kOurIp).build();
  // A sender address of 0 makes this an ARP probe, and the answer expected below carries 0 as its
  // target address too.
  bytes probe = fr::eth(kBroadcast, peer).arp_request(peer, 0, kOurIp).build();
  bytes to_us = fr::eth(kOurMac, peer).ipv4(peer_ip, kOurIp).udp(7, 9).payload(20).build();
  bytes bcast = fr::eth(kBroadcast, peer).ipv4(peer_ip, fr::ip4("192.0.2.255")).udp(7, 9).payload(20).build();
  // The same four frames go in on both passes, so the switch accounts for the difference. Both
  // queues are emptied on each pass, which keeps the first pass's frames out of the second's
  // results.
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "the host kernel owns the addresses" : "kern is the only stack");
    kern::host::set_host_stack_owns_local(owned);
    h.rx(up, request);
    h.rx(up, probe);
    std::vector<bytes> answers;
    while (!h.tx(up).empty()) answers.push_back(h.tx(up).pop().bytes);
    if (owned) {
      EXPECT_TRUE(answers.empty());
    } else {
      EXPECT_EQ(answers, (std::vector<bytes>{fr::eth(peer, kOurMac).arp_reply(kOurMac, kOurIp, peer, peer_ip).build(),
                                             fr::eth(peer, kOurMac).arp_reply(kOurMac, kOurIp, peer, 0).build()}));
    }
    h.rx(up, to_us);
    h.rx(up, bcast);
    std::vector<bytes> local;
    while (!h.local(up).empty()) local.push_back(h.local(up).pop().bytes);
    // The subnet broadcast is delivered in both modes; ownership withholds just the packet sent to
    // kOurIp.
    EXPECT_EQ(local, owned ? std::vector<bytes>{bcast} : (std::vector<bytes>{to_us, bcast}));
  }
}

TEST_F(host_owns_local, kern_still_resolves_its_own_next_hops) {
  kern::host::set_host_stack_owns_local(true);
  // The gateway's reply to kern's request is taken: the queued packet leaves.
  bytes ip = udp_packet(kFarIp, 10);
  // Returns 0 although the packet is still queued behind the unresolved gateway.
  ASSERT_EQ(send(ip, kFarIp), 0);
  ASSERT_EQ(h.tx(up).pop().bytes, arp_request_for(kGwIp));
  // This reply is addressed to kern's own address, so ownership by the host must not make the ARP
  // input path discard it, or the queued packet would never leave.
  ASSERT_EQ(h.rx(up, arp_reply_from(kGwIp, kGwMac)), NET_RX_SUCCESS);
  EXPECT_EQ(state(kGwIp), NUD_REACHABLE);
  ASSERT_EQ(h.tx(up).size(), 1u);
  EXPECT_EQ(h.tx(up).pop().bytes, on_wire(kGwMac, ip));
}

}  // namespace
