// A thread that is no CPU asking for its CPU id is a BUG in a release build
// too: the host's failure handler hears of it, and per-CPU access goes to
// CPU 0's copy rather than before the per-CPU area.
#ifndef NDEBUG
#define NDEBUG  // this file's kern headers as a release build sees them
#endif
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/host.h"
#include "kern/percpu.h"
#include "kern/smp.h"
#include "sim/host.h"

static_assert(!KERN_CHECKS, "this file checks the release build's inline paths");

TEST(release_cpu, a_control_thread_asking_for_its_cpu_is_a_bug) {
  std::vector<std::string> seen;
  sim::host_opts o;
  o.cpus = 4;
  o.on_failure = [&](const std::string &what) { seen.push_back(what); };
  sim::host h{o};
  struct pc {
    unsigned long n;
  };
  pc *p = alloc_percpu(pc);
  ASSERT_NE(p, nullptr);
  struct row {
    const char *what;
    int (*call)(pc *);
  };
  const row rows[] = {
      {"smp_processor_id", [](pc *) { return smp_processor_id(); }},
      {"smp_processor_id", [](pc *q) { return (int)((char *)this_cpu_ptr(q) - (char *)q); }},
  };
  for (const row &r : rows) {
    seen.clear();
    EXPECT_EQ(r.call(p), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(std::string(r.what) + "() on a thread that is not a CPU"), std::string::npos) << seen[0];
  }
  seen.clear();
  h.on_cpu(2, [&] { EXPECT_EQ(this_cpu_ptr(p), per_cpu_ptr(p, 2)); });
  EXPECT_TRUE(seen.empty());
  free_percpu(p);
}
