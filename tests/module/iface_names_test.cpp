// The interface-name rules: which devices are WLAN interfaces, and which
// VLAN an interface name carries.
#include <gtest/gtest.h>

#include <string>

#include "qel_vyna.h"
#include "qtest.h"
#include "sim/host.h"

namespace {

// The table pins a case-sensitive match from the start of the name: wlan or qel-v is enough alone,
// while a phy name also needs -ap or a dot after it, so phy0.5 counts but phy0-v7 and ph.y0 do
// not.
TEST(iface_names, wlan_rule) {
  struct {
    const char *name;
    bool wlan;
  } cases[] = {
      {"wlan0", true},   {"wlan0-v20", true},    {"wlan", true},     {"phy1-ap0", true}, {"phy1-ap0-v7", true},
      {"phy0.5", true},  {"phy-ap", true},       {"qel-v100", true}, {"phy0", false},    {"phy0-v7", false},
      {"eth0", false},   {"qel-ns-v100", false}, {"qel-v", true},    {"qelv100", false}, {"wla0", false},
      {"xwlan0", false}, {"ph.y0", false},       {"eth0.5", false},  {"lan-ap0", false}, {"Wlan0", false},
  };
  sim::host h{qtest::opts()};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qel_is_wlan(&h.add_dev(c.name)), c.wlan);
  }
  // A null device is answered with false, so callers may pass one.
  EXPECT_FALSE(qel_is_wlan(nullptr));
}

// Zero means the name carries no VLAN; only 1 to 4094 come back as themselves. The first -v
// decides: in wlan-vap-v3 it is followed by ap-v3, which is no number, so the result is 0. One
// trailing newline is tolerated, two are not.
TEST(iface_names, vlan_of_a_name) {
  struct {
    const char *name;
    u16 vlan;
  } cases[] = {
      {"wlan0-v20", 20},
      {"phy1-ap0-v7", 7},
      {"qel-v100", 100},
      {"wlan0-v4094", 4094},
      {"wlan0-v1", 1},
      {"eth0-v007", 7},
      {"wlan0", 0},
      {"wlan0-v0", 0},
      {"wlan0-v4095", 0},
      {"wlan0-v12a", 0},
      {"wlan-vap-v3", 0},
      {"wlan0-v", 0},
      {"wlan0-v+5", 0},
      {"wlan0-v-5", 0},
      {"wlan0-v 5", 0},
      {"phy0.5", 0},
      {"wlan0-v20\n", 20},
      {"wlan0-v20\n\n", 0},
      {"v20", 0},
      {"wlan0-V20", 0},
      {"x-v99999999999999999999", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qel_parse_vlan_id(c.name), c.vlan);
  }
}

}  // namespace
