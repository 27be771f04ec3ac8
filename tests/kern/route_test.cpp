// IPv4 routes: longest prefix, metric and device state decide; lookups
// return a referenced rtable (gateway, device, MTU, source) or ERR_PTR; an
// entry is freed one grace period after its last reference.
#include <gtest/gtest.h>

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

TEST_F(route, routes_through_a_device_that_is_down_are_skipped) {
  {
    kern::rtnl_guard g;
    dev_close(&lan);
  }
  result r = lookup(fr::ip4("10.1.2.3"));
  ASSERT_EQ(r.err, 0);
  EXPECT_EQ(r.dev, "up0");
  EXPECT_EQ(r.gw, fr::ip4("192.0.2.5")) << "the /8 takes over";
  {
    kern::rtnl_guard g;
    dev_open(&lan, nullptr);
  }
  EXPECT_EQ(lookup(fr::ip4("10.1.2.3")).dev, "lan0");
  // A deleted device takes its routes along.
  h.del_dev(lan);
  EXPECT_EQ(lookup(fr::ip4("10.1.9.9")).gw, fr::ip4("192.0.2.5"));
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
