// Fragments against peers we did not write: a Linux router between the
// kernel's VXLAN device (the gateway) and the AP, with one narrow link on
// the path, so that the router fragments what the gateway sends and answers
// the AP's DF packets with ICMP fragmentation-needed.
//
//   c0/c1 ── ap: qel_vynad, up0 192.0.2.2 ── gw0 192.0.2.254 :gw (router) rt_g 198.51.100.254
//                                                                   │
//                         gwl0 198.51.100.1, vx20 (VNI 20) ── br20 10.20.0.1 :gwy (gateway and server)
//
// The kernel's VXLAN device reassembles outer fragments (Open vSwitch does
// not) and sends with DF clear, so the router may fragment its packets.
#include "interop/peer.h"

namespace {

using namespace std::chrono_literals;
using interop::json;
using interop::result;

class fragments : public interop::with_peer {
 protected:
  std::unique_ptr<e2e::netns> gwy;

  // The AP side, the router in `gw` and the gateway in `gwy`: ap_mtu on the
  // AP's link (up0, gw0 and the clients' links), far_mtu on the router's
  // link toward the gateway. The tunnel carries inner frames up to 8950.
  void build_path(int ap_mtu, int far_mtu) {
    build(20, 20, false);
    if (IsSkipped() || HasFatalFailure()) return;
    gwy = std::make_unique<e2e::netns>("gwy");
    ASSERT_TRUE(gwy->valid());
    ASSERT_TRUE(e2e::veth(s->gw, "rt_g", *gwy, "gwl0"));
    std::string am = std::to_string(ap_mtu), fm = std::to_string(far_mtu);
    // Captured links and the gateway's own carry finished checksums, as a
    // wire would.
    const std::pair<const e2e::netns *, std::string> steps[] = {
        {&s->gw, "ip link set gw0 mtu " + am + " && ip link set rt_g mtu " + fm +
                     " && ip addr add 192.0.2.254/24 dev gw0 && ip addr add 198.51.100.254/24 dev rt_g && "
                     "ip link set rt_g up && sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0 && "
                     "ethtool -K gw0 tx off >/dev/null && ethtool -K rt_g tx off >/dev/null"},
        {gwy.get(),
         "ip link set gwl0 mtu " + fm +
             " && ip addr add 198.51.100.1/24 dev gwl0 && ip link set gwl0 up && "
             "ethtool -K gwl0 tx off >/dev/null && ip route add 192.0.2.0/24 via 198.51.100.254 && "
             "ip link add vx20 type vxlan id 20 local 198.51.100.1 remote 192.0.2.2 dstport 4789 df unset && "
             "ip link set vx20 mtu 8950 && ip link add br20 type bridge && ip link set vx20 master br20 && "
             "ip link set vx20 up && ip link set br20 mtu 8950 && ip addr add 10.20.0.1/24 dev br20 && "
             "ip link set br20 up && ip route change 10.20.0.0/24 dev br20 proto kernel scope link src 10.20.0.1 "
             "advmss 1410"},
        {&s->ap, "ip link set up0 mtu " + am + " && ip link set wlan0-v20 mtu " + am +
                     " && ip link set wlan1-v20 mtu " + am +
                     " && ip route add default via 192.0.2.254 && ethtool -K up0 tx off >/dev/null"},
        {&s->c0, "ip link set eth0 mtu " + am + " && ip addr add 10.20.0.10/24 dev eth0 && ethtool -K eth0 tx off"},
        {&s->c1, "ip link set eth0 mtu " + am + " && ip addr add 10.20.0.11/24 dev eth0 && ethtool -K eth0 tx off"},
    };
    for (const auto &[ns, cmd] : steps) {
      result r = ns->run(cmd + " 2>&1");
      ASSERT_TRUE(r.ok()) << ns->label() << ": " << cmd << ": " << r.out;
    }
    configure({"set upstream up0", "tunnel add vlan 20 vxlan remote 198.51.100.1 vni 20"});
    ASSERT_TRUE(e2e::wait_until([&] { return qelctl_json("status").value("link_mtu", 0) == ap_mtu; }))
        << qelctl("status").out;
  }

