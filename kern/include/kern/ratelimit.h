// Rate limiting of messages: at most `burst` per `interval` jiffies per state.
// A state is taken with a try-lock: a caller that finds it busy is refused.
#pragma once
#include <cstdarg>

#include "kern/jiffies.h"
#include "kern/spinlock.h"

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10
#define RATELIMIT_MSG_ON_RELEASE (1UL << 0)  // report suppressed messages only at ratelimit_state_exit

struct ratelimit_state {
  raw_spinlock_t lock;
  int interval;
  int burst;
  int printed;
  int missed;
  unsigned long begin;
  unsigned long flags;
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
  { __SPIN_LOCK_UNLOCKED(name.lock), (interval_init), (burst_init), 0, 0, 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
  struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst);
static inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned long flags) { rs->flags = flags; }
void ratelimit_state_exit(struct ratelimit_state *rs);

// Returns 1 when the caller may print, 0 when suppressed.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
