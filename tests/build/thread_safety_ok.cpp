// Compiled by clang with -Wthread-safety -Werror (the build's thread_safety
// check): kern's lock types carry capability attributes, so data marked
// __guarded_by a lock can be touched only with that lock held, and a lock
// taken is released on every path. gcc sees empty macros.
#include "kern/mutex.h"
#include "kern/rtnetlink.h"
#include "kern/spinlock.h"

namespace {
DEFINE_SPINLOCK(stats_lock);
DEFINE_MUTEX(cfg_mutex);
unsigned long rx_count __guarded_by(stats_lock);
int cfg_value __guarded_by(cfg_mutex);
int rtnl_value __guarded_by(kern::rtnl_cap);

void bump() __must_hold(stats_lock) { rx_count++; }
}  // namespace

int thread_safety_ok() {
  spin_lock_bh(&stats_lock);
  bump();
  spin_unlock_bh(&stats_lock);
  {
    kern::spin_guard g(&stats_lock);
    rx_count += 2;
  }
  if (spin_trylock(&stats_lock)) {
    rx_count++;
    spin_unlock(&stats_lock);
  }
  mutex_lock(&cfg_mutex);
  int v = cfg_value;
  mutex_unlock(&cfg_mutex);
  {
    kern::mutex_guard g(&cfg_mutex);
    v += cfg_value;
  }
  rtnl_lock();
  v += rtnl_value;
  rtnl_unlock();
  {
    kern::rtnl_guard g;
    v += rtnl_value;
  }
  return v;
}
