// VXLAN against gateways we did not write: the kernel's own VXLAN device,
// and Open vSwitch as a second gateway beside it.
#include <thread>

#include "interop/peer.h"

namespace {

using namespace std::chrono_literals;
using interop::json;
using interop::process;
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
  interop::capture up(s->ap, "up0", "vxlan_up0"), wlan(s->ap, "wlan0-v20", "vxlan_wlan0"),
      wlan1(s->ap, "wlan1-v20", "vxlan_wlan1");
  ASSERT_TRUE(up.ready() && wlan.ready() && wlan1.ready());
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
  EXPECT_TRUE(interop::learned_on(macs, interop::mac_of(s->c0, "eth0"), "wlan0-v20") &&
              interop::learned_on(macs, interop::mac_of(s->c1, "eth0"), "wlan1-v20"))
      << macs.dump();
  json t = qelctl_json("-s tunnel show vlan 20");
  EXPECT_NE(t.dump().find("\"vxlan\""), std::string::npos) << t.dump();
  json st = qelctl_json("-s status");
  EXPECT_GT(st["stats"].value("tunnel_tx_pkts", 0ull), 400u) << st.dump();

  EXPECT_EQ(up.check(1000), "");
  EXPECT_EQ(wlan.check(300), "");
  EXPECT_EQ(wlan1.check(200), "");
}

