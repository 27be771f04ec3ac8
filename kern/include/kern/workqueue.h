// The system workqueue with delayed work, driven by jiffies. The host runs due
// items (the simulator when its clock advances, Linux on a worker thread).
#pragma once
#include "kern/kernel.h"

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
  work_func_t func;
};

struct delayed_work {
  struct work_struct work;
  // Owned by the workqueue core, under its lock.
  unsigned long expires;
  bool pending;
  bool running;
  int canceling;      // cancel_delayed_work_sync in progress; atomic, like the kernel's work flags
  unsigned long seq;  // queueing order among items due at the same jiffy
};

struct workqueue_struct;
extern struct workqueue_struct *system_wq;

#define INIT_WORK(w, f) \
  do {                  \
    (w)->func = (f);    \
  } while (0)
#define INIT_DELAYED_WORK(dw, f) ::kern::init_delayed_work((dw), (f))
#define to_delayed_work(w) container_of(w, struct delayed_work, work)

namespace kern {
void init_delayed_work(struct delayed_work *dw, work_func_t f);
}

// false when the work was already pending (nothing changes)
bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dw, unsigned long delay);
static inline bool schedule_delayed_work(struct delayed_work *dw, unsigned long delay) {
  return queue_delayed_work(system_wq, dw, delay);
}
// Sets the timer to `delay` whether pending or not; true when it was pending.
bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dw, unsigned long delay);
// Removes a pending timer; true when it was pending. Does not wait.
bool cancel_delayed_work(struct delayed_work *dw);
// Removes a pending timer and waits for a running instance to finish; the
// work cannot re-arm itself meanwhile. Not callable from the work itself.
bool cancel_delayed_work_sync(struct delayed_work *dw);
bool delayed_work_pending(const struct delayed_work *dw);
