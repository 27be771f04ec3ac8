// CPUs. A datapath worker thread is "CPU n" through a thread-local id; the
// number of possible CPUs is fixed when the host starts.
#pragma once
#include "kern/compiler.h"

#define NR_CPUS 64

extern unsigned int nr_cpu_ids;

namespace kern {
extern thread_local int this_cpu;
}

static inline int smp_processor_id(void) { return kern::this_cpu; }
static inline int raw_smp_processor_id(void) { return kern::this_cpu; }
static inline int num_possible_cpus(void) { return (int)nr_cpu_ids; }
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < (int)nr_cpu_ids; (cpu)++)
#define for_each_online_cpu(cpu) for_each_possible_cpu(cpu)
#define get_cpu() smp_processor_id()
#define put_cpu() do {} while (0)
#define preempt_disable() do {} while (0)
#define preempt_enable() do {} while (0)
