// Every allocation of the packet hooks fails in turn (tests/sweep.h): client
// frames switched locally, flooded with deep copies and fragmented on
// delivery; gateway frames decapsulated whole and from fragments, flooded
// as clones; VLAN-mode frames tagged and flooded. Packet-path failures are
// the datapath's to absorb: a frame or a copy is lost, nothing leaks.
#include <gtest/gtest.h>

#include "kern/arp.h"
#include "kern/byteorder.h"
#include "kern/neighbour.h"
#include "kern/netdevice.h"
#include "kern/rtnetlink.h"
#include "qel_vyna.h"
#include "qtest.h"
#include "sim/frame.h"
#include "sim/gateway.h"
#include "sweep.h"

namespace {

namespace fr = sim::frame;

constexpr u32 GW = fr::ip4("192.0.2.1");
const fr::mac_t A = fr::mac("02:00:00:00:01:0a"), B = fr::mac("02:00:00:00:01:0b");
const fr::mac_t UP_MAC = fr::mac("02:00:00:00:00:e0"), GW_MAC = fr::mac("02:00:00:00:0a:01");

fr::bytes udp(fr::mac_t dst, fr::mac_t src, size_t len, u16 id = 1) {
  return fr::eth(dst, src)
      .ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2"), {.id = id})
      .udp(1, 2)
      .payload(len - 42)
      .build();
}

qtest::sweep_plan datapath() {
  qtest::sweep_plan p;
  p.cpus = 2;
  p.prepare = [](sim::host &h) {
    h.add_dev("wlan0-v20");
    h.add_dev("wlan1-v20", {.mtu = 1400});
    h.add_dev("wlan0-v30");
    h.add_dev("wlan1-v30");
    h.add_dev("eth2");
    h.add_dev("eth0", {.mac = UP_MAC});
    EXPECT_EQ(h.add_addr(*h.dev("eth0"), "192.0.2.2/24"), 0);
  };
  p.steps.push_back({"configuration", [](sim::host &h) {
                       int err = qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, htonl(GW), 0, 20, 0, QEL_LS_ON);
                       if (!err) err = qel_tunnel_add(30, QEL_ENCAP_VLAN, 0, 0, 0, 0, QEL_LS_ON);
                       if (err) return err;
                       qel_hook_apply_tunnel(20, QEL_ENCAP_SOFTGRE);
                       qel_hook_apply_tunnel(30, QEL_ENCAP_VLAN);
                       err = qel_hook_add_port(h.dev("eth2"), 20);
                       if (err) return err;
                       struct net_device *up = dev_get_by_name(&init_net, "eth0");
                       rtnl_lock();
                       WRITE_ONCE(qel_ctx.eth_dev, up);
                       rtnl_unlock();
                       return qel_eth_hook_register(up);
                     }});
  p.steps.push_back({"frames", [](sim::host &h) {
                       net_device *w0 = h.dev("wlan0-v20"), *w1 = h.dev("wlan1-v20"), *up = h.dev("eth0");
                       net_device *w30 = h.dev("wlan0-v30");
                       sim::gateway gw{{.mac = GW_MAC, .ip = GW}};
                       gw.set_peer(UP_MAC, fr::ip4("192.0.2.2"));
                       h.connect(*up, gw);
                       h.rx(*w1, udp(A, B, 100));                   // B learned; to the gateway
                       h.rx(*w0, udp(B, A, 1600), {.cpu = 1});      // switched locally, in fragments
                       h.rx(*w0, udp(fr::broadcast_mac, A, 1500));  // deep copies, then the tunnel
                       h.rx(*up, gw.softgre(udp(A, B, 300), 20));   // delivered
                       h.rx(*up, gw.softgre(udp(fr::broadcast_mac, B, 300), 20), {.cpu = 1});  // clones
                       for (const auto &piece :
                            sim::gateway::fragment(gw.softgre(udp(B, A, 1800, 9), 20, {.id = 5}), 1000))
                         h.rx(*up, piece);                          // reassembled, delivered in fragments
                       h.rx(*w30, udp(fr::broadcast_mac, A, 100));  // VLAN mode: tagged, and a copy
                       h.rx(*up, [&] {
                         fr::bytes f = udp(fr::broadcast_mac, B, 100);
                         fr::bytes t(f.begin(), f.begin() + 12);
                         t.insert(t.end(), {0x81, 0x00, 0x00, 30});
                         t.insert(t.end(), f.begin() + 12, f.end());
                         return t;
                       }());  // VLAN mode from the gateway: clones
                       // Unanswered ARP gives up, a datagram missing a fragment times out.
                       h.advance(31 * HZ);
                       h.disconnect(*up);
                       // The gateway's neighbour entry goes, as an unregistration would take it.
                       qel_tunnel_drop_via_dev(up);
                       rtnl_lock();
                       neigh_ifdown(&arp_tbl, up);
                       rtnl_unlock();
                       return 0;
                     }});
  return p;
}

TEST(alloc_sweep, datapath_frames) {
  qtest::sweep_result r = qtest::alloc_failure_sweep(datapath());
  // Tunnels, records and hook arrays, receive buffers, copies, clones,
  // fragments, reassembly queues, the encapsulations behind.
  EXPECT_GE(r.sites, 30);
  if (::testing::Test::HasFailure()) {
    for (const auto &o : r.outcomes) ADD_FAILURE() << o;
  }
}

}  // namespace
