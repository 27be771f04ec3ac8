// SoftGRE against a gateway we did not write: Open vSwitch's userspace GRE
// ports (Ethernet over GRE, 0x6558).
//
//   c0 (VLAN 30) ── wlan0-v30 ┐                       ┌ gre30 (no key, trunks=30) ── srv30 tag=30 10.30.0.1
//                              ├ ap 192.0.2.2 ── gw0 ─ br-phy 192.0.2.1   br-int
//   c1 (VLAN 40) ── wlan1-v40 ┘                       └ gre40 (key 40, VLAN 40 untagged) ── srv40 tag=40 10.40.0.1
//
// The AP sends every SoftGRE frame with the VLAN's 802.1Q tag inside.
// Toward VLAN 30 OVS answers through a trunk port, so its inner frames carry
// the tag and the tag selects the tunnel; toward VLAN 40 its port is native
// untagged, so the inner frames carry no tag and the GRE key (40) selects the
// tunnel: the key fallback. A keyless untagged frame names no VLAN and the AP
// leaves it alone.
#include "interop/peer.h"

namespace {

using namespace std::chrono_literals;
using interop::json;
using interop::result;

class softgre : public interop::with_peer {};

// Both tunnels at once, one keyless with tagged inner frames, one keyed with
// untagged ones: ping, UDP and TCP both ways on each, the MAC table and
// counters as qelctl shows them, and up0 and both client links clean in
// tshark.
TEST_F(softgre, ovs_gre_ports_keyless_tagged_and_keyed_untagged) {
  build(30, 40, true);
  ASSERT_TRUE(s->ap.run("ethtool -K up0 tx off >/dev/null").ok());
  ASSERT_TRUE(s->gw.run("ethtool -K gw0 tx off >/dev/null").ok());
  const std::string m0 = "02:47:1e:00:00:10", m1 = "02:47:28:00:00:11";
  result r = interop::set_client(s->c0, m0, "10.30.0.10/24");
  ASSERT_TRUE(r.ok()) << r.out;
  r = interop::set_client(s->c1, m1, "10.40.0.11/24");
  ASSERT_TRUE(r.ok()) << r.out;

  interop::ovs_gateway gw(s->gw);
  ASSERT_EQ(gw.start("gw0", "192.0.2.1/24", "192.0.2.2", interop::mac_of(s->ap, "up0")), "");
  ASSERT_EQ(gw.add_tunnel("gre30", "gre", "options:remote_ip=192.0.2.2", "trunks=30"), "");
  ASSERT_EQ(gw.add_tunnel("gre40", "gre", "options:remote_ip=192.0.2.2 options:key=40",
                          "tag=40 trunks=40 vlan_mode=native-untagged"),
            "");
  // 1450: room for the outer IPv4, GRE with key and the tagged inner header.
  ASSERT_EQ(gw.add_server("srv30", "tag=30", "10.30.0.1/24", "02:47:1e:00:00:01", 1450), "");
  ASSERT_EQ(gw.add_server("srv40", "tag=40", "10.40.0.1/24", "02:47:28:00:00:01", 1450), "");

  interop::capture up(s->ap, "up0", "softgre_up0"), w30(s->ap, "wlan0-v30", "softgre_wlan0"),
      w40(s->ap, "wlan1-v40", "softgre_wlan1");
  ASSERT_TRUE(up.ready() && w30.ready() && w40.ready());
  configure({"set upstream up0", "tunnel add vlan 30 softgre remote 192.0.2.1",
             "tunnel add vlan 40 softgre remote 192.0.2.1 key 40"});

  interop::traffic_both_ways(s->c0, "10.30.0.10", s->gw, "10.30.0.1", 7300, "VLAN 30, keyless, tagged");
  interop::traffic_both_ways(s->c1, "10.40.0.11", s->gw, "10.40.0.1", 7400, "VLAN 40, key 40, untagged");

  if (HasFailure()) {
    // Where a lost datagram went missing: each flow's count on the client's
    // link and on up0 (the rest is OVS's or a receiver's).
    for (int port : {7300, 7301, 7400, 7401}) {
      std::string f = "udp.dstport==" + std::to_string(port);
      fprintf(stderr, "UDP to port %d: %zu on the client link, %zu on up0\n", port, (port < 7400 ? w30 : w40).count(f),
              up.count(f));
    }
    fprintf(stderr, "%s\n", gw.sw.appctl("dpctl/show -s").out.c_str());
  }
  json macs = qelctl_json("mac show");
  EXPECT_TRUE(interop::learned_on(macs, m0, "wlan0-v30")) << macs.dump();
  EXPECT_TRUE(interop::learned_on(macs, m1, "wlan1-v40")) << macs.dump();
  json t = qelctl_json("-s tunnel show");
  EXPECT_NE(t.dump().find("\"softgre\""), std::string::npos) << t.dump();
  json st = qelctl_json("-s status");
  EXPECT_GT(st["stats"].value("tunnel_tx_pkts", 0ull), 800u) << st.dump();
  // OVS learned each client behind its own tunnel port, on its VLAN.
  r = gw.sw.appctl("fdb/show br-int");
  EXPECT_NE(r.out.find("30  " + m0), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("40  " + m1), std::string::npos) << r.out;

  // On the wire: the AP sends both VLANs tagged, the keyed one with key 40;
  // OVS answers VLAN 30 tagged without a key and VLAN 40 untagged with key 40.
  auto frames = [&](const std::string &f) { return up.show(f); };
  EXPECT_NE(frames("ip.src==192.0.2.2 && !gre.key && vlan.id==30 && icmp"), "");
  EXPECT_NE(frames("ip.src==192.0.2.2 && gre.key==40 && vlan.id==40 && icmp"), "");
  EXPECT_NE(frames("ip.src==192.0.2.1 && !gre.key && vlan.id==30 && tcp"), "");
  EXPECT_NE(frames("ip.src==192.0.2.1 && gre.key==40 && !vlan && tcp"), "");
  EXPECT_EQ(frames("ip.src==192.0.2.1 && gre.key==40 && vlan"), "");
  // Each client link carries its own VLAN only.
  EXPECT_EQ(w30.show("ip.addr==10.40.0.0/24"), "");
  EXPECT_EQ(w40.show("ip.addr==10.30.0.0/24"), "");

  EXPECT_EQ(up.check(2000), "");
  EXPECT_EQ(w30.check(300), "");
  EXPECT_EQ(w40.check(300), "");
}

// The receive rule at its edges, with frames scapy writes onto the AP's link
// as a gateway would send them: the inner tag selects the VLAN; an untagged
// frame falls back to the VLAN numbered like its key; the tunnel found must
// be the gateway's own. Each probe is a broadcast ARP request from a MAC of
// its own, so where it went shows on the client links.
TEST_F(softgre, the_receive_rule_tag_first_then_key_and_the_gateways_address) {
  if (system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "scapy is not installed (Debian package python3-scapy)";
  build(30, 40, false);
  ASSERT_TRUE(s->gw.run("ip addr add 192.0.2.1/24 dev gw0").ok());
  interop::capture up(s->ap, "up0", "softgre_rule_up0"), w30(s->ap, "wlan0-v30", "softgre_rule_wlan0"),
      w40(s->ap, "wlan1-v40", "softgre_rule_wlan1");
  ASSERT_TRUE(up.ready() && w30.ready() && w40.ready());
  configure({"set upstream up0", "tunnel add vlan 30 softgre remote 192.0.2.1",
             "tunnel add vlan 40 softgre remote 192.0.2.1 key 40"});

  struct probe {
    const char *what;
    const char *src;  // outer source
    int key;          // -1: no key field
    int tag;          // -1: untagged inner frame
    const char *mac;  // the inner source
    const char *to;   // the client link it reaches, "" for none
  };
  const probe probes[] = {
      {"keyless and untagged: no VLAN 0 tunnel", "192.0.2.1", -1, -1, "02:47:00:00:01:01", ""},
      {"key 0 and untagged", "192.0.2.1", 0, -1, "02:47:00:00:01:02", ""},
      {"key 5000 and untagged: no such VLAN", "192.0.2.1", 5000, -1, "02:47:00:00:01:03", ""},
      {"tag 50 without a tunnel: no fallback to key 40", "192.0.2.1", 40, 50, "02:47:00:00:01:04", ""},
      {"key 40 from another address", "192.0.2.9", 40, -1, "02:47:00:00:01:05", ""},
      {"tag 30 from another address", "192.0.2.9", -1, 30, "02:47:00:00:01:06", ""},
      {"tag 30 with key 40: the tag wins", "192.0.2.1", 40, 30, "02:47:00:00:01:07", "wlan0-v30"},
      {"untagged with key 30: the key falls back", "192.0.2.1", 30, -1, "02:47:00:00:01:08", "wlan0-v30"},
      {"tag 0 with key 40: VLAN 0 falls back too", "192.0.2.1", 40, 0, "02:47:00:00:01:09", "wlan1-v40"},
      {"tag 40, keyless", "192.0.2.1", -1, 40, "02:47:00:00:01:0a", "wlan1-v40"},
  };
  std::string ap_mac = interop::mac_of(s->ap, "up0"), gw_mac = interop::mac_of(s->gw, "gw0");
  std::string py = "from scapy.all import *\nps=[]\n";
  int n = 0;
  for (const probe &p : probes) {
    std::string gre =
        p.key < 0 ? "GRE(proto=0x6558)" : "GRE(key_present=1,key=" + std::to_string(p.key) + ",proto=0x6558)";
    std::string inner = std::string("Ether(dst='ff:ff:ff:ff:ff:ff',src='") + p.mac + "'" +
                        (p.tag < 0 ? ")" : ",type=0x8100)/Dot1Q(vlan=" + std::to_string(p.tag) + ")") + "/ARP(hwsrc='" +
                        p.mac + "',psrc='10.99.0." + std::to_string(++n) + "',pdst='10.99.0.200')";
    py += "ps.append(Ether(dst='" + ap_mac + "',src='" + gw_mac + "')/IP(src='" + p.src +
          "',dst='192.0.2.2',flags='DF')/" + gre + "/" + inner + ")\n";
  }
  // Every probe; the ones that reach a client come last. A probe not taken
  // goes on into the AP's own stack, which has no GRE and says so to the
  // gateway: a protocol unreachable quoting it (not to 192.0.2.9, which
  // nobody answers ARP for; those were decided before the probes after them).
  py += "sendp(ps,iface='gw0',verbose=False)\n";
  result r = s->gw.exec({"/usr/bin/python3", "-c", py});
  ASSERT_TRUE(r.ok()) << r.out;

  for (const probe &p : probes) {
    if (!*p.to) continue;
    interop::capture &w = std::string(p.to) == "wlan0-v30" ? w30 : w40;
    EXPECT_TRUE(e2e::wait_until([&] { return !w.show(std::string("eth.src==") + p.mac).empty(); }, 10s))
        << p.what << ": not delivered on " << p.to;
  }
  for (const probe &p : probes) {
    if (*p.to || std::string(p.src) != "192.0.2.1") continue;
    EXPECT_TRUE(e2e::wait_until(
        [&] { return !up.show(std::string("icmp.type==3 && icmp.code==2 && eth.src==") + p.mac).empty(); }, 10s))
        << p.what << ": the AP's stack did not answer it";
  }
  for (const probe &p : probes) {
    SCOPED_TRACE(p.what);
    EXPECT_NE(up.show(std::string("gre && eth.src==") + p.mac), "") << "not seen on up0";
    std::string on30 = w30.show(std::string("eth.src==") + p.mac), on40 = w40.show(std::string("eth.src==") + p.mac);
    EXPECT_EQ(on30.empty(), std::string(p.to) != "wlan0-v30") << on30;
    EXPECT_EQ(on40.empty(), std::string(p.to) != "wlan1-v40") << on40;
  }
  // Delivered untagged, as the client's link carries them.
  EXPECT_EQ(w30.show("vlan"), "");
  EXPECT_EQ(w40.show("vlan"), "");
  EXPECT_EQ(w30.check(2), "");
  EXPECT_EQ(w40.check(2), "");
}

}  // namespace
