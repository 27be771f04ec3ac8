// The configuration commands as an agent sends them: defaults and refusals
// of tunnels with their warnings in order, the scalar settings with their
// limits, the upstream interface and ports with their references, MAC
// removal. A refusal leaves the configuration as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "genl_fixture.h"
#include "kern/atomic.h"
#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "qel_vyna.h"
#include "sim/frame.h"
#include "sim/gateway.h"

namespace {

using sim::nl::msg;
using lines = std::vector<std::string>;

// Packs an address in host order, so ip(192, 0, 2, 1) is 0xc0000201. Each octet is widened to u32
// before its shift, because a u8 promotes to signed int and 192 << 24 would not fit in one.
constexpr u32 ip(u8 a, u8 b, u8 c, u8 d) { return (u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d; }

// A by-value copy of a tunnel's configured fields, which stays valid after the RCU section that
// read the record has ended. The address and port are kept in host order so that expected rows can
// be written as plain numbers.
struct tunnel_view {
  u16 vlan;
  u8 encap;
  u32 remote;  // host order
  u32 key;
  u16 port;  // host order
  u8 ls;
  // Memberwise equality, which also lets two std::optional<tunnel_view> be compared: an absent
  // tunnel equals std::nullopt and differs from any record.
  bool operator==(const tunnel_view &) const = default;
};

// Looks the VLAN up and copies the record while the guard holds the read section open; the raw
// pointer must not leave this function. Without a record the result is empty, which the refusal
// checks rely on.
std::optional<tunnel_view> tunnel(u16 vlan) {
  kern::rcu_guard g;
  struct qel_tunnel *t = qel_tunnel_find(vlan);
  if (!t) return std::nullopt;
  return tunnel_view{t->vlan_id, t->encap, ntohl(t->remote_ip), t->key, ntohs(t->dst_port), t->local_switch};
}

// Keeps the lines whose leading level digit is 4 or lower, in their order: "4 vlan 32: ..." and "3
// port interface ..." stay, "6 tunnel_mtu set to 68" is dropped. The digits are compared as
// characters, so a level must be a single digit at the start of the line.
std::vector<std::string> warnings_and_errors(const lines &all) {
  std::vector<std::string> out;
  for (const auto &l : all)
    if (l[0] <= '4') out.push_back(l);
  return out;
}

// Adds nothing to the shared fixture; it gives the tests below their suite name.
class config : public qgenl::loaded {};

// The rows run in order against one loaded module, and a tunnel accepted by one row stays for the
// rest. The totals after the loop therefore depend on which rows succeed, and a new accepted row
// has to raise the expected count.
TEST_F(config, add_tunnel_defaults_refusals_and_warnings) {
  // Host order, the same form in which the requests carry REMOTE_IP and tunnel_view holds it.
  const u32 gw = ip(192, 0, 2, 1);
  struct {
    const char *what;
    msg m;
    int result;
    lines warnings;  // level and text of every warning or error, in order
    // The record expected after an accepted add. It is empty for a refusal, where the loop looks
    // nothing up and the checks after it take over.
    std::optional<tunnel_view> t;
  } cases[] = {
      {"VXLAN without key and port: VNI = VLAN, port 4789",
       req(QEL_CMD_ADD_TUNNEL)
           .u16(QEL_ATTR_VLAN_ID, 30)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VXLAN)
           .u32(QEL_ATTR_REMOTE_IP, gw),
       0,
       {},
       tunnel_view{30, QEL_ENCAP_VXLAN, gw, 30, 4789, QEL_LS_UNSET}},
      {"GENEVE without port: 6081",
       req(QEL_CMD_ADD_TUNNEL)
           .u16(QEL_ATTR_VLAN_ID, 31)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_GENEVE)
           .u32(QEL_ATTR_REMOTE_IP, gw),
       0,
       {},
       tunnel_view{31, QEL_ENCAP_GENEVE, gw, 31, 6081, QEL_LS_UNSET}},
      {"VXLAN on port 4790",
       req(QEL_CMD_ADD_TUNNEL)
           .u16(QEL_ATTR_VLAN_ID, 32)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VXLAN)
           .u32(QEL_ATTR_REMOTE_IP, gw)
           .u16(QEL_ATTR_DST_PORT, 4790),
       -EINVAL,
       {"4 vlan 32: VXLAN supports only UDP port 4789"},
       std::nullopt},
      {"GENEVE with a 25-bit VNI and a wrong port: the VNI warning only",
       req(QEL_CMD_ADD_TUNNEL)
           .u16(QEL_ATTR_VLAN_ID, 33)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_GENEVE)
           .u32(QEL_ATTR_REMOTE_IP, gw)
           .u32(QEL_ATTR_TUNNEL_KEY, 16777216)
           .u16(QEL_ATTR_DST_PORT, 1234),
       -EINVAL,
       {"4 vlan 33: VNI 16777216 does not fit in 24 bits"},
       std::nullopt},
      {"GENEVE on a wrong port",
       req(QEL_CMD_ADD_TUNNEL)
           .u16(QEL_ATTR_VLAN_ID, 33)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_GENEVE)
           .u32(QEL_ATTR_REMOTE_IP, gw)
           .u16(QEL_ATTR_DST_PORT, 1234),
       -EINVAL,
       {"4 vlan 33: GENEVE supports only UDP port 6081"},
       std::nullopt},
      {"GENEVE with the largest VNI on its port",
       req(QEL_CMD_ADD_TUNNEL)
           .u16(QEL_ATTR_VLAN_ID, 34)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_GENEVE)
           .u32(QEL_ATTR_REMOTE_IP, gw)
           .u32(QEL_ATTR_TUNNEL_KEY, 16777215)
           .u16(QEL_ATTR_DST_PORT, 6081),
       0,
       {},
       tunnel_view{34, QEL_ENCAP_GENEVE, gw, 16777215, 6081, QEL_LS_UNSET}},
      {"GRE-UDP without REMOTE_IP: no log",
       req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 35).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_GRE_UDP),
       -EINVAL,
       {},
       std::nullopt},
      {"GRE-UDP with REMOTE_IP",
       req(QEL_CMD_ADD_TUNNEL)
           .u16(QEL_ATTR_VLAN_ID, 35)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_GRE_UDP)
           .u32(QEL_ATTR_REMOTE_IP, gw),
       -EINVAL,
       {"4 vlan 35: gre-udp is not supported"},
       std::nullopt},
      {"ENCAP_TYPE 6",
       req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 36).u8(QEL_ATTR_ENCAP_TYPE, 6).u32(QEL_ATTR_REMOTE_IP, gw),
       -EINVAL,
       {},
       std::nullopt},
      {"LOCAL_SWITCH 3",
       req(QEL_CMD_ADD_TUNNEL)
           .u16(QEL_ATTR_VLAN_ID, 36)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN)
           .u8(QEL_ATTR_LOCAL_SWITCH, 3),
       -EINVAL,
       {},
       std::nullopt},
      {"VLAN mode ignores REMOTE_IP",
       req(QEL_CMD_ADD_TUNNEL)
           .u16(QEL_ATTR_VLAN_ID, 37)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN)
           .u32(QEL_ATTR_REMOTE_IP, gw)
           .u8(QEL_ATTR_LOCAL_SWITCH, QEL_LS_ON),
       0,
       {},
       tunnel_view{37, QEL_ENCAP_VLAN, 0, 0, 0, QEL_LS_ON}},
      {"SoftGRE keeps key and port as given",
       req(QEL_CMD_ADD_TUNNEL)
           .u16(QEL_ATTR_VLAN_ID, 38)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_SOFTGRE)
           .u32(QEL_ATTR_REMOTE_IP, gw)
           .u32(QEL_ATTR_TUNNEL_KEY, 0x12345678)
           .u16(QEL_ATTR_DST_PORT, 99),
       0,
       {},
       tunnel_view{38, QEL_ENCAP_SOFTGRE, gw, 0x12345678, 99, QEL_LS_UNSET}},
      {"SoftGRE without REMOTE_IP",
       req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 39).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_SOFTGRE),
       -EINVAL,
       {},
       std::nullopt},
      {"VXLAN without REMOTE_IP",
       req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 39).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VXLAN),
       -EINVAL,
       {},
       std::nullopt},
      {"no VLAN_ID", req(QEL_CMD_ADD_TUNNEL).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN), -EINVAL, {}, std::nullopt},
      {"no ENCAP_TYPE", req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 39), -EINVAL, {}, std::nullopt},
      {"VLAN 4095",
       req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 4095).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN),
       -EINVAL,
       {},
       std::nullopt},
  };
  for (auto &c : cases) {
    int result = 0;
    lines all = logged([&] { result = call(c.m); });
    EXPECT_EQ(result, c.result) << c.what;
    // The unfiltered log is compared here, so a refusal may not add even an informational line. An
    // accepted add may log at level 6, which is why the check after this one filters by level.
    if (c.result) {
      EXPECT_EQ(all, c.warnings) << c.what << ": a refusal logs only its warning";
    }
    EXPECT_EQ(warnings_and_errors(all), c.warnings) << c.what;
    // An accepted row is compared field by field, so a default filled in wrongly shows up here,
    // such as a VNI other than 30 for VLAN 30 without a key.
    if (c.t) {
      EXPECT_EQ(tunnel(c.t->vlan), c.t) << c.what;
    }
  }
  // The accepted rows are VLANs 30, 31, 34, 37 and 38. The total also covers refused VLANs that
  // the next line does not name, such as 32 and 4095.
  EXPECT_EQ(qel_count_tunnels(), 5u);
  EXPECT_FALSE(tunnel(33) || tunnel(35) || tunnel(36) || tunnel(39));
}

