// The hook registry: adding and removing a device's hook, applying and
// unapplying a VLAN's tunnel to the WLAN interfaces whose names carry it,
// the cached tunnel of each record, and the registry's start and stop at
// load and unload. Everything goes through the real netdevice core and
// netfilter core of the virtual host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hook_fixture.h"

namespace {

using namespace hooktest;
using strings = std::vector<std::string>;

// Adds nothing to the base fixture; it groups the tests that start with the module already loaded.
// Tests that must prepare devices before the load use registry_lifecycle and their own host.
class registry : public hooktest::loaded {};

TEST_F(registry, find_dev_finds_only_a_hooked_device) {
  struct net_device &p = h.add_dev("eth1"), &q = h.add_dev("eth2");
  // The lookup walks the list, so it runs under hooks_lock. The lock is dropped before the add,
  // which takes it itself to link the new record.
  spin_lock_bh(&qel_ctx.hooks_lock);
  EXPECT_EQ(qel_hook_find_dev(&p), nullptr) << "empty list";
  spin_unlock_bh(&qel_ctx.hooks_lock);
  ASSERT_EQ(qel_hook_add_port(&p, 10), 0);
  spin_lock_bh(&qel_ctx.hooks_lock);
  struct qel_iface_hook *ih = qel_hook_find_dev(&p);
  // EXPECT and the test of ih stand in for an ASSERT here: a fatal assertion would return from the
  // test with hooks_lock still held.
  EXPECT_NE(ih, nullptr);
  if (ih) {
    EXPECT_EQ(ih->dev, &p);
  }
  EXPECT_EQ(qel_hook_find_dev(&q), nullptr) << "a device without a record";
  spin_unlock_bh(&qel_ctx.hooks_lock);
}

// Registration comes before the duplicate test, so the second add has a
// live netfilter hook to withdraw: afterwards exactly one remains, the
// first one, with the VLAN it was added with.
TEST_F(registry, a_duplicate_add_is_refused_silently_and_keeps_one_hook) {
  struct net_device &p = h.add_dev("eth1");
  ASSERT_EQ(qel_hook_add_port(&p, 10), 0);
  EXPECT_TRUE(h.log_has("qel_vyna: ingress hook registered on eth1 (vlan 10, mtu 1500) [port]"));
  mark();
  EXPECT_EQ(qel_hook_add_port(&p, 20), -EEXIST);
  EXPECT_EQ(since_mark(), strings{});
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].vlan, 10);
  EXPECT_TRUE(r[0].is_port);
  // A count of one does not tell which of the two hooks survived. The private pointer does: it
  // must be the record still on the list, not the one of the refused add.
  EXPECT_EQ(nf_hooks_on(&p), 1u);
  EXPECT_EQ(nf_first_priv(&p), live_record(&p)) << "the hook withdrawn is the new one";
}

TEST_F(registry, apply_hooks_the_wlan_interfaces_of_the_vlan) {
  // Only the first two qualify. wlan0-v11 belongs to another VLAN, eth0-v10 and phy0-v10 carry the
  // VLAN but are not WLAN names, and wlan2-v100 catches a match on the mere prefix "-v10".
  for (const char *n : {"wlan0-v10", "wlan1-v10", "wlan0-v11", "eth0-v10", "phy0-v10", "wlan2-v100"}) h.add_dev(n);
  ASSERT_EQ(add_tunnel(10), 0);
  mark();
  qel_hook_apply_tunnel(10, QEL_ENCAP_SOFTGRE);
  EXPECT_EQ(since_mark(), (strings{"qel_vyna: ingress hook registered on wlan0-v10 (vlan 10, mtu 1500)",
                                   "qel_vyna: ingress hook registered on wlan1-v10 (vlan 10, mtu 1500)"}));
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  for (const auto &x : r) {
    SCOPED_TRACE(x.name);
    EXPECT_EQ(x.vlan, 10);
    EXPECT_FALSE(x.is_port);
    EXPECT_EQ(x.mtu, 1500u);
    EXPECT_EQ(x.tunnel, find_tunnel(10));
    EXPECT_NE(x.tunnel, nullptr);
    EXPECT_EQ(nf_hooks_on(x.dev), 1u);
  }
  EXPECT_EQ(nf_hooks_on(h.dev("wlan0-v11")), 0u);
  // Applying again hooks nothing twice.
  mark();
  qel_hook_apply_tunnel(10, QEL_ENCAP_SOFTGRE);
  EXPECT_EQ(since_mark(), strings{});
  EXPECT_EQ(records().size(), 2u);
}

