// Time in ticks, HZ = 100. jiffies is a variable the host sets: the virtual
// clock in the simulator, a tick from CLOCK_MONOTONIC in 10 ms steps on
// Linux (kern::host::clock_tick). Both start at INITIAL_JIFFIES so that
// 32-bit wrap bugs show five minutes in.
#pragma once
#include "kern/types.h"

#define HZ 100
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
#define MAX_JIFFY_OFFSET ((long)(~0UL >> 1) - 1)

namespace kern {
extern unsigned long jiffies_now;  // set by the host's clock, accessed atomically
static inline unsigned long read_jiffies() { return __atomic_load_n(&jiffies_now, __ATOMIC_RELAXED); }
}  // namespace kern

#define jiffies (::kern::read_jiffies())
#define jiffies_64 ((u64)::kern::read_jiffies())

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)

static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }
static inline unsigned long msecs_to_jiffies(unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
static inline u64 get_jiffies_64(void) { return jiffies_64; }