// The tunnels here are in VLAN mode, which needs neither a remote address nor an upstream
// interface, so the hook count depends on the interface names and the two commands alone.
TEST_F(config, add_tunnel_hooks_the_vlans_interfaces_and_del_tunnel_unhooks_them) {
  h.add_dev("wlan0-v20");
  h.add_dev("wlan1-v20");
  h.add_dev("wlan0-v21");
  ASSERT_EQ(call(req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 20).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN)), 0);
  // Of the three interfaces the two ending in -v20 are hooked; wlan0-v21 belongs to a VLAN without
  // a tunnel.
  EXPECT_EQ(qel_count_hooks(), 2u);
  // VLAN 21 has an interface but no tunnel, and the tunnel is what the command looks for. The
  // hooks of VLAN 20 must survive the failed delete.
  EXPECT_EQ(call(req(QEL_CMD_DEL_TUNNEL).u16(QEL_ATTR_VLAN_ID, 21)), -ENOENT);
  EXPECT_EQ(qel_count_hooks(), 2u);
  EXPECT_EQ(call(req(QEL_CMD_DEL_TUNNEL)), -EINVAL);
  EXPECT_EQ(call(req(QEL_CMD_DEL_TUNNEL).u16(QEL_ATTR_VLAN_ID, 20)), 0);
  EXPECT_EQ(qel_count_hooks(), 0u);
  EXPECT_EQ(qel_count_tunnels(), 0u);
}

