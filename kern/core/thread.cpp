// Threads as CPUs, their execution context, and the failure path shared by
// BUG() and the host checks.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/sched.h"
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

// --- CPU ownership (core/sched.h)
namespace sched {
std::mutex mu;
std::condition_variable cv;
int handed[NR_CPUS];
}  // namespace sched

namespace {
struct cpu_slot {
  unsigned long owner = 0;  // kern thread id of the holder, 0: free
  int depth = 0;            // holds the owner has taken
};
cpu_slot slots[NR_CPUS];               // under sched::mu
thread_local unsigned long long held;  // CPUs this thread holds (bit n: CPU n)
thread_local int base_cpu = -1;        // the CPU thread_enter/set_cpu/thread_scope made this thread

void check_cpu_id(int cpu) {
  if (cpu >= NR_CPUS) bug(__FILE__, __LINE__, "CPU id beyond NR_CPUS");
}

// Gives up every CPU a thread still holds when it ends.
struct holder_at_exit {
  ~holder_at_exit() {
    std::lock_guard<std::mutex> g(sched::mu);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
      if (!(held >> cpu & 1)) continue;
      slots[cpu].depth = 1;
      sched::cpu_put_locked(cpu);
    }
  }
};
thread_local holder_at_exit holder;

// Takes CPU cpu for the calling thread, waiting while another thread holds
// it. While it waits it runs the timers handed to the CPUs it holds already,
// so two threads that each wait for the other's CPU do not deadlock on them.
void cpu_acquire(int cpu) {
  if (cpu < 0) return;
  check_cpu_id(cpu);
  std::unique_lock<std::mutex> g(sched::mu);
  while (!sched::cpu_available_locked(cpu)) {
    if (sched::run_handed_locked(g)) continue;
    sched::cv.wait(g);
  }
  sched::cpu_take_locked(cpu);
}

void cpu_release(int cpu) {
  if (cpu < 0) return;
  std::lock_guard<std::mutex> g(sched::mu);
  sched::cpu_put_locked(cpu);
}

// The CPU the thread is, outside any cpu_scope: the old one is given up
// before the new one is taken (the thread migrates; it never waits for a
// CPU while holding its previous one).
void set_base_cpu(int cpu) {
  if (cpu != base_cpu) {
    cpu_release(base_cpu);
    base_cpu = -1;
    cpu_acquire(cpu);
    base_cpu = cpu;
  }
  this_cpu = cpu;
}
}  // namespace

namespace sched {
bool cpu_available_locked(int cpu) {
  unsigned long owner = slots[cpu].owner;
  return owner == 0 || owner == thread_id();
}

void cpu_take_locked(int cpu) {
  (void)&holder;  // registers the release at thread exit
  cpu_slot &s = slots[cpu];
  s.owner = thread_id();
  s.depth++;
  held |= 1ULL << cpu;
}

void cpu_put_locked(int cpu) {
  cpu_slot &s = slots[cpu];
  if (s.owner != thread_id() || s.depth <= 0)
    bug(__FILE__, __LINE__, "a CPU given up by a thread that does not hold it");
  if (--s.depth) return;
  // The cache goes before the CPU: its next holder finds it free.
  skb_cpu_cache_release(cpu);
  s.owner = 0;
  held &= ~(1ULL << cpu);
  cv.notify_all();
}

unsigned long long cpus_held() { return held; }
}  // namespace sched

namespace host {
void set_cpus(unsigned int n) {
  if (n < 1) n = 1;
  if (n > NR_CPUS) n = NR_CPUS;
  nr_cpu_ids = n;
}

void thread_enter(int cpu) {
  registrar.enter();
  set_base_cpu(cpu);
}

void thread_exit() {
  registrar.leave();
  set_base_cpu(-1);
}

bool thread_registered() { return rcu_registered; }
void set_cpu(int cpu) { set_base_cpu(cpu); }
int current_cpu() { return this_cpu; }
bool cpu_taken(int cpu) {
  if (cpu < 0 || cpu >= NR_CPUS) return false;
  std::lock_guard<std::mutex> g(sched::mu);
  return slots[cpu].owner != 0;
}

thread_scope::thread_scope(int cpu) : old_cpu_(this_cpu), old_base_(base_cpu) { thread_enter(cpu); }
thread_scope::~thread_scope() {
  set_base_cpu(old_base_);
  this_cpu = old_cpu_;
}

cpu_scope::cpu_scope(int cpu) : old_cpu_(this_cpu), cpu_(cpu) {
  cpu_acquire(cpu);
  this_cpu = cpu;
}
cpu_scope::~cpu_scope() {
  this_cpu = old_cpu_;
  cpu_release(cpu_);
}

softirq_scope::softirq_scope() { softirq_serving++; }
// The end of the outermost softirq work is a poll point: timers handed to
// this CPU run here, as the kernel runs pending softirqs on irq exit.
softirq_scope::~softirq_scope() {
  if (--softirq_serving == 0) sched::poll();
}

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
