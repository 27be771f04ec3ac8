// The RTNL: one global mutex that serialises network configuration.
#pragma once
#include "kern/mutex.h"

namespace kern {
// The capability clang's analysis tracks for RTNL (the mutex itself is
// private to kern/core/locks.cpp).
struct __capability("mutex") rtnl_capability{};
extern rtnl_capability rtnl_cap;
}  // namespace kern

void rtnl_lock(void) __acquires(kern::rtnl_cap);
void rtnl_unlock(void) __releases(kern::rtnl_cap);
int rtnl_trylock(void) __try_acquires(1, kern::rtnl_cap);
bool rtnl_is_locked(void);
bool rtnl_held_by_me(void);
#define ASSERT_RTNL() BUG_ON(!rtnl_held_by_me())
#define lockdep_rtnl_is_held() rtnl_held_by_me()

namespace kern {
class __scoped_capability rtnl_guard {
 public:
  rtnl_guard() __acquires(kern::rtnl_cap) { rtnl_lock(); }
  ~rtnl_guard() __releases() { rtnl_unlock(); }
  rtnl_guard(const rtnl_guard &) = delete;
  rtnl_guard &operator=(const rtnl_guard &) = delete;
};
}  // namespace kern