// A refused add (the VNI another VLAN's, no memory for the record) leaves
// the VLAN's interfaces unhooked; the VLAN it did not replace keeps its own.
TEST_F(config, a_refused_add_tunnel_hooks_nothing) {
  h.add_dev("wlan0-v30");
  h.add_dev("wlan0-v31");
  h.add_dev("wlan1-v31");
  // Both VLANs get the same kind of tunnel to the same remote, so the VNI is the one thing that
  // can make two of these requests collide.
  auto vxlan = [&](u16 vlan, u32 vni) {
    return req(QEL_CMD_ADD_TUNNEL)
        .u16(QEL_ATTR_VLAN_ID, vlan)
        .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VXLAN)
        .u32(QEL_ATTR_REMOTE_IP, ip(192, 0, 2, 1))
        .u32(QEL_ATTR_TUNNEL_KEY, vni);
  };
  // VLAN 30 takes VNI 5000 and one hook. Both must be unchanged after every refusal below.
  ASSERT_EQ(call(vxlan(30, 5000)), 0);
  ASSERT_EQ(qel_count_hooks(), 1u);
  struct {
    const char *what;
    kern::host::fault fault;
    bool inject;
    // The second row uses VNI 31, which no tunnel holds, so the injected allocation failure is the
    // reason for its refusal and not a duplicate.
    u32 vni;
    int result;
  } cases[] = {
      {"the VNI of VLAN 30", {}, false, 5000, -EEXIST},
      {"no memory for the record", kern::host::fault::alloc_kernel, true, 31, -ENOMEM},
  };
  for (const auto &c : cases) {
    if (c.inject) h.fail_next(c.fault);
    EXPECT_EQ(call(vxlan(31, c.vni)), c.result) << c.what;
    // Disarms a fault that the command did not reach, so that it cannot strike the lookups below
    // or the next row.
    kern::host::clear_faults();
    EXPECT_FALSE(tunnel(31)) << c.what;
    // VLAN 31 has two interfaces, so hooks left behind by the refused add would raise the count to
    // as much as 3.
    EXPECT_EQ(qel_count_hooks(), 1u) << c.what << ": only VLAN 30's interface";
    EXPECT_EQ(tunnel(30)->key, 5000u) << c.what;
  }
  // Accepted, it hooks both of VLAN 31's interfaces.
  ASSERT_EQ(call(vxlan(31, 31)), 0);
  // One hook for VLAN 30 and two for VLAN 31. This also shows that the refusals left nothing
  // behind that blocks a later add of the same VLAN.
  EXPECT_EQ(qel_count_hooks(), 3u);
}

