// 802.1Q VLAN mode against a switch we did not write: Open vSwitch's
// userspace datapath as the upstream switch, the AP's up0 on a trunk port,
// a wired host behind an access port of each VLAN.
//
//   c0: eth0 10.10.0.10 ── wlan0-v10 ┐
//   c1: eth0 10.10.0.11 ── wlan1-v10 ├ ap: qel_vynad, up0 ── gw0 (trunks=10,20) ┐ gw: OVS br-vlan
//   c2: eth0 10.20.0.12 ── wlan2-v20 ┘                     p10 (tag=10) ── eth0 10.10.0.1 :srv
//                                                           p20 (tag=20) ── eth0 10.20.0.1 :w20
//
// Tags on up0 travel in the frames on the wire but reach AF_PACKET readers
// (the daemon, tcpdump) out of band; captures on up0 show them again.
#include <sstream>

#include "interop/datagrams.h"

namespace {

using namespace std::chrono_literals;
using interop::json;
using interop::result;

using interop::learned;
using interop::lines;
using interop::seen;
using interop::udp_sink;

class vlan : public interop::with_peer {
 protected:
  std::unique_ptr<e2e::netns> c2, w20;
  std::unique_ptr<e2e::ovs> sw;

  // c0 and c1 on VLAN 10, a third client c2 on VLAN 20; OVS in gw with the
  // trunk toward up0 and an access port per VLAN to a wired host (srv on
  // 10, w20 on 20); the AP's tunnels of both VLANs in VLAN mode.
  void SetUp() override {
    build(10, 10, true);
    if (IsSkipped() || HasFatalFailure()) return;
    c2 = std::make_unique<e2e::netns>("c2");
    w20 = std::make_unique<e2e::netns>("w20");
    ASSERT_TRUE(c2->valid() && w20->valid());
    ASSERT_TRUE(e2e::veth(*c2, "eth0", s->ap, "wlan2-v20") && e2e::veth(s->gw, "p10", s->srv, "eth0") &&
                e2e::veth(s->gw, "p20", *w20, "eth0"));
    ASSERT_TRUE(s->ap.run("ip link set wlan2-v20 up").ok());
    // Every link whose frames an AF_PACKET reader takes (OVS on gw's side,
    // the daemon and tcpdump on the AP's) carries finished checksums.
    ASSERT_TRUE(s->ap.run("ethtool -K up0 tx off >/dev/null").ok());
    ASSERT_TRUE(s->gw.run("ethtool -K gw0 tx off >/dev/null").ok());
    const std::pair<const e2e::netns *, std::string> hosts[] = {
        {&s->c0, "10.10.0.10"}, {&s->c1, "10.10.0.11"},   {c2.get(), "10.20.0.12"},
        {&s->srv, "10.10.0.1"}, {w20.get(), "10.20.0.1"},
    };
    for (const auto &[ns, addr] : hosts) {
      result r =
          ns->run("ethtool -K eth0 tx off >/dev/null && ip addr add " + addr + "/24 dev eth0 && ip link set eth0 up");
      ASSERT_TRUE(r.ok()) << ns->label() << ": " << r.out;
    }
    sw = std::make_unique<e2e::ovs>(s->gw);
    ASSERT_TRUE(sw->add_port_guard({"gw0", "p10", "p20"}).ok());
    ASSERT_EQ(sw->start(), "");
    result r = sw->vsctl(
        "add-br br-vlan -- set bridge br-vlan datapath_type=netdev"
        " -- add-port br-vlan gw0 trunks=10,20 -- add-port br-vlan p10 tag=10 -- add-port br-vlan p20 tag=20");
    ASSERT_TRUE(r.ok()) << r.out << sw->log();
    ASSERT_TRUE(s->gw.run("ip link set p10 up && ip link set p20 up").ok());
    configure({"set upstream up0", "tunnel add vlan 10 vlan", "tunnel add vlan 20 vlan"});
  }

  // Whether OVS learned mac on the trunk (its port gw0) in VLAN vid.
  bool switch_learned(const std::string &mac, int vid) {
    std::string port = sw->vsctl("get interface gw0 ofport").out;
    port.erase(port.find_last_not_of(" \n") + 1);
    std::string fdb = sw->appctl("fdb/show br-vlan").out;
    std::istringstream in(fdb);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string p, v, m;
      if (f >> p >> v >> m && p == port && v == std::to_string(vid) && m == mac) return true;
    }
    return false;
  }
};

