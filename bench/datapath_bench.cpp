// The two ingress hooks per frame: a client frame through qel_ingress_hook
// into SoftGRE or VXLAN (source already learned, tunnel cached in the
// record, route and neighbour cached), and a gateway frame through
// qel_eth_ingress_hook (SoftGRE, then VXLAN) delivered to a learned client.
// 64 and 1400 bytes, 1 and 4 CPUs; the _full variants run with 4094 tunnels
// and 4096 learned MACs. Two receive lookups by VNI that the direct probe of
// VLAN number VNI cannot answer, with the full table: a VXLAN frame for VNI
// 9000 of VLAN 4000 (near the list's end), and one for a VNI that no tunnel
// carries (the hook accepts it for the normal receive path). Each iteration
// receives a frame into a fresh socket buffer (as a driver would) and hands
// it to the hook; the devices free what they are given, the benchmark what
// the hook accepted. BM_frame_only is the receive-and-free part alone, to be
// subtracted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "kern/arp.h"
#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/neighbour.h"
#include "kern/netdevice.h"
#include "kern/netfilter.h"
#include "kern/rcupdate.h"
#include "kern/skbuff.h"
#include "qel_vyna.h"
#include "rx_skb.h"
#include "sim/frame.h"
#include "sim/gateway.h"
#include "sim/host.h"

#include "bench_cpu.h"

