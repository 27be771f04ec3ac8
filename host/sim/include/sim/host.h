// The virtual host: a fresh kernel world per instance (devices, clock, log,
// parameters, fault injection) in which the module is loaded and driven
// through its real interfaces. One instance at a time per process.
#pragma once
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "kern/host.h"
#include "kern/types.h"

struct net_device;

namespace sim {

using fault = kern::host::fault;
using log_line = kern::host::log_line;

struct host_opts {
  unsigned int cpus = 4;
  // Failures of the kernel world (a device unregistered with references
  // held, BUG(), work left pending or per-CPU memory left allocated at host
  // end). Default: print and abort.
  std::function<void(const std::string &)> on_failure{};
};

struct dev_opts {
  unsigned int mtu = 1500;
  std::array<u8, 6> mac{};   // all zero: a random locally administered address
  std::string alias{};       // interface alias, empty for none
  bool dellink = true;       // the link type offers a delete operation
};

class host {
 public:
  explicit host(host_opts opts = {});
  ~host();
  host(const host &) = delete;
  host &operator=(const host &) = delete;

  // --- devices (registered under RTNL through the real notifier chain)
  struct net_device &add_dev(const std::string &name, dev_opts opts = {});
  struct net_device &add_bridge(const std::string &name, dev_opts opts = {});
  void del_dev(struct net_device &dev);  // unregisters and frees; refcount must balance
  void del_dev(const std::string &name);
  int set_mtu(struct net_device &dev, unsigned int mtu);  // NETDEV_CHANGEMTU
  void set_alias(struct net_device &dev, const std::string &alias);
  struct net_device *dev(const std::string &name);  // NULL when absent
  std::vector<std::string> dev_names();

  // --- clock and work
  unsigned long now() const;
  // Moves the clock forward, running every delayed work item at its due
  // jiffy, in order.
  void advance(unsigned long ticks);
  void run_pending() { advance(0); }

  // --- the module
  int load(const std::string &args = "");
  int unload();
  bool loaded() const;
  int param_set(const std::string &name, const std::string &value);
  std::string param_get(const std::string &name);  // text without the newline; "" when unreadable
  void params_reset();

  // --- kernel log
  std::vector<log_line> log() const;
  std::vector<std::string> log_texts() const;
  size_t log_count(const std::string &needle) const;  // lines containing needle
  bool log_has(const std::string &line) const;          // a line equal to line
  void log_clear();

  // --- faults and allocation accounting
  void fail_next(fault kind, int count = 1);
  // The n-th allocation attempt from now (any kind) fails; see kern/host.h.
  void fail_nth(long n) { kern::host::fail_nth(n); }
  bool fail_nth_pending() const { return kern::host::fail_nth_pending(); }
  kern::host::alloc_stats allocations() const { return kern::host::allocations(); }

  // --- CPUs: run fn on this thread as CPU `cpu` in softirq context, as the
  // datapath runs (the receive path and timers). The test's own thread is a
  // control thread without a CPU id.
  void on_cpu(int cpu, const std::function<void()> &fn);

  unsigned int cpus() const { return cpus_; }

 private:
  unsigned int cpus_;
  long percpu_at_start_;  // per-CPU allocations live before this host
};

}  // namespace sim
