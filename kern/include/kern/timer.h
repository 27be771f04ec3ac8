// Kernel timers: a function run once, in softirq context, at or after a
// jiffy. Every CPU keeps its own list, ordered by expiry; a timer goes to the
// list of the CPU that arms it (CPU 0's for a control thread) and runs on
// the thread that is that CPU (kern/host.h: the virtual host's advance()
// hands it to that thread, or takes the CPU when no thread holds it; a real
// host's CPU threads run their lists), as softirq work (in_serving_softirq()
// holds; sleeping and locks are checked as in softirq).
//
// A timer never runs on two threads at once. Its callback may re-arm it
// (mod_timer from inside the callback) or free the object it lives in (the
// core keeps which callbacks run apart from the timers). del_timer_sync()
// waits for a running callback; like the kernel's, it must not be called
// from the callback nor while holding a lock that the callback takes.
#pragma once
#include "kern/kernel.h"

struct timer_list {
  unsigned long expires;
  void (*function)(struct timer_list *timer);
  u32 flags;
  // Owned by the timer core, under its lock.
  bool pending;
  bool handed;        // due, handed to its CPU's thread and not started yet (still pending)
  int deleting;       // del_timer_sync in progress; blocks re-arming while it waits
  unsigned long seq;  // arming order among timers due at the same jiffy
  int cpu;            // where it runs: the CPU that armed it (CPU 0 when a control thread did)
};

#define TIMER_DEFERRABLE 0x00080000u
#define TIMER_PINNED 0x00100000u
#define TIMER_IRQSAFE 0x00200000u

void timer_setup(struct timer_list *timer, void (*function)(struct timer_list *), unsigned int flags);

#define from_timer(var, callback_timer, timer_fieldname) \
  container_of(callback_timer, std::remove_pointer_t<decltype(var)>, timer_fieldname)

// Arms (or re-arms) the timer for `expires`; 1 when it was pending, else 0.
int mod_timer(struct timer_list *timer, unsigned long expires);
// Arms a timer that is not pending, for timer->expires.
void add_timer(struct timer_list *timer);
// Disarms a pending timer without waiting; 1 when it was pending.
int del_timer(struct timer_list *timer);
// Disarms and waits for a running callback to return; 1 when it was pending.
int del_timer_sync(struct timer_list *timer);
#define timer_delete del_timer
#define timer_delete_sync del_timer_sync
int timer_pending(const struct timer_list *timer);