// Unicast by learned MAC, both directions, in both VLANs: ping, a UDP flow
// and a TCP stream between the clients and the wired host of their VLAN.
// Each side learned the other's MAC where it should (the AP behind the
// client interface, OVS on the trunk in the VLAN); what the wired host sends
// to c0 reaches c0's interface only, not c1's of the same VLAN; every frame
// on up0 carries the tag of its VLAN, and each side of the AP is clean in
// tshark.
TEST_F(vlan, unicast_by_learned_mac_both_ways) {
  interop::capture up(s->ap, "up0", "vlan_up0"), w0(s->ap, "wlan0-v10", "vlan_wlan0"),
      w1(s->ap, "wlan1-v10", "vlan_wlan1"), w2(s->ap, "wlan2-v20", "vlan_wlan2");
  ASSERT_TRUE(up.ready() && w0.ready() && w1.ready() && w2.ready());

  result r = interop::ping(s->c0, "10.10.0.1");
  EXPECT_TRUE(r.ok()) << r.out << sw->log();
  r = interop::ping(*c2, "10.20.0.1");
  EXPECT_TRUE(r.ok()) << r.out;
  r = interop::ping(s->srv, "10.10.0.11");
  EXPECT_TRUE(r.ok()) << r.out;
  r = interop::ping(*w20, "10.20.0.12");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_EQ(interop::udp_flow(s->c0, s->srv, "10.10.0.1", 7000), 200);
  EXPECT_EQ(interop::udp_flow(s->srv, s->c0, "10.10.0.10", 7001), 200);
  EXPECT_EQ(interop::udp_flow(*c2, *w20, "10.20.0.1", 7002), 200);
  EXPECT_EQ(interop::udp_flow(*w20, *c2, "10.20.0.12", 7003), 200);
  EXPECT_EQ(interop::tcp_stream(s->c0, s->srv, "10.10.0.1", 5201), "");
  EXPECT_EQ(interop::tcp_stream(s->c0, s->srv, "10.10.0.1", 5202, true), "");
  EXPECT_EQ(interop::tcp_stream(*c2, *w20, "10.20.0.1", 5203), "");
  EXPECT_EQ(interop::tcp_stream(*c2, *w20, "10.20.0.1", 5204, true), "");

  std::string m0 = interop::mac_of(s->c0, "eth0"), m1 = interop::mac_of(s->c1, "eth0"),
              m2 = interop::mac_of(*c2, "eth0");
  json macs = qelctl_json("mac show");
  EXPECT_TRUE(learned(macs, m0, "wlan0-v10", 10) && learned(macs, m1, "wlan1-v10", 10) &&
              learned(macs, m2, "wlan2-v20", 20))
      << macs.dump();
  EXPECT_TRUE(switch_learned(m0, 10) && switch_learned(m1, 10) && switch_learned(m2, 20))
      << sw->appctl("fdb/show br-vlan").out;
  json t = qelctl_json("-s tunnel show");
  ASSERT_TRUE(t.is_array() && t.size() == 2) << t.dump();
  for (const json &e : t) EXPECT_EQ(e.value("encap", ""), "vlan") << e.dump();
  json st = qelctl_json("-s status");
  EXPECT_GT(st["stats"].value("vlan_pkts", 0ull), 800u) << st.dump();
  EXPECT_EQ(st["stats"].value("tunnel_tx_pkts", 1ull), 0u) << st.dump();

  // On the wire: VLAN 10 carries 10.10.0.0/24 and VLAN 20 10.20.0.0/24 both
  // ways, and nothing of either travels untagged or in the other's tag.
  for (const char *f : {"vlan.id==10 && ip.src==10.10.0.10 && ip.dst==10.10.0.1",
                        "vlan.id==10 && ip.src==10.10.0.1 && ip.dst==10.10.0.10",
                        "vlan.id==20 && ip.src==10.20.0.12 && ip.dst==10.20.0.1",
                        "vlan.id==20 && ip.src==10.20.0.1 && ip.dst==10.20.0.12"})
    EXPECT_GT(lines(seen(up, f, 201)), 200) << f;
  EXPECT_EQ(up.show("(ip.addr==10.10.0.0/24 && !(vlan.id==10)) || (ip.addr==10.20.0.0/24 && !(vlan.id==20))"), "");
  // The server's unicast to c0 went to c0's interface only (judged once a
  // later datagram to c1, and one to c2, was seen on theirs).
  EXPECT_EQ(lines(seen(w0, "udp.dstport==7001", 200)), 200);
  EXPECT_EQ(interop::udp_flow(s->srv, s->c1, "10.10.0.11", 7009, 1), 1);
  EXPECT_EQ(interop::udp_flow(*w20, *c2, "10.20.0.12", 7010, 1), 1);
  EXPECT_EQ(lines(seen(w1, "udp.dstport==7009", 1)), 1);
  EXPECT_EQ(lines(seen(w2, "udp.dstport==7010", 1)), 1);
  EXPECT_EQ(w1.show("udp.dstport==7001 || tcp.port==5201 || tcp.port==5202"), "");
  EXPECT_EQ(w2.show("ip.addr==10.10.0.0/24"), "");

  EXPECT_EQ(up.check(2000), "");
  EXPECT_EQ(w0.check(500), "");
  EXPECT_EQ(w1.check(1), "");
  EXPECT_EQ(w2.check(500), "");
}

