// The clock: jiffies is a variable (reading it calls no clock). The virtual
// host sets it; a real host ticks it from the monotonic clock.
#include <ctime>
#include <mutex>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/jiffies.h"

namespace kern {
unsigned long jiffies_now = INITIAL_JIFFIES;

namespace {
std::mutex clock_mu;
bool real;                                  // under clock_mu
long long real_base_ns;                     // under clock_mu: the source at clock_use_real
std::function<long long()> source, chosen;  // under clock_mu: in use, and for the next start

long long monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::mutex wake_mu;
std::function<void(int)> wake_fn;  // under wake_mu
bool wake_set;                     // read without wake_mu: an arm pays one load while none is set
}  // namespace

void wakeup_call(int cpu) {
  if (!__atomic_load_n(&wake_set, __ATOMIC_ACQUIRE)) return;
  std::function<void(int)> fn;
  {
    std::lock_guard<std::mutex> g(wake_mu);
    fn = wake_fn;
  }
  if (fn) fn(cpu);
}

namespace host {
void clock_set(unsigned long j) {
  std::lock_guard<std::mutex> g(clock_mu);
  real = false;
  __atomic_store_n(&jiffies_now, j, __ATOMIC_RELAXED);
}

void clock_use_real() {
  std::lock_guard<std::mutex> g(clock_mu);
  source = chosen ? chosen : monotonic_ns;
  real_base_ns = source();
  real = true;
  __atomic_store_n(&jiffies_now, INITIAL_JIFFIES, __ATOMIC_RELAXED);
}

void clock_set_source(std::function<long long()> ns) {
  std::lock_guard<std::mutex> g(clock_mu);
  chosen = std::move(ns);
}

unsigned long clock_tick() {
  std::lock_guard<std::mutex> g(clock_mu);
  unsigned long now = __atomic_load_n(&jiffies_now, __ATOMIC_RELAXED);
  if (!real) return now;
  long long ns = source() - real_base_ns;
  unsigned long j = INITIAL_JIFFIES + (unsigned long)(ns > 0 ? ns / (1000000000LL / HZ) : 0);
  if (time_after(j, now)) {
    __atomic_store_n(&jiffies_now, j, __ATOMIC_RELAXED);
    now = j;
  }
  return now;
}

void set_wakeup(std::function<void(int cpu)> fn) {
  std::lock_guard<std::mutex> g(wake_mu);
  wake_fn = std::move(fn);
  __atomic_store_n(&wake_set, (bool)wake_fn, __ATOMIC_RELEASE);
}
}  // namespace host
}  // namespace kern
