// The encapsulation paths under concurrency: CPU threads send frames of
// every size decision through a SoftGRE tunnel on eth0 and a VXLAN tunnel on
// eth1, while the control thread invalidates routes, drops the entries
// through eth1 and moves the clock (route lifetimes, the ICMP and warning
// limits). Run under ThreadSanitizer (races on the route cache, lock use)
// and AddressSanitizer (a route or neighbour used after its release).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kern/arp.h"
#include "kern/byteorder.h"
#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/jiffies.h"
#include "kern/neighbour.h"
#include "kern/rtnetlink.h"
#include "kern/skbuff.h"
#include "qel_vyna.h"
#include "qtest.h"
#include "rx_skb.h"
#include "sim/frame.h"

namespace {

namespace fr = sim::frame;

constexpr int kCpus = 4;
constexpr unsigned int kFrames = 3000;
constexpr unsigned int kMinRounds = 300;
constexpr unsigned int kMaxRounds = 5000;

// The gateway's address on dev is known for good: no ARP.
void permanent_neighbour(net_device *dev, u32 ip, const fr::mac_t &mac) {
  __be32 key = htonl(ip);
  struct neighbour *n = __neigh_create(&arp_tbl, &key, dev, true);
  ASSERT_FALSE(IS_ERR(n));
  ASSERT_EQ(neigh_update(n, mac.data(), NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
  neigh_release(n);
}

TEST(encap_stress, senders_race_invalidation_and_departing_entries) {
  sim::host h{qtest::opts(kCpus)};
  ASSERT_EQ(h.load(), 0);
  net_device *wlan = &h.add_dev("wlan0-v20", {.mtu = 9000, .capture = false});
  net_device *eth0 = &h.add_dev("eth0", {.capture = false});
  net_device *eth1 = &h.add_dev("eth1", {.capture = false});
  ASSERT_EQ(h.add_addr(*eth0, "192.0.2.2/24"), 0);
  ASSERT_EQ(h.add_addr(*eth1, "203.0.113.2/24"), 0);
  permanent_neighbour(eth0, fr::ip4("192.0.2.1"), fr::mac("02:00:00:00:0a:01"));
  permanent_neighbour(eth1, fr::ip4("203.0.113.1"), fr::mac("02:00:00:00:0a:02"));
  dev_hold(eth0);  // the upstream interface as the set-eth command records it
  WRITE_ONCE(qel_ctx.eth_dev, eth0);
  WRITE_ONCE(qel_ctx.link_mtu, 1500u);
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, htonl(fr::ip4("192.0.2.1")), 0, 100, 0, QEL_LS_ARG_UNSET), 0);
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_VXLAN, htonl(fr::ip4("203.0.113.1")), 0, 30, htons(4789), QEL_LS_ARG_UNSET),
            0);

  const fr::mac_t client = fr::mac("02:00:5e:10:20:30"), server = fr::mac("02:00:00:00:00:99");
  auto udp = [&](size_t len, bool df) {
    return fr::eth(server, client)
        .ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2"), {.df = df})
        .udp(1, 2)
        .payload(len - 42)
        .build();
  };
  const std::vector<std::vector<u8>> frames = {
      udp(100, false),
      udp(2000, false),  // inner fragments
      udp(1600, true),   // ICMP
      fr::eth(fr::broadcast_mac, client)
          .arp_request(client, fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2"))
          .trailer(1600)
          .build(),
  };

  std::atomic<unsigned int> bad{0}, sent{0};
  std::atomic<int> running{kCpus};
  std::vector<std::thread> cpus;
  for (int cpu = 0; cpu < kCpus; cpu++) {
    cpus.emplace_back([&, cpu] {
      kern::host::thread_scope as_cpu(cpu);
      kern::host::softirq_scope softirq;  // as the ingress hook runs
      for (unsigned int i = 0; i < kFrames; i++) {
        // The poll point, outside the read section: this CPU's timers due
        // meanwhile run here, and the control thread's clock goes on.
        kern::host::cpu_run_timers(jiffies);
        const std::vector<u8> &f = frames[(i + (unsigned int)cpu) % frames.size()];
        struct sk_buff *skb = qtest::rx_skb(wlan, f);
        if (!skb) {
          bad++;
          continue;
        }
        kern::rcu_guard g;
        struct qel_tunnel *t = qel_tunnel_find(i & 4 ? 30 : 20);
        int res = qel_tunnel_encap(skb, t);
        // A route released inside a borrow (back-to-back invalidations)
        // gives -EIO; a departing entry's neighbour found missing likewise.
        if (res == 0) sent++;
        else if (res != -EMSGSIZE && res != -EIO) bad++;
      }
      running--;
    });
  }

  for (unsigned int r = 0; r < kMaxRounds && (r < kMinRounds || running > 0); r++) {
    switch (r % 4) {
      case 0:
      case 1: qel_tunnel_invalidate_routes(); break;
      case 2: qel_tunnel_drop_via_dev(eth1); break;
      default: h.advance(HZ); break;
    }
  }
  for (auto &t : cpus) t.join();

  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(sent.load(), kCpus * kFrames / 4);
  EXPECT_EQ(h.unload(), 0);
  rtnl_lock();
  neigh_ifdown(&arp_tbl, nullptr);
  rtnl_unlock();
}

}  // namespace
