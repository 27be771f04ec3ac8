// Every allocation the module makes while loading and taking a
// configuration (tunnels of each kind, an update and a repeat, MACs learned
// on several CPUs, a move) fails in turn: each failure is absorbed or
// reported and unwound, never leaked (tests/sweep.h).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "kern/arp.h"
#include "kern/byteorder.h"
#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/rtnetlink.h"
#include "kern/skbuff.h"
#include "kern/slab.h"
#include "qel_vyna.h"
#include "qtest.h"
#include "rx_skb.h"
#include "sim/frame.h"
#include "sim/netlink.h"
#include "sweep.h"

namespace {

constexpr __be32 ip4(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }
const __be32 GW = ip4(192, 0, 2, 1);

std::array<u8, ETH_ALEN> mac(unsigned int n) { return {0x02, 0x00, 0x00, 0x00, (u8)(n >> 8), (u8)n}; }

// The configuration of today's module. Later subsystems append their steps.
qtest::sweep_plan configuration() {
  qtest::sweep_plan p;
  p.cpus = 4;
  p.load_args = "tunnel_mtu=1400";
  p.prepare = [](sim::host &h) {
    h.add_dev("eth0");
    h.add_dev("wlan0-v20");
    h.add_dev("wlan1-v30");
  };
  p.steps.push_back({"tunnels", [](sim::host &) {
                       struct {
                         u16 vlan;
                         u8 encap;
                         __be32 remote;
                         u32 key;
                         __be16 port;
                         u8 ls;
                       } const adds[] = {
                           {10, QEL_ENCAP_VLAN, 0, 0, 0, QEL_LS_ARG_UNSET},
                           {20, QEL_ENCAP_SOFTGRE, GW, 20, 0, QEL_LS_ON},
                           {30, QEL_ENCAP_VXLAN, GW, 30, htons(4789), QEL_LS_ARG_UNSET},
                           {40, QEL_ENCAP_GENEVE, GW, 40, htons(6081), QEL_LS_OFF},
                           {20, QEL_ENCAP_SOFTGRE, GW, 20, 0, QEL_LS_OFF},         // unchanged key: kept
                           {30, QEL_ENCAP_VXLAN, GW, 31, htons(4789), QEL_LS_ON},  // replaced
                       };
                       for (const auto &a : adds) {
                         int err = qel_tunnel_add(a.vlan, a.encap, a.remote, 0, a.key, a.port, a.ls);
                         if (err) return err;
                       }
                       return 0;
                     }});
  p.steps.push_back({"learned MACs", [](sim::host &h) {
                       net_device *w0 = h.dev("wlan0-v20"), *w1 = h.dev("wlan1-v30");
                       for (unsigned int i = 0; i < 8; i++)
                         h.on_cpu((int)(i % 4), [&] { qel_mac_learn(mac(i).data(), i & 1 ? w1 : w0, 20, false); });
                       h.advance(2 * QEL_MAC_FLAP_WINDOW);
                       // A move, and a refresh after the refresh interval.
                       h.on_cpu(2, [&] { qel_mac_learn(mac(0).data(), w1, 30, false); });
                       h.on_cpu(3, [&] { qel_mac_learn(mac(1).data(), w1, 20, false); });
                       return 0;
                     }});
  return p;
}

// A client frame handed to the tunnel of `vlan` as the downstream hook does
// (softirq on a CPU, data at the network header). A receive buffer that
// cannot be had is no frame.
void encap_frame(sim::host &h, u16 vlan, const std::vector<u8> &frame, int cpu = 0, u16 gso_size = 0) {
  h.on_cpu(cpu, [&] {
    net_device *wlan = h.dev("wlan0-v20");
    struct sk_buff *skb = qtest::rx_skb(wlan, frame);
    if (!skb) return;
    if (gso_size) {
      skb_set_transport_header(skb, 20);
      unsigned int payload = (unsigned int)frame.size() - 54;
      skb_shinfo(skb)->gso_size = gso_size;
      skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
      skb_shinfo(skb)->gso_segs = (u16)((payload + gso_size - 1) / gso_size);
    }
    kern::rcu_guard g;
    struct qel_tunnel *t = qel_tunnel_find(vlan);
    if (t) qel_tunnel_encap(skb, t);
    else kfree_skb(skb);
  });
}

// Tunnels of each kind carry frames of every size decision: whole, inner
// fragments, outer fragments, an ICMP reply, a GSO frame; then the upstream
// device's entries are dropped from the caches. Packet-path failures are
// the datapath's to absorb: the steps always succeed, and whatever was
// allocated goes back by unload.
qtest::sweep_plan encapsulation() {
  namespace fr = sim::frame;
  qtest::sweep_plan p;
  p.cpus = 2;
  p.prepare = [](sim::host &h) {
    h.add_dev("wlan0-v20", {.mtu = 9000});
    net_device &eth0 = h.add_dev("eth0");
    EXPECT_EQ(h.add_addr(eth0, "192.0.2.2/24"), 0);
  };
  p.steps.push_back({"tunnels and upstream", [](sim::host &h) {
                       int err = qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW, 0, 100, 0, QEL_LS_ARG_UNSET);
                       if (!err) err = qel_tunnel_add(30, QEL_ENCAP_VXLAN, GW, 0, 30, htons(4789), QEL_LS_ARG_UNSET);
                       if (err) return err;
                       net_device *eth0 = h.dev("eth0");
                       dev_hold(eth0);  // as the set-eth command records it; unload gives it back
                       WRITE_ONCE(qel_ctx.eth_dev, eth0);
                       WRITE_ONCE(qel_ctx.link_mtu, eth0->mtu);
                       return 0;
                     }});
  p.steps.push_back(
      {"frames", [](sim::host &h) {
         const fr::mac_t client = fr::mac("02:00:5e:10:20:30"), server = fr::mac("02:00:00:00:00:99");
         auto udp = [&](size_t len, bool df) {
           return fr::eth(server, client)
               .ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2"), {.df = df})
               .udp(1, 2)
               .payload(len - 42)
               .build();
         };
         std::vector<u8> arp = fr::eth(fr::broadcast_mac, client)
                                   .arp_request(client, fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2"))
                                   .trailer(1600)
                                   .build();
         std::vector<u8> tcp =
             fr::eth(server, client).ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2")).tcp(1, 2).payload(3000).build();
         for (u16 vlan : {20, 30}) {
           encap_frame(h, vlan, udp(100, false));
           encap_frame(h, vlan, udp(2000, false), 1);
           encap_frame(h, vlan, udp(2000, true));
           encap_frame(h, vlan, arp, 1);
           encap_frame(h, vlan, tcp, 0, 1400);
         }
         h.advance(10 * HZ);  // the unanswered ARP gives up
         qel_tunnel_drop_via_dev(h.dev("eth0"));
         rtnl_lock();
         neigh_ifdown(&arp_tbl, h.dev("eth0"));  // the table's entries, as an unregistration would
         rtnl_unlock();
         return 0;
       }});
  return p;
}

TEST(alloc_sweep, encapsulation_paths) {
  qtest::sweep_result r = qtest::alloc_failure_sweep(encapsulation());
  // Records and counters of two tunnels, routes, neighbour, receive
  // buffers, fragments, segments, the ICMP reply, the deferred releases.
  EXPECT_GE(r.sites, 20);
  if (::testing::Test::HasFailure()) {
    for (const auto &o : r.outcomes) ADD_FAILURE() << o;
  }
}

TEST(alloc_sweep, load_with_tunnels_and_learned_macs) {
  qtest::sweep_result r = qtest::alloc_failure_sweep(configuration());
  // Per-CPU counters, the MAC table's buckets, one record (and counters)
  // per tunnel add, one entry per MAC learned or moved: the sweep covered
  // them all.
  EXPECT_GE(r.sites, 1 + 1 + 2 * 6 + 9);
  for (const auto &o : r.outcomes) RecordProperty("outcome", o);
  if (::testing::Test::HasFailure()) {
    for (const auto &o : r.outcomes) ADD_FAILURE() << o;
  }
}

// The hook registry's sites: a VLAN's interfaces hooked by apply, a port,
// the upstream (its hook, MTU and address from sysfs), an interface hooked
// by its register event, MTU changes, an unapply and a deletion.
qtest::sweep_plan hook_registry() {
  qtest::sweep_plan p;
  p.cpus = 2;
  p.prepare = [](sim::host &h) {
    h.add_dev("eth0");
    h.add_dev("eth1");
    h.add_dev("wlan0-v20");
    h.add_dev("wlan1-v30");
  };
  p.steps.push_back({"tunnels", [](sim::host &) {
                       int err = qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, GW, 0, 20, 0, QEL_LS_ARG_UNSET);
                       if (!err) err = qel_tunnel_add(30, QEL_ENCAP_VXLAN, GW, 0, 30, htons(4789), QEL_LS_ARG_UNSET);
                       return err;
                     }});
  p.steps.push_back({"hooks", [](sim::host &h) {
                       // Failures to hook are logged by apply, not returned.
                       qel_hook_apply_tunnel(20, QEL_ENCAP_SOFTGRE);
                       qel_hook_apply_tunnel(30, QEL_ENCAP_VXLAN);
                       int err = qel_hook_add_port(h.dev("eth1"), 20);
                       if (err) return err;
                       // The set-eth command: the context's reference, then the hook.
                       struct net_device *up = dev_get_by_name(&init_net, "eth0");
                       rtnl_lock();
                       WRITE_ONCE(qel_ctx.eth_dev, up);
                       rtnl_unlock();
                       return qel_eth_hook_register(up);
                     }});
  p.steps.push_back({"events", [](sim::host &h) {
                       h.add_dev("wlan2-v20");  // hooked by its register event
                       h.set_mtu(*h.dev("wlan0-v20"), 1400);
                       h.set_mtu(*h.dev("eth0"), 1400);
                       qel_hook_unapply_tunnel(30);
                       h.del_dev("wlan2-v20");
                       return 0;
                     }});
  return p;
}

