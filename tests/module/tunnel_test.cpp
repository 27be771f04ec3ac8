// The tunnel table: add, update in place or by replacement, VNI ownership,
// receive lookups, deletion and the deferred release of retired records.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/if_vlan.h"
#include "kern/ratelimit.h"
#include "qel_vyna.h"
#include "qtest.h"

extern struct ratelimit_state qel_frag_needed_rs;

namespace {

constexpr __be32 ip4(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }
const __be32 GW1 = ip4(192, 0, 2, 1);
const __be32 GW2 = ip4(192, 0, 2, 2);
const __be16 VXLAN_PORT = htons(4789);
const __be16 GENEVE_PORT = htons(6081);

class tunnels : public qtest::loaded {
 protected:
  std::vector<u16> order() {
    std::vector<u16> v;
    kern::rcu_guard g;
    struct qel_tunnel *t;
    list_for_each_entry_rcu(t, &qel_ctx.tunnels, list) v.push_back(t->vlan_id);
    return v;
  }
  struct qel_tunnel *find(u16 vlan) {
    kern::rcu_guard g;
    return qel_tunnel_find(vlan);
  }
  void count_ls(struct qel_tunnel *t, int cpu, u64 pkts) {
    h.on_cpu(cpu, [&] { this_cpu_ptr(t->stats)->ls_pkts += pkts; });
  }
  // A receive lookup's arguments.
  struct triple {
    u32 vni;
    u8 encap;
    __be32 remote;
  };
  // What a receive lookup must answer, from the list itself: the first
  // record whose key, encapsulation and remote all match. Caller in a read
  // section.
  static struct qel_tunnel *rx_by_walk(const triple &x) {
    struct qel_tunnel *t;
    list_for_each_entry_rcu(t, &qel_ctx.tunnels, list) {
      if (t->key == x.vni && t->encap == x.encap && t->remote_ip == x.remote) return t;
    }
    return nullptr;
  }
  struct qel_tunnel *rx(u32 vni, u8 encap, __be32 remote) {
    kern::rcu_guard g;
    return qel_tunnel_find_rx(vni, encap, remote);
  }
  // The receive lookup and the list agree for every triple in `probes` and
  // for that of every record now in the list.
  ::testing::AssertionResult rx_agrees(std::vector<triple> probes) {
    kern::rcu_guard g;
    struct qel_tunnel *t;
    list_for_each_entry_rcu(t, &qel_ctx.tunnels, list) probes.push_back({t->key, t->encap, t->remote_ip});
    for (const triple &x : probes) {
      struct qel_tunnel *want = rx_by_walk(x), *got = qel_tunnel_find_rx(x.vni, x.encap, x.remote);
      if (got != want)
        return ::testing::AssertionFailure()
               << "vni " << x.vni << " encap " << (int)x.encap << " remote " << ntohl(x.remote) << ": vlan "
               << (got ? (int)got->vlan_id : -1) << " instead of " << (want ? (int)want->vlan_id : -1);
    }
    return ::testing::AssertionSuccess();
  }
  // A reader on CPU 1 (softirq context) runs `find` in a read section and
  // parks there while this thread runs `change`. At the change's first grace
  // period `at_grace_period` runs here in a read section of its own, then the
  // reader resumes, runs `again` (it may read what `find` found) and leaves.
  // A change without a grace period lets the reader leave without reading.
  void park_reader_across(const std::function<void()> &find, const std::function<void()> &at_grace_period,
                          const std::function<void()> &again, const std::function<void()> &change) {
    std::latch parked{1};
    std::atomic<int> go{0};  // 1: read the records, 2: leave without touching them
    std::atomic<bool> inside{false};
    std::thread reader([&] {
      kern::host::thread_scope as_cpu(1);
      kern::host::softirq_scope softirq;
      rcu_read_lock();
      inside = true;
      find();
      parked.count_down();
      go.wait(0);
      if (go.load() == 1) again();
      inside = false;
      rcu_read_unlock();
    });
    parked.wait();
    kern::host::on_next_grace_period([&] {
      {
        kern::rcu_guard g;
        at_grace_period();
      }
      go = 1;
      go.notify_all();
    });
    change();
    EXPECT_FALSE(inside.load()) << "the change returned while a reader stood on the old record";
    if (go.load() == 0) {
      go = 2;
      go.notify_all();
    }
    reader.join();
  }
  u64 ls_pkts(struct qel_tunnel *t) {
    u64 p = ~0ull, b = ~0ull, f = ~0ull;
    qel_tunnel_sum_stats(t, &p, &b, &f);
    return p;
  }
};

TEST_F(tunnels, vlan_range_and_the_added_record) {
  EXPECT_EQ(qel_tunnel_add(4095, QEL_ENCAP_SOFTGRE, GW1, 0, 1, 0, 255), -EINVAL);
  EXPECT_TRUE(order().empty());
  EXPECT_EQ(h.log_count("tunnel"), 0u);
  ASSERT_EQ(qel_tunnel_add(0, QEL_ENCAP_VLAN, 0, 0, 0, 0, 255), 0);
  ASSERT_EQ(qel_tunnel_add(4094, QEL_ENCAP_VXLAN, GW1, ip4(10, 0, 0, 1), 0x123456, VXLAN_PORT, QEL_LS_ON), 0);
  EXPECT_TRUE(h.log_has("qel_vyna: tunnel added vlan=0 encap=1 remote=0.0.0.0 local_switch=0"));
  EXPECT_TRUE(h.log_has("qel_vyna: tunnel added vlan=4094 encap=2 remote=192.0.2.1 local_switch=2"));
  struct qel_tunnel *t = find(4094);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->vni_be, htonl(0x12345600));
  EXPECT_EQ(t->dst_port, VXLAN_PORT);
  EXPECT_EQ(t->local_ip, ip4(10, 0, 0, 1));
  EXPECT_EQ(t->ppe_vp, -1);
  EXPECT_EQ(t->ppe_state, QEL_PPE_STATE_OFF);
  EXPECT_EQ(t->ppe_reason, QEL_PPE_REASON_NO_STACK);
  EXPECT_NE(t->stats, nullptr);
  EXPECT_EQ(find(0)->vni_be, 0u);
  EXPECT_EQ(find(0)->local_switch, QEL_LS_UNSET);
  EXPECT_EQ(order(), (std::vector<u16>{0, 4094}));
}

