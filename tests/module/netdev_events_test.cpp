// Netdevice events: interfaces that appear (hooked when their VLAN has a
// tunnel), MTU changes, interfaces that go away (the upstream torn down and
// released, hooks and MAC entries gone before the device is freed). Devices
// come and go through the real netdevice core, under RTNL, as a driver or
// rtnetlink would make them.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "hook_fixture.h"
#include "kern/host.h"

namespace {

using namespace hooktest;
using strings = std::vector<std::string>;

class events : public hooktest::loaded {};

TEST_F(events, a_new_interface_is_hooked_when_its_vlan_has_a_tunnel) {
  struct {
    const char *what;
    int encap;  // -1: no tunnel
    const char *name;
    strings lines;
    bool hooked;
  } cases[] = {
      {"SoftGRE",
       QEL_ENCAP_SOFTGRE,
       "wlan1-v30",
       {"qel_vyna: wlan interface wlan1-v30 registered (vlan 30)",
        "qel_vyna: ingress hook registered on wlan1-v30 (vlan 30, mtu 1500)"},
       true},
      {"VLAN mode",
       QEL_ENCAP_VLAN,
       "wlan1-v30",
       {"qel_vyna: wlan interface wlan1-v30 registered (vlan 30)",
        "qel_vyna: ingress hook registered on wlan1-v30 (vlan 30, mtu 1500)"},
       true},
      {"no tunnel",
       -1,
       "wlan1-v30",
       {"qel_vyna: wlan interface wlan1-v30 registered (vlan 30)",
        "qel_vyna: wlan1-v30 (vlan 30) unconfigured, traffic will be dropped"},
       false},
      {"encapsulation NONE",
       QEL_ENCAP_NONE,
       "wlan1-v30",
       {"qel_vyna: wlan interface wlan1-v30 registered (vlan 30)",
        "qel_vyna: wlan1-v30 (vlan 30) unconfigured, traffic will be dropped"},
       false},
      {"not a WLAN name", QEL_ENCAP_SOFTGRE, "eth3-v30", {}, false},
      {"VLAN 0 by its name",
       QEL_ENCAP_SOFTGRE,
       "phy0-ap1",
       {"qel_vyna: wlan interface phy0-ap1 registered (vlan 0)",
        "qel_vyna: phy0-ap1 (vlan 0) unconfigured, traffic will be dropped"},
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.encap >= 0) {
      ASSERT_EQ(add_tunnel(30, (u8)c.encap), 0);
    }
    mark();
    struct net_device &d = h.add_dev(c.name);
    EXPECT_EQ(since_mark(), c.lines);
    EXPECT_EQ(records().size(), c.hooked ? 1u : 0u);
    EXPECT_EQ(nf_hooks_on(&d), c.hooked ? 1u : 0u);
    if (c.hooked) {
      EXPECT_EQ(records()[0].tunnel, find_tunnel(30));
    }
    h.del_dev(d);
    if (c.encap >= 0) {
      ASSERT_EQ(qel_tunnel_del(30), 0);
    }
    EXPECT_EQ(records().size(), 0u);
  }
  rcu_barrier();
}

TEST_F(events, an_mtu_change_of_a_hooked_interface_is_logged_once) {
  struct net_device &w = h.add_dev("wlan0-v20");
  struct net_device &other = h.add_dev("wlan5-v21");
  configure(20);
  ASSERT_EQ(records().at(0).mtu, 1500u);
  mark();
  ASSERT_EQ(h.set_mtu(w, 1400), 0);
  EXPECT_EQ(since_mark(), strings{"qel_vyna: wlan0-v20 mtu changed 1500 -> 1400"});
  EXPECT_EQ(records().at(0).mtu, 1400u);
  mark();
  ASSERT_EQ(h.set_mtu(w, 1400), 0);      // no change, no event
  ASSERT_EQ(h.set_mtu(other, 1300), 0);  // not hooked
  EXPECT_EQ(since_mark(), strings{});
}

// The event carries no value of its own: the record follows what the MTU
// resolves to, and a resolution equal to the record logs nothing.
TEST_F(events, an_mtu_event_that_resolves_to_the_recorded_value_logs_nothing) {
  struct net_device &w = h.add_dev("wlan0-v20");
  h.sysfs_set("wlan0-v20", "mtu", "1496\n");  // skewed from the start: sysfs rules
  configure(20);
  ASSERT_EQ(records().at(0).mtu, 1496u);
  mark();
  ASSERT_EQ(h.set_mtu(w, 1400), 0);
  EXPECT_EQ(since_mark(), strings{});
  EXPECT_EQ(records().at(0).mtu, 1496u);
}

TEST_F(events, upstream_mtu_change_updates_the_link_mtu) {
  struct net_device &up = h.add_dev("eth0");
  ASSERT_EQ(set_eth(up), 0);
  EXPECT_EQ(READ_ONCE(qel_ctx.link_mtu), 1500u);
  mark();
  ASSERT_EQ(h.set_mtu(up, 1400), 0);
  EXPECT_EQ(since_mark(), strings{"qel_vyna: eth eth0 mtu changed 1500 -> 1400"});
  EXPECT_EQ(READ_ONCE(qel_ctx.link_mtu), 1400u);
}

// A WLAN-named upstream that is also hooked updates both values.
TEST_F(events, an_upstream_that_is_also_hooked_updates_both) {
  struct net_device &up = h.add_dev("wlan9-v40");
  configure(40);
  ASSERT_EQ(set_eth(up), 0);
  mark();
  ASSERT_EQ(h.set_mtu(up, 1450), 0);
  EXPECT_EQ(since_mark(), (strings{"qel_vyna: eth wlan9-v40 mtu changed 1500 -> 1450",
                                   "qel_vyna: wlan9-v40 mtu changed 1500 -> 1450"}));
  EXPECT_EQ(READ_ONCE(qel_ctx.link_mtu), 1450u);
  EXPECT_EQ(records().at(0).mtu, 1450u);
}

// The context's reference would keep the deletion from completing (the
// virtual host reports a device unregistered with references held).
TEST_F(events, deleting_the_upstream_tears_it_down_and_releases_it) {
  struct net_device &up = h.add_dev("eth0");
  ASSERT_EQ(set_eth(up), 0);
  ASSERT_TRUE(qel_ctx.eth_hooked);
  ASSERT_EQ(nf_hooks_on(&up), 1u);
  mark();
  h.del_dev(up);
  EXPECT_EQ(since_mark(), (strings{"qel_vyna: upstream eth0 unregistering, tearing down",
                                   "qel_vyna: eth ingress hook unregistered"}));
  EXPECT_EQ(READ_ONCE(qel_ctx.eth_dev), nullptr);
  EXPECT_EQ(READ_ONCE(qel_ctx.link_mtu), 0u);
  EXPECT_FALSE(qel_ctx.eth_hooked);
  EXPECT_EQ(h.dev("eth0"), nullptr) << "the deletion completed";
  // Nothing is left to release at unload.
  ASSERT_EQ(h.unload(), 0);
  EXPECT_EQ(h.log_count("eth ingress hook unregistered"), 1u);
}

TEST_F(events, deleting_a_hooked_port_removes_its_hook_and_macs) {
  struct net_device &p = h.add_dev("eth1");
  ASSERT_EQ(qel_hook_add_port(&p, 20), 0);
  const std::array<u8, ETH_ALEN> m = {0x02, 0, 0, 0, 0, 0x31};
  h.on_cpu(1, [&] { qel_mac_learn(m.data(), &p, 20, true); });
  ASSERT_NE(atomic_read(&qel_ctx.mac_table.nelems), 0);
  mark();
  h.del_dev(p);
  EXPECT_EQ(since_mark(), strings{"qel_vyna: ingress hook removed from eth1"});
  EXPECT_EQ(atomic_read(&qel_ctx.mac_table.nelems), 0);
  EXPECT_EQ(records().size(), 0u);
  // A device of the same name is a new device: not a port.
  configure(20);
  mark();
  h.add_dev("eth1");
  EXPECT_EQ(since_mark(), strings{});
  EXPECT_EQ(records().size(), 0u);
}

// MAC entries hold no reference on their device: they must be gone before
// the device is freed. Everything that later walks or replaces entries
// (forget, a move onto another device, aging) would otherwise touch freed
// memory (ASan).
TEST_F(events, mac_entries_of_a_deleted_device_are_gone_before_it_is_freed) {
  struct net_device *gone = &h.add_dev("wlan0-v20");
  struct net_device &stay = h.add_dev("wlan1-v20");
  configure(20);
  std::array<u8, ETH_ALEN> macs[4];
  for (u8 i = 0; i < 4; i++) {
    macs[i] = {0x02, 0, 0, 0, 1, i};
    h.on_cpu(i, [&] { qel_mac_learn(macs[i].data(), i == 3 ? &stay : gone, 20, false); });
  }
  ASSERT_EQ(atomic_read(&qel_ctx.mac_table.nelems), 4);
  h.del_dev(*gone);
  gone = nullptr;
  EXPECT_EQ(atomic_read(&qel_ctx.mac_table.nelems), 1);
  EXPECT_EQ(qel_mac_forget(macs[0].data(), "wlan0"), -ENOENT);
  h.on_cpu(2, [&] { qel_mac_learn(macs[1].data(), &stay, 20, false); });  // back on a live device
  u16 vlan = 0;
  {
    kern::rcu_guard g;
    EXPECT_EQ(qel_mac_lookup(macs[1].data(), &vlan), &stay);
    EXPECT_EQ(qel_mac_lookup(macs[2].data(), &vlan), nullptr);
  }
  h.advance(QEL_MAC_TIMEOUT_DEFAULT + 2 * QEL_MAC_GC_INTERVAL);  // aging passes over what is left
  EXPECT_EQ(atomic_read(&qel_ctx.mac_table.nelems), 0);
  rcu_barrier();
}

// Renames are not acted on: a hooked interface keeps its hook and the VLAN
// its old name gave it, and an interface renamed to a name that would be
// hooked is not.
TEST_F(events, renames_keep_the_hook_and_hook_nothing_new) {
  struct net_device &w = h.add_dev("wlan0-v20");
  struct net_device &other = h.add_dev("eth7");
  configure(20);
  ASSERT_EQ(hooked_names(), strings{"wlan0-v20"});
  mark();
  {
    kern::rtnl_guard g;
    dev_close(&w);
    dev_close(&other);
  }
  ASSERT_EQ(h.rename_dev(w, "guest0"), 0);
  ASSERT_EQ(h.rename_dev(other, "wlan1-v20"), 0);
  {
    kern::rtnl_guard g;
    ASSERT_EQ(dev_open(&w, nullptr), 0);
    ASSERT_EQ(dev_open(&other, nullptr), 0);
  }
  EXPECT_EQ(since_mark(), strings{});
  EXPECT_EQ(hooked_names(), strings{"guest0"});
  spin_lock_bh(&qel_ctx.hooks_lock);
  struct qel_iface_hook *rec = qel_hook_find_dev(&w);
  EXPECT_NE(rec, nullptr);
  if (rec) {
    EXPECT_EQ(rec->vlan_id, 20);
    EXPECT_EQ(rcu_dereference_protected(rec->tunnel, 1), qel_tunnel_find(20));
  }
  EXPECT_EQ(qel_hook_find_dev(&other), nullptr);
  spin_unlock_bh(&qel_ctx.hooks_lock);
}

// Events other than register, MTU change and unregister (here down and up)
// leave the hook as it is.
TEST_F(events, other_events_change_nothing) {
  struct net_device &w = h.add_dev("wlan0-v20");
  configure(20);
  mark();
  {
    kern::rtnl_guard g;
    dev_close(&w);
    EXPECT_EQ(dev_open(&w, nullptr), 0);
  }
  EXPECT_EQ(since_mark(), strings{});
  EXPECT_EQ(hooked_names(), strings{"wlan0-v20"});
}

}  // namespace
