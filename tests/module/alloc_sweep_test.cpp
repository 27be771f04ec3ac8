// Every allocation the module makes while loading and taking a
// configuration (tunnels of each kind, an update and a repeat, MACs learned
// on several CPUs, a move) fails in turn: each failure is absorbed or
// reported and unwound, never leaked (tests/sweep.h).
#include <gtest/gtest.h>

#include <array>

#include "kern/byteorder.h"
#include "qel_vyna.h"
#include "qtest.h"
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
                           {20, QEL_ENCAP_SOFTGRE, GW, 20, 0, QEL_LS_OFF},        // unchanged key: kept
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

}  // namespace
