// The usermode helper: the host decides what a program does (a scripted
// outcome in the simulator, posix_spawn on Linux). Recording each run is a
// test instrument, off unless a host turns it on: a long-running host would
// otherwise keep every run for ever.
#include <mutex>

#include "core/alloc.h"
#include "kern/context.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/umh.h"

namespace {
std::mutex umh_mu;
kern::host::umh_program runner;           // umh_mu
std::vector<kern::host::umh_call> calls;  // umh_mu
bool recording;                           // umh_mu
}  // namespace

int call_usermodehelper(const char *path, char **argv, char **envp, int wait) {
  if ((wait & ~UMH_KILLABLE) != UMH_NO_WAIT) might_sleep();
  // The helper's setup record is a kernel allocation that can fail.
  if (kern::alloc_should_fail(wait == UMH_NO_WAIT ? kern::host::fault::alloc_atomic : kern::host::fault::alloc_kernel))
    return -ENOMEM;
  if (!path || !*path) return -EINVAL;
  kern::host::umh_call call;
  call.path = path;
  for (char **a = argv; a && *a; a++) call.argv.emplace_back(*a);
  for (char **e = envp; e && *e; e++) call.envp.emplace_back(*e);
  call.wait = wait;
  kern::host::umh_program fn;
  {
    std::lock_guard<std::mutex> g(umh_mu);
    if (recording) calls.push_back(call);
    fn = runner;
  }
  int result = fn ? fn(call) : -ENOENT;
  switch (wait & ~UMH_KILLABLE) {
    case UMH_NO_WAIT: return 0;
    case UMH_WAIT_EXEC: return result < 0 ? result : 0;
    default: return result;
  }
}

namespace kern::host {
void umh_set_runner(umh_program fn) {
  std::lock_guard<std::mutex> g(umh_mu);
  runner = std::move(fn);
}
std::vector<umh_call> umh_calls() {
  std::lock_guard<std::mutex> g(umh_mu);
  return calls;
}
void umh_record(bool on) {
  std::lock_guard<std::mutex> g(umh_mu);
  recording = on;
  if (!on) calls.clear();
}
void umh_clear() {
  std::lock_guard<std::mutex> g(umh_mu);
  calls.clear();
  runner = nullptr;
}
}  // namespace kern::host
