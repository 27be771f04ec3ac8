// The datapath under concurrency: four CPUs send client frames into the
// client interfaces (learning, MAC moves between radios, floods, the tunnel)
// and gateway frames into the upstream interface (decapsulation, some in
// fragments, delivery and floods to the clients), while the control thread
// replaces VLAN 20's tunnel between SoftGRE and VXLAN, deletes and re-adds
// VLAN 30's, creates and deletes a client interface that learns clients and
// is delivered to, and moves the clock so that MACs age. Run under
// ThreadSanitizer (races, lock use) and AddressSanitizer (a tunnel, record,
// MAC entry or device used after its release); the host's end checks that
// every device reference and allocation came back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kern/arp.h"
#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/neighbour.h"
#include "kern/netdevice.h"
#include "kern/rtnetlink.h"
#include "kern/skbuff.h"
#include "qel_vyna.h"
#include "qtest.h"
#include "sim/frame.h"
#include "sim/gateway.h"

namespace {

namespace fr = sim::frame;
using bytes = fr::bytes;

constexpr int kCpus = 4;                   // datapath CPUs 0..3; CPU 4 is the control thread's
constexpr unsigned int kMinFrames = 2000;  // per CPU, at least
constexpr unsigned int kRounds = 200;      // of the control thread
constexpr u32 GW = fr::ip4("192.0.2.1");
constexpr u32 AP = fr::ip4("192.0.2.2");
const fr::mac_t UP_MAC = fr::mac("02:00:00:00:00:e0"), GW_MAC = fr::mac("02:00:00:00:0a:01");

fr::mac_t client(unsigned int i) { return {0x02, 0x00, 0x00, 0x00, 0x02, (u8)(i & 0x3f)}; }

bytes udp(fr::mac_t dst, fr::mac_t src, size_t len) {
  return fr::eth(dst, src)
      .ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2"), {.id = 7})
      .udp(1, 2)
      .payload(len - 42)
      .build();
}

void permanent_neighbour(net_device *dev, u32 ip, const fr::mac_t &mac) {
  __be32 key = htonl(ip);
  struct neighbour *n = __neigh_create(&arp_tbl, &key, dev, true);
  ASSERT_FALSE(IS_ERR(n));
  ASSERT_EQ(neigh_update(n, mac.data(), NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
  neigh_release(n);
}

// Into dev's receive path on this thread's CPU (softirq context).
void receive(net_device *dev, const bytes &f) {
  struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned int)f.size() + NET_IP_ALIGN);
  if (!skb) return;
  skb_reserve(skb, NET_IP_ALIGN);
  skb_put_data(skb, f.data(), (unsigned int)f.size());
  skb->dev = dev;
  netif_receive_skb(skb);
}

TEST(datapath_stress, both_directions_race_tunnel_changes_interfaces_and_aging) {
  sim::host h{qtest::opts(kCpus + 1)};
  ASSERT_EQ(h.load(), 0);
  net_device *w0 = &h.add_dev("wlan0-v20", {.capture = false});
  net_device *w1 = &h.add_dev("wlan1-v20", {.capture = false});
  net_device *w30 = &h.add_dev("wlan0-v30", {.capture = false});
  net_device *up = &h.add_dev("eth0", {.mac = UP_MAC, .capture = false});
  ASSERT_EQ(h.add_addr(*up, "192.0.2.2/24"), 0);
  permanent_neighbour(up, GW, GW_MAC);
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, htonl(GW), 0, 20, 0, QEL_LS_OFF), 0);
  qel_hook_apply_tunnel(20, QEL_ENCAP_SOFTGRE);
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_VXLAN, htonl(GW), 0, 30, htons(4789), QEL_LS_ON), 0);
  qel_hook_apply_tunnel(30, QEL_ENCAP_VXLAN);
  {
    net_device *d = dev_get_by_name(&init_net, "eth0");
    ASSERT_NE(d, nullptr);
    WRITE_ONCE(qel_ctx.eth_dev, d);
    ASSERT_EQ(qel_eth_hook_register(d), 0);
  }

  sim::gateway gw{{.mac = GW_MAC, .ip = GW}};
  gw.set_peer(UP_MAC, AP);
  // Gateway frames, built before the threads start (the gateway is
  // single-threaded code).
  std::vector<bytes> from_gw;
  for (unsigned int i = 0; i < 8; i++) {
    from_gw.push_back(gw.softgre(udp(client(i), GW_MAC, 100), 20));
    from_gw.push_back(gw.vxlan(udp(client(32 + i), GW_MAC, 300), 30));
  }
  from_gw.push_back(gw.softgre(udp(fr::broadcast_mac, GW_MAC, 120), 20));
  from_gw.push_back(gw.vxlan(udp(fr::broadcast_mac, GW_MAC, 120), 30));
  from_gw.push_back(gw.softgre(udp(client(1), GW_MAC, 2000), 20));  // delivered in fragments
  std::vector<std::vector<bytes>> fragmented;
  for (u16 id = 1; id <= 64; id++) {
    fragmented.push_back(sim::gateway::fragment(gw.softgre(udp(client(id % 8), GW_MAC, 1400), 20, {.id = id}), 800));
  }

  std::atomic<unsigned long> client_frames{0}, v30_frames{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> cpus;
  for (int c = 0; c < kCpus; c++) {
    cpus.emplace_back([&, c] {
      kern::host::thread_scope as_cpu(c);
      kern::host::softirq_scope softirq;
      for (unsigned int i = 0; i < kMinFrames || !stop.load(std::memory_order_relaxed); i++) {
        unsigned int k = i * kCpus + (unsigned int)c;
        switch (k % 6) {
          case 0:
          case 1: {
            // VLAN 20 clients, moving between the two radios.
            net_device *radio = (k / 6) & 1 ? w1 : w0;
            receive(radio, udp(k % 12 == 0 ? fr::broadcast_mac : client(k % 8 + 1), client(k % 8), 100 + k % 3 * 700));
            client_frames++;
            break;
          }
          case 2:
            // The destination is the source itself: learned on this radio.
            receive(w30, udp(client(32 + k % 8), client(32 + k % 8), 100));
            v30_frames++;
            break;
          case 3:
          case 4: receive(up, from_gw[k % from_gw.size()]); break;
          default: {
            const auto &pieces = fragmented[(k / 6) % fragmented.size()];
            receive(up, pieces[(k / 6 / fragmented.size()) & 1 ? 1 : 0]);
            receive(up, pieces[(k / 6 / fragmented.size()) & 1 ? 0 : 1]);
            break;
          }
        }
      }
    });
  }

  std::atomic<unsigned long> control_frames{0};
  for (unsigned int r = 0; r < kRounds; r++) {
    switch (r % 5) {
      case 0:
        ASSERT_EQ(qel_tunnel_add(20, r & 1 ? QEL_ENCAP_VXLAN : QEL_ENCAP_SOFTGRE, htonl(GW), 0, 20,
                                 r & 1 ? htons(4789) : 0, QEL_LS_OFF),
                  0);
        break;
      case 1:
        qel_hook_unapply_tunnel(30);
        ASSERT_EQ(qel_tunnel_del(30), 0);
        break;
      case 2:
        ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_VXLAN, htonl(GW), 0, 30, htons(4789), QEL_LS_ON), 0);
        qel_hook_apply_tunnel(30, QEL_ENCAP_VXLAN);
        break;
      case 3: {
        // A client interface that comes, learns clients of VLAN 20, and goes.
        net_device &w2 = h.add_dev("wlan2-v20", {.capture = false});
        for (unsigned int i = 0; i < 4; i++) {
          h.rx(w2, udp(client(9), client(r % 8), 100), {.cpu = kCpus});
          control_frames++;
        }
        h.del_dev(w2);
        break;
      }
      default: h.advance(3100); break;  // past the freshness limit; aging passes run
    }
  }
  stop.store(true);
  for (auto &t : cpus) t.join();

  u64 hook_pkts, hook_bytes, tx_pkts, tx_bytes;
  qel_sum_stats(&hook_pkts, &hook_bytes, &tx_pkts, &tx_bytes);
  u64 sw = 0;
  int cpu;
  for_each_possible_cpu(cpu) sw += per_cpu_ptr(qel_ctx.stats, cpu)->sw_pkts;
  // VLAN 20 always has a tunnel, its radios stay hooked and it never
  // switches locally: every client frame there took the tunnel path once.
  // A VLAN 30 frame took it unless its radio was unhooked (then its stack
  // got it): its destination is always learned on the same radio.
  EXPECT_EQ(sw, client_frames.load() + control_frames.load() + v30_frames.load() - h.stack(*w30).total());
  EXPECT_LE(tx_pkts, sw);
  EXPECT_GT(tx_pkts, 0u);
  EXPECT_EQ(hook_pkts, 0u);
  // Gateway frames reached the clients of both VLANs.
  EXPECT_GT(h.tx(*w0).total() + h.tx(*w1).total(), 0u);
  EXPECT_GT(h.tx(*w30).total(), 0u);
  EXPECT_EQ(h.unload(), 0);
  rtnl_lock();
  neigh_ifdown(&arp_tbl, nullptr);
  rtnl_unlock();
}

}  // namespace
