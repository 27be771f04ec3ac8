// VXLAN against gateways we did not write: the kernel's own VXLAN device.
#include "interop/peer.h"

namespace {

using namespace std::chrono_literals;
using interop::json;
using interop::result;

class vxlan : public interop::with_peer {};

// The kernel's VXLAN device (VNI 20) bridged to a server port in the gateway
// namespace: ping, a UDP flow and a TCP stream both ways, the MAC table and
// counters as qelctl shows them, and both sides of the AP clean in tshark.
TEST_F(vxlan, the_kernels_vxlan_device_as_gateway) {
  build(20, 20, false);
  // Captured links carry finished checksums, as a wire would.
  ASSERT_TRUE(s->ap.run("ethtool -K up0 tx off >/dev/null").ok());
  ASSERT_TRUE(s->gw.run("ethtool -K gw0 tx off >/dev/null").ok());
  for (const e2e::netns *n : {&s->c0, &s->c1}) ASSERT_TRUE(n->run("ethtool -K eth0 tx off >/dev/null").ok());
  ASSERT_TRUE(s->c0.run("ip addr add 10.20.0.10/24 dev eth0").ok());
  ASSERT_TRUE(s->c1.run("ip addr add 10.20.0.11/24 dev eth0").ok());
  result r = s->gw.run(
      "ip addr add 192.0.2.1/24 dev gw0 && "
      "ip link add vx20 type vxlan id 20 local 192.0.2.1 remote 192.0.2.2 dstport 4789 dev gw0 && "
      "ip link add br20 type bridge && ip link set vx20 master br20 && ip link set vx20 up && "
      "ip link set br20 mtu 1450 && ip addr add 10.20.0.1/24 dev br20 && ip link set br20 up");
  ASSERT_TRUE(r.ok()) << r.out;
  interop::capture up(s->ap, "up0", "vxlan_up0"), wlan(s->ap, "wlan0-v20", "vxlan_wlan0");
  ASSERT_TRUE(up.ready() && wlan.ready());
  configure({"set upstream up0", "tunnel add vlan 20 vxlan remote 192.0.2.1 vni 20"});

  r = interop::ping(s->c0, "10.20.0.1");
  EXPECT_TRUE(r.ok()) << r.out;
  r = interop::ping(s->gw, "10.20.0.10");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_EQ(interop::udp_flow(s->c0, s->gw, "10.20.0.1", 7000), 200);
  EXPECT_EQ(interop::udp_flow(s->gw, s->c1, "10.20.0.11", 7001), 200);
  EXPECT_EQ(interop::tcp_stream(s->c0, s->gw, "10.20.0.1", 5201), "");
  EXPECT_EQ(interop::tcp_stream(s->c0, s->gw, "10.20.0.1", 5202, true), "");

  json macs = qelctl_json("mac show");
  std::string m0 = interop::mac_of(s->c0, "eth0"), m1 = interop::mac_of(s->c1, "eth0");
  int found = 0;
  for (const json &m : macs) {
    if (m.value("mac", "") == m0 && m.value("dev", "") == "wlan0-v20") found |= 1;
    if (m.value("mac", "") == m1 && m.value("dev", "") == "wlan1-v20") found |= 2;
  }
  EXPECT_EQ(found, 3) << macs.dump();
  json t = qelctl_json("-s tunnel show vlan 20");
  EXPECT_NE(t.dump().find("\"vxlan\""), std::string::npos) << t.dump();
  json st = qelctl_json("-s status");
  EXPECT_GT(st["stats"].value("tunnel_tx_pkts", 0ull), 400u) << st.dump();

  EXPECT_EQ(up.check(1000), "");
  EXPECT_EQ(wlan.check(300), "");
}

}  // namespace
