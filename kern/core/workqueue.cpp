// The system workqueue. Pending delayed work is kept in one list under one
// mutex; whoever drives the clock (the simulator's advance(), or the Linux
// host's worker thread) runs due items. An item never runs on two threads at
// once; cancel_delayed_work_sync waits for a running instance and refuses
// re-queueing while it waits, which defeats self re-arming.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kern/context.h"
#include "kern/host.h"
#include "kern/jiffies.h"
#include "kern/workqueue.h"

namespace kern {
void wakeup_call(int cpu);  // core/time.cpp
}

struct workqueue_struct {
  const char *name;
};

namespace {
workqueue_struct system_wq_obj{"events"};

std::mutex wq_mu;
std::condition_variable wq_cv;
std::vector<struct delayed_work *> pending;  // under wq_mu
unsigned long queue_seq;                     // under wq_mu

void remove_pending_locked(struct delayed_work *dw) {
  auto it = std::find(pending.begin(), pending.end(), dw);
  if (it != pending.end()) pending.erase(it);
  dw->pending = false;
}

struct delayed_work *earliest_locked();

// Arms dw; true when that makes the earliest due item earlier (or the
// first): a host sleeping until the next item must wake.
bool arm_locked(struct delayed_work *dw, unsigned long delay) {
  struct delayed_work *before = earliest_locked();
  unsigned long before_due = before ? before->expires : 0;
  dw->expires = jiffies + delay;
  dw->seq = ++queue_seq;
  if (!dw->pending) {
    dw->pending = true;
    pending.push_back(dw);
  }
  wq_cv.notify_all();
  return !before || time_before(dw->expires, before_due);
}

// Earliest due item that is not running: by expiry (wrap-safe), then by
// queueing order.
struct delayed_work *earliest_locked() {
  struct delayed_work *best = nullptr;
  for (auto *dw : pending) {
    if (dw->running) continue;
    if (!best || time_before(dw->expires, best->expires) || (dw->expires == best->expires && dw->seq < best->seq))
      best = dw;
  }
  return best;
}
}  // namespace

struct workqueue_struct *system_wq = &system_wq_obj;

namespace kern {
void init_delayed_work(struct delayed_work *dw, work_func_t f) {
  std::lock_guard<std::mutex> g(wq_mu);
  dw->work.func = f;
  dw->expires = 0;
  dw->pending = false;
  dw->running = false;
  __atomic_store_n(&dw->canceling, 0, __ATOMIC_RELAXED);
  dw->seq = 0;
}
}  // namespace kern

bool queue_delayed_work(struct workqueue_struct *, struct delayed_work *dw, unsigned long delay) {
  bool earlier;
  {
    std::lock_guard<std::mutex> g(wq_mu);
    if (dw->pending || __atomic_load_n(&dw->canceling, __ATOMIC_RELAXED)) return false;
    earlier = arm_locked(dw, delay);
  }
  if (earlier) kern::wakeup_call(-1);
  return true;
}

bool mod_delayed_work(struct workqueue_struct *, struct delayed_work *dw, unsigned long delay) {
  bool was, earlier;
  {
    std::lock_guard<std::mutex> g(wq_mu);
    was = dw->pending;
    if (__atomic_load_n(&dw->canceling, __ATOMIC_RELAXED)) return was;
    earlier = arm_locked(dw, delay);
  }
  if (earlier) kern::wakeup_call(-1);
  return was;
}

bool cancel_delayed_work(struct delayed_work *dw) {
  std::lock_guard<std::mutex> g(wq_mu);
  bool was = dw->pending;
  remove_pending_locked(dw);
  return was;
}

bool cancel_delayed_work_sync(struct delayed_work *dw) {
  might_sleep();  // waits for a running instance
  std::unique_lock<std::mutex> g(wq_mu);
  bool was = dw->pending || dw->running;
  __atomic_fetch_add(&dw->canceling, 1, __ATOMIC_RELAXED);
  remove_pending_locked(dw);
  wq_cv.wait(g, [dw] { return !dw->running; });
  remove_pending_locked(dw);
  __atomic_fetch_sub(&dw->canceling, 1, __ATOMIC_RELAXED);
  return was;
}

bool delayed_work_pending(const struct delayed_work *dw) {
  std::lock_guard<std::mutex> g(wq_mu);
  return dw->pending;
}

namespace kern::host {
bool wq_next_due(unsigned long *when) {
  std::lock_guard<std::mutex> g(wq_mu);
  struct delayed_work *dw = earliest_locked();
  if (!dw) return false;
  *when = dw->expires;
  return true;
}

int wq_run_due(unsigned long now) {
  int ran = 0;
  for (;;) {
    struct delayed_work *dw;
    {
      std::lock_guard<std::mutex> g(wq_mu);
      dw = earliest_locked();
      if (!dw || time_after(dw->expires, now)) break;
      remove_pending_locked(dw);
      dw->running = true;
    }
    dw->work.func(&dw->work);
    {
      std::lock_guard<std::mutex> g(wq_mu);
      dw->running = false;
    }
    wq_cv.notify_all();
    ran++;
  }
  return ran;
}

}  // namespace kern::host
