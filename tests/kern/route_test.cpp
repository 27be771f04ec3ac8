// IPv4 routes: longest prefix, metric and device state decide; lookups
// return a referenced rtable (gateway, device, MTU, source) or ERR_PTR; an
// entry is freed one grace period after its last reference.
#include <gtest/gtest.h>

#include <functional>

#include "ipv4_env.h"
#include "kern/rcupdate.h"
#include "kern/rtnetlink.h"

namespace {

using namespace ipv4_env;

class route : public env {
 protected:
  struct net_device &lan = h.add_dev("lan0");
  void SetUp() override {
    env::SetUp();
    ASSERT_EQ(h.add_addr(lan, "10.1.0.1/16"), 0);
    ASSERT_EQ(h.add_route("10.0.0.0/8", "192.0.2.5", up, {.mtu = 1400}), 0);
    ASSERT_EQ(h.add_route("10.1.2.0/24", "10.1.0.254", lan), 0);
    ASSERT_EQ(h.add_route("198.51.100.0/24", "192.0.2.9", up, {.metric = 10}), 0);
    ASSERT_EQ(h.add_route("198.51.100.0/24", "192.0.2.8", up, {.metric = 5}), 0);
  }

  struct result {
    int err = 0;
    std::string dev;
    std::uint32_t gw = 0;  // host order, 0: directly connected
    unsigned int mtu = 0;
    std::uint32_t saddr = 0;
    int refcnt = 0;
  };
  result lookup(std::uint32_t daddr, std::uint32_t saddr = 0, int oif = 0) {
    result r;
    h.on_cpu(0, [&] {
      struct flowi4 fl4 = {};
      fl4.daddr = be(daddr);
      fl4.saddr = be(saddr);
      fl4.flowi4_oif = oif;
      struct rtable *rt = ip_route_output_key(&init_net, &fl4);
      if (IS_ERR(rt)) {
        r.err = (int)PTR_ERR(rt);
        return;
      }
      r.dev = rt->dst.dev->name;
      r.gw = rt->rt_uses_gateway ? ntohl(rt->rt_gw4) : 0;
      r.mtu = dst_mtu(&rt->dst);
      r.saddr = ntohl(fl4.saddr);
      r.refcnt = dst_refcnt(&rt->dst);
      ip_rt_put(rt);
    });
    return r;
  }
};

TEST_F(route, the_longest_prefix_then_the_lowest_metric_wins) {
  struct {
    const char *to;
    const char *dev;
    const char *gw;  // "" for a directly connected destination
    unsigned int mtu;
    const char *saddr;
  } cases[] = {
      {"10.1.2.3", "lan0", "10.1.0.254", 1500, "10.1.0.1"},     // /24 beats /16 and /8
      {"10.1.9.9", "lan0", "", 1500, "10.1.0.1"},               // connected /16 beats /8
      {"10.200.0.1", "up0", "192.0.2.5", 1400, "192.0.2.2"},    // /8 with its MTU
      {"192.0.2.77", "up0", "", 1500, "192.0.2.2"},             // connected /24
      {"198.51.100.1", "up0", "192.0.2.8", 1500, "192.0.2.2"},  // metric 5 beats 10
      {"203.0.113.1", "up0", "192.0.2.1", 1500, "192.0.2.2"},   // the default
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.to);
    result r = lookup(fr::ip4(c.to));
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.dev, c.dev);
    EXPECT_EQ(r.gw, *c.gw ? fr::ip4(c.gw) : 0u);
    EXPECT_EQ(r.mtu, c.mtu);
    EXPECT_EQ(r.saddr, fr::ip4(c.saddr));
    EXPECT_EQ(r.refcnt, 1) << "the caller's reference";
  }
}

TEST_F(route, lookups_fail_with_an_error_pointer) {
  struct {
    const char *what;
    std::uint32_t to, from;
    int oif;
    int err;
  } cases[] = {
      {"no destination", 0, 0, 0, -ENETUNREACH},
      {"a source that is not ours", fr::ip4("203.0.113.1"), fr::ip4("192.0.2.99"), 0, -EINVAL},
      {"an output device that does not exist", fr::ip4("203.0.113.1"), 0, 99, -ENODEV},
      {"limited broadcast without a device", fr::ip4("255.255.255.255"), 0, 0, -EINVAL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lookup(c.to, c.from, c.oif).err, c.err);
  }
  // Without the default route, a destination outside every prefix has none.
  ASSERT_EQ(h.del_route("0.0.0.0/0", "192.0.2.1", up), 0);
  EXPECT_EQ(lookup(fr::ip4("203.0.113.1")).err, -ENETUNREACH);
  EXPECT_EQ(h.del_route("0.0.0.0/0", "192.0.2.1", up), -ESRCH);
  EXPECT_EQ(lookup(fr::ip4("10.200.0.1")).gw, fr::ip4("192.0.2.5")) << "other routes stay";
}

