// CPUs. A datapath worker thread is "CPU n" through a thread-local id; the
// number of possible CPUs is fixed when the host starts. A control thread
// (genl, notifiers, work, parameter writes) is no CPU: its id is -1, and
// smp_processor_id() or this_cpu_ptr() from it is a BUG in every
// build, release included (reported through the host's failure handler; a
// handler that returns gets CPU 0's id), so that process context never
// writes into a datapath CPU's per-CPU slot behind its back. A host that wants process-context code to
// run as a CPU says so with an explicit scope (kern::host::cpu_scope).
#pragma once
#include "kern/compiler.h"
#include "kern/context.h"

#define NR_CPUS 64

extern unsigned int nr_cpu_ids;

static inline int smp_processor_id(void) {
  int cpu = kern::this_cpu;
  if (unlikely(cpu < 0)) {
    kern::no_cpu_failed("smp_processor_id");
    return 0;  // the handler returned (a test's): go on without corrupting memory
  }
  return cpu;
}
static inline int raw_smp_processor_id(void) { return smp_processor_id(); }
static inline int num_possible_cpus(void) { return (int)nr_cpu_ids; }
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < (int)nr_cpu_ids; (cpu)++)
#define for_each_online_cpu(cpu) for_each_possible_cpu(cpu)
#define get_cpu() smp_processor_id()
#define put_cpu() \
  do {            \
  } while (0)
#define preempt_disable() \
  do {                    \
  } while (0)
#define preempt_enable() \
  do {                   \
  } while (0)
