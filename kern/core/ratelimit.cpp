// Message rate limiting: `burst` messages per `interval` jiffies per state.
#include "kern/ratelimit.h"
#include "kern/printk.h"

// Counts messages per state in windows of jiffies: ___ratelimit returns 1 to let one through or 0
// to drop it, and drops are reported at a later window or at exit, depending on flags.
void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst) {
  spin_lock_init(&rs->lock);
  rs->interval = interval;
  rs->burst = burst;
  rs->printed = 0;
  rs->missed = 0;
  rs->begin = 0;
  rs->flags = 0;
}

void ratelimit_state_exit(struct ratelimit_state *rs) {
  if (!(rs->flags & RATELIMIT_MSG_ON_RELEASE)) return;
  if (rs->missed) {
    printk(KERN_WARNING "%s: %d output lines suppressed due to ratelimiting\n", "ratelimit", rs->missed);
    rs->missed = 0;
  }
}

int ___ratelimit(struct ratelimit_state *rs, const char *func) {
  if (!rs->interval) return 1;
  // Contended: another CPU is deciding for this state; refuse rather than wait.
  if (!raw_spin_trylock(&rs->lock)) return 0;
  unsigned long now = jiffies;
  if (!rs->begin) rs->begin = now;
  // Strictly after: with begin 1000 and interval 250, jiffies 1250 is still the old window and
  // 1251 starts a new one.
  if (time_after(now, rs->begin + (unsigned long)rs->interval)) {
    // With the flag set, missed adds up across windows until ratelimit_state_exit.
    if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
      printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
      rs->missed = 0;
    }
    rs->begin = now;
    rs->printed = 0;
  }
  int ret;
  // A burst of 0 refuses every message that gets here.
  if (rs->burst && rs->burst > rs->printed) {
    rs->printed++;
    ret = 1;
  } else {
    rs->missed++;
    ret = 0;
  }
  raw_spin_unlock(&rs->lock);
  return ret;
}
