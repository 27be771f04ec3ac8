// The tunnel's route and neighbour cache: lifetime, invalidation, the two
// generations and their release, departing devices, ARP resolution, the
// neighbour warnings and the MTU rule.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include "encap_fixture.h"

#include "kern/arp.h"
#include "kern/neighbour.h"
#include "kern/ratelimit.h"
#include "kern/rtnetlink.h"

namespace {

using namespace encap_fx;

class route_cache : public encap {
 protected:
  struct snap {
    struct rtable *rt, *prev_rt;
    struct neighbour *neigh, *prev_neigh;
    unsigned long stamp;
    __be32 saddr;
  };
  snap cache(u16 vlan = VLAN) {
    struct qel_tunnel *t = tunnel(vlan);
    snap s{};
    if (!t) return s;
    spin_lock_bh(&t->rt_lock);
    s = {t->rt, t->prev_rt, t->neigh, t->prev_neigh, t->rt_stamp, t->rt_saddr};
    spin_unlock_bh(&t->rt_lock);
    return s;
  }

  // The test's own references, to watch what the cache gives back.
  struct held {
    struct rtable *rt;
    struct neighbour *n;
    int rt_refs, n_refs;  // with the test's reference
  };
  static held hold(struct rtable *rt, struct neighbour *n) {
    dst_hold(&rt->dst);
    if (n) neigh_hold(n);
    return {rt, n, dst_refcnt(&rt->dst), n ? (int)refcount_read(&n->refcnt) : 0};
  }
  // The route step of the tunnel, as a frame would take it.
  void resolve(u16 vlan = VLAN) {
    h.on_cpu(0, [&] {
      kern::rcu_guard g;
      struct flowi4 fl4;
      ASSERT_FALSE(IS_ERR(qel_tunnel_get_rt(tunnel(vlan), &fl4)));
    });
  }
  static void put(const held &x) {
    ip_rt_put(x.rt);
    neigh_release(x.n);
  }
};

TEST_F(route_cache, one_lookup_per_lifetime_then_a_new_generation) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW_FAR, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g1 = cache();
  ASSERT_NE(g1.rt, nullptr);
  EXPECT_EQ(g1.prev_rt, nullptr);
  EXPECT_EQ(g1.saddr, nip(AP_IP)) << "the source routing chose";
  ASSERT_NE(g1.neigh, nullptr) << "the first DF packet caches the neighbour";
  EXPECT_EQ(g1.neigh->primary_key[0], nip(GW)) << "the route's gateway";
  EXPECT_EQ(arp_frames().size(), 1u);

  h.advance(QEL_RT_CACHE_TTL - 1);  // 29.99 s: reused
  ASSERT_EQ(send(client_udp(100)), 0);
  snap s = cache();
  EXPECT_EQ(s.rt, g1.rt) << "no new lookup";
  EXPECT_EQ(s.stamp, g1.stamp);
  EXPECT_EQ(s.neigh, g1.neigh) << "the second DF packet uses the cached neighbour";

  h.advance(1);  // 30 s: resolved again; the old generation moves back
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g2 = cache();
  EXPECT_NE(g2.rt, g1.rt);
  EXPECT_EQ(g2.stamp, h.now());
  EXPECT_EQ(g2.prev_rt, g1.rt);
  EXPECT_EQ(g2.neigh, g1.neigh) << "the same next hop, looked up again for the new route";
  EXPECT_EQ(g2.prev_neigh, nullptr) << "the neighbour step moved the empty slot back";
  auto out = up_frames();
  ASSERT_EQ(out.size(), 3u);
  for (const auto &p : out) {
    EXPECT_EQ(fr::mac_at(p, 0), GW_MAC);
    EXPECT_EQ(fr::ipv4_at(p, IP_OFF).dst, GW_FAR);
  }
  EXPECT_EQ(gw.others().size(), 3u) << "routed through the gateway, not addressed to it";
  gw.others().clear();
}