// Each row gives the complete settings expected after its command, not just the one it changes. A
// refused row repeats the values of the row before it, so rows cannot be reordered or inserted
// without adjusting those that follow.
TEST_F(config, scalar_settings_with_their_limits) {
  struct {
    const char *what;
    msg m;
    int result;
    // Every line the command logs, informational ones included; empty for a refusal.
    lines log;
    unsigned int mtu;
    // In jiffies, at 100 to the second: 1 s gives 100 and the initial 30000 is 300 s. The largest
    // request, 4294967295 s, gives 429496729500, which would be cut short in 32 bits.
    unsigned long timeout;
    bool ls;
    // In seconds, accepted from 1 to 3600. A request that leaves it out keeps the old value, as in
    // the row that sets the default to off a second time and still expects 3600.
    unsigned int age;
  } cases[] = {
      {"MTU cap 0 (none)",
       req(QEL_CMD_SET_TUNNEL_MTU).u32(QEL_ATTR_TUNNEL_MTU, 0),
       0,
       {"6 tunnel_mtu set to 0"},
       0,
       30000,
       true,
       30},
      {"MTU cap 1", req(QEL_CMD_SET_TUNNEL_MTU).u32(QEL_ATTR_TUNNEL_MTU, 1), -EINVAL, {}, 0, 30000, true, 30},
      {"MTU cap 67", req(QEL_CMD_SET_TUNNEL_MTU).u32(QEL_ATTR_TUNNEL_MTU, 67), -EINVAL, {}, 0, 30000, true, 30},
      {"MTU cap 68",
       req(QEL_CMD_SET_TUNNEL_MTU).u32(QEL_ATTR_TUNNEL_MTU, 68),
       0,
       {"6 tunnel_mtu set to 68"},
       68,
       30000,
       true,
       30},
      {"MTU cap missing", req(QEL_CMD_SET_TUNNEL_MTU), -EINVAL, {}, 68, 30000, true, 30},
      {"timeout 0", req(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 0), -EINVAL, {}, 68, 30000, true, 30},
      {"timeout 1 = 100 jiffies",
       req(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 1),
       0,
       {"6 MAC timeout set to 1 seconds"},
       68,
       100,
       true,
       30},
      {"timeout without bound, in 64 bits",
       req(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 4294967295u),
       0,
       {"6 MAC timeout set to 4294967295 seconds"},
       68,
       429496729500ul,
       true,
       30},
      {"timeout missing", req(QEL_CMD_SET_TIMEOUT), -EINVAL, {}, 68, 429496729500ul, true, 30},
      {"local switch off with max age 0",
       req(QEL_CMD_SET_LOCAL_SWITCH).u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 0).u32(QEL_ATTR_LOCAL_SW_MAX_AGE, 0),
       -EINVAL,
       {},
       68,
       429496729500ul,
       true,
       30},
      {"local switch off with max age 3601",
       req(QEL_CMD_SET_LOCAL_SWITCH).u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 0).u32(QEL_ATTR_LOCAL_SW_MAX_AGE, 3601),
       -EINVAL,
       {},
       68,
       429496729500ul,
       true,
       30},
      {"local switch default 2",
       req(QEL_CMD_SET_LOCAL_SWITCH).u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 2),
       -EINVAL,
       {},
       68,
       429496729500ul,
       true,
       30},
      {"local switch default missing",
       req(QEL_CMD_SET_LOCAL_SWITCH).u32(QEL_ATTR_LOCAL_SW_MAX_AGE, 10),
       -EINVAL,
       {},
       68,
       429496729500ul,
       true,
       30},
      {"local switch off with max age 3600",
       req(QEL_CMD_SET_LOCAL_SWITCH).u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 0).u32(QEL_ATTR_LOCAL_SW_MAX_AGE, 3600),
       0,
       {"6 local_switch default set to false", "6 local_switch_max_age set to 3600s"},
       68,
       429496729500ul,
       false,
       3600},
      {"local switch unchanged still logs",
       req(QEL_CMD_SET_LOCAL_SWITCH).u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 0),
       0,
       {"6 local_switch default set to false"},
       68,
       429496729500ul,
       false,
       3600},
      {"local switch on, max age 1",
       req(QEL_CMD_SET_LOCAL_SWITCH).u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 1).u32(QEL_ATTR_LOCAL_SW_MAX_AGE, 1),
       0,
       {"6 local_switch default set to true", "6 local_switch_max_age set to 1s"},
       68,
       429496729500ul,
       true,
       1},
  };
  for (auto &c : cases) {
    int result = 0;
    lines all = logged([&] { result = call(c.m); });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(all, c.log) << c.what;
    EXPECT_EQ(READ_ONCE(tunnel_mtu), c.mtu) << c.what;
    EXPECT_EQ(READ_ONCE(qel_ctx.mac_timeout), c.timeout) << c.what;
    // The rows with max age 0 and 3601 also carry a valid "off", yet expect true here: both
    // attributes must be checked before either is stored.
    EXPECT_EQ(READ_ONCE(local_switch_default), c.ls) << c.what;
    EXPECT_EQ(READ_ONCE(local_switch_max_age), c.age) << c.what;
  }
  // The commands and the parameters are one setting.
  EXPECT_EQ(h.param_get("tunnel_mtu"), "68");
  // A boolean module parameter reads back as Y or N. The last row turned local switching on with a
  // max age of 1, and these reads must show the same values.
  EXPECT_EQ(h.param_get("local_switch"), "Y");
  EXPECT_EQ(h.param_get("local_switch_max_age"), "1");
}