TEST_F(tunnels, unchanged_add_keeps_the_record) {
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW1, 0, 20, 0, 255), 0);
  struct qel_tunnel *t = find(20);
  struct qel_tunnel_stats *stats = t->stats;
  count_ls(t, 1, 7);
  t->ppe_reason = QEL_PPE_REASON_NONE;
  h.log_clear();
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW1, 0, 20, 0, 255), 0);
  EXPECT_EQ(find(20), t);
  EXPECT_EQ(t->stats, stats);
  EXPECT_EQ(ls_pkts(t), 7u);
  EXPECT_EQ(t->ppe_reason, QEL_PPE_REASON_NO_STACK) << "the seam is asked again";
  EXPECT_TRUE(h.log().empty()) << "the unchanged line needs debug";

  ASSERT_EQ(h.param_set("debug", "1"), 0);
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW1, 0, 20, 0, QEL_LS_OFF), 0);
  EXPECT_EQ(find(20), t) << "a new local_switch alone is stored in place";
  EXPECT_EQ(t->local_switch, QEL_LS_OFF);
  EXPECT_TRUE(h.log_has("qel_vyna: tunnel vlan=20 unchanged, kept local_switch=1"));
  h.log_clear();
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW1, 0, 20, 0, 255), 0);
  EXPECT_EQ(t->local_switch, QEL_LS_OFF) << "no setting in the command keeps the old one";
  EXPECT_TRUE(h.log_has("qel_vyna: tunnel vlan=20 unchanged, kept local_switch=1"));
}

TEST_F(tunnels, changed_parameters_replace_the_record_in_place) {
  for (u16 v : {10, 20, 30}) ASSERT_EQ(qel_tunnel_add(v, QEL_ENCAP_SOFTGRE, GW1, 0, v, 0, 255), 0);
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW1, 0, 20, 0, QEL_LS_ON), 0);
  struct qel_tunnel *old = find(20);
  count_ls(old, 0, 5);
  count_ls(old, 3, 6);
  h.log_clear();

  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW2, 0, 99, 0, 255), 0);
  struct qel_tunnel *t = find(20);
  ASSERT_NE(t, old);
  EXPECT_EQ(order(), (std::vector<u16>{10, 20, 30}));
  EXPECT_EQ(t->key, 99u);
  EXPECT_EQ(t->remote_ip, GW2);
  EXPECT_EQ(t->local_switch, QEL_LS_ON) << "inherited when the command carries none";
  EXPECT_EQ(t->ppe_reason, QEL_PPE_REASON_NO_STACK);
  EXPECT_EQ(t->rt, nullptr);
  EXPECT_TRUE(h.log_has("qel_vyna: tunnel updated vlan=20 encap=4 remote=192.0.2.2 local_switch=2"));
  // The counters moved with the VLAN and keep counting.
  EXPECT_EQ(ls_pkts(t), 11u);
  count_ls(t, 2, 1);
  EXPECT_EQ(ls_pkts(t), 12u);

  // A given local_switch wins over the old one.
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW2, 0, 98, 0, QEL_LS_OFF), 0);
  EXPECT_EQ(find(20)->local_switch, QEL_LS_OFF);
  rcu_barrier();  // the retired records are released by now; ASan checks it
}