TEST_F(route_cache, invalidation_expires_every_tunnel_and_releases_nothing) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100, 20);
  add_tunnel(QEL_ENCAP_VXLAN, GW, 30, 30);
  use_vlan(20);
  ASSERT_EQ(send(client_udp(100)), 0);
  use_vlan(30);
  ASSERT_EQ(send(client_udp(100)), 0);
  snap a = cache(20), b = cache(30);
  held ha = hold(a.rt, a.neigh), hb = hold(b.rt, b.neigh);

  qel_tunnel_invalidate_routes();
  EXPECT_EQ(dst_refcnt(&a.rt->dst), ha.rt_refs) << "invalidation releases nothing";
  EXPECT_EQ(cache(20).rt, a.rt);
  EXPECT_EQ(cache(20).neigh, a.neigh);
  use_vlan(20);
  ASSERT_EQ(send(client_udp(100)), 0);
  use_vlan(30);
  ASSERT_EQ(send(client_udp(100)), 0);
  EXPECT_NE(cache(20).rt, a.rt);
  EXPECT_NE(cache(30).rt, b.rt);
  EXPECT_EQ(cache(20).prev_rt, a.rt);
  EXPECT_EQ(cache(30).prev_rt, b.rt);
  EXPECT_EQ(dst_refcnt(&a.rt->dst), ha.rt_refs) << "the previous generation stays referenced";
  EXPECT_EQ(dst_refcnt(&b.rt->dst), hb.rt_refs);
  EXPECT_EQ(up_frames().size(), 4u);
  put(ha);
  put(hb);
}

// The generation before the previous one is released when a third moves
// in; the previous one stays referenced until then. Deleting the tunnel
// releases both generations.
TEST_F(route_cache, generations_are_released_in_order) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g1 = cache();
  held h1 = hold(g1.rt, g1.neigh);

  qel_tunnel_invalidate_routes();
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g2 = cache();
  ASSERT_EQ(g2.prev_rt, g1.rt);
  EXPECT_EQ(dst_refcnt(&g1.rt->dst), h1.rt_refs) << "still held as the previous generation";
  held h2 = hold(g2.rt, g2.neigh);

  qel_tunnel_invalidate_routes();
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g3 = cache();
  EXPECT_EQ(g3.prev_rt, g2.rt);
  EXPECT_EQ(dst_refcnt(&g1.rt->dst), h1.rt_refs - 1) << "the oldest generation's route is released";
  EXPECT_EQ(dst_refcnt(&g2.rt->dst), h2.rt_refs) << "the previous one is kept";
  // One neighbour serves all three generations: each generation's slot
  // held one reference of its own.
  EXPECT_EQ(g3.neigh, g1.neigh);
  EXPECT_EQ((int)refcount_read(&g1.neigh->refcnt), h2.n_refs);

  // The record's release gives back the four references it holds.
  held h3 = hold(g3.rt, g3.neigh);
  int n_before = (int)refcount_read(&g1.neigh->refcnt);
  ASSERT_EQ(qel_tunnel_del(VLAN), 0);
  rcu_barrier();
  EXPECT_EQ(dst_refcnt(&g3.rt->dst), h3.rt_refs - 1);
  EXPECT_EQ(dst_refcnt(&g2.rt->dst), h2.rt_refs - 1);
  EXPECT_EQ((int)refcount_read(&g1.neigh->refcnt), n_before - 1);
  EXPECT_EQ(up_frames().size(), 3u);
  put(h1);
  put(h2);
  put(h3);
}

TEST_F(route_cache, failed_lookup_keeps_the_cache_and_retries) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW_FAR, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  snap g1 = cache();
  ASSERT_EQ(h.del_route("198.51.100.0/24", "192.0.2.1", *up), 0);
  qel_tunnel_invalidate_routes();
  h.log_clear();
  EXPECT_EQ(send(client_udp(100)), -EIO);
  EXPECT_EQ(send(client_udp(100)), -EIO);
  snap s = cache();
  EXPECT_EQ(s.rt, g1.rt) << "the cache is left as it was";
  EXPECT_EQ(s.prev_rt, nullptr);
  EXPECT_EQ(s.neigh, g1.neigh);
  EXPECT_TRUE(h.log_texts().empty()) << "nothing logged";
  ASSERT_EQ(h.add_route("198.51.100.0/24", "192.0.2.1", *up), 0);
  ASSERT_EQ(send(client_udp(100)), 0);
  EXPECT_EQ(cache().prev_rt, g1.rt);
  EXPECT_EQ(up_frames().size(), 2u);
  gw.others().clear();
}