// One sequence of commands in which each row depends on the state left by those before it: eth0
// must be upstream before add-port refuses it, and eth1 must be a hooked port before set-eth
// refuses it.
TEST_F(config, upstream_interface_and_ports_with_balanced_references) {
  h.add_dev("eth0");
  h.add_dev("eth1");
  h.add_dev("eth2");
  h.add_dev("wlan0-v20");
  auto refs = [&](const char *n) { return netdev_refcnt_read(h.dev(n)); };
  // Baselines read before the first command, so any later difference is a reference the module
  // took. Comparing with them avoids assuming how many references a fresh device has.
  const int eth0 = refs("eth0"), eth1 = refs("eth1"), eth2 = refs("eth2"), wlan = refs("wlan0-v20");
  // Hooks wlan0-v20 through the tunnel, which is what makes the later add-port on it fail with
  // -EEXIST.
  ASSERT_EQ(call(req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 20).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN)), 0);

  struct {
    const char *what;
    msg m;
    int result;
    lines errors;
  } cases[] = {
      {"set-eth on a missing device",
       req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "eth9"),
       -ENODEV,
       {"3 ethernet interface eth9 not found"}},
      {"set-eth without a name", req(QEL_CMD_SET_ETH), -EINVAL, {}},
      {"set-eth", req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "eth0"), 0, {}},
      {"set-eth again on the same", req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "eth0"), 0, {}},
      {"add-port on the upstream",
       req(QEL_CMD_ADD_PORT).str(QEL_ATTR_PORT_IFNAME, "eth0").u16(QEL_ATTR_VLAN_ID, 20),
       -EINVAL,
       {"3 cannot add-port on upstream eth interface eth0"}},
      {"add-port on a missing device",
       req(QEL_CMD_ADD_PORT).str(QEL_ATTR_PORT_IFNAME, "eth9").u16(QEL_ATTR_VLAN_ID, 20),
       -ENODEV,
       {"3 port interface eth9 not found"}},
      {"add-port without a VLAN", req(QEL_CMD_ADD_PORT).str(QEL_ATTR_PORT_IFNAME, "eth1"), -EINVAL, {}},
      {"add-port", req(QEL_CMD_ADD_PORT).str(QEL_ATTR_PORT_IFNAME, "eth1").u16(QEL_ATTR_VLAN_ID, 20), 0, {}},
      {"add-port on a hooked port",
       req(QEL_CMD_ADD_PORT).str(QEL_ATTR_PORT_IFNAME, "eth1").u16(QEL_ATTR_VLAN_ID, 20),
       -EEXIST,
       {}},
      {"add-port on a hooked WLAN interface",
       req(QEL_CMD_ADD_PORT).str(QEL_ATTR_PORT_IFNAME, "wlan0-v20").u16(QEL_ATTR_VLAN_ID, 20),
       -EEXIST,
       {}},
      {"set-eth on a hooked port",
       req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "eth1"),
       -EINVAL,
       {"3 cannot set-eth on downstream port eth1"}},
      {"del-port on an unhooked device", req(QEL_CMD_DEL_PORT).str(QEL_ATTR_PORT_IFNAME, "eth2"), 0, {}},
      {"del-port on a missing device", req(QEL_CMD_DEL_PORT).str(QEL_ATTR_PORT_IFNAME, "eth9"), -ENODEV, {}},
      {"del-port", req(QEL_CMD_DEL_PORT).str(QEL_ATTR_PORT_IFNAME, "eth1"), 0, {}},
      {"set-eth on a hooked WLAN interface", req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "wlan0-v20"), 0, {}},
  };
  for (auto &c : cases) {
    int result = 0;
    lines all = logged([&] { result = call(c.m); });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(warnings_and_errors(all), c.errors) << c.what;
    // A refusal must log its error lines and nothing else; a successful command may add
    // informational lines, which the filtered check above leaves out.
    if (c.result) {
      EXPECT_EQ(all, c.errors) << c.what;
    }
  }
  // The last row succeeded although the tunnel had hooked this interface: set-eth refuses a port
  // added with add-port, not a hooked WLAN interface.
  EXPECT_EQ(READ_ONCE(qel_ctx.eth_dev), h.dev("wlan0-v20"));
  // eth0 was set as upstream twice and then replaced. A second set that took another reference
  // without dropping the first would leave the count one too high here.
  EXPECT_EQ(refs("eth0"), eth0);
  // Back at its baseline after an add-port, a refused second one, a refused set-eth and a
  // del-port, so the refusals gave back what their lookups took.
  EXPECT_EQ(refs("eth1"), eth1);
  // The del-port on eth2 found nothing hooked and must still release the reference of its lookup.
  EXPECT_EQ(refs("eth2"), eth2);
  EXPECT_EQ(refs("wlan0-v20"), wlan + 1);  // the context's
  EXPECT_TRUE(h.log_has("qel_vyna: ethernet interface set to wlan0-v20"));
  ASSERT_EQ(h.unload(), 0);
  // Unloading gives back the context's reference, the last one the module held on this device.
  EXPECT_EQ(refs("wlan0-v20"), wlan);
}

TEST_F(config, del_port_logs_whether_or_not_the_device_was_hooked) {
  h.add_dev("eth2");
  // eth2 was never added as a port, yet the command succeeds and logs the same line as a real
  // removal.
  lines all = logged([&] { EXPECT_EQ(call(req(QEL_CMD_DEL_PORT).str(QEL_ATTR_PORT_IFNAME, "eth2")), 0); });
  EXPECT_EQ(all, (lines{"6 port removed: eth2"}));
}

