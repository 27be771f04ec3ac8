// The tunnel's route and neighbour cache: lifetime, invalidation, the two
// generations and their release, departing devices, ARP resolution, the
// neighbour warnings and the MTU rule.
#include "encap_fixture.h"

namespace {

using namespace encap_fx;
namespace fr = sim::frame;

class route_cache : public encap {
 protected:
  struct snap {
    struct rtable *rt, *prev_rt;
    struct neighbour *neigh, *prev_neigh;
    unsigned long stamp;
  };
  snap cache(u16 vlan = VLAN) {
    struct qel_tunnel *t = tunnel(vlan);
    snap s{};
    if (!t) return s;
    spin_lock_bh(&t->rt_lock);
    s = {t->rt, t->prev_rt, t->neigh, t->prev_neigh, t->rt_stamp};
    spin_unlock_bh(&t->rt_lock);
    return s;
  }
};

TEST_F(route_cache, one_lookup_per_lifetime_then_a_new_generation) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g1 = cache();
  ASSERT_NE(g1.rt, nullptr);
  EXPECT_EQ(g1.prev_rt, nullptr);
  ASSERT_NE(g1.neigh, nullptr) << "the first DF packet caches the neighbour";
  unsigned long lookups = route_lookups();

  h.advance(QEL_RT_CACHE_TTL - 1);  // 29.99 s: reused
  ASSERT_EQ(send(client_udp(100)), 0);
  snap s = cache();
  EXPECT_EQ(s.rt, g1.rt);
  EXPECT_EQ(s.stamp, g1.stamp);
  EXPECT_EQ(s.neigh, g1.neigh) << "the second DF packet uses the cached neighbour";
  EXPECT_EQ(route_lookups(), lookups);

  h.advance(1);  // 30 s: resolved again; the old generation moves back
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g2 = cache();
  EXPECT_EQ(route_lookups(), lookups + 1);
  EXPECT_EQ(g2.stamp, h.now());
  EXPECT_EQ(g2.prev_rt, g1.rt);
  EXPECT_EQ(g2.prev_neigh, g1.neigh);
  EXPECT_NE(g2.neigh, nullptr);
  EXPECT_EQ(up_frames().size(), 3u);
}

TEST_F(route_cache, invalidation_expires_every_tunnel_and_releases_nothing) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100, 20);
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_VXLAN, nip(GW_B), 0, 30, htons(4789), QEL_LS_ARG_UNSET), 0);
  ASSERT_EQ(send(client_udp(100)), 0);
  use_vlan(30);
  ASSERT_EQ(send(client_udp(100)), 0);
  snap a = cache(20), b = cache(30);
  int ref_a = dst_refcnt(&a.rt->dst);

  qel_tunnel_invalidate_routes();
  EXPECT_EQ(dst_refcnt(&a.rt->dst), ref_a) << "invalidation releases nothing";
  EXPECT_EQ(cache(20).rt, a.rt);
  unsigned long lookups = route_lookups();
  use_vlan(20);
  ASSERT_EQ(send(client_udp(100)), 0);
  use_vlan(30);
  ASSERT_EQ(send(client_udp(100)), 0);
  EXPECT_EQ(route_lookups(), lookups + 2);
  EXPECT_EQ(cache(20).prev_rt, a.rt);
  EXPECT_EQ(cache(30).prev_rt, b.rt);
  (void)up_frames();
}

// The generation before the previous one is released when a third moves
// in; the previous one stays referenced until then.
TEST_F(route_cache, generations_are_released_in_order) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g1 = cache();
  dst_hold(&g1.rt->dst);  // the test's own, to watch the count
  neigh_hold(g1.neigh);
  int rt1 = dst_refcnt(&g1.rt->dst);
  int n1 = refcount_read(&g1.neigh->refcnt);

  qel_tunnel_invalidate_routes();
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g2 = cache();
  EXPECT_EQ(g2.prev_rt, g1.rt);
  EXPECT_EQ(dst_refcnt(&g1.rt->dst), rt1 - (g2.rt == g1.rt ? 0 : 0)) << "still held as the previous generation";

  qel_tunnel_invalidate_routes();
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g3 = cache();
  EXPECT_EQ(g3.prev_rt, g2.rt);
  EXPECT_EQ(dst_refcnt(&g1.rt->dst), rt1 - 1) << "the oldest generation's route is released";
  EXPECT_EQ(refcount_read(&g1.neigh->refcnt), n1 - 1) << "and its neighbour";
  ip_rt_put(g1.rt);
  neigh_release(g1.neigh);
  (void)up_frames();
}