// Tunnel 30 leaves through eth1; when eth1 goes, its entries are released
// and eth1's unregistration completes; tunnel 20 on eth0 keeps its entries.
TEST_F(route_cache, departing_device_takes_its_entries_with_it) {
  struct net_device &eth1 = add_second_upstream();
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100, 20);
  add_tunnel(QEL_ENCAP_SOFTGRE, GW2, 0, 30);
  use_vlan(20);
  ASSERT_EQ(send(client_udp(100)), 0);
  use_vlan(30);
  ASSERT_EQ(send(client_udp(100)), 0);
  // A second generation through eth1; an outer-fragmented frame takes no
  // neighbour step, so the first generation's neighbour stays behind it.
  qel_tunnel_invalidate_routes();
  bytes arp = fr::eth(fr::broadcast_mac, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).trailer(1600).build();
  ASSERT_EQ(send(arp), 0);
  use_vlan(20);  // tunnel 20 afresh on eth0: only the departure can expire it
  ASSERT_EQ(send(client_udp(100)), 0);
  add_tunnel(QEL_ENCAP_SOFTGRE, GW2, 40, 40);  // its current neighbour on eth1
  ASSERT_EQ(send(client_udp(100)), 0);
  use_vlan(30);
  snap a = cache(20), b = cache(30), c = cache(40);
  ASSERT_NE(c.neigh, nullptr);
  ASSERT_EQ(c.neigh->dev, &eth1);
  ASSERT_FALSE(time_after_eq(h.now(), a.stamp + QEL_RT_CACHE_TTL));
  ASSERT_EQ(b.rt->dst.dev, &eth1);
  ASSERT_EQ(b.prev_rt->dst.dev, &eth1);
  EXPECT_EQ(b.neigh, nullptr);
  ASSERT_NE(b.prev_neigh, nullptr);
  ASSERT_NE(a.neigh, nullptr);
  EXPECT_EQ(up2_frames().size(), 4u);
  EXPECT_EQ(decapsulated(gw2).size(), 3u);

  qel_tunnel_drop_via_dev(&eth1);
  snap a2 = cache(20), b2 = cache(30), c2 = cache(40);
  EXPECT_EQ(c2.rt, nullptr);
  EXPECT_EQ(c2.neigh, nullptr) << "the current neighbour through eth1 goes too";
  EXPECT_EQ(b2.rt, nullptr);
  EXPECT_EQ(b2.prev_rt, nullptr);
  EXPECT_EQ(b2.neigh, nullptr);
  EXPECT_EQ(b2.prev_neigh, nullptr);
  EXPECT_EQ(a2.rt, a.rt) << "entries on other devices stay";
  EXPECT_EQ(a2.neigh, a.neigh);
  EXPECT_TRUE(time_after_eq(h.now(), a2.stamp + QEL_RT_CACHE_TTL)) << "every tunnel's route is expired";
  EXPECT_TRUE(time_after_eq(h.now(), b2.stamp + QEL_RT_CACHE_TTL));
  h.del_dev(eth1);  // fails the test if a reference through eth1 is left
  up2 = nullptr;
  EXPECT_EQ(send(client_udp(100)), -EIO) << "no route to the second gateway any more";
  use_vlan(20);
  ASSERT_EQ(send(client_udp(100)), 0);
  EXPECT_NE(cache(20).rt, a.rt) << "resolved again";
  EXPECT_EQ(up_frames().size(), 3u);
}

// Frames sent while the gateway's address is being resolved wait in the
// neighbour's queue and leave, in order, once it answers.
TEST_F(route_cache, frames_queued_while_arp_resolves_leave_on_the_answer) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  auto_arp = false;
  for (u16 i = 1; i <= 3; i++) ASSERT_EQ(send(client_udp(100, {.id = i})), 0);
  EXPECT_TRUE(up_frames().empty());
  auto requests = arp_frames();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], fr::eth(fr::broadcast_mac, UP_MAC).arp_request(UP_MAC, AP_IP, GW).build());
  answer(gw, *up, requests[0]);
  auto after = up_frames();
  ASSERT_EQ(after.size(), 3u);
  for (u16 i = 0; i < 3; i++) {
    EXPECT_EQ(fr::mac_at(after[i], 0), GW_MAC);
    EXPECT_EQ(fr::ipv4_at(after[i], GRE_OFF + 8 + 18).id, i + 1);
  }
  auto_arp = true;
}

