// Socket-buffer fast paths on a datapath CPU: allocate, reserve, fill and
// free a 64-byte and a 1500-byte frame (the per-CPU caches serve both once
// warm), and clone + free (a flood copy's cost).
#include <benchmark/benchmark.h>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/skbuff.h"
#include "sim/host.h"

namespace {

// A benchmark thread is a CPU for the length of a run. The main thread is
// registered by the host already and stays so.
class as_cpu {
 public:
  explicit as_cpu(int cpu) : mine_(!kern::host::thread_registered()) { kern::host::thread_enter(cpu); }
  ~as_cpu() {
    if (mine_) kern::host::thread_exit();
  }

 private:
  bool mine_;
};

void BM_alloc_put_free(benchmark::State &state) {
  as_cpu cpu(state.thread_index());
  const unsigned int len = (unsigned int)state.range(0);
  unsigned long heap = kern::host::skb_heap_allocs();
  for (auto _ : state) {
    struct sk_buff *skb = alloc_skb(NET_SKB_PAD + len, GFP_ATOMIC);
    skb_reserve(skb, NET_SKB_PAD);
    benchmark::DoNotOptimize(skb_put(skb, len));
    consume_skb(skb);
  }
  state.counters["heap_allocs"] = (double)(kern::host::skb_heap_allocs() - heap);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_alloc_put_free)->Arg(64)->Arg(1500)->Threads(1)->Threads(4)->UseRealTime();

void BM_clone_free(benchmark::State &state) {
  as_cpu cpu(state.thread_index());
  struct sk_buff *skb = alloc_skb(NET_SKB_PAD + 1500, GFP_ATOMIC);
  skb_reserve(skb, NET_SKB_PAD);
  skb_put(skb, 1500);
  for (auto _ : state) {
    struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
    benchmark::DoNotOptimize(c->data);
    kfree_skb(c);
  }
  kfree_skb(skb);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_clone_free)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  sim::host h(sim::host_opts{.cpus = 4});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