TEST_F(config, set_eth_keeps_no_reference_to_a_device_that_began_to_unregister) {
  h.add_dev("eth0");
  // Between the lookup and RTNL the device starts to unregister: its
  // unregistration runs first and waits for the command's reference.
  std::thread gone;
  // The callback runs as the command is about to take RTNL, after its lookup has already found
  // eth0. That places the unregistration exactly in the gap between the two.
  kern::host::on_next_lock(kern::host::rtnl_lock_id(), [&] {
    // The unregistration needs a thread of its own. It waits for the command's reference, and the
    // command runs on this thread, so doing it inline would wait for ever.
    gone = std::thread([&] {
      kern::host::thread_scope control;
      h.del_dev("eth0");
    });
    // The unregistering thread holds RTNL until the device is off the
    // list; the command's rtnl_lock waits for it.
    while (h.dev("eth0")) std::this_thread::yield();
  });
  // The name lookup succeeded, so -ENODEV has to come from a second look at the device once RTNL
  // is held.
  EXPECT_EQ(call(req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "eth0")), -ENODEV);
  // Returns once the unregistration has finished, which needs the command to have dropped its
  // reference. A leaked one would show as a hang here and not as a failed expectation.
  gone.join();
  EXPECT_EQ(READ_ONCE(qel_ctx.eth_dev), nullptr);
  EXPECT_EQ(h.log_count("ethernet interface set"), 0u);
  EXPECT_EQ(h.log_count("not found"), 0u) << "the lookup, before RTNL, found it";
}

TEST_F(config, del_mac_takes_exactly_six_bytes_and_flush_empties_the_table) {
  h.add_dev("wlan0-v20");
  // Two entries, so that deleting one can be told from emptying the table.
  const u8 m1[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1}, m2[ETH_ALEN] = {0x02, 0, 0, 0, 0, 2};
  h.on_cpu(0, [&] {
    qel_mac_learn(m1, h.dev("wlan0-v20"), 20, false);
    qel_mac_learn(m2, h.dev("wlan0-v20"), 20, false);
  });
  // Takes the length separately from the address, so that the same MAC can be sent cut to 5 bytes.
  auto mac = [](const u8 *m, size_t n) { return sim::nl::bytes(m, m + n); };
  // Three refusals follow: an address one byte short, a missing interface name and a missing
  // address. The count after them shows that none removed an entry.
  EXPECT_EQ(call(req(QEL_CMD_DEL_MAC).raw(QEL_ATTR_MAC_ADDR, mac(m1, 5)).str(QEL_ATTR_WLAN_IFNAME, "wlan0-v20")),
            -EINVAL);
  EXPECT_EQ(call(req(QEL_CMD_DEL_MAC).raw(QEL_ATTR_MAC_ADDR, mac(m1, 6))), -EINVAL);
  EXPECT_EQ(call(req(QEL_CMD_DEL_MAC).str(QEL_ATTR_WLAN_IFNAME, "wlan0-v20")), -EINVAL);
  EXPECT_EQ(atomic_read(&qel_ctx.mac_table.nelems), 2);
  EXPECT_EQ(call(req(QEL_CMD_DEL_MAC).raw(QEL_ATTR_MAC_ADDR, mac(m1, 6)).str(QEL_ATTR_WLAN_IFNAME, "wlan0-v20")), 0);
  EXPECT_EQ(atomic_read(&qel_ctx.mac_table.nelems), 1);
  lines all = logged([&] { EXPECT_EQ(call(req(QEL_CMD_FLUSH_MACS)), 0); });
  EXPECT_EQ(all, (lines{"6 MAC table flushed"}));
  // Waits for RCU callbacks still pending from the flush, so that the count is read after all
  // deferred work is done.
  rcu_barrier();
  EXPECT_EQ(atomic_read(&qel_ctx.mac_table.nelems), 0);
}

}  // namespace

namespace {

namespace fr = sim::frame;
using sim::nl::msg;

// Two uplinks, each with a gateway of the same address at its far end
// (198.51.100.1, reached on-link through eth0, later also through eth1 by a
// more specific route), a WLAN interface of VLAN 20 and a wired port eth2.
class config_traffic : public qgenl::loaded {
 protected:
  // Fixed addresses, because the gateway needs UP0 as its peer and the route test recognises the
  // sending uplink by UP1.
  static constexpr fr::mac_t UP0 = fr::mac("02:00:00:00:00:e0"), UP1 = fr::mac("02:00:00:00:00:e1");
  static constexpr fr::mac_t CLIENT = fr::mac("02:00:00:00:01:0a"), WIRED = fr::mac("02:00:00:00:01:0c");
  // No interface here has this address and no client sends from it. Client frames to it leave
  // through the tunnel, and frames built by the gateway use it as their source.
  static constexpr fr::mac_t NOWHERE = fr::mac("02:00:00:00:01:ff");
  // Shared by both gateways, so the route alone decides which one a tunnel packet reaches. Their
  // different MACs and separate lists of received frames tell them apart.
  static constexpr u32 REMOTE = fr::ip4("198.51.100.1");
  sim::gateway gw0{{.mac = fr::mac("02:00:00:00:0a:01"), .ip = REMOTE}};
  sim::gateway gw1{{.mac = fr::mac("02:00:00:00:0a:02"), .ip = REMOTE}};
  struct net_device *eth0 = nullptr, *eth1 = nullptr, *eth2 = nullptr, *wlan = nullptr;