TEST(alloc_sweep, hooks_and_netdevice_events) {
  qtest::sweep_result r = qtest::alloc_failure_sweep(hook_registry());
  // Two tunnels with their counters; a record and a netfilter hook array
  // for each of four hooked interfaces; the upstream's hook array; the
  // sysfs files read on the way.
  EXPECT_GE(r.sites, 2 * 2 + 4 * 2 + 1 + 2);
  for (const auto &o : r.outcomes) RecordProperty("outcome", o);
  if (::testing::Test::HasFailure()) {
    for (const auto &o : r.outcomes) ADD_FAILURE() << o;
  }
}

// The sweep itself: a setup step that loses what it allocated when a later
// allocation of the same step fails is named (the object is kept aside here
// so that the test process itself does not leak it).
void *sweep_leaked;
int leaky_step(sim::host &) {
  void *first = kmalloc(32, GFP_KERNEL);
  if (!first) return -ENOMEM;
  void *second = kmalloc(32, GFP_KERNEL);
  if (!second) {
    sweep_leaked = first;  // the error path forgets to free it
    return -ENOMEM;
  }
  kfree(second);
  kfree(first);
  return 0;
}

TEST(alloc_sweep, names_a_setup_that_leaks_on_an_error_path) {
  qtest::sweep_plan p;
  p.steps.push_back({"leaky", leaky_step});
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    qtest::alloc_failure_sweep(p);
  }
  ASSERT_NE(sweep_leaked, nullptr) << "the sweep never failed the step's second allocation";
  kfree(sweep_leaked);
  bool named = false;
  for (int i = 0; i < failures.size(); i++)
    named = named || (strstr(failures.GetTestPartResult(i).message(), "leaky") &&
                      strstr(failures.GetTestPartResult(i).message(), "kmalloc objects left"));
  EXPECT_TRUE(named) << failures.size() << " failures, none naming the leak";
}

