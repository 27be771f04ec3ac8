// GENEVE against a gateway we did not write: Open vSwitch's userspace
// datapath terminating GENEVE (type=geneve) on the gateway side.
//
//   c0: eth0 10.30.0.10 ── wlan0-v30 ┐
//                                     ├ ap: qel_vynad, up0 192.0.2.2 ── gw0 ┐ gw: OVS br-phy (LOCAL 192.0.2.1)
//   c1: eth0 10.30.0.11 ── wlan1-v30 ┘                                       br-int: gnv0 (VNI 6000) + srv 10.30.0.1
//
// The VNI differs from the VLAN so that the receive side finds the tunnel by
// (VNI, gateway), not by the VLAN number.
#include <sstream>

#include "interop/datagrams.h"

namespace {

using namespace std::chrono_literals;
using interop::json;
using interop::lines;
using interop::result;
using interop::seen;

constexpr int kVni = 6000;

// A counter of the namespace's link (ip -s -j), or -1.
long long link_counter(const e2e::netns &ns, const std::string &dev, const char *dir, const char *field) {
  result r = ns.run("ip -s -j link show " + dev);
  json j = json::parse(r.out, nullptr, false);
  if (!r.ok() || !j.is_array() || j.empty()) return -1;
  return j[0]["stats64"][dir].value(field, -1ll);
}

// A counter of /proc/net/snmp in the namespace ("Udp", "NoPorts"), or -1.
long long snmp(const e2e::netns &ns, const std::string &proto, const std::string &field) {
  result r = ns.run("cat /proc/net/snmp");
  std::istringstream in(r.out);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind(proto + ":", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == field) return std::stoll(value);
  }
  return -1;
}

class geneve : public interop::with_peer {
 protected:
  std::unique_ptr<e2e::ovs> sw;

  // The AP side with both clients on VLAN 30, and Open vSwitch in gw as
  // the gateway: GENEVE VNI 6000 toward the AP, the server port srv behind.
  void SetUp() override {
    build(30, 30, true);
    if (IsSkipped() || HasFatalFailure()) return;
    // Captured links carry finished checksums, as a wire would; OVS reads
    // gw0 with AF_PACKET and would see the AP's unfinished ones.
    ASSERT_TRUE(s->ap.run("ethtool -K up0 tx off >/dev/null").ok());
    ASSERT_TRUE(s->gw.run("ethtool -K gw0 tx off >/dev/null").ok());
    for (const e2e::netns *n : {&s->c0, &s->c1}) ASSERT_TRUE(n->run("ethtool -K eth0 tx off >/dev/null").ok());
    ASSERT_TRUE(s->c0.run("ip addr add 10.30.0.10/24 dev eth0").ok());
    ASSERT_TRUE(s->c1.run("ip addr add 10.30.0.11/24 dev eth0").ok());

    sw = std::make_unique<e2e::ovs>(s->gw);
    ASSERT_TRUE(sw->add_port_guard({"gw0"}).ok());
    ASSERT_EQ(sw->start(), "");
    result r = sw->vsctl(
        "add-br br-phy -- set bridge br-phy datapath_type=netdev -- add-port br-phy gw0"
        " -- add-br br-int -- set bridge br-int datapath_type=netdev"
        " -- add-port br-int srv -- set interface srv type=internal mtu_request=1450"
        " -- add-port br-int gnv0 -- set interface gnv0 type=geneve options:remote_ip=192.0.2.2 options:key=" +
        std::to_string(kVni));
    ASSERT_TRUE(r.ok()) << r.out << sw->log();
    ASSERT_TRUE(sw->wait_interface("br-phy") && sw->wait_interface("srv")) << sw->log();
    r = s->gw.run(
        "ip addr add 192.0.2.1/24 dev br-phy && ip link set br-phy up && "
        "ip addr add 10.30.0.1/24 dev srv && ip link set srv up");
    ASSERT_TRUE(r.ok()) << r.out;
    // OVS learns its tunnel route from the namespace's kernel, and the AP's
    // MAC by snooping ARP: pin the MAC so that the first packet toward the
    // AP is not lost to a resolution of its own.
    ASSERT_TRUE(e2e::wait_until([&] {
      return sw->appctl("ovs/route/lookup 192.0.2.2").out.find("br-phy") != std::string::npos;
    })) << sw->appctl("ovs/route/show").out;
    r = sw->appctl("tnl/arp/set br-phy 192.0.2.2 " + interop::mac_of(s->ap, "up0"));
    ASSERT_TRUE(r.ok()) << r.out;
  }