TEST_F(tunnels, each_field_of_the_key_counts_as_a_change) {
  struct change {
    u8 encap;
    __be32 remote, local;
    u32 key;
    __be16 port;
  };
  const change base{QEL_ENCAP_GENEVE, GW1, 0, 7, GENEVE_PORT};
  const change cases[] = {
      {QEL_ENCAP_VXLAN, GW1, 0, 7, GENEVE_PORT},
      {QEL_ENCAP_GENEVE, GW2, 0, 7, GENEVE_PORT},
      {QEL_ENCAP_GENEVE, GW1, ip4(10, 1, 1, 1), 7, GENEVE_PORT},
      {QEL_ENCAP_GENEVE, GW1, 0, 8, GENEVE_PORT},
      {QEL_ENCAP_GENEVE, GW1, 0, 7, VXLAN_PORT},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(qel_tunnel_add(7, base.encap, base.remote, base.local, base.key, base.port, 255), 0);
    struct qel_tunnel *before = find(7);
    ASSERT_EQ(qel_tunnel_add(7, c.encap, c.remote, c.local, c.key, c.port, 255), 0);
    EXPECT_NE(find(7), before);
  }
}

TEST_F(tunnels, vni_belongs_to_one_vlan_per_gateway) {
  ASSERT_EQ(qel_tunnel_add(10, QEL_ENCAP_VXLAN, GW1, 0, 5000, VXLAN_PORT, 255), 0);
  h.log_clear();
  EXPECT_EQ(qel_tunnel_add(20, QEL_ENCAP_VXLAN, GW1, 0, 5000, VXLAN_PORT, 255), -EEXIST);
  EXPECT_TRUE(h.log_has("qel_vyna: vlan=20 refused: vni 5000 from 192.0.2.1 already belongs to vlan 10"));
  EXPECT_EQ(h.log()[0].level, LOGLEVEL_WARNING);
  EXPECT_EQ(find(20), nullptr);
  EXPECT_EQ(qel_tunnel_add(20, QEL_ENCAP_VXLAN, GW2, 0, 5000, VXLAN_PORT, 255), 0) << "other gateway";
  EXPECT_EQ(qel_tunnel_add(30, QEL_ENCAP_GENEVE, GW1, 0, 5000, GENEVE_PORT, 255), 0) << "other encapsulation";
  EXPECT_EQ(qel_tunnel_add(10, QEL_ENCAP_VXLAN, GW1, 0, 5000, VXLAN_PORT, QEL_LS_ON), 0) << "its own VLAN";
  // SoftGRE may share key and gateway between VLANs.
  EXPECT_EQ(qel_tunnel_add(40, QEL_ENCAP_SOFTGRE, GW1, 0, 5000, 0, 255), 0);
  EXPECT_EQ(qel_tunnel_add(41, QEL_ENCAP_SOFTGRE, GW1, 0, 5000, 0, 255), 0);
  // A refused update leaves the VLAN's record as it was.
  struct qel_tunnel *t40 = find(40);
  EXPECT_EQ(qel_tunnel_add(40, QEL_ENCAP_VXLAN, GW2, 0, 5000, VXLAN_PORT, 255), -EEXIST);
  EXPECT_EQ(find(40), t40);
  EXPECT_EQ(order(), (std::vector<u16>{10, 20, 30, 40, 41}));
}

TEST_F(tunnels, receive_lookup_probes_then_walks) {
  ASSERT_EQ(qel_tunnel_add(10, QEL_ENCAP_VXLAN, GW1, 0, 5000, VXLAN_PORT, 255), 0);
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_VXLAN, GW1, 0, 10, VXLAN_PORT, 255), 0);
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_VXLAN, GW1, 0, 30, VXLAN_PORT, 255), 0);
  ASSERT_EQ(qel_tunnel_add(40, QEL_ENCAP_GENEVE, GW2, 0, 40, GENEVE_PORT, 255), 0);
  ASSERT_EQ(qel_tunnel_add(50, QEL_ENCAP_VXLAN, GW2, 0, 5000, VXLAN_PORT, 255), 0);
  ASSERT_EQ(qel_tunnel_add(60, QEL_ENCAP_SOFTGRE, GW1, 0, 5000, 0, 255), 0);
  ASSERT_EQ(qel_tunnel_add(70, QEL_ENCAP_SOFTGRE, GW1, 0, 5000, 0, 255), 0);
  ASSERT_EQ(qel_tunnel_add(4094, QEL_ENCAP_GENEVE, GW1, 0, 0xffffff, GENEVE_PORT, 255), 0);
  struct Case {
    const char *what;
    triple x;
    int vlan;  // -1: none
  } cases[] = {
      {"a VNI that is not its VLAN's number", {5000, QEL_ENCAP_VXLAN, GW1}, 10},
      {"VLAN 10 carries another VNI: VNI 10 is VLAN 20's", {10, QEL_ENCAP_VXLAN, GW1}, 20},
      {"the direct probe", {30, QEL_ENCAP_VXLAN, GW1}, 30},
      {"GENEVE by the probe", {40, QEL_ENCAP_GENEVE, GW2}, 40},
      {"the same VNI from another gateway is another tunnel", {5000, QEL_ENCAP_VXLAN, GW2}, 50},
      {"the widest VNI", {0xffffff, QEL_ENCAP_GENEVE, GW1}, 4094},
      {"VXLAN VNI of a GENEVE tunnel", {40, QEL_ENCAP_VXLAN, GW2}, -1},
      {"GENEVE VNI of a VXLAN tunnel", {5000, QEL_ENCAP_GENEVE, GW1}, -1},
      {"a VNI of another gateway", {30, QEL_ENCAP_VXLAN, GW2}, -1},
      {"a VNI nobody carries", {5001, QEL_ENCAP_VXLAN, GW1}, -1},
      {"a VNI nobody carries, below 4095", {11, QEL_ENCAP_VXLAN, GW1}, -1},
      {"the widest VNI over VXLAN", {0xffffff, QEL_ENCAP_VXLAN, GW1}, -1},
      // SoftGRE is not in the receive index: the list's first match.
      {"SoftGRE key shared by two VLANs", {5000, QEL_ENCAP_SOFTGRE, GW1}, 60},
      {"SoftGRE key of a VXLAN tunnel", {10, QEL_ENCAP_SOFTGRE, GW1}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rx(c.x.vni, c.x.encap, c.x.remote), c.vlan < 0 ? nullptr : find((u16)c.vlan));
  }
  // A replacement that changes the VNI: the old one is unknown at once, the
  // new one found; both for a VNI found by the probe and for one that is not.
  ASSERT_EQ(qel_tunnel_add(10, QEL_ENCAP_VXLAN, GW1, 0, 6000, VXLAN_PORT, 255), 0);
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_VXLAN, GW1, 0, 7000, VXLAN_PORT, 255), 0);
  EXPECT_EQ(rx(5000, QEL_ENCAP_VXLAN, GW1), nullptr);
  EXPECT_EQ(rx(6000, QEL_ENCAP_VXLAN, GW1), find(10));
  EXPECT_EQ(rx(30, QEL_ENCAP_VXLAN, GW1), nullptr);
  EXPECT_EQ(rx(7000, QEL_ENCAP_VXLAN, GW1), find(30));
  EXPECT_EQ(rx(5000, QEL_ENCAP_VXLAN, GW2), find(50)) << "the other gateway's tunnel stays";
  // The freed VNI can now be taken by another VLAN, and is found there.
  ASSERT_EQ(qel_tunnel_add(80, QEL_ENCAP_VXLAN, GW1, 0, 5000, VXLAN_PORT, 255), 0);
  EXPECT_EQ(rx(5000, QEL_ENCAP_VXLAN, GW1), find(80));
  rcu_barrier();
}

