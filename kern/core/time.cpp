#include <ctime>

#include "kern/host.h"
#include "kern/jiffies.h"

namespace kern {
bool clock_real = false;
unsigned long clock_virtual = INITIAL_JIFFIES;
namespace {
struct timespec real_base;
}

unsigned long clock_real_jiffies() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long ms = (ts.tv_sec - real_base.tv_sec) * 1000LL + (ts.tv_nsec - real_base.tv_nsec) / 1000000LL;
  return INITIAL_JIFFIES + (unsigned long)(ms / (1000 / HZ));
}

namespace host {
void clock_set(unsigned long j) {
  __atomic_store_n(&clock_virtual, j, __ATOMIC_RELAXED);
  __atomic_store_n(&clock_real, false, __ATOMIC_RELAXED);
}
void clock_use_real() {
  clock_gettime(CLOCK_MONOTONIC, &real_base);
  __atomic_store_n(&clock_real, true, __ATOMIC_RELEASE);
}
}  // namespace host
}  // namespace kern
