#include <cstdlib>
#include <cstring>

#include "kern/percpu.h"

namespace kern {
bool fault_percpu_take();

void *alloc_percpu_raw(size_t size) {
  if (fault_percpu_take()) return nullptr;
  size_t total = percpu_stride(size) * nr_cpu_ids;
  void *p = aligned_alloc(64, total);
  if (p) memset(p, 0, total);
  return p;
}

void free_percpu_raw(void *p) { free(p); }
}  // namespace kern