TEST_F(route_cache, failed_lookup_keeps_the_cache_and_retries) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g1 = cache();
  rtnl_lock();
  ASSERT_EQ(fib_route_del(&init_net, nip(ip4("198.51.100.0")), 24, nip(ROUTER_IP), up), 0);
  rtnl_unlock();
  qel_tunnel_invalidate_routes();
  EXPECT_EQ(send(client_udp(100)), -EIO);
  EXPECT_EQ(send(client_udp(100)), -EIO);
  EXPECT_EQ(cache().rt, g1.rt);
  EXPECT_EQ(cache().prev_rt, nullptr);
  rtnl_lock();
  ASSERT_EQ(fib_route_add(&init_net, nip(ip4("198.51.100.0")), 24, nip(ROUTER_IP), up, 0, 0), 0);
  rtnl_unlock();
  ASSERT_EQ(send(client_udp(100)), 0);
  EXPECT_EQ(cache().prev_rt, g1.rt);
  EXPECT_EQ(up_frames().size(), 2u);
}

// Tunnel 30 leaves through eth1; when eth1 goes, its entries are released
// and eth1's unregistration completes; tunnel 20 on eth0 keeps its entries.
TEST_F(route_cache, departing_device_takes_its_entries_with_it) {
  struct net_device &eth1 = add_second_upstream();
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100, 20);
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_SOFTGRE, nip(GW2), 0, 0, 0, QEL_LS_ARG_UNSET), 0);
  ASSERT_EQ(send(client_udp(100)), 0);
  use_vlan(30);
  ASSERT_EQ(send(client_udp(100)), 0);
  qel_tunnel_invalidate_routes();
  ASSERT_EQ(send(client_udp(100)), 0);  // two generations through eth1
  snap a = cache(20), b = cache(30);
  ASSERT_EQ(b.rt->dst.dev, &eth1);
  ASSERT_EQ(b.prev_rt->dst.dev, &eth1);
  ASSERT_NE(b.neigh, nullptr);

  qel_tunnel_drop_via_dev(&eth1);
  snap a2 = cache(20), b2 = cache(30);
  EXPECT_EQ(b2.rt, nullptr);
  EXPECT_EQ(b2.prev_rt, nullptr);
  EXPECT_EQ(b2.neigh, nullptr);
  EXPECT_EQ(b2.prev_neigh, nullptr);
  EXPECT_EQ(a2.rt, a.rt);
  EXPECT_EQ(a2.neigh, a.neigh);
  EXPECT_TRUE(time_after_eq(h.now(), a2.stamp + QEL_RT_CACHE_TTL)) << "every tunnel's route is expired";
  EXPECT_TRUE(time_after_eq(h.now(), b2.stamp + QEL_RT_CACHE_TTL));
  (void)up_frames();
  (void)out(eth1);
  h.del_dev(eth1);  // fails the test if a reference through eth1 is left
  use_vlan(20);
  ASSERT_EQ(send(client_udp(100)), 0);
  EXPECT_EQ(up_frames().size(), 1u);
}

// Frames sent while the router's address is being resolved wait in the
// neighbour's queue and leave, in order, once it answers.
TEST_F(route_cache, frames_queued_while_arp_resolves_leave_on_the_answer) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  auto_arp = false;
  for (u16 i = 1; i <= 3; i++) ASSERT_EQ(send(client_udp(100, {.id = i})), 0);
  auto before = up_frames();
  ASSERT_FALSE(before.empty());
  for (const auto &f : before) EXPECT_EQ(be16(f, 12), 0x0806) << "only ARP requests while resolving";
  EXPECT_EQ(fr::ipv4_at(before[0], 14).proto, 0) << "not an IPv4 frame";
  answer_router(before[0]);
  auto after = up_frames();
  ASSERT_EQ(after.size(), 3u);
  for (u16 i = 0; i < 3; i++) EXPECT_EQ(fr::ipv4_at(after[i], GRE_OFF + 8 + 18).id, i + 1);
}