// An already hooked device is skipped whatever VLAN its record has.
TEST_F(registry, apply_skips_a_device_hooked_for_another_vlan) {
  struct net_device &w = h.add_dev("wlan0-v10");
  // The name would put this device in VLAN 10, but the port record made first says 33, so the
  // apply for 10 finds it taken.
  ASSERT_EQ(qel_hook_add_port(&w, 33), 0);
  configure(10);
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].vlan, 33);
  EXPECT_EQ(r[0].tunnel, nullptr) << "VLAN 33 has no tunnel";
  EXPECT_EQ(nf_hooks_on(&w), 1u);
}

// The first 32 matching interfaces are hooked; only a VLAN with more than
// 32 warns, once, with its total.
TEST_F(registry, apply_hooks_at_most_32_and_warns_once) {
  // 40 is well over the limit, 33 the first count over it and 32 exactly on it. Each case has its
  // own VLAN because the devices of earlier cases stay on the host and must not match again.
  struct Case {
    u16 vlan;
    int devices;
  } cases[] = {{7, 40}, {8, 33}, {9, 32}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.devices);
    const std::string suffix = "-v" + std::to_string(c.vlan);
    for (int i = 0; i < c.devices; i++) h.add_dev("wlan" + std::to_string(i) + suffix);
    ASSERT_EQ(add_tunnel(c.vlan), 0);
    mark();
    qel_hook_apply_tunnel(c.vlan, QEL_ENCAP_SOFTGRE);
    const std::string warning = "qel_vyna: vlan " + std::to_string(c.vlan) + " has " + std::to_string(c.devices) +
                                " matching ifaces, only first 32 will get hooks (raise QEL_MAX_APPLY_DEVS)";
    EXPECT_EQ(h.log_count(warning), c.devices > 32 ? 1u : 0u);
    // Counts the bare phrase, so a second warning with another total or wording would show up too.
    EXPECT_EQ(h.log_count("matching ifaces"), c.devices > 32 ? 1u : 0u) << "no other warning";
    // log_count looks at the whole log, not just at what follows mark(). Without the clearing, the
    // warning from apply would be counted again in the check after unapply.
    h.log_clear();
    auto names = hooked_names();
    ASSERT_EQ(names.size(), 32u);
    // With 40 devices this expects wlan0 to wlan31 in the order they were added; wlan32 to wlan39
    // get no record.
    for (int i = 0; i < 32; i++)
      EXPECT_EQ(names[(size_t)i], "wlan" + std::to_string(i) + suffix) << "device-list order";
    // Unapply reaches the same 32 and says nothing about the rest.
    mark();
    qel_hook_unapply_tunnel(c.vlan);
    auto lines = since_mark();
    // Fatal because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "qel_vyna: unapplied tunnel config from 32 interface(s) for vlan " + std::to_string(c.vlan));
    EXPECT_EQ(h.log_count("matching ifaces"), 0u);
    EXPECT_EQ(records().size(), 0u);
  }
}

// VLAN 0 collects the WLAN names that yield no usable VLAN: no suffix, an explicit 0, or 4095,
// which is out of range. wlan-vap-v3 lands here too despite its ending, while wlan3-v5 has a VLAN
// of its own. phy0, eth0 and qel-ns-v0 are not WLAN names at all.
TEST_F(registry, vlan_0_applies_to_names_without_a_valid_vlan) {
  struct {
    const char *name;
    bool hooked;
  } cases[] = {
      {"wlan0", true},     {"phy0-ap0", true}, {"wlan1-v0", true}, {"wlan2-v4095", true}, {"wlan-vap-v3", true},
      {"wlan3-v5", false}, {"phy0", false},    {"eth0", false},    {"qel-ns-v0", false},
  };
  for (const auto &c : cases) h.add_dev(c.name);
  configure(0);
  auto names = hooked_names();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Expecting exactly 1 also catches a device that was recorded twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), c.name), c.hooked ? 1 : 0);
    EXPECT_EQ(nf_hooks_on(h.dev(c.name)), c.hooked ? 1u : 0u);
  }
}

