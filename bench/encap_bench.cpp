// qel_tunnel_encap for a 64-byte and a 1400-byte client frame, SoftGRE and
// VXLAN, with the route and the neighbour cached, on 1 and 4 CPUs. Each
// iteration receives a frame into a fresh socket buffer (as a driver would),
// encapsulates and transmits it; the upstream device frees what it is given.
// BM_frame_only is that receive-and-free without the encapsulation, to be
// subtracted. heap_allocs counts C-heap allocations per frame (malloc and
// everything built on it) made by the benchmark thread inside the loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kern/arp.h"
#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/neighbour.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "kern/skbuff.h"
#include "qel_vyna.h"
#include "rx_skb.h"
#include "sim/frame.h"
#include "sim/host.h"

#include "bench_cpu.h"

// --- C-heap allocation counter for the calling thread
static thread_local long t_heap_allocs;
extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t m);
void *__libc_realloc(void *p, size_t n);
void *__libc_memalign(size_t a, size_t n);
void *malloc(size_t n) {
  t_heap_allocs++;
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
  t_heap_allocs++;
  return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
  t_heap_allocs++;
  return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n) {
  t_heap_allocs++;
  return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n) {
  t_heap_allocs++;
  return __libc_memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n) {
  t_heap_allocs++;
  void *p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

namespace fr = sim::frame;

constexpr u16 GRE_VLAN = 20;
constexpr u16 VXLAN_VLAN = 30;

struct net_device *g_wlan;
std::vector<u8> g_frames[2];  // 64 and 1400 bytes

// A received frame as the downstream hook sees it: data at the network
// header, the Ethernet header in front, the client interface as its device.
struct sk_buff *rx_frame(const std::vector<u8> &f) {
  return qtest::rx_skb(g_wlan, f);
}

void run(benchmark::State &state, u16 vlan, bool encap) {
  as_cpu cpu(state.thread_index());
  kern::host::softirq_scope softirq;
  const std::vector<u8> &f = g_frames[state.range(0) == 64 ? 0 : 1];
  struct qel_tunnel *t;
  {
    kern::rcu_guard g;
    t = qel_tunnel_find(vlan);
  }
  long failed = 0;
  // Warm this CPU's caches (and the route and neighbour cache) first.
  for (int i = 0; i < 256; i++) {
    kern::rcu_guard g;
    if (encap) failed += qel_tunnel_encap(rx_frame(f), t) != 0;
    else kfree_skb(rx_frame(f));
  }
  long allocs = t_heap_allocs;
  unsigned long skb_heap = kern::host::skb_heap_allocs();
  for (auto _ : state) {
    kern::rcu_guard g;
    struct sk_buff *skb = rx_frame(f);
    if (encap) failed += qel_tunnel_encap(skb, t) != 0;
    else kfree_skb(skb);
  }
  allocs = t_heap_allocs - allocs;
  state.counters["heap_allocs"] = benchmark::Counter((double)allocs / (double)state.iterations());
  state.counters["skb_heap"] = (double)(kern::host::skb_heap_allocs() - skb_heap);
  if (failed) state.SkipWithError("frames were not sent");
  state.SetItemsProcessed(state.iterations());
}

// Receive buffer in, encapsulated and transmitted (the upstream device
// frees what it is given); BM_frame_only is the receive-and-free part alone.
void BM_encap_softgre(benchmark::State &state) { run(state, GRE_VLAN, true); }
void BM_encap_vxlan(benchmark::State &state) { run(state, VXLAN_VLAN, true); }
void BM_frame_only(benchmark::State &state) { run(state, GRE_VLAN, false); }

BENCHMARK(BM_encap_softgre)->Arg(64)->Arg(1400)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_encap_vxlan)->Arg(64)->Arg(1400)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_frame_only)->Arg(64)->Arg(1400)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  sim::host h(sim::host_opts{.cpus = 4});
  if (h.load() != 0) return 1;
  g_wlan = &h.add_dev("wlan0-v20");
  struct net_device *up = &h.add_dev("eth0", {.mtu = 1500, .capture = false});
  if (h.add_addr(*up, "192.0.2.2/24") || h.add_route("198.51.100.0/24", "192.0.2.1", *up)) return 1;
  // The router's address is known: a permanent neighbour, no ARP.
  {
    const u8 router_mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x0a, 0x01};
    __be32 router = htonl(fr::ip4("192.0.2.1"));
    struct neighbour *n = __neigh_create(&arp_tbl, &router, up, true);
    if (IS_ERR(n) || neigh_update(n, router_mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0))
      return 1;
    neigh_release(n);
  }
  dev_hold(up);
  WRITE_ONCE(qel_ctx.eth_dev, up);
  WRITE_ONCE(qel_ctx.link_mtu, up->mtu);
  if (qel_tunnel_add(GRE_VLAN, QEL_ENCAP_SOFTGRE, htonl(fr::ip4("198.51.100.1")), 0, 100, 0, QEL_LS_ARG_UNSET) ||
      qel_tunnel_add(VXLAN_VLAN, QEL_ENCAP_VXLAN, htonl(fr::ip4("198.51.100.1")), 0, 5000, htons(4789),
                     QEL_LS_ARG_UNSET))
    return 1;

  fr::mac_t client = fr::mac("02:00:5e:10:20:30"), server = fr::mac("02:00:00:00:00:99");
  g_frames[0] =
      fr::eth(server, client).ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2")).udp(1, 2).payload(64 - 42).build();
  g_frames[1] =
      fr::eth(server, client).ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2")).udp(1, 2).payload(1400 - 42).build();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