// Broadcasts stay in their VLAN. The wired host of VLAN 10 resolves c1 (an
// ARP request) and sends broadcast datagrams: both clients of VLAN 10
// receive each, c2 of VLAN 20 none. A client's broadcast reaches the wired
// host of its VLAN (and its VLAN neighbour, switched locally) and not the
// other VLAN's. "None" is judged after a marker broadcast in the other VLAN,
// sent once the flood was seen, has arrived behind it.
TEST_F(vlan, broadcasts_flood_within_their_vlan_only) {
  interop::capture up(s->ap, "up0", "vlanb_up0"), w0(s->ap, "wlan0-v10", "vlanb_wlan0"),
      w1(s->ap, "wlan1-v10", "vlanb_wlan1"), w2(s->ap, "wlan2-v20", "vlanb_wlan2");
  ASSERT_TRUE(up.ready() && w0.ready() && w1.ready() && w2.ready());
  constexpr int n = 20;
  udp_sink s0(s->c0, "0.0.0.0", 7300), s1(s->c1, "0.0.0.0", 7300), s2(*c2, "0.0.0.0", 7300),
      s10(s->srv, "0.0.0.0", 7300), s20(*w20, "0.0.0.0", 7300);
  ASSERT_TRUE(s0.ready() && s1.ready() && s2.ready() && s10.ready() && s20.ready());

  // From the wired side of VLAN 10: an ARP request, then the datagrams.
  result r = interop::ping(s->srv, "10.10.0.11", 1);
  EXPECT_TRUE(r.ok()) << r.out << sw->log();
  ASSERT_TRUE(interop::udp_send(s->srv, "255.255.255.255", 7300, "WIRED1", n));
  EXPECT_TRUE(s0.wait_count("WIRED1", n) && s1.wait_count("WIRED1", n))
      << s0.count("WIRED1") << " " << s1.count("WIRED1");
  // From a client of VLAN 10.
  ASSERT_TRUE(interop::udp_send(s->c0, "255.255.255.255", 7300, "CLIENT", n));
  EXPECT_TRUE(s10.wait_count("CLIENT", n) && s1.wait_count("CLIENT", n))
      << s10.count("CLIENT") << " " << s1.count("CLIENT");
  // The markers in VLAN 20, each way.
  ASSERT_TRUE(interop::udp_send(*w20, "255.255.255.255", 7300, "MARKW2", 1));
  ASSERT_TRUE(interop::udp_send(*c2, "255.255.255.255", 7300, "MARKC2", 1));
  EXPECT_TRUE(s2.wait_count("MARKW2", 1) && s20.wait_count("MARKC2", 1));
  EXPECT_EQ(s2.count("WIRED1") + s2.count("CLIENT"), 0);
  EXPECT_EQ(s20.count("WIRED1") + s20.count("CLIENT"), 0);
  EXPECT_EQ(s0.count("MARK") + s1.count("MARK") + s10.count("MARK"), 0);

  // The flood on the wire: the ARP request of 10.10.0.1 tagged 10 on up0
  // and on both VLAN 10 interfaces, on neither of VLAN 20; each broadcast
  // in its own tag only.
  const char *arp = "arp.opcode==1 && arp.src.proto_ipv4==10.10.0.1 && arp.dst.proto_ipv4==10.10.0.11";
  EXPECT_GE(lines(seen(up, std::string("vlan.id==10 && ") + arp, 1)), 1) << up.show("arp");
  EXPECT_GE(lines(seen(w0, arp, 1)), 1) << w0.show("arp");
  EXPECT_GE(lines(seen(w1, arp, 1)), 1) << w1.show("arp");
  EXPECT_EQ(lines(seen(up, "vlan.id==10 && udp.dstport==7300 && eth.dst==ff:ff:ff:ff:ff:ff", 2 * n)), 2 * n);
  EXPECT_EQ(lines(seen(up, "vlan.id==20 && udp.dstport==7300 && eth.dst==ff:ff:ff:ff:ff:ff", 2)), 2);
  EXPECT_EQ(lines(seen(w2, "udp.dstport==7300", 2)), 2);
  EXPECT_EQ(w2.show("arp.src.proto_ipv4==10.10.0.1 || arp.src.proto_ipv4==10.10.0.10"), "");

  json st = qelctl_json("-s status");
  EXPECT_GE(st["stats"].value("local_switch_flood_pkts", 0ull), (unsigned long long)n) << st.dump();
  std::string m0 = interop::mac_of(s->c0, "eth0");
  json macs = qelctl_json("mac show");
  EXPECT_TRUE(learned(macs, m0, "wlan0-v10", 10)) << macs.dump();

  EXPECT_EQ(up.check(2 * n), "");
  EXPECT_EQ(w0.check(n), "");
  EXPECT_EQ(w1.check(2 * n), "");
  EXPECT_EQ(w2.check(2), "");
}

}  // namespace