// Lookups by VLAN go through an index beside the list; after every kind of
// change the index and the list must name the same record for every VLAN,
// at both ends of the range and for the untagged VLAN 0.
TEST_F(tunnels, lookup_by_vlan_follows_every_change_of_the_list) {
  const auto agrees = [&]() -> ::testing::AssertionResult {
    kern::rcu_guard g;
    std::vector<struct qel_tunnel *> listed(VLAN_N_VID, nullptr);
    struct qel_tunnel *t;
    list_for_each_entry_rcu(t, &qel_ctx.tunnels, list) listed[t->vlan_id] = t;
    for (u16 v = 0; v < VLAN_N_VID; v++)
      if (qel_tunnel_find(v) != listed[v]) return ::testing::AssertionFailure() << "vlan " << v;
    return ::testing::AssertionSuccess();
  };
  const u16 vlans[] = {0, 1, 4094};
  for (u16 v : vlans) {
    SCOPED_TRACE(v);
    EXPECT_EQ(find(v), nullptr);
    ASSERT_EQ(qel_tunnel_add(v, QEL_ENCAP_SOFTGRE, GW1, 0, 100u + v, 0, 255), 0);
    struct qel_tunnel *old = find(v);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->key, 100u + v);
    EXPECT_TRUE(agrees());
    ASSERT_EQ(qel_tunnel_add(v, QEL_ENCAP_SOFTGRE, GW2, 0, 200u + v, 0, 255), 0);  // replaced
    struct qel_tunnel *t = find(v);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t, old);
    EXPECT_EQ(t->key, 200u + v);
    EXPECT_TRUE(agrees());
    ASSERT_EQ(qel_tunnel_del(v), 0);
    EXPECT_EQ(find(v), nullptr);
    EXPECT_TRUE(agrees());
    ASSERT_EQ(qel_tunnel_add(v, QEL_ENCAP_SOFTGRE, GW1, 0, 300u + v, 0, 255), 0);  // back again
    ASSERT_NE(find(v), nullptr);
    EXPECT_EQ(find(v)->key, 300u + v);
  }
  EXPECT_EQ(find(4095), nullptr) << "no VLAN 4095";
  EXPECT_EQ(find(0xffff), nullptr);
  EXPECT_TRUE(agrees());
  // Deleting one VLAN leaves its neighbours in the index.
  ASSERT_EQ(qel_tunnel_del(1), 0);
  EXPECT_NE(find(0), nullptr);
  EXPECT_NE(find(4094), nullptr);
  EXPECT_TRUE(agrees());
  qel_tunnel_exit();
  for (u16 v : vlans) EXPECT_EQ(find(v), nullptr) << "vlan " << v << " after the teardown";
  EXPECT_TRUE(agrees());
  rcu_barrier();  // ASan: every retired record released by now
}