// A device going down loses every route through it (connected, gateway,
// on-link); its local address stays local. Coming up gives back the
// connected route of each primary address's prefix (also of one added while
// down), not the gateway routes: those come from the host again.
TEST_F(route, a_device_going_down_takes_its_routes_and_coming_up_gives_back_the_connected_ones) {
  auto set_up = [&](bool on) {
    kern::rtnl_guard g;
    if (on) {
      ASSERT_EQ(dev_open(&lan, nullptr), 0);
    } else {
      dev_close(&lan);
    }
  };
  ASSERT_EQ(h.add_route("10.4.0.0/16", "10.77.0.1", lan, {.onlink = true}), 0);  // on-link
  set_up(false);
  struct want {
    const char *to;
    const char *dev;
    const char *gw;
  };
  auto check = [&](const char *when, std::initializer_list<want> rows) {
    for (const want &w : rows) {
      SCOPED_TRACE(std::string(when) + " " + w.to);
      result r = lookup(fr::ip4(w.to));
      ASSERT_EQ(r.err, 0);
      EXPECT_EQ(r.dev, w.dev);
      EXPECT_EQ(r.gw, *w.gw ? fr::ip4(w.gw) : 0u);
    }
  };
  check("down", {{"10.1.2.3", "up0", "192.0.2.5"}, {"10.1.9.9", "up0", "192.0.2.5"}, {"10.4.0.1", "up0", "192.0.2.5"}});
  EXPECT_EQ(inet_addr_type(&init_net, be(fr::ip4("10.1.0.1"))), RTN_LOCAL) << "the address stays local";
  EXPECT_EQ(h.add_route("10.5.0.0/16", "10.1.0.254", lan), -ENETDOWN);
  EXPECT_EQ(h.add_route("10.6.0.0/16", "", lan), -ENETDOWN);
  ASSERT_EQ(h.add_addr(lan, "10.3.0.1/24"), 0);
  check("down, address added", {{"10.3.0.9", "up0", "192.0.2.5"}});

  set_up(true);
  check(
      "up",
      {{"10.1.9.9", "lan0", ""}, {"10.3.0.9", "lan0", ""}, {"10.1.2.3", "lan0", ""}, {"10.4.0.1", "up0", "192.0.2.5"}});
  EXPECT_EQ(h.del_route("10.1.2.0/24", "10.1.0.254", lan), -ESRCH) << "the gateway route went with the link";
  ASSERT_EQ(h.add_route("10.1.2.0/24", "10.1.0.254", lan), 0);
  check("up, route added again", {{"10.1.2.3", "lan0", "10.1.0.254"}});
  {
    kern::rtnl_guard g;
    dev_close(&up);
  }
  EXPECT_EQ(lookup(fr::ip4("203.0.113.1")).err, -ENETUNREACH) << "the default route went with up0";
  // A deleted device takes its routes along.
  h.del_dev(lan);
  EXPECT_EQ(lookup(fr::ip4("10.1.9.9")).err, -ENETUNREACH);
}

