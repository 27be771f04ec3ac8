// Allocation-failure sweep: a setup (load the module, then configure it) is
// run once per allocation site it reaches. Attempt k makes the k-th
// allocation of the setup fail (kmalloc of either kind, per-CPU memory, a
// table's buckets: every allocation kern lets a host fail), on a fresh host;
// the sweep ends with the first attempt whose setup makes fewer than k
// allocations, i.e. the one that ran with none failing.
//
// Every attempt must end in one of two ways: the setup absorbs the failure
// and succeeds, or it reports it (a negative errno) and what it did unwinds.
// Either way, once the module is unloaded (or its load failed), the kernel
// world is back where it started: no kmalloc object or per-CPU allocation
// more than before, no delayed work pending, every device's reference count
// as before; and a later load on the same host succeeds. Leaked kmalloc
// objects are named by LeakSanitizer at exit as well.
//
// Later subsystems extend the setup: append a step to the plan.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "qtest.h"

namespace qtest {

struct sweep_step {
  std::string name;
  // 0, or the error that ends the setup here (what a caller would see).
  std::function<int(sim::host &)> run;
};

struct sweep_plan {
  unsigned int cpus = 4;
  // The host's side of the world (devices, peers), made before the count
  // starts: injected faults never hit it.
  std::function<void(sim::host &)> prepare = [](sim::host &) {};
  // Load arguments; the load itself is the first step.
  std::string load_args;
  std::vector<sweep_step> steps;
};

struct sweep_result {
  long sites = 0;                     // allocations the setup makes with none failing
  std::vector<std::string> outcomes;  // per attempt: "k: step -> err" or "k: absorbed"
};

namespace sweep_detail {

struct world {
  long live_kmalloc, live_percpu;
  std::map<std::string, int> refs;  // device name -> reference count
};

inline world snapshot(sim::host &h) {
  rcu_barrier();  // deferred frees have run
  auto a = h.allocations();
  world w{a.live_kmalloc, a.live_percpu, {}};
  kern::rcu_guard g;
  struct net_device *dev;
  for_each_netdev_rcu(&init_net, dev) w.refs[dev->name] = netdev_refcnt_read(dev);
  return w;
}

inline void expect_back_to(sim::host &h, const world &before, const std::string &when) {
  world now = snapshot(h);
  EXPECT_EQ(now.live_kmalloc, before.live_kmalloc) << when << ": kmalloc objects left";
  EXPECT_EQ(now.live_percpu, before.live_percpu) << when << ": per-CPU allocations left";
  EXPECT_EQ(now.refs, before.refs) << when << ": device references";
  unsigned long due;
  EXPECT_FALSE(kern::host::wq_next_due(&due)) << when << ": delayed work still pending";
  EXPECT_EQ(kern::host::timers_pending(), 0) << when << ": timers still armed";
}

// Runs the load and the steps; the first error ends them.
inline int run_setup(sim::host &h, const sweep_plan &plan, std::string *where) {
  *where = "load";
  int err = h.load(plan.load_args);
  if (err) return err;
  for (const auto &s : plan.steps) {
    *where = s.name;
    err = s.run(h);
    if (err) return err;
  }
  return 0;
}

}  // namespace sweep_detail

inline sweep_result alloc_failure_sweep(const sweep_plan &plan, long max_attempts = 10000) {
  sweep_result r;
  for (long k = 1; k <= max_attempts; k++) {
    std::string label = "attempt " + std::to_string(k);
    SCOPED_TRACE(label);
    sim::host h{opts(plan.cpus)};
    plan.prepare(h);
    sweep_detail::world before = sweep_detail::snapshot(h);
    long attempts_before = h.allocations().attempts;

    h.fail_nth(k);
    std::string where;
    int err = sweep_detail::run_setup(h, plan, &where);
    bool hit = !h.fail_nth_pending();
    kern::host::clear_faults();

    if (!hit) {
      // Fewer than k allocations: this run had none failing.
      EXPECT_EQ(err, 0) << "the setup fails at " << where << " without any injected fault";
      r.sites = h.allocations().attempts - attempts_before;
      EXPECT_EQ(r.sites, k - 1);
    } else if (err) {
      EXPECT_LT(err, 0) << where;
      r.outcomes.push_back(std::to_string(k) + ": " + where + " -> " + std::to_string(err));
    } else {
      r.outcomes.push_back(std::to_string(k) + ": absorbed");
    }

    if (h.loaded()) {
      EXPECT_EQ(h.unload(), 0) << label;
    }
    sweep_detail::expect_back_to(h, before, label + (err ? " (failed at " + where + ")" : ""));
    // The world left behind takes a clean load.
    EXPECT_EQ(h.load(plan.load_args), 0) << label << ": a later load";
    if (h.loaded()) {
      EXPECT_EQ(h.unload(), 0);
    }
    sweep_detail::expect_back_to(h, before, label + ", after a later load and unload");

    if (!hit || ::testing::Test::HasFailure()) break;
  }
  return r;
}

}  // namespace qtest