  // Whether at least `least` and at most `most` captured frames match a
  // display filter; tcpdump hands frames over in blocks, so this waits for
  // the least. Callers ask for none only after a later frame was seen.
  static bool seen(const interop::capture &cap, const std::string &filter, size_t least = 1, size_t most = SIZE_MAX) {
    auto count = [&] {
      std::string out = cap.show(filter);
      return (size_t)std::count(out.begin(), out.end(), '\n');
    };
    if (!e2e::wait_until([&] { return count() >= least; }, 5s)) return false;
    return count() <= most;
  }

  // A client's ping with DF that the AP must refuse: what ping printed,
  // after which the client forgets the MTU it learned.
  std::string refused_ping(const e2e::netns &client, int size) {
    result r = client.run("ping -n -c1 -W2 -M do -s " + std::to_string(size) + " 10.20.0.1");
    client.run("ip route flush cache");
    return r.out;
  }

  // Ping, a UDP flow of datagrams larger than every link, and a TCP stream,
  // each both ways between the clients and the server.
  void traffic_both_ways(int udp_size) {
    result r = interop::ping(s->c0, "10.20.0.1");
    EXPECT_TRUE(r.ok()) << r.out;
    r = interop::ping(*gwy, "10.20.0.11");
    EXPECT_TRUE(r.ok()) << r.out;
    EXPECT_EQ(interop::udp_flow(s->c0, *gwy, "10.20.0.1", 7000, 100, udp_size), 100);
    EXPECT_EQ(interop::udp_flow(*gwy, s->c1, "10.20.0.11", 7001, 100, udp_size), 100);
    EXPECT_EQ(interop::tcp_stream(s->c0, *gwy, "10.20.0.1", 5201), "");
    EXPECT_EQ(interop::tcp_stream(s->c1, *gwy, "10.20.0.1", 5202, true), "");
  }

