// Threads as CPUs, and the failure path shared by BUG() and the host checks.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kern/host.h"
#include "kern/mutex.h"
#include "kern/rcupdate.h"
#include "kern/smp.h"

unsigned int nr_cpu_ids = 1;

namespace kern {
thread_local int this_cpu = 0;
thread_local int rcu_depth = 0;
thread_local bool rcu_registered = false;

namespace {
std::atomic<unsigned long> next_thread_id{1};
thread_local unsigned long my_thread_id = 0;
std::mutex failure_mu;
std::function<void(const std::string &)> failure_handler;
}  // namespace

unsigned long thread_id() {
  if (unlikely(my_thread_id == 0)) my_thread_id = next_thread_id.fetch_add(1);
  return my_thread_id;
}

void bug(const char *file, int line, const char *what) {
  char buf[512];
  snprintf(buf, sizeof(buf), "kernel BUG at %s:%d: %s", file, line, what);
  host::report_failure(buf);
  abort();  // BUG() does not return, whatever the handler did
}

namespace host {
void set_cpus(unsigned int n) {
  if (n < 1) n = 1;
  if (n > NR_CPUS) n = NR_CPUS;
  nr_cpu_ids = n;
}

void thread_enter(int cpu) {
  if (!rcu_registered) {
    urcu_memb_register_thread();
    rcu_registered = true;
  }
  this_cpu = cpu;
}

void thread_exit() {
  if (rcu_registered) {
    BUG_ON(rcu_depth != 0);
    urcu_memb_unregister_thread();
    rcu_registered = false;
  }
}

bool thread_registered() { return rcu_registered; }
void set_cpu(int cpu) { this_cpu = cpu; }

void set_failure_handler(std::function<void(const std::string &)> fn) {
  std::lock_guard<std::mutex> g(failure_mu);
  failure_handler = std::move(fn);
}

void report_failure(const std::string &what) {
  std::function<void(const std::string &)> fn;
  {
    std::lock_guard<std::mutex> g(failure_mu);
    fn = failure_handler;
  }
  if (fn) {
    fn(what);
    return;
  }
  fprintf(stderr, "kern: %s\n", what.c_str());
  abort();
}
}  // namespace host
}  // namespace kern