namespace {

namespace fr = sim::frame;

constexpr u16 GRE_VLAN = 20;
constexpr u16 VXLAN_VLAN = 30;
constexpr u16 HIGH_VLAN = 4000;  // a VXLAN tunnel far down the list
constexpr u32 HIGH_VNI = 9000, UNKNOWN_VNI = 7777;
const fr::mac_t CLIENT = fr::mac("02:00:5e:10:20:30"), SERVER = fr::mac("02:00:00:00:00:99");
const fr::mac_t UP_MAC = fr::mac("02:00:00:00:00:e0"), GW_MAC = fr::mac("02:00:00:00:0a:01");
constexpr u32 GW = fr::ip4("192.0.2.1");

sim::host *g_host;
struct net_device *g_wlan[3], *g_up;  // wlan0-v20, wlan0-v30, wlan0-v4000, eth0
struct qel_iface_hook *g_rec[2];
std::vector<u8> g_client[2];              // 64 and 1400 bytes
std::vector<u8> g_gw[2][2];               // [softgre, vxlan][64, 1400]
std::vector<u8> g_gw_high, g_gw_unknown;  // 64 bytes: VNI 9000, a VNI nobody carries
bool g_full;

// As the receive path hands a frame to the ingress hooks.
struct sk_buff *rx_frame(struct net_device *dev, const std::vector<u8> &f) {
  return qtest::rx_skb(dev, f);
}

enum class path {
  down_gre,
  down_gre_own_gw,
  down_vxlan,
  up_gre,
  up_vxlan,
  up_vxlan_high,
  up_vxlan_unknown,
  frame_only
};

// For path::down_gre_own_gw: benchmark thread i sends from its own client
// through its own SoftGRE tunnel (VLAN OWN_VLAN + i) to its own gateway.
constexpr int OWN = 4;
constexpr u16 OWN_VLAN = 41;
struct net_device *g_own_wlan[OWN];
struct qel_iface_hook *g_own_rec[OWN];
std::vector<u8> g_own_client[OWN];

// What the receive path would do after the hook: a frame the hook accepted
// goes on into the stack, here it is freed.
unsigned int up(const std::vector<u8> &f) {
  struct sk_buff *skb = rx_frame(g_up, f);
  unsigned int verdict = qel_eth_ingress_hook(nullptr, skb, nullptr);
  if (verdict == NF_ACCEPT) kfree_skb(skb);
  return verdict;
}

unsigned int once(path p, const std::vector<u8> &f, int thread = 0) {
  kern::rcu_guard g;
  switch (p) {
    case path::down_gre_own_gw: return qel_ingress_hook(g_own_rec[thread], rx_frame(g_own_wlan[thread], f), nullptr);
    case path::down_gre: return qel_ingress_hook(g_rec[0], rx_frame(g_wlan[0], f), nullptr);
    case path::down_vxlan: return qel_ingress_hook(g_rec[1], rx_frame(g_wlan[1], f), nullptr);
    case path::up_gre:
    case path::up_vxlan:
    case path::up_vxlan_high:
    case path::up_vxlan_unknown: return up(f);
    default: kfree_skb(rx_frame(g_up, f)); return NF_STOLEN;
  }
}

const std::vector<u8> &frame_of(path p, size_t sz, int thread) {
  switch (p) {
    case path::down_gre_own_gw: return g_own_client[thread];
    case path::down_gre:
    case path::down_vxlan: return g_client[sz];
    case path::up_vxlan: return g_gw[1][sz];
    case path::up_vxlan_high: return g_gw_high;
    case path::up_vxlan_unknown: return g_gw_unknown;
    default: return g_gw[0][sz];
  }
}

void run(benchmark::State &state, path p) {
  as_cpu cpu(state.thread_index());
  kern::host::softirq_scope softirq;
  int thread = state.thread_index();
  const std::vector<u8> &f = frame_of(p, state.range(0) == 64 ? 0 : 1, thread);
  // Every frame is taken, except the one for an unknown VNI: that one must
  // be left to the normal receive path, never consumed.
  const unsigned int want = p == path::up_vxlan_unknown ? NF_ACCEPT : NF_STOLEN;
  long failed = 0;
  for (int i = 0; i < 256; i++) failed += once(p, f, thread) != want;
  for (auto _ : state) failed += once(p, f, thread) != want;
  if (failed) state.SkipWithError(want == NF_STOLEN ? "frames were not taken" : "frames were not accepted");
  state.SetItemsProcessed(state.iterations());
}

void BM_down_softgre(benchmark::State &s) { run(s, path::down_gre); }
void BM_down_vxlan(benchmark::State &s) { run(s, path::down_vxlan); }
// One gateway per CPU: the outer identification counters (one per source,
// destination and protocol) are then not shared between the CPUs.
void BM_down_softgre_own_gateway(benchmark::State &s) { run(s, path::down_gre_own_gw); }
void BM_up_softgre(benchmark::State &s) { run(s, path::up_gre); }
void BM_up_vxlan(benchmark::State &s) { run(s, path::up_vxlan); }
void BM_frame_only(benchmark::State &s) { run(s, path::frame_only); }

// Fills the tables: every other VLAN gets a SoftGRE tunnel, bar VLAN 4000
// with its VXLAN tunnel of VNI 9000, added in VLAN order (4094 tunnels in
// all), and 4096 more MACs are learned behind the client interfaces.
void fill_tables() {
  if (g_full) return;
  g_full = true;
  for (u16 v = 1; v <= 4094; v++) {
    if (v == GRE_VLAN || v == VXLAN_VLAN || (v >= OWN_VLAN && v < OWN_VLAN + OWN)) continue;
    if (v == HIGH_VLAN) qel_tunnel_add(v, QEL_ENCAP_VXLAN, htonl(GW), 0, HIGH_VNI, htons(4789), QEL_LS_OFF);
    else qel_tunnel_add(v, QEL_ENCAP_SOFTGRE, htonl(GW), 0, v, 0, QEL_LS_OFF);
  }
  g_host->on_cpu(0, [] {
    kern::rcu_guard g;
    for (unsigned int i = 0; i < 4096; i++) {
      u8 m[ETH_ALEN] = {0x02, 0x10, 0, 0, (u8)(i >> 8), (u8)i};
      qel_mac_learn(m, g_wlan[i & 1], i & 1 ? VXLAN_VLAN : GRE_VLAN, false);
    }
  });
  g_host->run_pending();  // the MAC table's deferred growth, as a running host would do it
}
void BM_down_softgre_full(benchmark::State &s) {
  fill_tables();
  run(s, path::down_gre);
}
void BM_up_softgre_full(benchmark::State &s) {
  fill_tables();
  run(s, path::up_gre);
}
void BM_up_vxlan_full(benchmark::State &s) {
  fill_tables();
  run(s, path::up_vxlan);
}
void BM_up_vxlan_high_vlan_full(benchmark::State &s) {
  fill_tables();
  run(s, path::up_vxlan_high);
}
void BM_up_vxlan_unknown_vni_full(benchmark::State &s) {
  fill_tables();
  run(s, path::up_vxlan_unknown);
}

BENCHMARK(BM_down_softgre)->Arg(64)->Arg(1400)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_down_vxlan)->Arg(64)->Arg(1400)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_down_softgre_own_gateway)->Arg(64)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_up_softgre)->Arg(64)->Arg(1400)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_up_vxlan)->Arg(64)->Arg(1400)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_frame_only)->Arg(64)->Arg(1400)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_down_softgre_full)->Arg(64)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_up_softgre_full)->Arg(64)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_up_vxlan_full)->Arg(64)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_up_vxlan_high_vlan_full)->Arg(64)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_up_vxlan_unknown_vni_full)->Arg(64)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  sim::host h(sim::host_opts{.cpus = 4});
  g_host = &h;
  if (h.load() != 0) return 1;
  g_wlan[0] = &h.add_dev("wlan0-v20", {.mtu = 1500, .capture = false});
  g_wlan[1] = &h.add_dev("wlan0-v30", {.mtu = 1500, .capture = false});
  g_wlan[2] = &h.add_dev("wlan0-v4000", {.mtu = 1500, .capture = false});
  g_up = &h.add_dev("eth0", {.mtu = 1500, .mac = UP_MAC, .capture = false});
  if (h.add_addr(*g_up, "192.0.2.2/24")) return 1;
  {
    __be32 gw = htonl(GW);
    struct neighbour *n = __neigh_create(&arp_tbl, &gw, g_up, true);
    if (IS_ERR(n) || neigh_update(n, GW_MAC.data(), NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0))
      return 1;
    neigh_release(n);
  }
  if (qel_tunnel_add(GRE_VLAN, QEL_ENCAP_SOFTGRE, htonl(GW), 0, GRE_VLAN, 0, QEL_LS_OFF) ||
      qel_tunnel_add(VXLAN_VLAN, QEL_ENCAP_VXLAN, htonl(GW), 0, 5000, htons(4789), QEL_LS_OFF))
    return 1;
  qel_hook_apply_tunnel(GRE_VLAN, QEL_ENCAP_SOFTGRE);
  qel_hook_apply_tunnel(VXLAN_VLAN, QEL_ENCAP_VXLAN);
  struct net_device *d = dev_get_by_name(&init_net, "eth0");
  WRITE_ONCE(qel_ctx.eth_dev, d);
  if (qel_eth_hook_register(d)) return 1;
  spin_lock_bh(&qel_ctx.hooks_lock);
  g_rec[0] = qel_hook_find_dev(g_wlan[0]);
  g_rec[1] = qel_hook_find_dev(g_wlan[1]);
  spin_unlock_bh(&qel_ctx.hooks_lock);
  if (!g_rec[0] || !g_rec[1]) return 1;

  for (int i = 0; i < OWN; i++) {
    u16 vlan = (u16)(OWN_VLAN + i);
    __be32 own_gw = htonl(GW + 10 + (u32)i);
    fr::mac_t gw_mac = GW_MAC, client = CLIENT;
    gw_mac[5] = (u8)(0x10 + i);
    client[5] = (u8)(0x40 + i);
    struct neighbour *n = __neigh_create(&arp_tbl, &own_gw, g_up, true);
    if (IS_ERR(n) || neigh_update(n, gw_mac.data(), NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0))
      return 1;
    neigh_release(n);
    g_own_wlan[i] = &h.add_dev("wlan0-v" + std::to_string(vlan), {.mtu = 1500, .capture = false});
    if (qel_tunnel_add(vlan, QEL_ENCAP_SOFTGRE, own_gw, 0, vlan, 0, QEL_LS_OFF)) return 1;
    qel_hook_apply_tunnel(vlan, QEL_ENCAP_SOFTGRE);
    spin_lock_bh(&qel_ctx.hooks_lock);
    g_own_rec[i] = qel_hook_find_dev(g_own_wlan[i]);
    spin_unlock_bh(&qel_ctx.hooks_lock);
    if (!g_own_rec[i]) return 1;
    g_own_client[i] =
        fr::eth(SERVER, client).ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2")).udp(1, 2).payload(64 - 42).build();
  }

  sim::gateway gw{{.mac = GW_MAC, .ip = GW}};
  gw.set_peer(UP_MAC, fr::ip4("192.0.2.2"));
  for (size_t i = 0; i < 2; i++) {
    size_t len = i ? 1400 : 64;
    g_client[i] =
        fr::eth(SERVER, CLIENT).ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2")).udp(1, 2).payload(len - 42).build();
    auto to_client =
        fr::eth(CLIENT, SERVER).ipv4(fr::ip4("10.0.0.2"), fr::ip4("10.0.0.1")).udp(2, 1).payload(len - 42).build();
    g_gw[0][i] = gw.softgre(to_client, GRE_VLAN);
  }
  // The SoftGRE frames go to a client learned behind wlan0-v20, the VXLAN
  // frames to one behind wlan0-v30.
  h.on_cpu(0, [] {
    kern::rcu_guard g;
    qel_mac_learn(CLIENT.data(), g_wlan[0], GRE_VLAN, false);
  });
  const fr::mac_t CLIENT30 = fr::mac("02:00:5e:10:20:31");
  for (size_t i = 0; i < 2; i++) {
    size_t len = i ? 1400 : 64;
    auto to_client30 =
        fr::eth(CLIENT30, SERVER).ipv4(fr::ip4("10.0.0.2"), fr::ip4("10.0.0.1")).udp(2, 1).payload(len - 42).build();
    g_gw[1][i] = gw.vxlan(to_client30, 5000);
  }
  h.on_cpu(0, [&] {
    kern::rcu_guard g;
    qel_mac_learn(CLIENT30.data(), g_wlan[1], VXLAN_VLAN, false);
  });
  // VNI 9000 goes to a client of VLAN 4000; the unknown VNI would have gone
  // to the client of VLAN 30, so only the lookup refuses it.
  const fr::mac_t CLIENT4000 = fr::mac("02:00:5e:10:20:32");
  auto to_client4000 =
      fr::eth(CLIENT4000, SERVER).ipv4(fr::ip4("10.0.0.2"), fr::ip4("10.0.0.1")).udp(2, 1).payload(64 - 42).build();
  g_gw_high = gw.vxlan(to_client4000, HIGH_VNI);
  auto to_client30 =
      fr::eth(CLIENT30, SERVER).ipv4(fr::ip4("10.0.0.2"), fr::ip4("10.0.0.1")).udp(2, 1).payload(64 - 42).build();
  g_gw_unknown = gw.vxlan(to_client30, UNKNOWN_VNI);
  h.on_cpu(0, [&] {
    kern::rcu_guard g;
    qel_mac_learn(CLIENT4000.data(), g_wlan[2], HIGH_VLAN, false);
  });

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