TEST_F(route_cache, failed_neighbour_step_warns_ten_times_per_five_seconds) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  resolve();  // the route is cached: the neighbour is the only allocation left
  const std::string warn = "qel_vyna: neigh lookup failed for GRE xmit";
  for (int i = 0; i < 15; i++) {
    in_hook = [&] { h.fail_next(sim::fault::alloc_atomic); };  // the neighbour cannot be created
    EXPECT_EQ(send(client_udp(100)), -EHOSTUNREACH);
  }
  EXPECT_EQ(h.log_count(warn), 10u);
  for (const auto &l : h.log()) {
    if (l.text == warn) {
      EXPECT_EQ(l.level, 4) << "warning level";
    }
  }
  EXPECT_EQ(cache().neigh, nullptr);
  EXPECT_TRUE(up_frames().empty());
  h.advance(DEFAULT_RATELIMIT_INTERVAL + 1);
  for (int i = 0; i < 12; i++) {
    in_hook = [&] { h.fail_next(sim::fault::alloc_atomic); };
    EXPECT_EQ(send(client_udp(100)), -EHOSTUNREACH);
  }
  EXPECT_EQ(h.log_count(warn), 20u);

  // VXLAN has a budget of its own, untouched by GRE's spent one.
  add_tunnel(QEL_ENCAP_VXLAN, GW, 20);
  resolve();
  in_hook = [&] { h.fail_next(sim::fault::alloc_atomic); };
  EXPECT_EQ(send(client_udp(100)), -EHOSTUNREACH);
  EXPECT_EQ(h.log_count("qel_vyna: neigh lookup failed for VXLAN xmit"), 1u);
  // And once the neighbour can be made, frames flow again.
  EXPECT_EQ(send(client_udp(100)), 0);
  EXPECT_EQ(up_frames().size(), 1u);
}

TEST_F(route_cache, mtu_rule) {
  ASSERT_EQ(h.del_route("198.51.100.0/24", "192.0.2.1", *up), 0);
  ASSERT_EQ(h.add_route("198.51.100.0/24", "192.0.2.1", *up, {.mtu = 1300}), 0);
  add_tunnel(QEL_ENCAP_SOFTGRE, GW_FAR, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  struct rtable *rt = cache().rt;
  ASSERT_EQ(dst_mtu(&rt->dst), 1300u);
  struct Case {
    unsigned int link, cap, want;
  } cases[] = {
      {1500, 1500, 1500}, {1600, 1500, 1500}, {1600, 0, 1600},
      {1500, 1400, 1400}, {1400, 1500, 1400}, {0, 0, 1300},  // upstream MTU unknown: the route's
      {0, 1500, 1300},                                       // the cap applies after
      {0, 1200, 1200},
  };
  for (const auto &c : cases) {
    WRITE_ONCE(qel_ctx.link_mtu, c.link);
    ASSERT_EQ(h.param_set("tunnel_mtu", std::to_string(c.cap)), 0);
    EXPECT_EQ(qel_tunnel_mtu(rt), c.want) << c.link << " " << c.cap;
  }
  (void)up_frames();
  gw.others().clear();
}

// A route borrowed by a packet whose last reference went away before the
// packet took its own (two installations inside the borrow) is not used.
TEST_F(route_cache, route_released_while_borrowed_is_not_used) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  (void)up_frames();
  struct qel_tunnel *t = tunnel();
  for (bool df : {false, true}) {
    SCOPED_TRACE(df);
    int res = 0;
    h.on_cpu(0, [&] {
      kern::rcu_guard g;
      struct flowi4 fl4;
      qel_tunnel_invalidate_routes();
      struct rtable *rt = qel_tunnel_get_rt(t, &fl4);
      for (int i = 0; i < 2; i++) {
        qel_tunnel_invalidate_routes();
        struct flowi4 other;
        ASSERT_FALSE(IS_ERR(qel_tunnel_get_rt(t, &other)));
      }
      ASSERT_NE(rt, t->rt);
      ASSERT_NE(rt, t->prev_rt);
      ASSERT_EQ(dst_refcnt(&rt->dst), 0) << "the borrowed route has lost its last reference";
      struct sk_buff *skb = alloc_skb(256, GFP_ATOMIC);
      ASSERT_NE(skb, nullptr);
      skb_reserve(skb, 128);
      skb_put_data(skb, client_udp(100).data(), 100);
      skb_reset_mac_header(skb);
      if (df) {
        spin_lock(&t->rt_lock);  // as a fresh generation: no neighbour yet
        struct neighbour *n = t->neigh;
        t->neigh = nullptr;
        spin_unlock(&t->rt_lock);
        neigh_release(n);
      }
      res = qel_gre_xmit(skb, t, rt, &fl4, 8, df);
    });
    EXPECT_EQ(res, -EIO);
    EXPECT_TRUE(up_frames().empty());
  }
}

}  // namespace

