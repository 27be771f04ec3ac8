// The steal table's configuration as the daemon derives it from the
// module's status file.
#include <gtest/gtest.h>

#include "qel_linux/dmn.h"

namespace {

// The status file of a module with an upstream, tunnels of several kinds and
// hooked interfaces (the module's own format).
const char *kStatus =
    "vlan_pkts: 0  vlan_bytes: 0  macs: 2  timeout: 300s\n"
    "mac_table_max: 4096  mac_table_full_drops: 0\n"
    "tunnel_tx_pkts: 5  tunnel_tx_bytes: 700\n"
    "ppe_cpu_submit_pkts: 0  ppe_cpu_submit_bytes: 0  ppe_hw_tx_pkts: 0\n"
    "tunnel_hw_pkts: 0  tunnel_sw_pkts: 5\n"
    "eth: up0  link_mtu: 1500  tunnel_mtu: 0  effective: 1500\n"
    "ppe: not built for this platform \u2014 software encap path\n"
    "local_switch: true (global default)  max_age: 60s\n"
    "local_sw_pkts: 0  local_sw_bytes: 0  local_sw_flood: 0  mac_flaps: 0\n"
    "\nTunnels:\n"
    "  VLAN  Type      Remote           Key       Port   LocalSw           Pkts       Bytes      Flood      PPE\n"
    "  20    vxlan     192.0.2.1  20        4789   true (inherited)  0          0          0          off/-1\n"
    "  30    softgre   192.0.2.9  30        0      false (explicit)  0          0          0          off/-1\n"
    "  40    vlan      0.0.0.0  0         0      true (inherited)  0          0          0          off/-1\n"
    "  50    none      0.0.0.0  0         0      true (inherited)  0          0          0          off/-1\n"
    "  60    geneve    192.0.2.1  60        6081   true (inherited)  0          0          0          off/-1\n"
    "\nIngress hooks:\n"
    "  wlan0-v20 (vlan 20)\n"
    "  wlan1-v20 (vlan 20)\n"
    "  eth1 (vlan 40) [port]\n"
    "  wlan0-v50 (vlan 50)\n"
    "  wlan0-v70 (vlan 70)\n"
    "\nMAC                Interface      VLAN  Age(s)\n"
    "02:00:00:00:00:01   wlan0-v20      20    1\n";

TEST(steal_config, from_the_status_file) {
  qel_linux::nft_steal_config c = qel_linux::steal_config_from_status(kStatus, "t");
  EXPECT_EQ(c.table, "t");
  EXPECT_EQ(c.upstream.name, "up0");
  // Every tunnel that encapsulates (VLAN mode too) steals its VLAN's
  // clients; NONE and VLANs without a tunnel do not.
  std::vector<std::string> clients;
  for (auto &d : c.clients) clients.push_back(d.name);
  EXPECT_EQ(clients, (std::vector<std::string>{"wlan0-v20", "wlan1-v20", "eth1"}));
  // Gateways: the remotes of tunnels that have one.
  EXPECT_EQ(c.gateways, (std::vector<uint32_t>{0xc0000201, 0xc0000209, 0xc0000201}));
}

TEST(steal_config, a_module_without_upstream_or_tunnels_steals_nothing) {
  std::string text = kStatus;
  text.replace(text.find("eth: up0"), 8, "eth: (none)");
  text.erase(text.find("  20    vxlan"), text.find("\nIngress hooks:") - text.find("  20    vxlan"));
  qel_linux::nft_steal_config c = qel_linux::steal_config_from_status(text, "t");
  EXPECT_EQ(c.upstream.name, "");
  EXPECT_TRUE(c.clients.empty());
  EXPECT_TRUE(c.gateways.empty());
  EXPECT_TRUE(qel_linux::steal_config_from_status("", "t").clients.empty());
}

TEST(steal_config, rows_that_steal_nothing_more) {
  struct row_case {
    const char *what;
    const char *tunnel_row;  // replaces VLAN 20's row
    const char *hook_row;    // added to the hooks
    std::vector<std::string> clients;
    std::vector<uint32_t> gateways;
  };
  const row_case cases[] = {
      // The upstream's own row among the hooks (its VLAN tunnelled) is not a
      // client: its chain would drop everything the host needs from it.
      {"upstream among the hooks",
       "  20    vxlan     192.0.2.1  20        4789   true (inherited)  0 0 0 off/-1\n",
       "  up0 (vlan 20)\n",
       {"wlan0-v20", "wlan1-v20", "eth1"},
       {0xc0000201, 0xc0000209, 0xc0000201}},
      // A tunnel without a remote yet names no gateway, but still steals its clients.
      {"no remote",
       "  20    vxlan     0.0.0.0  20        4789   true (inherited)  0 0 0 off/-1\n",
       "",
       {"wlan0-v20", "wlan1-v20", "eth1"},
       {0xc0000209, 0xc0000201}},
  };
  for (const row_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = kStatus;
    size_t at = text.find("  20    vxlan");
    text.replace(at, text.find('\n', at) + 1 - at, c.tunnel_row);
    text.insert(text.find("  wlan0-v20 (vlan 20)"), c.hook_row);
    qel_linux::nft_steal_config cfg = qel_linux::steal_config_from_status(text, "t");
    std::vector<std::string> clients;
    for (auto &d : cfg.clients) clients.push_back(d.name);
    EXPECT_EQ(clients, c.clients);
    EXPECT_EQ(cfg.gateways, c.gateways);
  }
}

}  // namespace
