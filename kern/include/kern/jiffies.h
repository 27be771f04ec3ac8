// Time in ticks, HZ = 100. jiffies is a read of the host's clock: a virtual
// counter in the simulator, CLOCK_MONOTONIC in 10 ms ticks on Linux. Both
// start at INITIAL_JIFFIES so that 32-bit wrap bugs show five minutes in.
#pragma once
#include "kern/types.h"

#define HZ 100
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
#define MAX_JIFFY_OFFSET ((long)(~0UL >> 1) - 1)

namespace kern {
extern bool clock_real;              // false: virtual clock
extern unsigned long clock_virtual;  // virtual jiffies, accessed atomically
unsigned long clock_real_jiffies();
static inline unsigned long read_jiffies() {
  if (!__atomic_load_n(&clock_real, __ATOMIC_RELAXED)) return __atomic_load_n(&clock_virtual, __ATOMIC_RELAXED);
  return clock_real_jiffies();
}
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