TEST_F(route_cache, failed_neighbour_step_warns_ten_times_per_five_seconds) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  const std::string warn = "qel_vyna: neigh lookup failed for GRE xmit";
  h.fail_next(sim::fault::alloc_atomic, 15);  // the neighbour cannot be created
  for (int i = 0; i < 15; i++) EXPECT_EQ(send(client_udp(100)), -EHOSTUNREACH);
  EXPECT_EQ(h.log_count(warn), 10u);
  EXPECT_EQ(cache().neigh, nullptr);
  h.advance(DEFAULT_RATELIMIT_INTERVAL + 1);
  h.fail_next(sim::fault::alloc_atomic, 1);
  EXPECT_EQ(send(client_udp(100)), -EHOSTUNREACH);
  EXPECT_EQ(h.log_count(warn), 11u);
  EXPECT_TRUE(up_frames().empty());

  // VXLAN has a budget of its own.
  ASSERT_EQ(qel_tunnel_add(VLAN, QEL_ENCAP_VXLAN, nip(GW), 0, 20, htons(4789), QEL_LS_ARG_UNSET), 0);
  h.fail_next(sim::fault::alloc_atomic, 1);
  EXPECT_EQ(send(client_udp(100)), -EHOSTUNREACH);
  EXPECT_EQ(h.log_count("qel_vyna: neigh lookup failed for VXLAN xmit"), 1u);
}

TEST_F(route_cache, mtu_rule) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  struct rtable *rt = cache().rt;
  struct Case {
    unsigned int link, cap, want;
  } cases[] = {
      {1500, 1500, 1500}, {1600, 1500, 1500}, {1600, 0, 1600}, {1500, 1400, 1400},
      {0, 0, 1500},  // unknown upstream MTU: the route's
      {0, 1400, 1400},
  };
  for (const auto &c : cases) {
    WRITE_ONCE(qel_ctx.link_mtu, c.link);
    ASSERT_EQ(h.param_set("tunnel_mtu", std::to_string(c.cap)), 0);
    EXPECT_EQ(qel_tunnel_mtu(rt), c.want) << c.link << " " << c.cap;
  }
  (void)up_frames();
}

// A route borrowed by a packet whose last reference went away before the
// packet took its own (two installations inside the borrow) is not used.
TEST_F(route_cache, route_released_while_borrowed_is_not_used) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  (void)up_frames();
  struct qel_tunnel *t = tunnel();
  int res = 0;
  h.on_cpu(0, [&] {
    kern::rcu_guard g;
    local_bh_disable();
    struct flowi4 fl4;
    qel_tunnel_invalidate_routes();
    struct rtable *rt = qel_tunnel_get_rt(t, &fl4);
    for (int i = 0; i < 2; i++) {
      qel_tunnel_invalidate_routes();
      struct flowi4 other;
      ASSERT_FALSE(IS_ERR(qel_tunnel_get_rt(t, &other)));
    }
    if (rt == t->prev_rt || rt == t->rt) {
      res = 1;  // the routing layer handed out the same entry again: no window to test
    } else {
      struct sk_buff *skb = alloc_skb(256, GFP_ATOMIC);
      skb_reserve(skb, 128);
      skb_put_zero(skb, 64);
      skb_reset_mac_header(skb);
      res = qel_gre_xmit(skb, t, rt, &fl4, 8, false);
    }
    local_bh_enable();
  });
  if (res == 1) GTEST_SKIP() << "routes are shared between lookups";
  EXPECT_EQ(res, -EIO);
  EXPECT_TRUE(up_frames().empty());
}

}  // namespace
