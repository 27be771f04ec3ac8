// Per-CPU memory: one cache-line aligned slot per possible CPU. A __percpu
// pointer points at CPU 0's slot; the stride follows from the element type.
#pragma once
#include "kern/slab.h"
#include "kern/smp.h"

namespace kern {
constexpr size_t percpu_stride(size_t size) { return (size + 63) & ~size_t(63); }
void *alloc_percpu_raw(size_t size);  // zeroed, nr_cpu_ids slots; NULL on failure
void free_percpu_raw(void *p);
}  // namespace kern

#define alloc_percpu(type) ((type *)::kern::alloc_percpu_raw(sizeof(type)))
#define free_percpu(p) ::kern::free_percpu_raw((void *)(p))

template <class T> static inline T *per_cpu_ptr(T *p, int cpu) {
  return (T *)((char *)p + (size_t)cpu * kern::percpu_stride(sizeof(T)));
}
template <class T> static inline T *this_cpu_ptr(T *p) { return per_cpu_ptr(p, smp_processor_id()); }
#define raw_cpu_ptr(p) this_cpu_ptr(p)
#define get_cpu_ptr(p) this_cpu_ptr(p)
#define put_cpu_ptr(p) do { (void)(p); } while (0)
