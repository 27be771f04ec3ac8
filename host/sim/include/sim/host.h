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
struct net;

namespace sim {

using fault = kern::host::fault;
using log_line = kern::host::log_line;

// Programs run through the usermode helper: each run is one exec_call; what
// it does is an exec_fn returning call_usermodehelper's result.
using exec_call = kern::host::umh_call;
using exec_fn = std::function<int(const exec_call &)>;
exec_fn exits(int status);  // exit status (0 -> 0, n -> the wait status n << 8)
exec_fn killed(int sig);    // killed by a signal: the signal number
exec_fn not_found();        // no such program: -ENOENT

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

  // --- procfs: a file's text by its path under /proc ("net/qel_vyna");
  // "" when it cannot be read (proc_read gives the error).
  std::string proc(const std::string &path) const;
  int proc_read(const std::string &path, std::string *out, size_t chunk = 131072) const;

  // --- programs run through the usermode helper. Each run takes the next
  // pushed step; without one, the default (at first: not_found()).
  void exec_push(exec_fn step);
  void exec_default(exec_fn fn);
  std::vector<exec_call> execs() const;  // every run, argv and envp exactly
  // A step that registers these devices (as the program's own requests
  // would, under RTNL through the notifier chain), then exits with status.
  exec_fn creates(std::vector<std::string> names, int status = 0);
  // A step that unregisters these devices (those that exist), then exits.
  exec_fn deletes(std::vector<std::string> names, int status = 0);

  // --- network namespaces besides init_net (freed with the host)
  struct net *add_netns();

  // --- CPUs: run fn on this thread as CPU `cpu` in softirq context, as the
  // datapath runs (the receive path and timers). The test's own thread is a
  // control thread without a CPU id.
  void on_cpu(int cpu, const std::function<void()> &fn);

  unsigned int cpus() const { return cpus_; }

 private:
  unsigned int cpus_;
  long percpu_at_start_;
  std::vector<struct net *> netns_;  // per-CPU allocations live before this host
};

}  // namespace sim