// The receive index of VXLAN/GENEVE records beside the list: after every
// kind of change the receive lookup answers what the list answers, for the
// triples of the records there and for every triple that was ever used.
// VNIs differ from the VLAN numbers, so the direct probe does not answer.
TEST_F(tunnels, receive_lookup_follows_every_change_of_the_list) {
  std::vector<triple> used;
  const auto add = [&](u16 vlan, u8 encap, __be32 remote, __be32 local, u32 vni, u8 ls = 255) {
    used.push_back({vni, encap, remote});
    return qel_tunnel_add(vlan, encap, remote, local, vni, encap == QEL_ENCAP_GENEVE ? GENEVE_PORT : VXLAN_PORT, ls);
  };
  const u16 vlans[] = {0, 1, 4094};
  for (u16 v : vlans) {
    SCOPED_TRACE(v);
    const u32 vni = 5000u + v;
    ASSERT_EQ(add(v, QEL_ENCAP_VXLAN, GW1, 0, vni), 0);
    struct qel_tunnel *t = find(v);
    EXPECT_EQ(rx(vni, QEL_ENCAP_VXLAN, GW1), t);
    EXPECT_TRUE(rx_agrees(used));
    ASSERT_EQ(add(v, QEL_ENCAP_VXLAN, GW1, 0, vni, QEL_LS_ON), 0);  // in place
    EXPECT_EQ(find(v), t);
    EXPECT_TRUE(rx_agrees(used));
    ASSERT_EQ(add(v, QEL_ENCAP_VXLAN, GW1, ip4(10, 0, 0, 1), vni), 0);  // replaced, same triple
    EXPECT_NE(find(v), t);
    EXPECT_EQ(rx(vni, QEL_ENCAP_VXLAN, GW1), find(v));
    EXPECT_TRUE(rx_agrees(used));
    ASSERT_EQ(add(v, QEL_ENCAP_VXLAN, GW1, 0, vni + 100), 0);  // replaced, another VNI
    EXPECT_EQ(rx(vni, QEL_ENCAP_VXLAN, GW1), nullptr);
    EXPECT_EQ(rx(vni + 100, QEL_ENCAP_VXLAN, GW1), find(v));
    EXPECT_TRUE(rx_agrees(used));
    ASSERT_EQ(add(v, QEL_ENCAP_VXLAN, GW2, 0, vni + 100), 0);  // replaced, another gateway
    EXPECT_TRUE(rx_agrees(used));
    ASSERT_EQ(add(v, QEL_ENCAP_GENEVE, GW2, 0, vni + 100), 0);  // replaced, another encapsulation
    EXPECT_EQ(rx(vni + 100, QEL_ENCAP_GENEVE, GW2), find(v));
    EXPECT_TRUE(rx_agrees(used));
    ASSERT_EQ(add(v, QEL_ENCAP_SOFTGRE, GW2, 0, vni + 100), 0);  // replaced, out of the index
    EXPECT_EQ(rx(vni + 100, QEL_ENCAP_GENEVE, GW2), nullptr);
    EXPECT_TRUE(rx_agrees(used));
    ASSERT_EQ(add(v, QEL_ENCAP_VXLAN, GW1, 0, vni), 0);  // replaced, back into it
    EXPECT_EQ(rx(vni, QEL_ENCAP_VXLAN, GW1), find(v));
    EXPECT_TRUE(rx_agrees(used));
    EXPECT_EQ(add((u16)(v == 1 ? 2 : 1), QEL_ENCAP_VXLAN, GW1, 0, vni), -EEXIST);  // refused
    EXPECT_TRUE(rx_agrees(used));
    ASSERT_EQ(qel_tunnel_del(v), 0);
    EXPECT_EQ(rx(vni, QEL_ENCAP_VXLAN, GW1), nullptr);
    EXPECT_TRUE(rx_agrees(used));
    ASSERT_EQ(add(v, QEL_ENCAP_GENEVE, GW1, 0, vni), 0);  // back again
    EXPECT_TRUE(rx_agrees(used));
  }
  // Deleting one VLAN leaves the others in the index.
  ASSERT_EQ(qel_tunnel_del(1), 0);
  EXPECT_EQ(rx(5000, QEL_ENCAP_GENEVE, GW1), find(0));
  EXPECT_EQ(rx(9094, QEL_ENCAP_GENEVE, GW1), find(4094));
  EXPECT_TRUE(rx_agrees(used));
  qel_tunnel_exit();
  for (const triple &x : used) EXPECT_EQ(rx(x.vni, x.encap, x.remote), nullptr) << "vni " << x.vni;
  EXPECT_TRUE(rx_agrees(used));
  // The index is empty and usable again after the teardown.
  ASSERT_EQ(add(7, QEL_ENCAP_VXLAN, GW1, 0, 5000), 0);
  EXPECT_EQ(rx(5000, QEL_ENCAP_VXLAN, GW1), find(7));
  EXPECT_TRUE(rx_agrees(used));
  rcu_barrier();  // ASan: every retired record released by now
}

