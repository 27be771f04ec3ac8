// Must NOT compile under clang -Wthread-safety -Werror: each case (chosen by
// QEL_TSA_CASE, one compile per case) breaks one lock rule that the
// annotations state. The build's thread_safety check fails if clang accepts
// any case (that rule would not be checked).
#include "kern/mutex.h"
#include "kern/rtnetlink.h"
#include "kern/spinlock.h"

namespace {
[[maybe_unused]] DEFINE_SPINLOCK(stats_lock);
[[maybe_unused]] DEFINE_MUTEX(cfg_mutex);
[[maybe_unused]] unsigned long rx_count __guarded_by(stats_lock);
[[maybe_unused]] int rtnl_value __guarded_by(kern::rtnl_cap);
}  // namespace

#if QEL_TSA_CASE == 1
void unlocked_write() { rx_count++; }  // writing without stats_lock
#elif QEL_TSA_CASE == 2
void lock_leaked(bool c) {
  mutex_lock(&cfg_mutex);
  if (c) return;  // returns with cfg_mutex held
  mutex_unlock(&cfg_mutex);
}
#elif QEL_TSA_CASE == 3
int rtnl_missing() { return rtnl_value; }  // reading without RTNL
#elif QEL_TSA_CASE == 4
void bh_lock_leaked() { spin_lock_bh(&stats_lock); }  // returns with stats_lock held
#else
#error "QEL_TSA_CASE selects the broken rule"
#endif