  void configure_ap() {
    configure({"set upstream up0", "tunnel add vlan 30 geneve remote 192.0.2.1 vni " + std::to_string(kVni)});
  }

  // The MAC table as qelctl shows it, without the ages.
  std::string macs() {
    std::string out;
    for (const json &m : qelctl_json("mac show"))
      out += m.value("mac", "") + " " + m.value("dev", "") + " " + std::to_string(m.value("vlan", 0)) + "\n";
    return out;
  }
};

// Open vSwitch as the GENEVE gateway, no options: ping, a UDP flow and a TCP
// stream both ways; the clients' MACs in the AP's table and OVS's, the
// tunnel and its counters as qelctl shows them; every packet on both sides
// of the AP clean in tshark, and every GENEVE packet on up0 of version 0,
// without options, for VNI 6000.
TEST_F(geneve, open_vswitch_as_gateway_without_options) {
  interop::capture up(s->ap, "up0", "geneve_up0"), wlan(s->ap, "wlan0-v30", "geneve_wlan0");
  ASSERT_TRUE(up.ready() && wlan.ready());
  configure_ap();

  result r = interop::ping(s->c0, "10.30.0.1");
  EXPECT_TRUE(r.ok()) << r.out << sw->log();
  r = interop::ping(s->gw, "10.30.0.11");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_EQ(interop::udp_flow(s->c0, s->gw, "10.30.0.1", 7000), 200);
  EXPECT_EQ(interop::udp_flow(s->gw, s->c1, "10.30.0.11", 7001), 200);
  EXPECT_EQ(interop::tcp_stream(s->c0, s->gw, "10.30.0.1", 5201), "");
  EXPECT_EQ(interop::tcp_stream(s->c0, s->gw, "10.30.0.1", 5202, true), "");

  std::string m0 = interop::mac_of(s->c0, "eth0"), m1 = interop::mac_of(s->c1, "eth0");
  json macs = qelctl_json("mac show");
  EXPECT_TRUE(interop::learned(macs, m0, "wlan0-v30", 30) && interop::learned(macs, m1, "wlan1-v30", 30))
      << macs.dump();
  // The gateway learned them behind its GENEVE port.
  std::string fdb = sw->appctl("fdb/show br-int").out;
  EXPECT_NE(fdb.find(m0), std::string::npos) << fdb;
  EXPECT_NE(fdb.find(m1), std::string::npos) << fdb;
  json t = qelctl_json("-s tunnel show vlan 30");
  ASSERT_TRUE(t.is_array() && t.size() == 1) << t.dump();
  EXPECT_EQ(t[0].value("encap", ""), "geneve");
  EXPECT_EQ(t[0].value("key", 0), kVni);
  EXPECT_EQ(t[0].value("dstport", 0), 6081);
  EXPECT_EQ(t[0].value("remote", ""), "192.0.2.1");
  json st = qelctl_json("-s status");
  EXPECT_GT(st["stats"].value("tunnel_tx_pkts", 0ull), 400u) << st.dump();

  // Both directions were GENEVE, and only the module's rule's kind of it.
  std::string to_gw = seen(up, "ip.src==192.0.2.2 && geneve", 400),
              from_gw = seen(up, "ip.src==192.0.2.1 && geneve", 400);
  EXPECT_GT(lines(to_gw), 400) << to_gw.substr(0, 2000);
  EXPECT_GT(lines(from_gw), 400) << from_gw.substr(0, 2000);
  std::string odd = up.show("udp.port==6081 && !(geneve.version==0 && !geneve.options && geneve.vni==6000)");
  EXPECT_EQ(odd, "");
  EXPECT_EQ(up.check(1000), "");
  EXPECT_EQ(wlan.check(300), "");
}