// Every VLAN configured, each VXLAN or GENEVE tunnel with a VNI other than
// its VLAN's number, from two gateways: buckets hold several records, and
// deletions and replacements in their middle keep every other record found.
TEST_F(tunnels, receive_lookup_with_every_vlan_configured) {
  const auto vni_of = [](u16 v, u32 base) { return base + v; };
  const auto encap_of = [](u16 v) -> u8 { return v & 1 ? QEL_ENCAP_GENEVE : QEL_ENCAP_VXLAN; };
  const auto remote_of = [](u16 v) { return v & 2 ? GW2 : GW1; };
  std::vector<triple> used;
  for (u16 v = 0; v <= 4094; v++) {
    u8 e = encap_of(v);
    used.push_back({vni_of(v, 100000), e, remote_of(v)});
    ASSERT_EQ(
        qel_tunnel_add(v, e, remote_of(v), 0, vni_of(v, 100000), e == QEL_ENCAP_GENEVE ? GENEVE_PORT : VXLAN_PORT, 255),
        0);
  }
  for (u16 v = 0; v <= 4094; v++) ASSERT_EQ(rx(vni_of(v, 100000), encap_of(v), remote_of(v)), find(v)) << v;
  // The same VNIs with the other encapsulation or gateway belong to nobody.
  for (u16 v = 0; v <= 4094; v++) {
    ASSERT_EQ(rx(vni_of(v, 100000), encap_of(v + 1), remote_of(v)), nullptr) << v;
    ASSERT_EQ(rx(vni_of(v, 100000), encap_of(v), remote_of(v + 2)), nullptr) << v;
  }
  for (u16 v = 5; v <= 4094; v += 64) {
    ASSERT_EQ(qel_tunnel_del(v), 0);
    u16 r = (u16)(v + 32);
    if (r > 4094) continue;
    u8 e = encap_of(r);
    used.push_back({vni_of(r, 200000), e, remote_of(r)});
    ASSERT_EQ(
        qel_tunnel_add(r, e, remote_of(r), 0, vni_of(r, 200000), e == QEL_ENCAP_GENEVE ? GENEVE_PORT : VXLAN_PORT, 255),
        0);
  }
  EXPECT_TRUE(rx_agrees(used));
  rcu_barrier();
}

// A reader that found a VLAN's record just before a replacement keeps valid
// memory; by the replacement's first grace period a new lookup already
// returns the new record, so nobody can find the old one afterwards.
TEST_F(tunnels, reader_on_a_replaced_record_sees_old_or_new_never_freed) {
  ASSERT_EQ(qel_tunnel_add(0, QEL_ENCAP_SOFTGRE, GW1, 0, 1, 0, 255), 0);
  struct qel_tunnel *old = find(0);
  const struct qel_tunnel *seen = nullptr;
  u32 old_key = 0, again_key = 0;
  struct qel_tunnel *again = nullptr, *at_grace_period = old;
  park_reader_across([&] { seen = qel_tunnel_find(0); }, [&] { at_grace_period = qel_tunnel_find(0); },
                     [&] {
                       old_key = READ_ONCE(seen->key);  // ASan: still valid memory
                       again = qel_tunnel_find(0);
                       if (again) again_key = READ_ONCE(again->key);
                     },
                     [&] { ASSERT_EQ(qel_tunnel_add(0, QEL_ENCAP_SOFTGRE, GW2, 0, 2, 0, 255), 0); });
  struct qel_tunnel *t = find(0);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t, old);
  EXPECT_EQ(at_grace_period, t) << "the old record was still handed out at the first grace period";
  EXPECT_EQ(old_key, 1u);
  EXPECT_EQ(again, t);
  EXPECT_EQ(again_key, 2u);
  rcu_barrier();  // ASan: the old record is released by now
}