  // Both clients learned behind their interfaces, the tunnel's packets
  // counted, and the MTU the encapsulation decides with.
  void check_state(int effective_mtu) {
    json macs = qelctl_json("mac show");
    EXPECT_TRUE(interop::learned_on(macs, interop::mac_of(s->c0, "eth0"), "wlan0-v20") &&
                interop::learned_on(macs, interop::mac_of(s->c1, "eth0"), "wlan1-v20"))
        << macs.dump();
    json st = qelctl_json("-s status");
    EXPECT_EQ(st.value("effective_mtu", 0), effective_mtu) << st.dump();
    EXPECT_GT(st["stats"].value("tunnel_tx_pkts", 0ull), 1000u) << st.dump();
  }
};

// The AP's link is 1500, the gateway's 9000. What the gateway sends larger
// than 1500 reaches the AP as outer fragments that it reassembles; an inner
// frame beyond the client's MTU is fragmented toward the client; a client's
// DF-clear packet beyond the tunnel is fragmented inside the tunnel, and a
// DF one is answered with 1500 - 50.
TEST_F(fragments, outer_reassembly_inner_fragmentation_and_icmp_behind_a_1500_link) {
  build_path(1500, 9000);
  if (IsSkipped() || HasFatalFailure()) return;
  interop::capture up(s->ap, "up0", "frag_up0"), wlan(s->ap, "wlan0-v20", "frag_wlan0");
  ASSERT_TRUE(up.ready() && wlan.ready());

  // Inner 1500: outer 1550, fragmented by the router, delivered whole.
  result r = interop::ping(*gwy, "10.20.0.10", 3, "-M dont -s 1472");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_TRUE(seen(up, "ip.src==198.51.100.1 && ip.flags.mf==1"));
  EXPECT_TRUE(seen(wlan, "ip.src==10.20.0.1 && icmp.type==8 && ip.len==1500 && ip.flags.mf==0"));
  // Inner 3028: beyond the client's MTU, fragmented by the AP toward it.
  r = interop::ping(*gwy, "10.20.0.10", 3, "-M dont -s 3000");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_TRUE(seen(wlan, "ip.src==10.20.0.1 && ip.flags.mf==1 && ip.frag_offset==0"));
  // The client's 1488-byte packet: 1538 outer, so split inside the tunnel.
  r = interop::ping(s->c0, "10.20.0.1", 3, "-M dont -s 1460");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_TRUE(seen(up, "ip.src==192.0.2.2 && vxlan && ip.src==10.20.0.10 && ip.flags.mf==1"));
  EXPECT_TRUE(seen(up, "ip.src==192.0.2.2 && ip.len>1500", 0, 0));
  // With DF: the AP answers for the tunnel, from its tunnel source.
  std::string out = refused_ping(s->c0, 1460);
  EXPECT_NE(out.find("From 192.0.2.2 icmp_seq=1 Frag needed and DF set (mtu = 1450)"), std::string::npos) << out;
  EXPECT_TRUE(seen(wlan, "ip.src==192.0.2.2 && icmp.type==3 && icmp.code==4 && icmp.mtu==1450"));

  traffic_both_ways(3000);
  check_state(1500);
  EXPECT_EQ(up.check(1000), "");
  EXPECT_EQ(wlan.check(300), "");
}

// The AP's link is 9000 and the narrow link lies beyond the router, so the
// AP's own link does not tell it. Without a tunnel MTU cap the tunnel
// follows the upstream link: a 2078-byte DF packet goes out, and the
// router's fragmentation-needed (mtu 1500) does not change that (the
// encapsulation decides by the link's MTU, not by a path MTU learned from
// ICMP). With the cap at the path's 1500 the clients get 1450 and their
// DF-clear packets are fragmented inside the tunnel.
TEST_F(fragments, a_narrow_link_beyond_the_router_needs_the_tunnel_mtu_cap) {
  build_path(9000, 1500);
  if (IsSkipped() || HasFatalFailure()) return;
  interop::capture up(s->ap, "up0", "narrow_up0"), wlan(s->ap, "wlan0-v20", "narrow_wlan0");
  ASSERT_TRUE(up.ready() && wlan.ready());
  configure({"set mtu 0"});
  EXPECT_EQ(qelctl_json("status").value("effective_mtu", 0), 9000);
  result r = interop::ping(s->c0, "10.20.0.1");
  ASSERT_TRUE(r.ok()) << r.out;

  for (int i = 0; i < 2; i++) {
    r = s->c0.run("ping -n -c1 -W2 -M do -s 2000 10.20.0.1");
    EXPECT_FALSE(r.ok()) << r.out;
  }
  EXPECT_TRUE(seen(up, "ip.src==192.0.2.254 && icmp.type==3 && icmp.code==4 && icmp.mtu==1500", 2, 2));
  EXPECT_TRUE(
      seen(up, "ip.src==192.0.2.2 && ip.dst==198.51.100.1 && ip.len==2078 && ip.flags.df==1 && !(icmp.type==3)", 2, 2))
      << up.show("ip.src==192.0.2.2 && frame.len>1500");

  configure({"set mtu 1500"});
  std::string out = refused_ping(s->c0, 2000);
  EXPECT_NE(out.find("Frag needed and DF set (mtu = 1450)"), std::string::npos) << out;
  EXPECT_TRUE(seen(wlan, "ip.src==192.0.2.2 && icmp.type==3 && icmp.code==4 && icmp.mtu==1450"));
  r = interop::ping(s->c0, "10.20.0.1", 3, "-M dont -s 2000");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_TRUE(seen(up, "ip.src==192.0.2.2 && vxlan && ip.src==10.20.0.10 && ip.flags.mf==1"));
  // The server's 3028-byte packets: the gateway's VXLAN device learns its
  // own narrow link from the first and has the server fragment the rest.
  r = interop::ping(*gwy, "10.20.0.10", 3, "-M dont -s 3000");
  EXPECT_TRUE(r.ok()) << r.out;

  // Both ends learn their path MTU first (the AP's 1450 at the clients, the
  // gateway's own narrow link at the server), so that no datagram of the
  // flows below is the one that teaches it.
  for (const e2e::netns *n : {&s->c0, &s->c1}) n->run("ping -n -c1 -W1 -M do -s 3000 10.20.0.1");
  for (const char *to : {"10.20.0.10", "10.20.0.11"}) gwy->run(std::string("ping -n -c1 -W1 -M do -s 3000 ") + to);
  traffic_both_ways(3000);
  check_state(1500);
  EXPECT_EQ(up.check(1000), "");
  EXPECT_EQ(wlan.check(300), "");
}

}  // namespace
