// kmalloc on the C heap (so ASan sees every object), with fault injection and
// allocation accounting for tests (kern/host_test.h).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/alloc.h"
#include "kern/context.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/kernel.h"
#include "kern/slab.h"

namespace kern {
namespace {
std::atomic<int> fail_atomic{0}, fail_kernel{0}, fail_percpu{0}, fail_skb{0};
// Countdown to the attempt that fail_nth() fails; 0 when none is armed.
std::atomic<long> fail_nth_left{0};
// Any fault armed at all: the one load an allocation pays when none is.
std::atomic<bool> faults_armed{false};

bool take(std::atomic<int> &c) {
  int v = c.load(std::memory_order_relaxed);
  while (v > 0) {
    if (c.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

bool take_nth() {
  long v = fail_nth_left.load(std::memory_order_relaxed);
  while (v > 0) {
    if (fail_nth_left.compare_exchange_weak(v, v - 1)) return v == 1;
  }
  return false;
}

// Counters per thread, so that allocating CPUs never share a cache line for
// them: each thread writes only its own (a load and a store, no locked
// read-modify-write), readers sum every thread's plus those of threads that
// have ended. Threads link themselves into a list under reg_mu.
struct thread_counts {
  std::atomic<long> attempts{0}, live{0};
  thread_counts *prev = nullptr, *next = nullptr;
  thread_counts();
  ~thread_counts();
};

thread_local thread_counts *my_counts;  // see count() below
thread_local bool my_counts_retired;
std::mutex reg_mu;
thread_counts *reg_head;              // under reg_mu
long retired_attempts, retired_live;  // under reg_mu
std::mutex percpu_mu;
long live_percpu;  // under percpu_mu

thread_counts::thread_counts() {
  std::lock_guard<std::mutex> g(reg_mu);
  next = reg_head;
  if (reg_head) reg_head->prev = this;
  reg_head = this;
}

thread_counts::~thread_counts() {
  my_counts = nullptr;
  my_counts_retired = true;
  std::lock_guard<std::mutex> g(reg_mu);
  retired_attempts += attempts.load(std::memory_order_relaxed);
  retired_live += live.load(std::memory_order_relaxed);
  if (prev) prev->next = next;
  else reg_head = next;
  if (next) next->prev = prev;
}

// The thread's block is reached through a plain thread-local pointer, so
// that a count costs no TLS wrapper call; the block itself (whose
// constructor links it in and whose destructor retires it) is made on a
// thread's first count. Counts after the block was retired (destructors
// running late in the thread's exit) go straight to the retired totals.

noinline void count_slow(bool live, long d) {
  if (!my_counts_retired) {
    thread_local thread_counts block;
    my_counts = &block;
    std::atomic<long> &c = live ? block.live : block.attempts;
    c.store(c.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    return;
  }
  std::lock_guard<std::mutex> g(reg_mu);
  (live ? retired_live : retired_attempts) += d;
}

inline void count(bool live, long d) {
  thread_counts *t = my_counts;
  if (unlikely(!t)) return count_slow(live, d);
  std::atomic<long> &c = live ? t->live : t->attempts;
  c.store(c.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

}  // namespace

bool alloc_should_fail(host::fault kind) {
  count(false, 1);
  if (likely(!faults_armed.load(std::memory_order_relaxed))) return false;
  if (take_nth()) return true;
  switch (kind) {
    case host::fault::alloc_atomic: return take(fail_atomic);
    case host::fault::alloc_kernel: return take(fail_kernel);
    case host::fault::alloc_percpu: return take(fail_percpu);
    case host::fault::alloc_skb: return take(fail_skb);
  }
  return false;
}

void alloc_live_kmalloc(long delta) { count(true, delta); }

void alloc_live_percpu(long delta) {
  std::lock_guard<std::mutex> g(percpu_mu);
  live_percpu += delta;
}

void *host_kzalloc(size_t size) {
  void *p = calloc(1, size ? size : 1);
  if (p) alloc_live_kmalloc(1);
  return p;
}

namespace host {
void fail_next(fault kind, int count) {
  switch (kind) {
    case fault::alloc_atomic: fail_atomic.store(count); break;
    case fault::alloc_kernel: fail_kernel.store(count); break;
    case fault::alloc_percpu: fail_percpu.store(count); break;
    case fault::alloc_skb: fail_skb.store(count); break;
  }
  if (count > 0) faults_armed.store(true);
}

void fail_nth(long n) {
  fail_nth_left.store(n > 0 ? n : 0);
  if (n > 0) faults_armed.store(true);
}

bool fail_nth_pending() { return fail_nth_left.load() > 0; }

void clear_faults() {
  faults_armed.store(false);
  fail_atomic.store(0);
  fail_kernel.store(0);
  fail_percpu.store(0);
  fail_skb.store(0);
  fail_nth_left.store(0);
}

struct alloc_stats allocations() {
  struct alloc_stats s {};
  {
    std::lock_guard<std::mutex> g(reg_mu);
    s.attempts = retired_attempts;
    s.live_kmalloc = retired_live;
    for (thread_counts *t = reg_head; t; t = t->next) {
      s.attempts += t->attempts.load(std::memory_order_relaxed);
      s.live_kmalloc += t->live.load(std::memory_order_relaxed);
    }
  }
  std::lock_guard<std::mutex> g(percpu_mu);
  s.live_percpu = live_percpu;
  return s;
}
}  // namespace host
}  // namespace kern

void *kmalloc(size_t size, gfp_t flags) {
  bool atomic = flags & (GFP_ATOMIC | GFP_NOWAIT);
  if (!atomic) might_sleep();  // GFP_KERNEL may wait for memory
  if (kern::alloc_should_fail(atomic ? kern::host::fault::alloc_atomic : kern::host::fault::alloc_kernel))
    return nullptr;
  void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
  if (p) kern::alloc_live_kmalloc(1);
  return p;
}

void kfree(const void *p) {
  if (!p) return;
  kern::alloc_live_kmalloc(-1);
  free(const_cast<void *>(p));
}

void *kmemdup(const void *src, size_t len, gfp_t flags) {
  void *p = kmalloc(len, flags);
  if (p) memcpy(p, src, len);
  return p;
}

char *kstrdup(const char *s, gfp_t flags) {
  if (!s) return nullptr;
  return (char *)kmemdup(s, strlen(s) + 1, flags);
}
