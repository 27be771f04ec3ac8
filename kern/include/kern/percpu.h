// Per-CPU memory, in the kernel's model: every CPU owns a unit of the per-CPU
// area, and the copies of one allocation sit at the same place in each unit.
// A __percpu pointer points at CPU 0's copy; CPU n's copy of anything inside
// it, whatever its type (a record, one of its members, a scalar), is that
// address plus n units. So per_cpu_ptr(&p->f, cpu) == &per_cpu_ptr(p, cpu)->f.
// Each allocation starts on its own cache line in every unit and is zeroed.
#pragma once
#include "kern/compiler.h"
#include "kern/slab.h"
#include "kern/smp.h"

namespace kern {
// The distance between two CPUs' units, and so the largest allocation.
constexpr size_t PCPU_UNIT_SIZE = size_t(64) << 10;
constexpr size_t PCPU_ALIGN = 64;  // every allocation starts on a cache line
inline constexpr size_t per_cpu_offset(int cpu) { return (size_t)cpu * PCPU_UNIT_SIZE; }

// NULL when out of memory, for a size of 0 or above PCPU_UNIT_SIZE, or for
// an alignment above a page.
void *pcpu_alloc(size_t size, size_t align, gfp_t gfp);
void pcpu_free(void *p);  // NULL is ignored

template <class T>
inline T &this_cpu_ref(T &pcp) {
  return *(T *)((char *)&pcp + per_cpu_offset(smp_processor_id()));
}
// Only the owning CPU writes its copy; readers elsewhere sum with READ_ONCE.
// One relaxed load and one relaxed store: no bus-locked read-modify-write.
template <class T, class V>
inline void this_cpu_add_(T &pcp, V v) {
  static_assert(std::is_integral_v<T>, "per-CPU arithmetic on an integer");
  T &mine = this_cpu_ref(pcp);
  __atomic_store_n(&mine, (T)(__atomic_load_n(&mine, __ATOMIC_RELAXED) + (T)v), __ATOMIC_RELAXED);
}
}  // namespace kern

#define __alloc_percpu(size, align) ::kern::pcpu_alloc((size), (align), GFP_KERNEL)
#define __alloc_percpu_gfp(size, align, gfp) ::kern::pcpu_alloc((size), (align), (gfp))
#define alloc_percpu(type) ((type __percpu *)::kern::pcpu_alloc(sizeof(type), alignof(type), GFP_KERNEL))
#define alloc_percpu_gfp(type, gfp) ((type __percpu *)::kern::pcpu_alloc(sizeof(type), alignof(type), (gfp)))
#define free_percpu(p) ::kern::pcpu_free((void *)(p))

template <class T>
static inline T *per_cpu_ptr(T *p, int cpu) {
  return (T *)((char *)p + kern::per_cpu_offset(cpu));
}
template <class T>
static inline T *this_cpu_ptr(T *p) {
  return per_cpu_ptr(p, smp_processor_id());
}
#define raw_cpu_ptr(p) this_cpu_ptr(p)
#define get_cpu_ptr(p) this_cpu_ptr(p)
#define put_cpu_ptr(p) \
  do {                 \
    (void)(p);         \
  } while (0)

// Operations on this CPU's copy of a per-CPU lvalue, as in the kernel:
// this_cpu_inc(s->rx_packets) with s a __percpu record pointer,
// this_cpu_inc(*counter) with counter from alloc_percpu(int).
#define this_cpu_read(pcp) READ_ONCE(::kern::this_cpu_ref(pcp))
#define this_cpu_write(pcp, v) WRITE_ONCE(::kern::this_cpu_ref(pcp), (v))
#define this_cpu_add(pcp, v) ::kern::this_cpu_add_((pcp), (v))
#define this_cpu_sub(pcp, v) ::kern::this_cpu_add_((pcp), -(v))
#define this_cpu_inc(pcp) this_cpu_add((pcp), 1)
#define this_cpu_dec(pcp) this_cpu_sub((pcp), 1)