// Two gateways at once: the kernel's VXLAN device (VNI 20, 192.0.2.1) and
// Open vSwitch (VNI 30, 192.0.2.3) behind a bridge on the same link. The AP
// finds a received packet's tunnel by VNI and gateway address together, so
// each VLAN's traffic, sent at the same time, reaches its own clients only;
// VNI 20 from the OVS gateway's address is another gateway's claim on VLAN 20
// and is not taken.
//
//   ap up0 ── gw0 ┐ gw: brup 192.0.2.1, vx20 (kernel, VNI 20) ── br20 10.20.0.1
//                 └ gw1 ── up1 :srv  OVS br-phy 192.0.2.3, br-int: vx30 (VNI 30) ── srv30 10.30.0.1
//                                               br-int: vx20bad (VNI 20, tag=99) ── bad20 tag=99 10.20.0.99
TEST_F(vxlan, a_kernel_and_an_ovs_gateway_at_once_by_vni_and_address) {
  build(20, 30, true);
  ASSERT_TRUE(s->ap.run("ethtool -K up0 tx off >/dev/null").ok());
  const std::string m0 = "02:58:14:00:00:10", m1 = "02:58:1e:00:00:11";
  result r = interop::set_client(s->c0, m0, "10.20.0.10/24");
  ASSERT_TRUE(r.ok()) << r.out;
  r = interop::set_client(s->c1, m1, "10.30.0.11/24");
  ASSERT_TRUE(r.ok()) << r.out;
  ASSERT_TRUE(e2e::veth(s->gw, "gw1", s->srv, "up1"));
  r = s->gw.run(
      "ethtool -K gw0 tx off >/dev/null && ethtool -K gw1 tx off >/dev/null && "
      "ip link add brup type bridge && ip link set gw0 master brup && ip link set gw1 master brup && "
      "ip link set gw1 up && ip addr add 192.0.2.1/24 dev brup && ip link set brup up && "
      "ip link add vx20 type vxlan id 20 local 192.0.2.1 remote 192.0.2.2 dstport 4789 dev brup && "
      "ip link add br20 type bridge && ip link set vx20 master br20 && ip link set vx20 up && "
      "ip link set br20 mtu 1450 && ip addr add 10.20.0.1/24 dev br20 && ip link set br20 up");
  ASSERT_TRUE(r.ok()) << r.out;
  ASSERT_TRUE(s->srv.run("ethtool -K up1 tx off >/dev/null").ok());

  interop::ovs_gateway ovs(s->srv);
  ASSERT_EQ(ovs.start("up1", "192.0.2.3/24", "192.0.2.2", interop::mac_of(s->ap, "up0")), "");
  ASSERT_EQ(ovs.add_tunnel("vx30", "vxlan", "options:remote_ip=192.0.2.2 options:key=30", "tag=30"), "");
  ASSERT_EQ(ovs.add_server("srv30", "tag=30", "10.30.0.1/24", "02:58:1e:00:00:01", 1450), "");
  // Configured wrongly on purpose: VNI 20, which the AP has from 192.0.2.1.
  ASSERT_EQ(ovs.add_tunnel("vx20bad", "vxlan", "options:remote_ip=192.0.2.2 options:key=20", "tag=99"), "");
  const std::string bad = "02:58:63:00:00:99";
  ASSERT_EQ(ovs.add_server("bad20", "tag=99", "10.20.0.99/24", bad, 1450), "");

  interop::capture up(s->ap, "up0", "vxlan2_up0"), w20(s->ap, "wlan0-v20", "vxlan2_wlan0"),
      w30(s->ap, "wlan1-v30", "vxlan2_wlan1");
  ASSERT_TRUE(up.ready() && w20.ready() && w30.ready());
  configure({"set upstream up0", "tunnel add vlan 20 vxlan remote 192.0.2.1 vni 20",
             "tunnel add vlan 30 vxlan remote 192.0.2.3 vni 30"});

  interop::traffic_both_ways(s->c0, "10.20.0.10", s->gw, "10.20.0.1", 7020, "VNI 20, the kernel's device");
  interop::traffic_both_ways(s->c1, "10.30.0.11", s->srv, "10.30.0.1", 7030, "VNI 30, Open vSwitch");
  // Both gateways sending at the same time: each flow complete at its own
  // client, and nothing of either on the other's link (below).
  int got20 = 0, got30 = 0;
  {
    std::thread t([&] { got20 = interop::udp_flow(s->gw, s->c0, "10.20.0.10", 7040, 500); });
    got30 = interop::udp_flow(s->srv, s->c1, "10.30.0.11", 7041, 500);
    t.join();
  }
  EXPECT_EQ(got20, 500);
  EXPECT_EQ(got30, 500);

  // VNI 20 from 192.0.2.3: OVS floods bad20's ARP requests for the client
  // into its VNI 20 tunnel; the AP does not take them, and they go on into
  // its own stack, which has no VXLAN socket and answers port unreachable
  // (quoting the request).
  process arping(s->srv, {"ping", "-n", "-c", "2", "-w", "3", "-I", "bad20", "10.20.0.10"});
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        return !up.show("ip.src==192.0.2.2 && icmp.type==3 && icmp.code==3 && vxlan.vni==20 && arp.src.hw_mac==" + bad)
                    .empty();
      },
      10s))
      << up.show("ip.addr==192.0.2.3 && !vxlan.vni==30");
  EXPECT_TRUE(arping.wait_exit(15s));
  EXPECT_NE(arping.status(), 0) << "10.20.0.10 answered the wrong gateway";
  // What follows is judged on everything the links carried.
  for (interop::capture *cap : {&up, &w20, &w30}) cap->stop();
  EXPECT_EQ(w20.show("eth.addr==" + bad), "");
  EXPECT_EQ(s->c0.run("ip neigh show 10.20.0.99 | grep -c lladdr").out, "0\n");

  json macs = qelctl_json("mac show");
  EXPECT_TRUE(interop::learned_on(macs, m0, "wlan0-v20")) << macs.dump();
  EXPECT_TRUE(interop::learned_on(macs, m1, "wlan1-v30")) << macs.dump();
  json t = qelctl_json("-s tunnel show");
  EXPECT_NE(t.dump().find("192.0.2.3"), std::string::npos) << t.dump();
  json st = qelctl_json("-s status");
  EXPECT_GT(st["stats"].value("tunnel_tx_pkts", 0ull), 800u) << st.dump();
  r = ovs.sw.appctl("fdb/show br-int");
  EXPECT_NE(r.out.find("30  " + m1), std::string::npos) << r.out;

  // Each VLAN's frames on its own client link only.
  EXPECT_EQ(w20.show("ip.addr==10.30.0.0/24"), "");
  EXPECT_EQ(w30.show("ip.addr==10.20.0.0/24"), "");
  EXPECT_NE(up.show("ip.src==192.0.2.3 && vxlan.vni==30 && udp.dstport==7041"), "");
  EXPECT_NE(up.show("ip.src==192.0.2.1 && vxlan.vni==20 && udp.dstport==7040"), "");

  EXPECT_EQ(up.check(2000), "");
  EXPECT_EQ(w20.check(300), "");
  EXPECT_EQ(w30.check(300), "");
}

}  // namespace
