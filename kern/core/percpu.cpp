// The per-CPU area: chunks of NR_CPUS units of PCPU_UNIT_SIZE bytes each,
// reserved as address space (pages are committed on first touch, so units of
// CPUs beyond nr_cpu_ids cost nothing). An allocation takes the same run of
// cache-line blocks in every unit of one chunk, so CPU n's copy of any byte
// of it is that byte's address plus per_cpu_offset(n).
//
// Under AddressSanitizer every byte of a chunk that no allocation covers is
// poisoned, in every unit: reading past the end of an allocation (into its
// padding or the next block) or touching it after free_percpu is reported.
// Chunks are kept for the life of the process, so a stale pointer never
// lands in memory reused by another allocator.
#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core/alloc.h"
#include "kern/context.h"
#include "kern/kernel.h"
#include "kern/percpu.h"

#if defined(__SANITIZE_ADDRESS__)
#define KERN_PCPU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERN_PCPU_ASAN 1
#endif
#endif
#ifdef KERN_PCPU_ASAN
#include <sanitizer/asan_interface.h>
#define pcpu_poison(p, n) __asan_poison_memory_region((p), (n))
#define pcpu_unpoison(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define pcpu_poison(p, n) \
  do {                    \
    (void)(p);            \
    (void)(n);            \
  } while (0)
#define pcpu_unpoison(p, n) \
  do {                      \
    (void)(p);              \
    (void)(n);              \
  } while (0)
#endif

namespace kern {
namespace {

constexpr size_t kBlocks = PCPU_UNIT_SIZE / PCPU_ALIGN;
constexpr size_t kChunkBytes = PCPU_UNIT_SIZE * NR_CPUS;

struct chunk {
  char *base;              // CPU 0's unit
  std::vector<u32> len;    // blocks of the allocation starting at a block, 0 elsewhere
  std::vector<bool> used;  // per block
  size_t free_blocks = kBlocks;
  chunk *next;
};

std::mutex mu;      // guards the chunks and their maps
chunk *chunk_list;  // a plain pointer: never destroyed, so never a leak at exit

chunk *new_chunk() {
  void *mem = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  auto *c = new chunk{};
  c->base = static_cast<char *>(mem);
  c->len.assign(kBlocks, 0);
  c->used.assign(kBlocks, false);
  pcpu_poison(c->base, kChunkBytes);
  c->next = chunk_list;
  chunk_list = c;
  return c;
}

// First fit: a run of n free blocks starting on a multiple of step.
bool find_run(const chunk *c, size_t n, size_t step, size_t *start) {
  if (c->free_blocks < n) return false;
  for (size_t s = 0; s + n <= kBlocks; s += step) {
    size_t i = 0;
    while (i < n && !c->used[s + i]) i++;
    if (i == n) {
      *start = s;
      return true;
    }
    // Skip past the block in use, to the next start on the step.
    s = ((s + i) / step) * step;
  }
  return false;
}

}  // namespace

void *pcpu_alloc(size_t size, size_t align, gfp_t gfp) {
  if (!(gfp & (GFP_ATOMIC | GFP_NOWAIT))) might_sleep();  // may populate chunks
  if (alloc_should_fail(host::fault::alloc_percpu)) return nullptr;
  if (!size || size > PCPU_UNIT_SIZE || align > PAGE_SIZE || (align & (align - 1))) return nullptr;
  size_t n = (size + PCPU_ALIGN - 1) / PCPU_ALIGN;
  size_t step = align > PCPU_ALIGN ? align / PCPU_ALIGN : 1;

  std::lock_guard<std::mutex> g(mu);
  chunk *c = nullptr;
  size_t start = 0;
  for (chunk *k = chunk_list; k; k = k->next) {
    if (find_run(k, n, step, &start)) {
      c = k;
      break;
    }
  }
  if (!c) {
    c = new_chunk();
    if (!c) return nullptr;
    start = 0;
  }
  for (size_t i = 0; i < n; i++) c->used[start + i] = true;
  c->len[start] = (u32)n;
  c->free_blocks -= n;
  char *p = c->base + start * PCPU_ALIGN;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    char *copy = p + per_cpu_offset(cpu);
    pcpu_unpoison(copy, size);
    memset(copy, 0, size);
  }
  alloc_live_percpu(1);
  return p;
}

void pcpu_free(void *ptr) {
  if (!ptr) return;
  char *p = static_cast<char *>(ptr);
  std::lock_guard<std::mutex> g(mu);
  for (chunk *c = chunk_list; c; c = c->next) {
    if (p < c->base || p >= c->base + PCPU_UNIT_SIZE) continue;
    size_t off = (size_t)(p - c->base);
    size_t start = off / PCPU_ALIGN;
    if (off % PCPU_ALIGN || !c->len[start]) break;
    size_t n = c->len[start];
    c->len[start] = 0;
    for (size_t i = 0; i < n; i++) c->used[start + i] = false;
    c->free_blocks += n;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) pcpu_poison(p + per_cpu_offset(cpu), n * PCPU_ALIGN);
    alloc_live_percpu(-1);
    return;
  }
  host::report_failure("free_percpu: not a per-CPU allocation");
}

}  // namespace kern