// A receive lookup that found VLAN 10's VXLAN record (VNI 5000, not found
// by the probe) parks inside its read section while the record is replaced,
// deleted or torn down. By the change's first grace period a new lookup
// already answers from the new table, so nobody can find the old record
// afterwards; the parked reader still reads valid memory (ASan) and, looking
// again, finds what the new table holds.
TEST_F(tunnels, receive_lookup_parked_in_a_change_sees_old_or_new_never_freed) {
  enum class change { new_vni, same_vni, del, teardown };
  struct Case {
    const char *what;
    change c;
    bool old_vni_found;  // afterwards: VNI 5000 is the new record's
    bool new_vni_found;  // VNI 6000 is the new record's
  } cases[] = {
      {"replaced with another VNI", change::new_vni, false, true},
      {"replaced, the VNI kept", change::same_vni, true, false},
      {"deleted", change::del, false, false},
      {"torn down", change::teardown, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(qel_tunnel_add(10, QEL_ENCAP_VXLAN, GW1, 0, 5000, VXLAN_PORT, 255), 0);
    ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_VXLAN, GW1, 0, 5001, VXLAN_PORT, 255), 0);  // a neighbour
    struct qel_tunnel *old = find(10);
    struct qel_tunnel *found = nullptr, *again_old = old, *again_new = nullptr;
    u32 old_key = 0;
    struct qel_tunnel *at_gp_old = old, *at_gp_new = nullptr;
    park_reader_across([&] { found = qel_tunnel_find_rx(5000, QEL_ENCAP_VXLAN, GW1); },
                       [&] {
                         at_gp_old = qel_tunnel_find_rx(5000, QEL_ENCAP_VXLAN, GW1);
                         at_gp_new = qel_tunnel_find_rx(6000, QEL_ENCAP_VXLAN, GW1);
                       },
                       [&] {
                         old_key = READ_ONCE(found->key);  // ASan: still valid memory
                         again_old = qel_tunnel_find_rx(5000, QEL_ENCAP_VXLAN, GW1);
                         again_new = qel_tunnel_find_rx(6000, QEL_ENCAP_VXLAN, GW1);
                       },
                       [&] {
                         switch (c.c) {
                           case change::new_vni:
                             ASSERT_EQ(qel_tunnel_add(10, QEL_ENCAP_VXLAN, GW1, 0, 6000, VXLAN_PORT, 255), 0);
                             break;
                           case change::same_vni:
                             ASSERT_EQ(
                                 qel_tunnel_add(10, QEL_ENCAP_VXLAN, GW1, ip4(10, 0, 0, 1), 5000, VXLAN_PORT, 255), 0);
                             break;
                           case change::del: ASSERT_EQ(qel_tunnel_del(10), 0); break;
                           case change::teardown: qel_tunnel_exit(); break;
                         }
                       });
    struct qel_tunnel *now = find(10);
    EXPECT_EQ(found, old);
    EXPECT_NE(now, old);
    EXPECT_EQ(old_key, 5000u);
    EXPECT_EQ(at_gp_old, c.old_vni_found ? now : nullptr) << "VNI 5000 at the first grace period";
    EXPECT_EQ(at_gp_new, c.new_vni_found ? now : nullptr) << "VNI 6000 at the first grace period";
    EXPECT_EQ(again_old, c.old_vni_found ? now : nullptr);
    EXPECT_EQ(again_new, c.new_vni_found ? now : nullptr);
    EXPECT_EQ(rx(5001, QEL_ENCAP_VXLAN, GW1), c.c == change::teardown ? nullptr : find(20)) << "the neighbour";
    qel_tunnel_exit();  // the next case starts from an empty table
    rcu_barrier();      // ASan: the old record is released by now
  }
}

TEST_F(tunnels, delete_logs_only_what_it_removed) {
  size_t lines = h.log_texts().size();
  EXPECT_EQ(qel_tunnel_del(20), -ENOENT);
  EXPECT_EQ(h.log_texts().size(), lines) << "nothing logged";
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW1, 0, 20, 0, 255), 0);
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_SOFTGRE, GW1, 0, 30, 0, 255), 0);
  EXPECT_EQ(qel_tunnel_del(20), 0);
  EXPECT_TRUE(h.log_has("qel_vyna: tunnel deleted vlan=20"));
  EXPECT_EQ(find(20), nullptr);
  EXPECT_EQ(order(), (std::vector<u16>{30}));
  EXPECT_EQ(qel_tunnel_del(20), -ENOENT);
}

TEST_F(tunnels, counters_unavailable_still_gives_a_working_tunnel) {
  h.fail_next(sim::fault::alloc_percpu);
  ASSERT_EQ(qel_tunnel_add(50, QEL_ENCAP_SOFTGRE, GW1, 0, 50, 0, 255), 0);
  EXPECT_TRUE(h.log_has("qel_vyna: vlan=50 per-VLAN local-switch counters unavailable"));
  struct qel_tunnel *t = find(50);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->stats, nullptr);
  // The sums are written, not added to: outputs start as garbage here.
  u64 p = ~0ull, b = ~0ull, f = ~0ull;
  qel_tunnel_sum_stats(t, &p, &b, &f);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(f, 0u);
  // A replacement of a VLAN without counters brings its own block.
  ASSERT_EQ(qel_tunnel_add(50, QEL_ENCAP_SOFTGRE, GW1, 0, 51, 0, 255), 0);
  EXPECT_NE(find(50)->stats, nullptr);
}

TEST_F(tunnels, record_allocation_failure_leaves_the_table_unchanged) {
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW1, 0, 20, 0, 255), 0);
  struct qel_tunnel *t = find(20);
  h.fail_next(sim::fault::alloc_kernel);
  EXPECT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW2, 0, 21, 0, 255), -ENOMEM);
  EXPECT_EQ(find(20), t);
}

// A reader that found a record before it was deleted keeps valid memory
// until it leaves its read section; the delete waits for it.
TEST_F(tunnels, retired_record_outlives_its_readers) {
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW1, 0, 20, 0, 255), 0);
  std::atomic<int> stage{0};
  std::atomic<bool> deleted{false};
  std::atomic<u32> seen{0};
  std::thread reader([&] {
    kern::host::thread_scope as_cpu(1);
    rcu_read_lock();
    struct qel_tunnel *t = qel_tunnel_find(20);
    stage = 1;
    stage.notify_all();
    stage.wait(1);                                  // the delete is under way
    for (int i = 0; i < 1000; i++) seen += t->key;  // ASan: still valid memory
    EXPECT_FALSE(deleted.load()) << "the delete must wait for this reader";
    rcu_read_unlock();
  });
  stage.wait(0);
  std::thread deleter([&] {
    kern::host::thread_scope control;  // process context, no CPU
    EXPECT_EQ(qel_tunnel_del(20), 0);
    deleted = true;
  });
  // The record is unlinked at once; the release waits for the reader.
  while (find(20) != nullptr) std::this_thread::yield();
  stage = 2;
  stage.notify_all();
  reader.join();
  deleter.join();
  EXPECT_TRUE(deleted.load());
  EXPECT_EQ(seen.load(), 20000u);
  rcu_barrier();
}

