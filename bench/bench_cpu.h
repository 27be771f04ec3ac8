// A benchmark thread runs as datapath CPU `cpu` for the length of a run. A
// thread the benchmark library started is registered here and unregistered
// at the end; the main thread is the host's and stays registered.
#pragma once
#include "kern/host.h"

class as_cpu {
 public:
  explicit as_cpu(int cpu) : mine_(!kern::host::thread_registered()) { kern::host::thread_enter(cpu); }
  ~as_cpu() {
    if (mine_) kern::host::thread_exit();
  }
  as_cpu(const as_cpu &) = delete;
  as_cpu &operator=(const as_cpu &) = delete;

 private:
  bool mine_;
};
