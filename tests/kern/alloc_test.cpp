// What a host learns and controls about kern's allocations: the n-th
// attempt from now fails whatever its kind, attempts and live objects are
// counted, fail_next still aims at one kind; and the kern world of these
// tests runs without any module registered.
#include <gtest/gtest.h>

#include <thread>

#include "kern/host.h"
#include "kern/percpu.h"
#include "kern/rhashtable.h"
#include "kern/slab.h"
#include "qtest.h"

namespace {

struct obj {
  u32 key;
  struct rhash_head node;
};
const struct rhashtable_params obj_params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(obj, key),
    .head_offset = offsetof(obj, node),
};

class alloc : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
};

// The four allocation points, each the n-th in turn.
TEST_F(alloc, the_nth_attempt_fails_whatever_its_kind) {
  enum which { k_atomic, k_kernel, k_percpu, k_buckets };
  for (int n = 1; n <= 4; n++) {
    SCOPED_TRACE(n);
    h.fail_nth(n);
    bool failed[4];
    void *a = kmalloc(8, GFP_ATOMIC);
    failed[k_atomic] = !a;
    void *k = kzalloc(8, GFP_KERNEL);
    failed[k_kernel] = !k;
    int *p = alloc_percpu(int);
    failed[k_percpu] = !p;
    struct rhashtable ht;
    int err = rhashtable_init(&ht, &obj_params);
    failed[k_buckets] = err != 0;
    for (int i = 0; i < 4; i++) EXPECT_EQ(failed[i], i == n - 1) << "allocation " << i + 1;
    EXPECT_FALSE(h.fail_nth_pending());
    if (!err) rhashtable_destroy(&ht);
    kfree(a);
    kfree(k);
    free_percpu(p);
  }
  // Armed beyond what is attempted: still pending, nothing failed.
  h.fail_nth(3);
  void *x = kmalloc(8, GFP_KERNEL);
  EXPECT_NE(x, nullptr);
  EXPECT_TRUE(h.fail_nth_pending());
  h.fail_nth(0);  // disarmed
  void *y = kmalloc(8, GFP_KERNEL), *z = kmalloc(8, GFP_KERNEL);
  EXPECT_NE(y, nullptr);
  EXPECT_NE(z, nullptr);
  kfree(x);
  kfree(y);
  kfree(z);
}

TEST_F(alloc, fail_next_keeps_aiming_at_its_kind_beside_fail_nth) {
  h.fail_next(sim::fault::alloc_kernel, 2);
  h.fail_nth(2);
  void *a = kmalloc(8, GFP_ATOMIC);  // 1st: of another kind, fine
  void *b = kmalloc(8, GFP_ATOMIC);  // 2nd: fail_nth
  void *c = kmalloc(8, GFP_KERNEL);  // fail_next
  void *d = kmalloc(8, GFP_KERNEL);  // fail_next
  void *e = kmalloc(8, GFP_KERNEL);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(e, nullptr);
  kfree(a);
  kfree(e);
}

TEST_F(alloc, attempts_and_live_objects_are_counted_on_every_thread) {
  auto start = h.allocations();
  void *a = kmalloc(8, GFP_KERNEL);
  int *p = alloc_percpu(int);
  h.fail_nth(1);
  EXPECT_EQ(kmalloc(8, GFP_ATOMIC), nullptr);  // an attempt, not a live object
  void *from_thread = nullptr;
  std::thread t([&] { from_thread = kstrdup("x", GFP_KERNEL); });
  t.join();  // the thread's counts outlive it
  auto mid = h.allocations();
  EXPECT_EQ(mid.attempts - start.attempts, 4);
  EXPECT_EQ(mid.live_kmalloc - start.live_kmalloc, 2);
  EXPECT_EQ(mid.live_percpu - start.live_percpu, 1);
  std::thread u([&] { kfree(from_thread); });  // freed on another thread than it was made
  u.join();
  kfree(a);
  kfree(nullptr);
  free_percpu(p);
  auto end = h.allocations();
  EXPECT_EQ(end.live_kmalloc, start.live_kmalloc);
  EXPECT_EQ(end.live_percpu, start.live_percpu);
}

// A thread's counters are retired when the thread ends, but destructors of
// its other thread-local objects may still allocate or free after that
// (here: one made before the thread's first allocation, so it goes after
// the counters): such late counts still reach the totals.
TEST_F(alloc, frees_late_in_a_threads_exit_are_still_counted) {
  struct frees_at_exit {
    void *p = nullptr;
    ~frees_at_exit() { kfree(p); }
  };
  auto start = h.allocations();
  std::thread t([] {
    static thread_local frees_at_exit late;  // constructed first, destroyed last
    late.p = kmalloc(8, GFP_KERNEL);         // the thread's first count makes its counters
  });
  t.join();
  auto end = h.allocations();
  EXPECT_EQ(end.live_kmalloc, start.live_kmalloc) << "the free in the late destructor was lost";
  EXPECT_EQ(end.attempts - start.attempts, 1);
}

TEST_F(alloc, freeing_what_is_not_a_percpu_allocation_is_a_failure) {
  std::vector<std::string> failures;
  kern::host::set_failure_handler([&](const std::string &what) { failures.push_back(what); });
  u64 *p = alloc_percpu(u64);
  ASSERT_NE(p, nullptr);
  free_percpu(p);
  free_percpu(p);  // twice
  u64 local;
  free_percpu(&local);  // never allocated there
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], "free_percpu: not a per-CPU allocation");
  EXPECT_EQ(failures[1], failures[0]);
  kern::host::set_failure_handler([](const std::string &what) { ADD_FAILURE() << "kernel world: " << what; });
}

// A pointer into a live per-CPU allocation that is not the one alloc_percpu
// returned (a member inside it, another CPU's copy) is refused by
// free_percpu, and the allocation stays live and whole.
TEST_F(alloc, freeing_a_pointer_inside_a_percpu_allocation_is_a_failure) {
  std::vector<std::string> failures;
  kern::host::set_failure_handler([&](const std::string &what) { failures.push_back(what); });
  struct rec {
    u64 a, b;
    u64 tail[20];  // spans three cache lines
  };
  rec *p = alloc_percpu(rec);
  ASSERT_NE(p, nullptr);
  per_cpu_ptr(p, 1)->tail[19] = 77;
  long live = h.allocations().live_percpu;
  struct {
    const char *what;
    void *ptr;
  } const bad[] = {
      {"a member", &p->b},
      {"the member on the next cache line", &p->tail[10]},
      {"another CPU's copy", per_cpu_ptr(p, 1)},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.what);
    failures.clear();
    free_percpu(b.ptr);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "free_percpu: not a per-CPU allocation");
    EXPECT_EQ(h.allocations().live_percpu, live);
  }
  // Still the same allocation: a new one does not land on it.
  rec *q = alloc_percpu(rec);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE((char *)q >= (char *)(p + 1) || (char *)(q + 1) <= (char *)p);
  EXPECT_EQ(per_cpu_ptr(p, 1)->tail[19], 77u);
  free_percpu(q);
  free_percpu(p);
  kern::host::set_failure_handler([](const std::string &what) { ADD_FAILURE() << "kernel world: " << what; });
}

TEST(kern_world, runs_without_a_module) {
  sim::host h{qtest::opts()};
  EXPECT_TRUE(kern::host::params().empty());
  EXPECT_EQ(h.load(), -ENOENT);
  EXPECT_FALSE(h.loaded());
}

}  // namespace
