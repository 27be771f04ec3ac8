#include "kern/mutex.h"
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
void rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }
int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
bool rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }
bool rtnl_held_by_me(void) { return mutex_held_by_me(&rtnl_mutex); }