// The control path: the family registered at load (its failure unwinds the
// load), an agent's commands as netlink bytes (every request, reply and
// acknowledgement buffer is an allocation too), status, both dumps and the
// status file.
int agent_session(sim::host &h) {
  kern::host::netlink_socket s;
  auto first_error = [&](const sim::nl::bytes &req) -> int {
    int sent = s.send(req);
    if (sent < 0) return sent;
    int err = 0;
    for (const auto &d : s.recv_all())
      for (const auto &m : sim::nl::parse(d))
        if (m.is_error() && m.error() && !err) err = m.error();
    if (!err) err = s.error();
    return err;
  };
  auto resolve = [&](u16 *id) -> int {
    if (s.send(sim::nl::msg(GENL_ID_CTRL).seq(1).genl(CTRL_CMD_GETFAMILY).str(CTRL_ATTR_FAMILY_NAME, "qel_vyna")) < 0)
      return -ENOBUFS;
    for (const auto &d : s.recv_all())
      for (const auto &m : sim::nl::parse(d)) {
        if (m.is_error()) return m.error();
        if (auto a = m.find(CTRL_ATTR_FAMILY_ID)) *id = a->u16();
      }
    return *id ? 0 : (s.error() ? s.error() : -ENOENT);
  };
  u16 id = 0;
  int err = resolve(&id);
  if (err) return err;
  auto req = [&](u8 cmd) { return sim::nl::msg(id).seq(5).ack().genl(cmd); };
  const sim::nl::bytes reqs[] = {
      req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "eth0"),
      req(QEL_CMD_ADD_TUNNEL)
          .u16(QEL_ATTR_VLAN_ID, 20)
          .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_SOFTGRE)
          .u32(QEL_ATTR_REMOTE_IP, 0xc0000201),
      req(QEL_CMD_ADD_TUNNEL)
          .u16(QEL_ATTR_VLAN_ID, 30)
          .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VXLAN)
          .u32(QEL_ATTR_REMOTE_IP, 0xc0000201),
      req(QEL_CMD_ADD_PORT).str(QEL_ATTR_PORT_IFNAME, "eth1").u16(QEL_ATTR_VLAN_ID, 20),
      req(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 60),
      req(QEL_CMD_GET_STATUS),
      sim::nl::msg(id).seq(6).dump().genl(QEL_CMD_LIST_TUNNELS),
      sim::nl::msg(id).seq(7).dump().genl(QEL_CMD_DUMP_MACS),
      req(QEL_CMD_DEL_TUNNEL).u16(QEL_ATTR_VLAN_ID, 30),
      req(QEL_CMD_DEL_PORT).str(QEL_ATTR_PORT_IFNAME, "eth1"),
  };
  h.on_cpu(0, [&] {
    const u8 m[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1};
    qel_mac_learn(m, h.dev("wlan0-v20"), 20, false);
  });
  for (const auto &r : reqs) {
    err = first_error(r);
    if (err) return err;
  }
  std::string text;
  return h.proc_read("net/qel_vyna", &text);
}

TEST(alloc_sweep, control_commands_status_and_dumps) {
  qtest::sweep_plan p;
  p.cpus = 2;
  p.prepare = [](sim::host &h) {
    h.add_dev("eth0");
    h.add_dev("eth1");
    h.add_dev("wlan0-v20");
    h.add_dev("wlan1-v30");
  };
  p.steps.push_back({"agent", agent_session});
  qtest::sweep_result r = qtest::alloc_failure_sweep(p);
  EXPECT_GE(r.sites, 10);
  for (const auto &o : r.outcomes) RecordProperty("outcome", o);
  if (::testing::Test::HasFailure()) {
    for (const auto &o : r.outcomes) ADD_FAILURE() << o;
  }
}

}  // namespace