// The gateway sends options: OVS with a TLV map and a flow that sets
// tun_metadata0 on what the server sends to one UDP port. The same inner
// datagrams with an option are not taken by the module (only version 0
// without options is GENEVE to it): nothing reaches the client, the MAC table
// does not move, the packets are left to the host (its share, qelhost0,
// receives each one, and the host's stack, with no GENEVE endpoint of its
// own, counts them as UDP to a port nobody listens on). Without the option
// the same datagrams reach the client.
TEST_F(geneve, options_from_the_gateway_are_left_to_the_host) {
  interop::capture up(s->ap, "up0", "geneve_opt_up0"), wlan(s->ap, "wlan0-v30", "geneve_opt_wlan0");
  ASSERT_TRUE(up.ready() && wlan.ready());
  configure_ap();
  // The neighbours learned both ways before the options start.
  result r = interop::ping(s->c0, "10.30.0.1");
  ASSERT_TRUE(r.ok()) << r.out << sw->log();
  r = sw->ofctl("add-tlv-map br-int \"{class=0xffff,type=0,len=4}->tun_metadata0\"");
  ASSERT_TRUE(r.ok()) << r.out;
  r = sw->ofctl(
      "add-flow br-int \"priority=100,udp,in_port=srv,tp_dst=7100,"
      "actions=set_field:0x51454c00->tun_metadata0,output:gnv0\"");
  ASSERT_TRUE(r.ok()) << r.out;
  ASSERT_TRUE(sw->appctl("revalidator/purge").ok());

  std::string macs_before = macs();
  long long share0 = link_counter(s->ap, "qelhost0", "rx", "packets");
  long long noports0 = snmp(s->ap, "Udp", "NoPorts");
  ASSERT_GE(share0, 0);
  ASSERT_GE(noports0, 0);
  interop::udp_sink sink(s->c0, "10.30.0.10", 7100);
  ASSERT_TRUE(sink.ready());
  constexpr int n = 20;
  ASSERT_TRUE(interop::udp_send(s->gw, "10.30.0.10", 7100, "GENEVE", n, 256));
  // Every one was handed to the host before the count is read.
  EXPECT_TRUE(e2e::wait_until([&] { return link_counter(s->ap, "qelhost0", "rx", "packets") >= share0 + n; }))
      << link_counter(s->ap, "qelhost0", "rx", "packets") - share0;
  EXPECT_TRUE(e2e::wait_until([&] { return snmp(s->ap, "Udp", "NoPorts") >= noports0 + n; }))
      << snmp(s->ap, "Udp", "NoPorts") - noports0;
  EXPECT_EQ(sink.count(), 0);
  std::string with_opts = seen(up,
                               "ip.src==192.0.2.1 && geneve.option.class==0xffff && geneve.option.length==8 && "
                               "geneve.vni==6000 && udp.dstport==7100",
                               n);
  EXPECT_GE(lines(with_opts), n) << with_opts;
  // The host's stack answers the first of them as any host without the
  // endpoint would (rate-limited): port unreachable toward the gateway.
  std::string unreach = seen(up, "ip.src==192.0.2.2 && icmp.type==3 && icmp.code==3 && udp.dstport==6081", 1);
  EXPECT_GE(lines(unreach), 1) << up.show("icmp");
  EXPECT_EQ(macs(), macs_before);

  // The same datagrams without the option reach the client.
  r = sw->ofctl("del-flows br-int \"udp,in_port=srv,tp_dst=7100\"");
  ASSERT_TRUE(r.ok()) << r.out;
  ASSERT_TRUE(sw->appctl("revalidator/purge").ok());
  ASSERT_TRUE(interop::udp_send(s->gw, "10.30.0.10", 7100, "GENEVE", n, 256));
  EXPECT_TRUE(sink.wait_count("", n)) << sink.count();
  EXPECT_EQ(sink.count(), n);
  std::string plain = seen(up, "ip.src==192.0.2.1 && geneve && !geneve.options && udp.dstport==7100", n);
  EXPECT_EQ(lines(plain), n) << plain;
  std::string delivered = seen(wlan, "udp.dstport==7100", n);
  EXPECT_EQ(lines(delivered), n) << delivered;

  EXPECT_EQ(up.check(2 * n), "");
  EXPECT_EQ(wlan.check(n), "");
}

}  // namespace
