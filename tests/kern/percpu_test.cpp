// Per-CPU memory as the kernel models it: one offset per CPU, so that any
// pointer into a per-CPU allocation (a record, one of its members, a
// scalar) reaches the same place in another CPU's copy; allocations are
// zeroed and cache-line aligned in every copy, never overlap, fail on an
// injected fault and are checked by AddressSanitizer and at host end.
#include <gtest/gtest.h>

#include <vector>

#include "kern/host.h"
#include "kern/kernel.h"
#include "kern/percpu.h"
#include "kern/slab.h"
#include "kern/u64_stats_sync.h"
#include "percpu_members.h"
#include "qtest.h"

namespace {

class percpu : public ::testing::Test {
 protected:
  sim::host h{qtest::opts(4)};
};

struct small_rec {  // fits one cache line
  u64 a, b, c;
};
struct mixed_rec {  // 96 bytes of mixed members, spans two cache lines
  u8 flag;
  u32 count;
  u64 bytes;
  struct u64_stats_sync syncp;
  u64 ring[8];
  u16 tail;
};
struct big_rec {  // several cache lines
  u64 head;
  char pad[300];
  int last;
};

TEST_F(percpu, a_member_pointer_reaches_the_same_member_on_every_cpu) {
  auto *s = alloc_percpu(small_rec);
  qtest::expect_members_follow_cpu(s, &small_rec::a, &small_rec::b, &small_rec::c);
  auto *m = alloc_percpu(mixed_rec);
  qtest::expect_members_follow_cpu(m, &mixed_rec::flag, &mixed_rec::count, &mixed_rec::bytes, &mixed_rec::syncp,
                                   &mixed_rec::ring, &mixed_rec::tail);
  auto *b = alloc_percpu(big_rec);
  qtest::expect_members_follow_cpu(b, &big_rec::head, &big_rec::pad, &big_rec::last);
  // An element in the middle of an array member, taken as a plain pointer.
  u64 *third = &m->ring[3];
  int cpu;
  for_each_possible_cpu(cpu) EXPECT_EQ(per_cpu_ptr(third, cpu), &per_cpu_ptr(m, cpu)->ring[3]) << cpu;
  free_percpu(s);
  free_percpu(m);
  free_percpu(b);
}

TEST_F(percpu, scalar_counters_with_this_cpu_operations) {
  int *c = alloc_percpu(int);
  ASSERT_NE(c, nullptr);
  auto *rec = alloc_percpu(mixed_rec);
  ASSERT_NE(rec, nullptr);
  h.on_cpu(1, [&] {
    this_cpu_inc(*c);
    this_cpu_inc(*c);
    this_cpu_add(rec->bytes, 1500);
    this_cpu_inc(rec->count);
  });
  h.on_cpu(3, [&] {
    this_cpu_add(*c, 40);
    this_cpu_dec(*c);
    this_cpu_add(rec->bytes, 60);
    EXPECT_EQ(this_cpu_read(*c), 39);
    EXPECT_EQ(this_cpu_read(rec->bytes), 60u);
  });
  const int want_c[] = {0, 2, 0, 39};
  const u64 want_bytes[] = {0, 1500, 0, 60};
  const u32 want_count[] = {0, 1, 0, 0};
  int cpu;
  for_each_possible_cpu(cpu) {
    EXPECT_EQ(*per_cpu_ptr(c, cpu), want_c[cpu]) << cpu;
    EXPECT_EQ(per_cpu_ptr(rec, cpu)->bytes, want_bytes[cpu]) << cpu;
    EXPECT_EQ(per_cpu_ptr(rec, cpu)->count, want_count[cpu]) << cpu;
    EXPECT_EQ(per_cpu_ptr(rec, cpu)->ring[0] + per_cpu_ptr(rec, cpu)->flag, 0u) << "neighbours untouched";
  }
  h.on_cpu(0, [&] { EXPECT_EQ(this_cpu_read(*c), 0) << "CPU 0's own copy"; });
  free_percpu(c);
  free_percpu(rec);
}

// Many allocations of many sizes, some freed and their space reused: each
// CPU copy of each allocation keeps its own bytes, starts zeroed and on a
// cache line, and never overlaps another's.
TEST_F(percpu, allocations_are_zeroed_aligned_and_disjoint_in_every_copy) {
  struct alloc {
    unsigned char *p;
    size_t size;
    unsigned char tag;
  };
  std::vector<alloc> live;
  auto make = [&](size_t size, unsigned char tag) {
    auto *p = (unsigned char *)__alloc_percpu(size, 8);
    ASSERT_NE(p, nullptr) << size;
    int cpu;
    for_each_possible_cpu(cpu) {
      unsigned char *copy = per_cpu_ptr(p, cpu);
      EXPECT_EQ((uintptr_t)copy % 64, 0u);
      for (size_t i = 0; i < size; i++) ASSERT_EQ(copy[i], 0) << "size " << size << " cpu " << cpu << " byte " << i;
      memset(copy, tag ^ cpu, size);
    }
    live.push_back({p, size, tag});
  };
  // More than one chunk's worth of cache lines.
  for (unsigned int i = 0; i < 1500; i++) make(1 + (i * 37) % 700, (unsigned char)i);
  for (size_t i = 0; i < live.size(); i += 2) free_percpu(live[i].p);
  std::vector<alloc> kept;
  for (size_t i = 1; i < live.size(); i += 2) kept.push_back(live[i]);
  live = kept;
  for (unsigned int i = 0; i < 800; i++) make(1 + (i * 53) % 3000, (unsigned char)(i + 7));
  make(kern::PCPU_UNIT_SIZE, 0x5a);  // the largest there is
  for (const auto &a : live) {
    int cpu;
    for_each_possible_cpu(cpu) {
      const unsigned char *copy = per_cpu_ptr(a.p, cpu);
      for (size_t i = 0; i < a.size; i++)
        ASSERT_EQ(copy[i], (unsigned char)(a.tag ^ cpu)) << "size " << a.size << " cpu " << cpu << " byte " << i;
    }
  }
  for (const auto &a : live) free_percpu(a.p);
  EXPECT_EQ(h.allocations().live_percpu, 0);
}

TEST_F(percpu, refused_sizes_and_injected_faults_give_null) {
  EXPECT_EQ(__alloc_percpu(0, 8), nullptr);
  EXPECT_EQ(__alloc_percpu(kern::PCPU_UNIT_SIZE + 1, 8), nullptr);
  h.fail_next(sim::fault::alloc_percpu);
  EXPECT_EQ(alloc_percpu(int), nullptr);
  int *c = alloc_percpu(int);
  ASSERT_NE(c, nullptr);
  free_percpu(c);
  free_percpu(nullptr);
  EXPECT_EQ(h.allocations().live_percpu, 0);
}

// An alignment above a cache line is honoured in every CPU's copy, whatever
// the allocations before it left; one above a page, or not a power of two,
// is refused.
TEST_F(percpu, alignment_above_a_cache_line_holds_in_every_copy) {
  void *filler = __alloc_percpu(8, 8);  // the next free block is not page aligned
  ASSERT_NE(filler, nullptr);
  std::vector<void *> live;
  for (size_t align : {size_t(128), size_t(256), size_t(1024), size_t(4096)}) {
    void *p = __alloc_percpu(100, align);
    ASSERT_NE(p, nullptr) << align;
    int cpu;
    for_each_possible_cpu(cpu) EXPECT_EQ((uintptr_t)per_cpu_ptr(p, cpu) % align, 0u) << align << " cpu " << cpu;
    live.push_back(p);
    void *odd = __alloc_percpu(8, 8);  // spoil the next start again
    ASSERT_NE(odd, nullptr);
    live.push_back(odd);
  }
  EXPECT_EQ(__alloc_percpu(8, 2 * PAGE_SIZE), nullptr);
  EXPECT_EQ(__alloc_percpu(8, 96), nullptr);
  for (void *p : live) free_percpu(p);
  free_percpu(filler);
  EXPECT_EQ(h.allocations().live_percpu, 0);
}

TEST(percpu_host, memory_left_allocated_fails_at_host_end) {
  std::vector<std::string> failures;
  {
    auto o = qtest::opts();
    o.on_failure = [&](const std::string &what) { failures.push_back(what); };
    sim::host h{o};
    ASSERT_NE(alloc_percpu(small_rec), nullptr);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "per-CPU memory leaked: 1 allocations");
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer sees a per-CPU allocation's bounds in every CPU's copy.
TEST(percpu_asan, overflow_and_use_after_free_are_reported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::host h{qtest::opts()};
        int *c = alloc_percpu(int);
        volatile char *past = (volatile char *)per_cpu_ptr(c, 2) + sizeof(int);
        (void)*past;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        sim::host h{qtest::opts()};
        u64 *c = alloc_percpu(u64);
        free_percpu(c);
        (void)*(volatile u64 *)per_cpu_ptr(c, 1);
      },
      "use-after-poison");
}
#endif

}  // namespace
