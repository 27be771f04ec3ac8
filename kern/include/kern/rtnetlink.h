// The RTNL: one global mutex that serialises network configuration.
#pragma once
#include "kern/mutex.h"

void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_trylock(void);
bool rtnl_is_locked(void);
bool rtnl_held_by_me(void);
#define ASSERT_RTNL() BUG_ON(!rtnl_held_by_me())

namespace kern {
class rtnl_guard {
 public:
  rtnl_guard() { rtnl_lock(); }
  ~rtnl_guard() { rtnl_unlock(); }
  rtnl_guard(const rtnl_guard &) = delete;
  rtnl_guard &operator=(const rtnl_guard &) = delete;
};
}  // namespace kern
