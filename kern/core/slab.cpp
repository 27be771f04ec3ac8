// kmalloc on the C heap (so ASan sees every object), with fault injection.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kern/host.h"
#include "kern/kernel.h"
#include "kern/slab.h"

namespace kern {
namespace {
std::atomic<int> fail_atomic{0}, fail_kernel{0}, fail_percpu{0}, fail_skb{0};

bool take(std::atomic<int> &c) {
  int v = c.load(std::memory_order_relaxed);
  while (v > 0) {
    if (c.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}
}  // namespace

bool fault_percpu_take() { return take(fail_percpu); }
bool fault_kernel_take() { return take(fail_kernel); }
bool fault_skb_take() { return take(fail_skb); }

namespace host {
void fail_next(fault kind, int count) {
  switch (kind) {
    case fault::alloc_atomic: fail_atomic.store(count); break;
    case fault::alloc_kernel: fail_kernel.store(count); break;
    case fault::alloc_percpu: fail_percpu.store(count); break;
    case fault::alloc_skb: fail_skb.store(count); break;
  }
}
void clear_faults() {
  fail_atomic.store(0);
  fail_kernel.store(0);
  fail_percpu.store(0);
  fail_skb.store(0);
}
}  // namespace host
}  // namespace kern

void *kmalloc(size_t size, gfp_t flags) {
  bool atomic = flags & (GFP_ATOMIC | GFP_NOWAIT);
  if (kern::take(atomic ? kern::fail_atomic : kern::fail_kernel)) return nullptr;
  void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
  return p;
}

void kfree(const void *p) { free(const_cast<void *>(p)); }

void *kmemdup(const void *src, size_t len, gfp_t flags) {
  void *p = kmalloc(len, flags);
  if (p) memcpy(p, src, len);
  return p;
}

char *kstrdup(const char *s, gfp_t flags) {
  if (!s) return nullptr;
  return (char *)kmemdup(s, strlen(s) + 1, flags);
}