TEST_F(registry, unapply_with_only_a_port_keeps_it_and_clears_its_cache) {
  struct net_device &p = h.add_dev("eth1");
  ASSERT_EQ(add_tunnel(30), 0);
  ASSERT_EQ(qel_hook_add_port(&p, 30), 0);
  ASSERT_EQ(records().at(0).tunnel, find_tunnel(30)) << "add caches the VLAN's tunnel";
  mark();
  qel_hook_unapply_tunnel(30);
  // No interface lost its hook, so not even the summary line with a count appears.
  EXPECT_EQ(since_mark(), strings{});
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "eth1");
  // Tunnel 30 is still in the table at this point. Unapply clears the cache by itself, so a record
  // without a cached tunnel does not prove that the VLAN has none.
  EXPECT_EQ(r[0].tunnel, nullptr);
  EXPECT_EQ(nf_hooks_on(&p), 1u);
}

TEST_F(registry, unapply_unhooks_the_wlan_interfaces_and_keeps_ports) {
  h.add_dev("wlan0-v30");
  h.add_dev("wlan1-v30");
  struct net_device &p = h.add_dev("eth1");
  configure(30);
  // eth1 carries no VLAN in its name, so apply did not hook it and the add is what ties it to VLAN
  // 30.
  ASSERT_EQ(qel_hook_add_port(&p, 30), 0);
  mark();
  qel_hook_unapply_tunnel(30);
  // The summary follows the removals and counts 2: the port shares the VLAN but is left out.
  EXPECT_EQ(since_mark(),
            (strings{"qel_vyna: ingress hook removed from wlan0-v30", "qel_vyna: ingress hook removed from wlan1-v30",
                     "qel_vyna: unapplied tunnel config from 2 interface(s) for vlan 30"}));
  EXPECT_EQ(hooked_names(), strings{"eth1"});
  EXPECT_EQ(nf_hooks_on(h.dev("wlan0-v30")), 0u);
}

TEST_F(registry, removing_an_unhooked_device_does_nothing) {
  struct net_device &p = h.add_dev("eth1"), &q = h.add_dev("eth2");
  ASSERT_EQ(qel_hook_add_port(&p, 10), 0);
  mark();
  qel_hook_remove_dev(&q);
  EXPECT_EQ(since_mark(), strings{});
  EXPECT_EQ(hooked_names(), strings{"eth1"});
  qel_hook_remove_dev(&p);
  EXPECT_EQ(since_mark(), strings{"qel_vyna: ingress hook removed from eth1"});
  EXPECT_EQ(nf_hooks_on(&p), 0u);
  mark();
  // The record went with the first removal, so a repeated one finds nothing and must stay silent.
  qel_hook_remove_dev(&p);
  EXPECT_EQ(since_mark(), strings{});
}

// Tunnels replaced or deleted through the table repoint the cached pointer
// of every record of the VLAN, ports included, and leave other VLANs alone.
TEST_F(registry, tunnel_changes_repoint_the_cached_tunnels_of_their_vlan) {
  h.add_dev("wlan0-v20");
  struct net_device &p = h.add_dev("eth1");
  h.add_dev("wlan0-v21");
  configure(20);
  configure(21);
  ASSERT_EQ(qel_hook_add_port(&p, 20), 0);
  const qel_tunnel *t21 = find_tunnel(21);
  // A null result alone would be ambiguous, so a missing record is reported as a failure; null
  // without one means hooked with no tunnel cached. The cast gives both returns the same type,
  // which the lambda's deduction needs.
  auto cached = [](const std::string &name) {
    for (const auto &r : records())
      if (r.name == name) return r.tunnel;
    ADD_FAILURE() << name << " not hooked";
    return (const qel_tunnel *)nullptr;
  };

  ASSERT_EQ(add_tunnel(20, QEL_ENCAP_SOFTGRE, 2020), 0);  // another key: a replacement
  // Looked up after the replacement, so a record still caching the earlier tunnel cannot compare
  // equal.
  const qel_tunnel *t20 = find_tunnel(20);
  ASSERT_NE(t20, nullptr);
  EXPECT_EQ(cached("wlan0-v20"), t20);
  EXPECT_EQ(cached("eth1"), t20);
  EXPECT_EQ(cached("wlan0-v21"), t21);

  ASSERT_EQ(qel_tunnel_del(20), 0);
  EXPECT_EQ(cached("wlan0-v20"), nullptr);
  EXPECT_EQ(cached("eth1"), nullptr);
  EXPECT_EQ(cached("wlan0-v21"), t21);
  rcu_barrier();  // the retired records are released (ASan: once each)
}