namespace {

using namespace encap_fx;

class route_cache_release : public encap {};

// Whatever generation state a record is in when it is deleted, its release
// gives back every reference of both generations.
TEST_F(route_cache_release, deleted_record_gives_back_both_generations) {
  bytes arp = fr::eth(fr::broadcast_mac, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).trailer(1600).build();
  struct Case {
    bool second_generation;
    bool outer_fragmented;  // the second generation's first frame takes no neighbour step
    const char *what;
  } cases[] = {
      {false, false, "route and neighbour"},
      {true, false, "two routes, one neighbour"},
      {true, true, "two routes, the neighbour in the previous slot"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
    ASSERT_EQ(send(client_udp(100)), 0);
    if (c.second_generation) {
      qel_tunnel_invalidate_routes();
      ASSERT_EQ(send(c.outer_fragmented ? arp : client_udp(100)), 0);
    }
    struct qel_tunnel *t = tunnel();
    struct rtable *rts[2] = {t->rt, t->prev_rt};
    struct neighbour *ns[2] = {t->neigh, t->prev_neigh};
    ASSERT_EQ(c.outer_fragmented, ns[0] == nullptr);
    ASSERT_EQ(c.outer_fragmented, ns[1] != nullptr);
    int rt_refs[2], n_refs[2];
    for (int i = 0; i < 2; i++) {
      if (rts[i]) dst_hold(&rts[i]->dst);
      if (ns[i]) neigh_hold(ns[i]);
      rt_refs[i] = rts[i] ? dst_refcnt(&rts[i]->dst) : 0;
      n_refs[i] = ns[i] ? (int)refcount_read(&ns[i]->refcnt) : 0;
    }
    ASSERT_EQ(qel_tunnel_del(VLAN), 0);
    rcu_barrier();
    for (int i = 0; i < 2; i++) {
      if (rts[i]) {
        EXPECT_EQ(dst_refcnt(&rts[i]->dst), rt_refs[i] - 1) << "route " << i;
        ip_rt_put(rts[i]);
      }
      if (ns[i]) {
        EXPECT_EQ((int)refcount_read(&ns[i]->refcnt), n_refs[i] - 1) << "neighbour " << i;
        neigh_release(ns[i]);
      }
    }
    (void)up_frames();
  }
}

}  // namespace

namespace {

using namespace encap_fx;

class route_cache_race : public encap {
 protected:
  // Encapsulates one client frame through t on CPU 1 in softirq context,
  // stops it at its next acquisition of `lock`, runs `meanwhile` on this
  // (control) thread, then lets it go on. Returns qel_tunnel_encap's result.
  int encap_parked_at(const void *lock, struct qel_tunnel *t, const std::function<void()> &meanwhile) {
    std::mutex mu;
    std::condition_variable cv;
    int stage = 0;  // 1: the packet waits at the lock; 2: meanwhile is done
    kern::host::on_next_lock(lock, [&] {
      std::unique_lock<std::mutex> g(mu);
      stage = 1;
      cv.notify_all();
      cv.wait(g, [&] { return stage == 2; });
    });
    bytes f = client_udp(100);
    int res = -9999;
    std::thread cpu([&] {
      kern::host::thread_scope as_cpu(1);
      kern::host::softirq_scope softirq;
      struct sk_buff *skb = qtest::rx_skb(wlan, f);
      ASSERT_NE(skb, nullptr);
      kern::rcu_guard g;
      res = qel_tunnel_encap(skb, t);
    });
    {
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [&] { return stage == 1; });
    }
    meanwhile();
    {
      std::lock_guard<std::mutex> g(mu);
      stage = 2;
    }
    cv.notify_all();
    cpu.join();
    EXPECT_EQ(kern::host::interleavings_armed(), 0);
    return res;
  }
};

// A packet that borrowed a route through eth1 looks its neighbour up while
// eth1's entries are being dropped (the device is unregistering). The
// neighbour it finds serves that packet only: cached, it would hold eth1
// until two more route generations went by, and eth1's unregistration
// could not complete.
TEST_F(route_cache_race, neighbour_found_for_a_dropped_route_is_not_cached) {
  struct net_device &eth1 = add_second_upstream();
  add_tunnel(QEL_ENCAP_SOFTGRE, GW2, 0, 30);
  bytes arp = fr::eth(fr::broadcast_mac, CLIENT).arp_request(CLIENT, CLIENT_IP, SERVER_IP).trailer(1600).build();
  ASSERT_EQ(send(arp), 0);  // the route is cached; outer fragments take no neighbour step
  struct qel_tunnel *t = tunnel(30);
  ASSERT_NE(t->rt, nullptr);
  ASSERT_EQ(t->neigh, nullptr);
  EXPECT_EQ(up2_frames().size(), 2u);

  // The packet's neighbour step reads the cache without rt_lock, finds it
  // empty, looks the neighbour up and takes rt_lock to install it. Before
  // it does, on this (control) thread, eth1's entries are dropped.
  int res = encap_parked_at(&t->rt_lock, t, [&] { qel_tunnel_drop_via_dev(&eth1); });
  EXPECT_EQ(res, 0) << "the packet itself is sent";
  EXPECT_EQ(t->neigh, nullptr);
  EXPECT_EQ(t->prev_neigh, nullptr);
  EXPECT_EQ(t->rt, nullptr);
  pump();
  EXPECT_EQ(up2_frames().size(), 1u);
  h.del_dev(eth1);  // fails the test if a reference through eth1 is left
  up2 = nullptr;
}

// A packet that borrowed a route through gw looks its neighbour up while
// another CPU installs a new route with another next hop (gw2 on eth1).
// The neighbour it found serves that packet only: cached beside the new
// route, it would send every later frame to the old next hop.
TEST_F(route_cache_race, neighbour_found_for_a_replaced_route_serves_only_its_packet) {
  struct net_device &eth1 = add_second_upstream();
  add_tunnel(QEL_ENCAP_SOFTGRE, GW_FAR, 0, 30);
  struct qel_tunnel *t = tunnel(30);
  h.on_cpu(0, [&] {  // the route is cached, no neighbour yet
    kern::rcu_guard g;
    struct flowi4 fl4;
    ASSERT_FALSE(IS_ERR(qel_tunnel_get_rt(t, &fl4)));
  });
  struct rtable *old_rt = t->rt;
  ASSERT_NE(old_rt, nullptr);
  ASSERT_EQ(t->neigh, nullptr);
  // GW_FAR now routes through gw2; the cached route still says gw.
  ASSERT_EQ(h.add_route("198.51.100.7/32", "203.0.113.1", eth1), 0);

  struct rtable *new_rt = nullptr;
  int res = encap_parked_at(&t->rt_lock, t, [&] {
    qel_tunnel_invalidate_routes();
    h.on_cpu(2, [&] {
      kern::rcu_guard g;
      struct flowi4 fl4;
      new_rt = qel_tunnel_get_rt(t, &fl4);
    });
  });
  EXPECT_EQ(res, 0) << "the packet itself is sent";
  ASSERT_FALSE(IS_ERR_OR_NULL(new_rt));
  EXPECT_EQ(t->rt, new_rt);
  EXPECT_EQ(t->prev_rt, old_rt);
  EXPECT_EQ(t->neigh, nullptr) << "the old next hop is not cached beside the new route";
  EXPECT_EQ(t->prev_neigh, nullptr);
  pump();
  auto first = up_frames();
  ASSERT_EQ(first.size(), 1u) << "the parked packet left by its own route";
  EXPECT_EQ(fr::mac_at(first[0], 0), GW_MAC);
  EXPECT_TRUE(up2_frames().empty());

  // The next frame looks up and caches the new route's next hop.
  ASSERT_EQ(send(client_udp(100)), 0);
  ASSERT_NE(t->neigh, nullptr);
  EXPECT_EQ(t->neigh->primary_key[0], nip(GW2));
  EXPECT_TRUE(up_frames().empty());
  auto next = up2_frames();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(fr::mac_at(next[0], 0), GW2_MAC);
  EXPECT_EQ(fr::mac_at(next[0], 6), UP2_MAC);
  EXPECT_EQ(fr::ipv4_at(next[0], IP_OFF).dst, GW_FAR);
  EXPECT_EQ(gw.others().size() + gw2.others().size(), 2u) << "routed through the gateways, not addressed to them";
  gw.others().clear();
  gw2.others().clear();
}

// A packet sends through the cached neighbour without a reference of its
// own. It stops (on the entry's lock, while the entry resolves) after it
// read the cache; meanwhile two route generations go by on another CPU, so
// the cache lets go of the entry, and the entry leaves its table, so its
// last reference is gone while the packet still uses it. The packet finds a
// dead entry and is dropped; the entry stays readable until the packet's
// RCU section ends, nothing leaks, and eth1 can go.
TEST_F(route_cache_race, a_packet_sending_through_a_neighbour_whose_last_reference_goes_is_dropped_safely) {
  struct net_device &eth1 = add_second_upstream();
  add_tunnel(QEL_ENCAP_SOFTGRE, GW2, 0, 30);
  auto_arp = false;  // the entry stays INCOMPLETE: every frame takes its lock
  ASSERT_EQ(send(client_udp(100)), 0);
  struct qel_tunnel *t = tunnel(30);
  struct neighbour *n = t->neigh;
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->nud_state, NUD_INCOMPLETE);
  size_t requests = up2_frames().size();

