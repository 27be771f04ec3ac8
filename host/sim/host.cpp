/*
 * Sets up one simulated kernel world for a test and takes it down again. The constructor installs
 * failure handling, resets the services and registers the program runner; the destructor unloads
 * the module, removes devices and namespaces, and reports what is left behind. In between,
 * advance() moves the clock through due timers and work, and on_cpu() runs datapath code; both
 * hand over frames through deliver(). Scripted program runs sit in file-wide state under exec_mu,
 * and the log, parameter, sysfs and proc methods are thin forwards to kern::host.
 */
#include "sim/host.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "kern/errno.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/jiffies.h"
#include "kern/rcupdate.h"
#include "kern/smp.h"
#include "kern/workqueue.h"

namespace sim {

namespace {
// The world's state is process-wide, so a second host would reset it under the first.
bool host_alive = false;

// Scripted program runs; the runner may be called on any thread.
std::mutex exec_mu;
// Used up one per run, oldest first; exec_fallback answers once the queue is empty and stays in
// place.
std::deque<exec_fn> exec_steps;  // exec_mu
exec_fn exec_fallback;           // exec_mu

// The step is taken under the lock but called after its release, so that it may itself call
// exec_push() or exec_default().
int run_program(const exec_call &call) {
  exec_fn fn;
  {
    std::lock_guard<std::mutex> g(exec_mu);
    if (!exec_steps.empty()) {
      fn = std::move(exec_steps.front());
      exec_steps.pop_front();
    } else {
      fn = exec_fallback;
    }
  }
  return fn ? fn(call) : -ENOENT;
}
}  // namespace

// Results use the wait status layout: an exit code sits in the second byte, so exits(3) yields
// 768, while killed(9) yields plain 9. A negative errno means that the program did not start.
exec_fn exits(int status) {
  return [status](const exec_call &) { return status ? status << 8 : 0; };
}
exec_fn killed(int sig) {
  return [sig](const exec_call &) { return sig; };
}
exec_fn not_found() {
  return [](const exec_call &) { return -ENOENT; };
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
  // Copied into the handler, which outlives `opts`. It is installed ahead of the resets because
  // devices_reset_world() may already report leftovers.
  auto on_failure = opts.on_failure;
  kern::host::set_failure_handler([on_failure](const std::string &what) {
    if (on_failure) {
      on_failure(what);
      return;
    }
    fprintf(stderr, "sim: %s\n", what.c_str());
    abort();
  });
  kern::host::set_failure_mode(kern::host::failure_mode::handler);
  kern::host::set_cpus(cpus_);
  // The test's thread is a control thread: registered with RCU, no CPU.
  // Datapath work goes through on_cpu().
  kern::host::thread_enter(-1);
  kern::host::clear_interleavings();
  kern::host::clock_set(INITIAL_JIFFIES);
  kern::host::log_clear();
  kern::host::set_log_limits(0, 0);
  kern::host::set_log_sink(nullptr);
  kern::host::clear_faults();
  kern::host::params_reset();
  kern::host::ipfrag_reset();
  kern::host::files_reset();
  net_attach();
  devices_reset_world();
  kern::host::umh_clear();
  {
    std::lock_guard<std::mutex> g(exec_mu);
    exec_steps.clear();
    exec_fallback = not_found();
  }
  kern::host::umh_set_runner(run_program);
  kern::host::umh_record(true);  // h.execs()
  // The baseline for the leak check in the destructor, so allocations that predate this host are
  // not blamed on it.
  percpu_at_start_ = kern::host::allocations().live_percpu;
}

// The module goes first, while devices and namespaces still exist, so that what remains afterwards
// is a leak. The failure handler stays until the last check has reported.
host::~host() {
  if (kern::host::module_loaded()) {
    int err = kern::host::module_unload();
    if (err) kern::host::report_failure("module unload at host end failed: " + std::to_string(err));
  }
  kern::host::ipfrag_reset();  // reassembly queues die with the namespace
  for (const std::string &f : kern::host::genl_families())
    kern::host::report_failure("generic netlink family still registered at host end: " + f);
  // Looks at the root and at "net"; the "net" directory itself is expected in the root.
  for (const std::string &dir : {std::string(""), std::string("net")})
    for (const std::string &e : kern::host::proc_list(dir))
      if (!(dir.empty() && e == "net"))
        kern::host::report_failure("proc entry still present at host end: " + (dir.empty() ? e : dir + "/" + e));
  devices_teardown();
  for (struct net *n : netns_) kern::host::net_destroy(n);
  netns_.clear();
  net_detach();
  kern::host::umh_clear();
  kern::host::umh_record(false);
  {
    std::lock_guard<std::mutex> g(exec_mu);
    exec_steps.clear();
    exec_fallback = nullptr;
  }
  // Waits for outstanding RCU callbacks, which may still free memory, before the leftovers are
  // counted.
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
  kern::host::set_failure_mode(kern::host::failure_mode::handler);
  kern::host::set_log_sink(nullptr);
  host_alive = false;
}

unsigned long host::now() const { return jiffies; }

// Steps the clock from one due time to the next. From 100, advance(10) with a timer due at 103 and
// work due at 107 stops at 103, 107 and finally 110.
void host::advance(unsigned long ticks) {
  unsigned long target = jiffies + ticks;
  // Timers and delayed work in the order of their due jiffies; at one
  // jiffy the timers (softirq) run before the work (process context).
  for (;;) {
    // Asked afresh on each pass, so a timer or work item queued by an earlier one also runs if it
    // falls due by the target.
    unsigned long due_t, due_w, due;
    bool have_t = kern::host::timers_next_due(&due_t);
    bool have_w = kern::host::wq_next_due(&due_w);
    if (!have_t && !have_w) break;
    due = !have_w || (have_t && time_before_eq(due_t, due_w)) ? due_t : due_w;
    if (time_after(due, target)) break;
    // Overdue items run at the present time; the clock is not set back for them.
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

// A failed read gives the same "" as an empty value. Trailing newlines are stripped.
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

// Counts lines containing the text, not occurrences; log_has() wants the whole line to match.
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
std::string sysfs_path(const std::string &dev, const std::string &attr) { return "/sys/class/net/" + dev + "/" + attr; }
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

// Failure looks like an empty file here; proc_read() returns the error code.
std::string host::proc(const std::string &path) const {
  std::string out;
  if (kern::host::proc_read(path, &out) < 0) return "";
  return out;
}

int host::proc_read(const std::string &path, std::string *out, size_t chunk) const {
  return kern::host::proc_read(path, out, chunk);
}

void host::exec_push(exec_fn step) {
  std::lock_guard<std::mutex> g(exec_mu);
  exec_steps.push_back(std::move(step));
}

void host::exec_default(exec_fn fn) {
  std::lock_guard<std::mutex> g(exec_mu);
  exec_fallback = std::move(fn);
}

std::vector<exec_call> host::execs() const { return kern::host::umh_calls(); }

// The step holds `this`, so it must not run after the host is gone; the destructor clears the
// queue and the fallback.
exec_fn host::creates(std::vector<std::string> names, int status) {
  return [this, names, status](const exec_call &) {
    for (const std::string &n : names) add_dev(n);
    return status ? status << 8 : 0;
  };
}

// Names without a device are skipped, since del_dev() would report them as failures.
exec_fn host::deletes(std::vector<std::string> names, int status) {
  return [this, names, status](const exec_call &) {
    for (const std::string &n : names)
      if (dev(n)) del_dev(n);
    return status ? status << 8 : 0;
  };
}

// The host owns the namespace and destroys it in its destructor.
struct net *host::add_netns() {
  struct net *n = kern::host::net_create();
  netns_.push_back(n);
  return n;
}

namespace {
// Counted per thread, so nesting on one CPU thread does not hold back delivery on another.
thread_local int on_cpu_depth = 0;
}

void host::on_cpu(int cpu, const std::function<void()> &fn) {
  {
    // The inner block ends the CPU and softirq scopes before deliver() is reached.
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