// Plain TEST with its own host, because the devices have to exist before the module is loaded.
TEST(registry_lifecycle, load_with_existing_interfaces_hooks_nothing_until_a_tunnel) {
  sim::host h{qtest::opts()};
  h.add_dev("wlan0-v5");
  h.add_dev("phy0-ap0");
  h.add_dev("eth0");
  ASSERT_EQ(h.load(), 0);
  // The replayed register events see both WLAN interfaces.
  EXPECT_TRUE(h.log_has("qel_vyna: wlan interface wlan0-v5 registered (vlan 5)"));
  EXPECT_TRUE(h.log_has("qel_vyna: wlan0-v5 (vlan 5) unconfigured, traffic will be dropped"));
  EXPECT_TRUE(h.log_has("qel_vyna: wlan interface phy0-ap0 registered (vlan 0)"));
  EXPECT_TRUE(h.log_has("qel_vyna: phy0-ap0 (vlan 0) unconfigured, traffic will be dropped"));
  EXPECT_EQ(h.log_count("eth0"), 0u);
  EXPECT_TRUE(h.log_has("qel_vyna: hooks initialized (unified ingress)"));
  EXPECT_EQ(records().size(), 0u);
  EXPECT_EQ(nf_hooks_on(h.dev("wlan0-v5")), 0u);
  configure(5);
  // phy0-ap0 stays unhooked: it counts as VLAN 0, and only VLAN 5 has a tunnel.
  EXPECT_EQ(hooked_names(), strings{"wlan0-v5"});
}

TEST(registry_lifecycle, unload_removes_every_hook_each_logged_once) {
  sim::host h{qtest::opts()};
  struct net_device &up = h.add_dev("eth0");
  h.add_dev("wlan0-v10");
  h.add_dev("phy0-ap0");
  struct net_device &p = h.add_dev("eth1");
  ASSERT_EQ(h.load(), 0);
  // The three records come about in different ways: by the VLAN in the name, by VLAN 0 and as a
  // port. Unload has to clear them all.
  configure(10);
  configure(0);
  ASSERT_EQ(qel_hook_add_port(&p, 10), 0);
  ASSERT_EQ(set_eth(up), 0);
  // Read after set_eth, so the count includes the context's reference, and unload must lower it by
  // exactly one.
  int refs = netdev_refcnt_read(&up);
  ASSERT_EQ(h.unload(), 0);
  for (const char *n : {"wlan0-v10", "phy0-ap0", "eth1"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(h.log_count(std::string("qel_vyna: ingress hook removed from ") + n), 1u);
    EXPECT_EQ(nf_hooks_on(h.dev(n)), 0u);
  }
  EXPECT_EQ(h.log_count("qel_vyna: eth ingress hook unregistered"), 1u);
  EXPECT_EQ(h.log_count("qel_vyna: upstream eth0 unregistering, tearing down"), 1u);
  EXPECT_EQ(nf_hooks_on(&up), 0u);
  EXPECT_EQ(netdev_refcnt_read(&up), refs - 1) << "the context's reference is released once";
  auto lines = h.log_texts();
  // Matches the whole line. As "module unloaded" must be the last one, the hooks are reported gone
  // before the unload ends.
  auto removed = std::find(lines.begin(), lines.end(), "qel_vyna: hooks removed");
  ASSERT_NE(removed, lines.end());
  EXPECT_EQ(lines.back(), "qel_vyna: module unloaded");
  // A later load starts from an empty registry.
  ASSERT_EQ(h.load(), 0);
  EXPECT_EQ(records().size(), 0u);
}

}  // namespace
