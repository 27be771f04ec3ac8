// Receive lookups by VNI on four CPUs while the control thread keeps
// replacing, deleting and re-adding the VXLAN/GENEVE tunnels they look for.
// A tunnel whose (encapsulation, VNI, gateway) a replacement keeps is found
// by every lookup, before, during and after the replacement; one whose VNI
// changes is found under its current VNI or not at all, never as another
// VLAN's record; every record returned is readable (AddressSanitizer) and
// its reads are ordered after its publication (ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/rcupdate.h"
#include "qel_vyna.h"
#include "qtest.h"

namespace {

constexpr int kCpus = 4;
constexpr unsigned int kMinLookups = 20000;  // per CPU, at least
constexpr unsigned int kRounds = 300;        // of the control thread
const __be32 GW = htonl(0xc0000201);         // 192.0.2.1
const __be16 VXLAN_PORT = htons(4789);
const __be16 GENEVE_PORT = htons(6081);

TEST(tunnel_stress, receive_lookups_race_replacements_and_deletions) {
  sim::host h{qtest::opts(kCpus + 1)};
  ASSERT_EQ(h.load(), 0);
  // A crowd of other tunnels, so that buckets hold several records.
  for (u16 v = 100; v < 1100; v++)
    ASSERT_EQ(qel_tunnel_add(v, QEL_ENCAP_VXLAN, GW, 0, 100000u + v, VXLAN_PORT, 255), 0);
  // VLAN 10: VNI 5000 throughout, replaced by changing its outer source.
  ASSERT_EQ(qel_tunnel_add(10, QEL_ENCAP_VXLAN, GW, 0, 5000, VXLAN_PORT, 255), 0);
  // VLAN 20: GENEVE, its VNI switching between 6000 and 6001.
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_GENEVE, GW, 0, 6000, GENEVE_PORT, 255), 0);
  // VLAN 30: VNI 7000, deleted and re-added.
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_VXLAN, GW, 0, 7000, VXLAN_PORT, 255), 0);

  std::atomic<bool> stop{false};
  std::atomic<unsigned long> missed{0}, wrong{0}, found20{0};
  std::vector<std::thread> cpus;
  for (int c = 0; c < kCpus; c++) {
    cpus.emplace_back([&, c] {
      kern::host::thread_scope as_cpu(c);
      kern::host::softirq_scope softirq;
      for (unsigned int i = 0; i < kMinLookups || !stop.load(std::memory_order_relaxed); i++) {
        kern::rcu_guard g;
        struct qel_tunnel *t = qel_tunnel_find_rx(5000, QEL_ENCAP_VXLAN, GW);
        if (!t) missed++;
        else if (t->vlan_id != 10 || t->key != 5000) wrong++;
        u32 vni = 6000 + (i & 1);
        t = qel_tunnel_find_rx(vni, QEL_ENCAP_GENEVE, GW);
        if (t && (t->vlan_id != 20 || t->key != vni || t->encap != QEL_ENCAP_GENEVE)) wrong++;
        if (t) found20++;
        t = qel_tunnel_find_rx(7000, QEL_ENCAP_VXLAN, GW);
        if (t && (t->vlan_id != 30 || t->key != 7000)) wrong++;
        t = qel_tunnel_find_rx(100000u + 100 + i % 1000, QEL_ENCAP_VXLAN, GW);
        if (!t) missed++;
        else if (t->key != 100000u + t->vlan_id) wrong++;
      }
    });
  }
  for (unsigned int r = 0; r < kRounds; r++) {
    switch (r % 3) {
      case 0:
        ASSERT_EQ(qel_tunnel_add(10, QEL_ENCAP_VXLAN, GW, htonl(0x0a000000 + r), 5000, VXLAN_PORT, 255), 0);
        break;
      case 1: ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_GENEVE, GW, 0, 6000 + (r & 1), GENEVE_PORT, 255), 0); break;
      default:
        if (r & 1) {
          ASSERT_EQ(qel_tunnel_del(30), 0);
        } else {
          ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_VXLAN, GW, 0, 7000, VXLAN_PORT, 255), 0);
        }
        break;
    }
  }
  stop.store(true);
  for (auto &t : cpus) t.join();
  EXPECT_EQ(missed.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(found20.load(), 0u);
  EXPECT_EQ(h.unload(), 0);
}

}  // namespace
