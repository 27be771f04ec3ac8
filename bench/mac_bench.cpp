// MAC table fast paths in a table of 4096 entries: learning a known MAC on
// its own interface (the per-frame cost of every frame taken on a
// downstream interface: one RCU lookup, no lock, no write), the
// freshness lookup of local switching, and the bare table lookup under a
// read section the caller holds (present and absent keys). The virtual
// clock stands still, so every learn stays on the fast path; the table's
// deferred growth is run once after the fill.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/rhashtable.h"
#include "qel_vyna.h"
#include "sim/host.h"

namespace {

constexpr unsigned int kEntries = QEL_MAC_TABLE_MAX;
static_assert((kEntries & (kEntries - 1)) == 0, "index by mask");

std::vector<std::array<u8, ETH_ALEN>> g_macs, g_absent;
net_device *g_dev;

// A benchmark thread is a datapath CPU in softirq context for the length of
// a run; its RCU registration lasts as long as the thread.
struct as_cpu {
  explicit as_cpu(int cpu) : thread(cpu) {}
  kern::host::thread_scope thread;
  kern::host::softirq_scope softirq;
};

void BM_mac_learn_known(benchmark::State &state) {
  as_cpu cpu(state.thread_index());
  unsigned int i = (unsigned int)state.thread_index() * 1021;
  for (auto _ : state) {
    qel_mac_learn(g_macs[i & (kEntries - 1)].data(), g_dev, 20, false);
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_mac_learn_known)->Threads(1)->Threads(4)->UseRealTime();

void BM_mac_lookup_fresh(benchmark::State &state) {
  as_cpu cpu(state.thread_index());
  unsigned int i = (unsigned int)state.thread_index() * 1021;
  for (auto _ : state) {
    u16 vlan;
    bool is_port;
    benchmark::DoNotOptimize(qel_mac_lookup_fresh(g_macs[i & (kEntries - 1)].data(), &vlan, &is_port, 30 * HZ));
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_mac_lookup_fresh)->Threads(1)->Threads(4)->UseRealTime();

// The module's parameters as compile-time constants, as its own lookups see
// them (qel_mac_params is defined in another translation unit).
constexpr struct rhashtable_params kMacParams = {
    .key_len = ETH_ALEN,
    .key_offset = offsetof(struct qel_mac_entry, mac),
    .head_offset = offsetof(struct qel_mac_entry, node),
};

void BM_rht_lookup(benchmark::State &state) {
  as_cpu cpu(state.thread_index());
  const auto &macs = state.range(0) ? g_macs : g_absent;
  unsigned int i = (unsigned int)state.thread_index() * 1021;
  kern::rcu_guard g;
  for (auto _ : state) {
    const u8 *mac = macs[i & (kEntries - 1)].data();
    benchmark::DoNotOptimize(rhashtable_lookup(&qel_ctx.mac_table, mac, kMacParams));
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rht_lookup)->ArgName("present")->Arg(1)->Arg(0)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  sim::host_opts opts;
  opts.cpus = 4;
  sim::host h{opts};
  if (h.load() != 0) return 1;
  g_dev = &h.add_dev("wlan0-v20");
  {
    as_cpu cpu(0);
    for (unsigned int n = 0; n < kEntries; n++) {
      g_macs.push_back({0x02, 0x00, (u8)(n >> 24), (u8)(n >> 16), (u8)(n >> 8), (u8)n});
      qel_mac_learn(g_macs.back().data(), g_dev, 20, false);
      g_absent.push_back({0x02, 0x01, (u8)(n >> 24), (u8)(n >> 16), (u8)(n >> 8), (u8)n});
    }
  }
  if (atomic_read(&qel_ctx.mac_table.nelems) != (int)kEntries) return 1;
  h.run_pending();  // the table's deferred growth
  if (qel_ctx.mac_table.tbl->size < kEntries) return 1;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
