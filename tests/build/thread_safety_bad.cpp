// Must NOT compile under clang -Wthread-safety -Werror: each function breaks
// a lock rule that the annotations state. The build's thread_safety check
// fails if clang accepts this file (the analysis would not be running).
#include "kern/mutex.h"
#include "kern/rtnetlink.h"
#include "kern/spinlock.h"

namespace {
DEFINE_SPINLOCK(stats_lock);
DEFINE_MUTEX(cfg_mutex);
unsigned long rx_count __guarded_by(stats_lock);
int rtnl_value __guarded_by(kern::rtnl_cap);
}  // namespace

void unlocked_write() { rx_count++; }  // writing without stats_lock

void lock_leaked(bool c) {
  mutex_lock(&cfg_mutex);
  if (c) return;  // returns with cfg_mutex held
  mutex_unlock(&cfg_mutex);
}

int rtnl_missing() { return rtnl_value; }  // reading without RTNL