  int res = encap_parked_at(&n->lock, t, [&] {
    // Two generations: the first moves n to prev_neigh, the second releases it.
    for (int gen = 0; gen < 2; gen++) {
      qel_tunnel_invalidate_routes();
      h.on_cpu(2, [&] {
        kern::rcu_guard g;
        struct flowi4 fl4;
        ASSERT_FALSE(IS_ERR(qel_tunnel_get_rt(t, &fl4)));
      });
    }
    EXPECT_NE(t->neigh, n);
    EXPECT_NE(t->prev_neigh, n);
    EXPECT_EQ(refcount_read(&n->refcnt), 2u) << "the table's and its retry timer's are the last";
    rtnl_lock();
    neigh_ifdown(&arp_tbl, &eth1);  // timer and table let go: n is freed after the packet's section
    rtnl_unlock();
  });
  EXPECT_EQ(res, 0) << "dropped by the dead entry, as a queued frame is accounted";
  pump();
  EXPECT_EQ(up2_frames().size(), requests) << "nothing sent through the dead entry";
  rcu_barrier();
  h.del_dev(eth1);  // fails the test if a reference through eth1 is left
  up2 = nullptr;
}

// Two CPUs find the route expired at once and both resolve: nothing is
// merged, the second installation pushes the first back, and the older
// generation is released exactly once.
TEST_F(route_cache_race, concurrent_resolutions_install_in_turn) {
  add_tunnel(QEL_ENCAP_SOFTGRE, GW, 100);
  ASSERT_EQ(send(client_udp(100)), 0);
  struct qel_tunnel *t = tunnel();
  struct rtable *r0 = t->rt;
  dst_hold(&r0->dst);
  int r0_refs = dst_refcnt(&r0->dst);
  qel_tunnel_invalidate_routes();

  struct rtable *first = nullptr, *second = nullptr;
  h.on_cpu(0, [&] {
    kern::rcu_guard g;
    // The first resolver has its route and is about to install it when
    // the second (here on the same CPU, as an interleaving) runs whole.
    kern::host::on_next_lock(&t->rt_lock, [&] {
      struct flowi4 fl4;
      second = qel_tunnel_get_rt(t, &fl4);
    });
    struct flowi4 fl4;
    first = qel_tunnel_get_rt(t, &fl4);
  });
  ASSERT_FALSE(IS_ERR_OR_NULL(first));
  ASSERT_FALSE(IS_ERR_OR_NULL(second));
  EXPECT_NE(first, second);
  EXPECT_EQ(t->rt, first) << "the later installation is current";
  EXPECT_EQ(t->prev_rt, second);
  EXPECT_EQ(t->neigh, nullptr);
  EXPECT_EQ(dst_refcnt(&r0->dst), r0_refs - 1) << "the generation before both is released once";
  ip_rt_put(r0);
  ASSERT_EQ(send(client_udp(100)), 0);
  EXPECT_EQ(up_frames().size(), 2u);
}

}  // namespace
