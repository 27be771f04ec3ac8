// Inside kern: who is which CPU, and the timers handed to a CPU's thread.
//
// Being CPU n is exclusive: one thread at a time holds it, as a real CPU
// runs one context at a time. A thread takes CPU n with thread_enter(n),
// a thread_scope or a cpu_scope (waiting while another thread holds it) and
// may hold several (a cpu_scope inside another CPU's scope); it gives CPU n
// up when the last of those ends, and CPU n's sk_buff cache with it.
//
// A timer runs on the thread that is its CPU. When its due time comes and
// another thread holds the CPU, the timer is handed to that thread, which
// runs it at its next poll point (kern::host::cpu_run_timers, the end of its
// outermost softirq_scope, or while it waits to take a CPU or for a handed
// timer of its own); the thread that handed it waits until it ran. So a
// thread that holds a CPU must reach a poll point while others advance the
// clock, or they wait for it (the deadlock rule).
//
// One mutex (mu) guards the CPU slots and the timer core's lists; one
// condition variable (cv) is told of every change either makes.
#pragma once
#include <condition_variable>
#include <mutex>

#include "kern/context.h"
#include "kern/smp.h"

namespace kern::sched {
extern std::mutex mu;
extern std::condition_variable cv;

// Timers handed to each CPU and not run yet (written under mu; read without
// it at the poll points, so that a poll with nothing handed costs one load).
extern int handed[NR_CPUS];

// Under mu. A CPU the calling thread may run as now: free, or its own.
bool cpu_available_locked(int cpu);
// Takes (or takes once more) a CPU that cpu_available_locked allowed.
void cpu_take_locked(int cpu);
// Gives one hold back; the last one frees the CPU and its sk_buff cache.
void cpu_put_locked(int cpu);
// The CPUs the calling thread holds, as a mask of CPU ids.
unsigned long long cpus_held();

// Runs, on the calling thread, the timers handed to the CPUs it holds
// (timer.cpp). Called with g locked; unlocks around each callback. Returns
// how many ran.
int run_handed_locked(std::unique_lock<std::mutex> &g);
// The same from outside the lock, for the poll points.
[[gnu::cold]] int poll_slow();
static inline void poll() {
  int cpu = this_cpu;
  if (cpu >= 0 && unlikely(__atomic_load_n(&handed[cpu], __ATOMIC_RELAXED) != 0)) poll_slow();
}
}  // namespace kern::sched

namespace kern {
// Gives up the calling thread's claim on CPU cpu's sk_buff cache, if it has
// one (net/skbuff.cpp), so that the CPU's next holder takes it.
void skb_cpu_cache_release(int cpu);
}  // namespace kern
