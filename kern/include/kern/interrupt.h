// Bottom halves. Softirq work (the receive path, timers) runs on the thread
// of the CPU it belongs to inside a host-side softirq scope
// (kern::host::softirq_scope); local_bh_disable keeps it away from a
// process-context section. There are no hard interrupts: in_interrupt() is
// in_softirq(). As in the kernel, in_softirq() is also true with bottom
// halves disabled; in_serving_softirq() only while softirq work runs.
#pragma once
#include "kern/context.h"

static inline bool in_serving_softirq(void) { return kern::softirq_serving > 0; }
static inline bool in_softirq(void) { return kern::softirq_serving > 0 || kern::bh_disabled > 0; }
static inline bool in_interrupt(void) { return in_softirq(); }
static inline bool in_task(void) { return kern::softirq_serving == 0; }
static inline void local_bh_disable(void) { kern::bh_disabled++; }
static inline void local_bh_enable(void) { kern::bh_disabled--; }
