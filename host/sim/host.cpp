#include "sim/host.h"

#include <cstdio>
#include <cstdlib>

#include "kern/host.h"
#include "kern/jiffies.h"
#include "kern/rcupdate.h"
#include "kern/smp.h"
#include "kern/workqueue.h"

namespace sim {

namespace {
bool host_alive = false;
}

// Device teardown lives with the device code.
void devices_reset_world();
void devices_teardown();
void net_attach();
void net_detach();

host::host(host_opts opts) : cpus_(opts.cpus) {
  if (host_alive) {
    fprintf(stderr, "sim: only one host at a time\n");
    abort();
  }
  host_alive = true;
  auto on_failure = opts.on_failure;
  kern::host::set_failure_handler([on_failure](const std::string &what) {
    if (on_failure) {
      on_failure(what);
      return;
    }
    fprintf(stderr, "sim: %s\n", what.c_str());
    abort();
  });
  kern::host::set_cpus(cpus_);
  // The test's thread is a control thread: registered with RCU, no CPU.
  // Datapath work goes through on_cpu().
  kern::host::thread_enter(-1);
  kern::host::clear_interleavings();
  kern::host::clock_set(INITIAL_JIFFIES);
  kern::host::log_clear();
  kern::host::clear_faults();
  kern::host::params_reset();
  kern::host::ipfrag_reset();
  kern::host::files_reset();
  net_attach();
  devices_reset_world();
  percpu_at_start_ = kern::host::allocations().live_percpu;
}

host::~host() {
  if (kern::host::module_loaded()) {
    int err = kern::host::module_unload();
    if (err) kern::host::report_failure("module unload at host end failed: " + std::to_string(err));
  }
  kern::host::ipfrag_reset();  // reassembly queues die with the namespace
  devices_teardown();
  net_detach();
  rcu_barrier();
  unsigned long when;
  if (kern::host::wq_next_due(&when)) kern::host::report_failure("delayed work still pending at host end");
  if (kern::host::timers_pending()) kern::host::report_failure("timer still armed at host end");
  // LeakSanitizer sees kmalloc's objects but not the per-CPU area's.
  long percpu = kern::host::allocations().live_percpu - percpu_at_start_;
  if (percpu > 0) kern::host::report_failure("per-CPU memory leaked: " + std::to_string(percpu) + " allocations");
  kern::host::clear_faults();
  kern::host::clear_interleavings();
  kern::host::files_reset();
  kern::host::set_failure_handler(nullptr);
  host_alive = false;
}

unsigned long host::now() const { return jiffies; }

void host::advance(unsigned long ticks) {
  unsigned long target = jiffies + ticks;
  // Timers and delayed work in the order of their due jiffies; at one
  // jiffy the timers (softirq) run before the work (process context).
  for (;;) {
    unsigned long due_t, due_w, due;
    bool have_t = kern::host::timers_next_due(&due_t);
    bool have_w = kern::host::wq_next_due(&due_w);
    if (!have_t && !have_w) break;
    due = !have_w || (have_t && time_before_eq(due_t, due_w)) ? due_t : due_w;
    if (time_after(due, target)) break;
    if (time_after(due, jiffies)) kern::host::clock_set(due);
    kern::host::timers_run_due(jiffies);
    kern::host::wq_run_due(jiffies);
    deliver();
  }
  kern::host::clock_set(target);
  deliver();
}

int host::load(const std::string &args) { return kern::host::module_load(args); }
int host::unload() { return kern::host::module_unload(); }
bool host::loaded() const { return kern::host::module_loaded(); }

int host::param_set(const std::string &name, const std::string &value) { return kern::host::param_write(name, value); }

std::string host::param_get(const std::string &name) {
  std::string out;
  if (kern::host::param_read(name, &out) < 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void host::params_reset() { kern::host::params_reset(); }

std::vector<log_line> host::log() const { return kern::host::log(); }

std::vector<std::string> host::log_texts() const {
  std::vector<std::string> out;
  for (auto &l : kern::host::log()) out.push_back(l.text);
  return out;
}

size_t host::log_count(const std::string &needle) const {
  size_t n = 0;
  for (auto &l : kern::host::log())
    if (l.text.find(needle) != std::string::npos) n++;
  return n;
}

bool host::log_has(const std::string &line) const {
  for (auto &l : kern::host::log())
    if (l.text == line) return true;
  return false;
}

void host::log_clear() { kern::host::log_clear(); }

namespace {
std::string sysfs_path(const std::string &dev, const std::string &attr) {
  return "/sys/class/net/" + dev + "/" + attr;
}
}  // namespace

void host::sysfs_set(const std::string &dev, const std::string &attr, const std::string &text) {
  kern::host::file_set(sysfs_path(dev, attr), text);
}
void host::sysfs_remove(const std::string &dev, const std::string &attr) {
  kern::host::file_remove(sysfs_path(dev, attr));
}
void host::sysfs_restore(const std::string &dev, const std::string &attr) {
  kern::host::file_restore(sysfs_path(dev, attr));
}

void host::fail_next(fault kind, int count) { kern::host::fail_next(kind, count); }

namespace {
thread_local int on_cpu_depth = 0;
}

void host::on_cpu(int cpu, const std::function<void()> &fn) {
  {
    kern::host::cpu_scope as_cpu(cpu);
    kern::host::softirq_scope softirq;
    on_cpu_depth++;
    fn();
    on_cpu_depth--;
  }
  // What fn put on wires arrives before the outermost call returns.
  if (on_cpu_depth == 0) deliver();
}

}  // namespace sim