// A route handed out stays valid (dst_check) until a device goes down or
// comes up, which makes every route handed out before it stale, on any
// device; route and address changes make none stale.
TEST_F(route, a_device_going_down_or_up_makes_every_route_handed_out_stale) {
  struct net_device &spare = h.add_dev("spare0", {.up = false});
  ASSERT_EQ(h.add_addr(lan, "10.9.0.1/24"), 0);
  auto rtnl = [](auto fn) {
    kern::rtnl_guard g;
    fn();
  };
  struct row {
    const char *what;
    std::function<void()> change;
    bool stale;
  };
  const row rows[] = {
      {"nothing", [] {}, false},
      {"a refused route", [&] { EXPECT_EQ(h.add_route("10.0.0.0/8", "192.0.2.5", up), -EEXIST); }, false},
      {"a refused delete", [&] { EXPECT_EQ(h.del_route("10.7.0.0/16", "", lan), -ESRCH); }, false},
      {"a route added", [&] { ASSERT_EQ(h.add_route("10.7.0.0/16", "10.1.0.9", lan), 0); }, false},
      {"a route removed", [&] { ASSERT_EQ(h.del_route("10.7.0.0/16", "10.1.0.9", lan), 0); }, false},
      {"a secondary address", [&] { ASSERT_EQ(h.add_addr(lan, "10.1.0.2/16"), 0); }, false},
      {"a secondary address gone", [&] { ASSERT_EQ(h.del_addr(lan, "10.1.0.2/16"), 0); }, false},
      {"a prefix's last address gone", [&] { ASSERT_EQ(h.del_addr(lan, "10.9.0.1/24"), 0); }, false},
      {"an address on a down device", [&] { ASSERT_EQ(h.add_addr(spare, "10.8.0.1/24"), 0); }, false},
      {"closing a device that is down", [&] { rtnl([&] { dev_close(&spare); }); }, false},
      {"another device up", [&] { rtnl([&] { ASSERT_EQ(dev_open(&spare, nullptr), 0); }); }, true},
      {"another device down", [&] { rtnl([&] { dev_close(&spare); }); }, true},
      {"a device going down", [&] { rtnl([&] { dev_close(&lan); }); }, true},
      {"a device coming up", [&] { rtnl([&] { ASSERT_EQ(dev_open(&lan, nullptr), 0); }); }, true},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    struct rtable *rt = nullptr;
    h.on_cpu(0, [&] {
      struct flowi4 fl4 = {};
      fl4.daddr = be(fr::ip4("10.200.0.1"));  // via up0, whatever changes on lan0
      rt = ip_route_output_key(&init_net, &fl4);
    });
    ASSERT_FALSE(IS_ERR(rt));
    ASSERT_EQ(dst_check(&rt->dst, 0), &rt->dst) << "fresh";
    c.change();
    EXPECT_EQ(dst_check(&rt->dst, 0), c.stale ? nullptr : &rt->dst);
    ip_rt_put(rt);
  }
}

TEST_F(route, configuration_errors_are_refused) {
  EXPECT_EQ(h.add_route("10.9.0.0/16", "172.16.0.1", up), -ENETUNREACH) << "gateway off every connected prefix";
  EXPECT_EQ(h.add_route("10.9.0.0/16", "224.0.0.1", up), -EINVAL);
  EXPECT_EQ(h.add_route("10.9.0.0/33", "", up), -EINVAL);
  EXPECT_EQ(h.add_route("10.0.0.0/8", "192.0.2.5", up), -EEXIST);
  EXPECT_EQ(h.add_route("10.9.0.0", "", up), -EINVAL);
}

// The entry a lookup returns holds its device; it is freed (and the device
// let go) one grace period after the last reference, never before.
TEST_F(route, an_entry_goes_after_its_last_reference_and_a_grace_period) {
  rcu_barrier();
  long live = h.allocations().live_kmalloc;
  struct rtable *rt = nullptr;
  h.on_cpu(0, [&] {
    struct flowi4 fl4 = {};
    fl4.daddr = be(fr::ip4("10.1.2.3"));
    rt = ip_route_output_key(&init_net, &fl4);
  });
  ASSERT_FALSE(IS_ERR(rt));
  struct dst_entry *extra = dst_clone(&rt->dst);
  EXPECT_EQ(dst_refcnt(&rt->dst), 2);
  ip_rt_put(rt);
  rcu_barrier();
  EXPECT_EQ(h.allocations().live_kmalloc - live, 1) << "freed with a reference left";
  EXPECT_EQ(extra->dev, &lan);
  {
    kern::rcu_guard g;  // a reader that found the entry before
    dst_release(extra);
    EXPECT_EQ(h.allocations().live_kmalloc - live, 1) << "freed inside a read section";
    EXPECT_FALSE(dst_hold_safe(extra)) << "a reference taken on an entry on its way out";
    EXPECT_EQ(extra->dev, &lan);
  }
  rcu_barrier();
  EXPECT_EQ(h.allocations().live_kmalloc, live);
  // The device reference went with it: the device can go.
  h.del_dev(lan);
}

}  // namespace