// An update is published before its retirement waits for readers; another
// writer may change the new record meanwhile. The update line reports the
// setting the update itself installed.
TEST_F(tunnels, update_line_shows_the_setting_it_installed) {
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW1, 0, 20, 0, QEL_LS_ON), 0);
  struct qel_tunnel *old = find(20);
  h.log_clear();
  rcu_read_lock();  // holds the update inside its retirement
  std::thread updater([&] {
    kern::host::thread_scope control;  // process context, no CPU
    EXPECT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW2, 0, 20, 0, 255), 0);
  });
  while (qel_tunnel_find(20) == old) std::this_thread::yield();
  std::thread writer([&] {
    kern::host::thread_scope control;  // process context, no CPU
    EXPECT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW2, 0, 20, 0, QEL_LS_OFF), 0);
  });
  writer.join();
  rcu_read_unlock();
  updater.join();
  EXPECT_TRUE(h.log_has("qel_vyna: tunnel updated vlan=20 encap=4 remote=192.0.2.2 local_switch=2"));
  EXPECT_EQ(find(20)->local_switch, QEL_LS_OFF);
  rcu_barrier();
}

// Fragmentation-needed replies share one limit across the module: 32 per
// one-second window, and the suppressed ones are never reported while the
// module runs.
TEST_F(tunnels, frag_needed_replies_are_limited_to_32_a_second) {
  EXPECT_TRUE(qel_frag_needed_rs.flags & RATELIMIT_MSG_ON_RELEASE);
  for (int i = 0; i < 32; i++) ASSERT_TRUE(__ratelimit(&qel_frag_needed_rs)) << "reply " << i;
  EXPECT_FALSE(__ratelimit(&qel_frag_needed_rs));
  h.advance(HZ);
  EXPECT_FALSE(__ratelimit(&qel_frag_needed_rs)) << "still the same second";
  h.advance(1);
  EXPECT_TRUE(__ratelimit(&qel_frag_needed_rs)) << "a new window";
  EXPECT_EQ(h.log_count("suppressed"), 0u);
}

// The table's teardown with a reader standing on the first of two records:
// the table is emptied at once, but no record may be relinked before the
// reader has left, so its walk goes on through the second record and ends at
// the table head. (Called directly: unload's own grace period before the
// teardown would wait for this reader first.)
TEST_F(tunnels, teardown_lets_a_reader_on_a_record_walk_back_to_the_table) {
  ASSERT_EQ(qel_tunnel_add(10, QEL_ENCAP_SOFTGRE, GW1, 0, 10, 0, 255), 0);
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW1, 0, 20, 0, 255), 0);
  std::latch parked{1};
  std::vector<struct list_head *> path;
  struct qel_tunnel *second = find(20);
  std::thread reader([&] {
    kern::host::thread_enter(1);
    rcu_read_lock();
    struct qel_tunnel *t = qel_tunnel_find(10);
    parked.count_down();
    // The teardown empties the table before it waits for this reader. A table
    // emptied by relinking the records elsewhere has relinked the first
    // record before unlinking the second, so the walk below cannot race.
    while (!list_empty(&qel_ctx.tunnels)) std::this_thread::yield();
    struct list_head *l = &t->list;
    for (int step = 0; step < 8 && l != &qel_ctx.tunnels; step++) {
      l = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE);
      path.push_back(l);
    }
    rcu_read_unlock();
    kern::host::thread_exit();
  });
  parked.wait();
  std::thread teardown([&] {
    kern::host::thread_enter(2);
    qel_tunnel_exit();
    kern::host::thread_exit();
  });
  reader.join();
  teardown.join();
  EXPECT_EQ(path, (std::vector<struct list_head *>{&second->list, &qel_ctx.tunnels}));
}

TEST_F(tunnels, unload_releases_every_record) {
  for (u16 v = 1; v <= 100; v++) ASSERT_EQ(qel_tunnel_add(v, QEL_ENCAP_SOFTGRE, GW1, 0, v, 0, 255), 0);
  ASSERT_EQ(qel_tunnel_add(5, QEL_ENCAP_SOFTGRE, GW2, 0, 5, 0, 255), 0);  // one retired, pending
  ASSERT_EQ(h.unload(), 0);                                               // LeakSanitizer checks the rest at exit
  EXPECT_EQ(h.log_count("tunnel deleted"), 0u) << "teardown logs nothing per tunnel";
}

}  // namespace
