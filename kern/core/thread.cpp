// Threads as CPUs, their execution context, and the failure path shared by
// BUG() and the host checks.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kern/context.h"
#include "kern/delay.h"
#include "kern/host.h"
#include "kern/mutex.h"
#include "kern/printk.h"
#include "kern/rcupdate.h"
#include "kern/smp.h"

unsigned int nr_cpu_ids = 1;

namespace kern {
thread_local int this_cpu = -1;
thread_local int rcu_depth = 0;
thread_local bool rcu_registered = false;
thread_local int softirq_serving = 0;
thread_local int bh_disabled = 0;
thread_local int spin_depth = 0;

namespace {
std::atomic<unsigned long> next_thread_id{1};
thread_local unsigned long my_thread_id = 0;
std::mutex failure_mu;
std::function<void(const std::string &)> failure_handler;     // failure_mu
host::failure_mode failure_as = host::failure_mode::handler;  // failure_mu

// The handler hears what; false when there is none.
bool run_failure_handler(const std::string &what) {
  std::function<void(const std::string &)> fn;
  {
    std::lock_guard<std::mutex> g(failure_mu);
    fn = failure_handler;
  }
  if (!fn) return false;
  fn(what);
  return true;
}

// "void ns::name(args)" -> "ns::name": the function as a warning names it.
std::string function_of(const char *pretty) {
  std::string f(pretty);
  size_t paren = f.find('(');
  if (paren != std::string::npos) f.resize(paren);
  size_t space = f.rfind(' ');
  return space == std::string::npos ? f : f.substr(space + 1);
}

// Registration with liburcu lasts as long as the thread: the registrar's
// destructor runs when the thread ends and unregisters it.
struct rcu_registrar {
  bool on = false;
  void enter() {
    if (on) return;
    urcu_memb_register_thread();
    on = true;
    rcu_registered = true;
  }
  void leave() {
    if (!on) return;
    BUG_ON(rcu_depth != 0);
    urcu_memb_unregister_thread();
    on = false;
    rcu_registered = false;
  }
  ~rcu_registrar() { leave(); }
};
thread_local rcu_registrar registrar;
}  // namespace

unsigned long thread_id() {
  if (unlikely(my_thread_id == 0)) my_thread_id = next_thread_id.fetch_add(1);
  return my_thread_id;
}

void rcu_register_for_life() { registrar.enter(); }

void bug(const char *file, int line, const char *what) {
  char buf[512];
  snprintf(buf, sizeof(buf), "kernel BUG at %s:%d: %s", file, line, what);
  // On every host: the log line, the handler (a death test's host still
  // hears it), then the message on stderr and the end, whatever the handler
  // did: BUG() does not return.
  printk(KERN_EMERG "%s\n", buf);
  run_failure_handler(buf);
  fprintf(stderr, "kern: %s\n", buf);
  abort();
}

void might_sleep_failed(const char *file, int line) {
  std::string why;
  auto add = [&why](const std::string &s) { why += why.empty() ? s : ", " + s; };
  if (rcu_depth > 0) add("inside an RCU read section (depth " + std::to_string(rcu_depth) + ")");
  if (spin_depth > 0) add("under a spinlock (" + std::to_string(spin_depth) + " held)");
  if (softirq_serving > 0) add("in softirq context");
  else if (bh_disabled > 0) add("with bottom halves disabled");
  char buf[768];
  snprintf(buf, sizeof(buf), "BUG: sleeping function called from invalid context at %s:%d: %s", file, line,
           why.c_str());
  host::report_failure(buf);
}

void no_cpu_failed(const char *what) {
  host::report_failure(std::string("BUG: ") + what +
                       "() on a thread that is not a CPU (a control thread has no CPU id; "
                       "datapath work runs on a CPU)");
}

namespace host {
void set_cpus(unsigned int n) {
  if (n < 1) n = 1;
  if (n > NR_CPUS) n = NR_CPUS;
  nr_cpu_ids = n;
}

void thread_enter(int cpu) {
  registrar.enter();
  this_cpu = cpu;
}

void thread_exit() {
  registrar.leave();
  this_cpu = -1;
}

bool thread_registered() { return rcu_registered; }
void set_cpu(int cpu) { this_cpu = cpu; }
int current_cpu() { return this_cpu; }

thread_scope::thread_scope(int cpu) : old_cpu_(this_cpu) { thread_enter(cpu); }
thread_scope::~thread_scope() { this_cpu = old_cpu_; }

cpu_scope::cpu_scope(int cpu) : old_cpu_(this_cpu) { this_cpu = cpu; }
cpu_scope::~cpu_scope() { this_cpu = old_cpu_; }

softirq_scope::softirq_scope() { softirq_serving++; }
softirq_scope::~softirq_scope() { softirq_serving--; }

void set_failure_handler(std::function<void(const std::string &)> fn) {
  std::lock_guard<std::mutex> g(failure_mu);
  failure_handler = std::move(fn);
}

void set_failure_mode(failure_mode mode) {
  std::lock_guard<std::mutex> g(failure_mu);
  failure_as = mode;
}

void report_failure(const std::string &what, std::source_location where) {
  failure_mode mode;
  {
    std::lock_guard<std::mutex> g(failure_mu);
    mode = failure_as;
  }
  if (mode == failure_mode::warning) {
    printk(KERN_WARNING "WARNING: at %s:%u %s\n", where.file_name(), (unsigned)where.line(),
           function_of(where.function_name()).c_str());
    printk(KERN_WARNING "%s\n", what.c_str());
    return;
  }
  if (run_failure_handler(what)) return;
  fprintf(stderr, "kern: %s\n", what.c_str());
  abort();
}
}  // namespace host
}  // namespace kern

void msleep(unsigned int msecs) {
  might_sleep();
  struct timespec ts = {(time_t)(msecs / 1000), (long)(msecs % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}