  // The base set-up comes first, since everything after it works on the host it prepares. eth1
  // gets an address but no route to REMOTE, so tunnel traffic starts out through eth0.
  void SetUp() override {
    qgenl::loaded::SetUp();
    eth0 = &h.add_dev("eth0", {.mtu = 1500, .mac = UP0});
    eth1 = &h.add_dev("eth1", {.mtu = 1500, .mac = UP1});
    eth2 = &h.add_dev("eth2", {.mtu = 1500});
    wlan = &h.add_dev("wlan0-v20", {.mtu = 1500});
    ASSERT_EQ(h.add_addr(*eth0, "192.0.2.2/24"), 0);
    ASSERT_EQ(h.add_addr(*eth1, "203.0.113.2/24"), 0);
    // The empty gateway makes the route on-link: the host resolves REMOTE itself by ARP, which gw0
    // answers.
    ASSERT_EQ(h.add_route("198.51.100.0/24", "", *eth0), 0);
    // From here on the gateways receive and answer frames as the interfaces send them, so a test
    // can read the result right after h.rx without pumping the links.
    h.connect(*eth0, gw0);
    h.connect(*eth1, gw1);
    // gw0 also builds tunnel packets towards the AP and needs its addresses for the outer headers.
    // gw1 just receives in these tests.
    gw0.set_peer(UP0, fr::ip4("192.0.2.2"));
  }
  void TearDown() override {
    // The gateways are members of this class and are destroyed before the inherited host, so the
    // links to them are cut first.
    h.disconnect(*eth0);
    h.disconnect(*eth1);
    for (const auto &e : gw0.errors()) ADD_FAILURE() << "gateway 0: " << e;
    for (const auto &e : gw1.errors()) ADD_FAILURE() << "gateway 1: " << e;
  }

  int set_eth(const char *name) { return call(req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, name)); }
  // VLAN and key are both 20 for either encapsulation. The port is left out, so VXLAN uses its
  // default of 4789.
  int add_tunnel(u8 encap) {
    return call(req(QEL_CMD_ADD_TUNNEL)
                    .u16(QEL_ATTR_VLAN_ID, 20)
                    .u8(QEL_ATTR_ENCAP_TYPE, encap)
                    .u32(QEL_ATTR_REMOTE_IP, REMOTE)
                    .u32(QEL_ATTR_TUNNEL_KEY, 20));
  }
  // 14 + 20 + 8 bytes of headers and 58 of payload make 100 bytes, well below the MTU even with
  // the outer headers. The IP addresses are the same in both directions; the tests tell frames
  // apart by MAC.
  static fr::bytes frame(fr::mac_t dst, fr::mac_t src) {
    return fr::eth(dst, src).ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2")).udp(1000, 2000).payload(58).build();
  }
  // Hands over what the gateway has collected and empties its list, so each call sees the frames
  // since the last one. The clear matters because a moved-from vector is not guaranteed to be
  // empty.
  std::vector<sim::gateway::inner_frame> taken_apart(sim::gateway &g) {
    auto v = std::move(g.decapsulated());
    g.decapsulated().clear();
    return v;
  }
  // Drains the transmit queue of an interface without a gateway attached. It returns everything
  // sent since the last call, or since the start of the test on the first.
  std::vector<fr::bytes> sent(struct net_device *dev) {
    std::vector<fr::bytes> out;
    while (!h.tx(*dev).empty()) out.push_back(h.tx(*dev).pop().bytes);
    return out;
  }
  // The rows of one MAC dump, as bytes.
  std::vector<sim::nl::bytes> mac_rows() {
    EXPECT_GT(user.send(msg(id).seq(21).dump().genl(QEL_CMD_DUMP_MACS)), 0);
    std::vector<sim::nl::bytes> rows;
    bool done = false;
    // A dump may be spread over several datagrams with several messages in each, so rows are
    // gathered across all of them until the closing message.
    for (const auto &d : user.recv_all())
      for (const auto &m : sim::nl::parse(d)) {
        if (m.is_done()) {
          EXPECT_EQ(m.error(), 0);
          done = true;
        } else {
          rows.push_back(m.raw);
        }
      }
    EXPECT_TRUE(done) << "the dump ends";
    return rows;
  }
  // The exact message a dump should give for one entry, headers included. Comparing raw bytes
  // therefore also pins the order of the attributes, the sequence number 21 and the receiving
  // socket's port id. The age is 0 because the tests using it do not advance the clock between
  // learning and dumping.
  sim::nl::bytes mac_row(fr::mac_t m, const char *ifname) const {
    return msg(id, NLM_F_MULTI)
        .seq(21)
        .pid(user.portid())
        .genl(QEL_CMD_DUMP_MACS, 5)
        .raw(QEL_ATTR_MAC_ADDR, sim::nl::bytes(m.begin(), m.end()))
        .str(QEL_ATTR_WLAN_IFNAME, ifname)
        .u32(QEL_ATTR_MAC_AGE, 0)
        .u16(QEL_ATTR_VLAN_ID, 20)
        .u8(QEL_ATTR_MAC_HW_STATE, 0);
  }
};

