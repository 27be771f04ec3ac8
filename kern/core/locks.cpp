#include "kern/mutex.h"
#include "kern/netdevice.h"
#include "kern/rtnetlink.h"

void __mutex_init(struct mutex *m, const char *name) {
  pthread_mutex_init(&m->m, nullptr);
  m->owner = 0;
  m->name = name;
}

namespace {
DEFINE_MUTEX(rtnl_mutex);
}

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }
// Drops the mutex only; rtnl_unlock() also finishes pending unregistrations.
void __rtnl_unlock(void) {
  ASSERT_RTNL();
  mutex_unlock(&rtnl_mutex);
}
// As in the kernel, releasing RTNL runs the netdevice todo (which drops the
// mutex itself and then waits for the unregistered devices' references).
void rtnl_unlock(void) { netdev_run_todo(); }
int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
bool rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }
bool rtnl_held_by_me(void) { return mutex_held_by_me(&rtnl_mutex); }