// A new upstream interface makes every tunnel resolve its route at its next
// frame, well inside the cache's 30 s: the frame leaves by the path the
// routes now give, not by the one cached before.
TEST_F(config_traffic, set_eth_resolves_every_tunnel_route_again) {
  ASSERT_EQ(set_eth("eth0"), 0);
  ASSERT_EQ(add_tunnel(QEL_ENCAP_VXLAN), 0);
  // The destination is unknown on the AP, so the frame goes up the tunnel each time it is sent.
  fr::bytes f = frame(NOWHERE, CLIENT);
  h.rx(*wlan, f);
  auto a = taken_apart(gw0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].frame, f);
  // A more specific route through eth1: the cached route still serves.
  ASSERT_EQ(h.add_route("198.51.100.1/32", "", *eth1), 0);
  // 10 s is less than the cache's lifetime, so the frame below still uses the old path, and the
  // change after set-eth cannot be put down to expiry.
  h.advance(10 * HZ);
  h.rx(*wlan, f);
  EXPECT_EQ(taken_apart(gw0).size(), 1u) << "the cached route";
  EXPECT_TRUE(taken_apart(gw1).empty());

  ASSERT_EQ(set_eth("eth1"), 0);
  h.rx(*wlan, f);
  EXPECT_TRUE(taken_apart(gw0).empty());
  auto b = taken_apart(gw1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].frame, f);
  EXPECT_EQ(b[0].eth_src, UP1);
  // The next hop was resolved again on the new link: REMOTE has the same IP address behind both
  // uplinks but a different MAC.
  EXPECT_EQ(b[0].eth_dst, gw1.opts().mac);
  EXPECT_EQ(b[0].outer.src, fr::ip4("203.0.113.2")) << "the source of the route resolved anew";
}

// A departed port takes its MAC entries along: no dump row names it, and a
// gateway frame for a client learned behind it goes nowhere (it is not
// flooded either) while the other VLAN members keep theirs.
TEST_F(config_traffic, del_port_removes_the_ports_mac_entries) {
  ASSERT_EQ(set_eth("eth0"), 0);
  ASSERT_EQ(add_tunnel(QEL_ENCAP_SOFTGRE), 0);
  ASSERT_EQ(call(req(QEL_CMD_ADD_PORT).str(QEL_ATTR_PORT_IFNAME, "eth2").u16(QEL_ATTR_VLAN_ID, 20)), 0);
  // Each frame teaches the AP where its sender is, one behind the wired port and one behind the
  // WLAN interface. Both go to an unknown destination, so both also reach the gateway.
  h.rx(*eth2, frame(NOWHERE, WIRED));
  h.rx(*wlan, frame(NOWHERE, CLIENT));
  EXPECT_EQ(taken_apart(gw0).size(), 2u);
  auto rows = mac_rows();
  std::vector<sim::nl::bytes> both{mac_row(CLIENT, "wlan0-v20"), mac_row(WIRED, "eth2")};
  // The order of a dump is not part of what is tested, so both sides are sorted before the
  // comparison.
  std::sort(rows.begin(), rows.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(rows, both);
  const fr::bytes to_wired = frame(WIRED, NOWHERE), to_client = frame(CLIENT, NOWHERE);
  h.rx(*eth0, gw0.softgre(to_wired, 20));
  // Shows that the path to the wired client works before the port goes; without this, the empty
  // queue after the removal would prove little. It also empties eth2's queue for that later check.
  EXPECT_EQ(sent(eth2), std::vector<fr::bytes>{to_wired});

  ASSERT_EQ(call(req(QEL_CMD_DEL_PORT).str(QEL_ATTR_PORT_IFNAME, "eth2")), 0);
  // The WLAN client's entry stays. No row for NOWHERE appears either, although a gateway frame has
  // come in from it: sources seen upstream are not learned here.
  EXPECT_EQ(mac_rows(), std::vector<sim::nl::bytes>{mac_row(CLIENT, "wlan0-v20")});
  h.rx(*eth0, gw0.softgre(to_wired, 20));
  // A frame for the remaining client follows, to show that the tunnel still delivers and that the
  // silence on eth2 is due to the missing entry.
  h.rx(*eth0, gw0.softgre(to_client, 20));
  EXPECT_TRUE(sent(eth2).empty()) << "nothing for the departed port";
  // This is the first read of the WLAN queue in the test, so it also shows that neither of the two
  // frames for the wired client was flooded there.
  EXPECT_EQ(sent(wlan), std::vector<fr::bytes>{to_client});
}

}  // namespace
