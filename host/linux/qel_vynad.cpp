// qel_vynad: the module on the interfaces of the network namespace it runs
// in. Started like a module load (`qel_vynad [--socket NAME] [--cpus N]
// [param=value ...]`), served until SIGINT or SIGTERM, then unloaded.
//
// Start: the kernel world (CPUs, log, clock), the mirror of the namespace's
// links, addresses and routes, the workers, the steal table and the host's
// share, then the module load, then the control socket; ready when the
// socket accepts. Stop: the reverse.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kern/host.h"
#include "kern/jiffies.h"
#include "qel_host_uapi.h"
#include "qel_linux/ctl_host_family.h"
#include "qel_linux/ctl_server.h"
#include "qel_linux/daemon_opts.h"
#include "qel_linux/dmn.h"
#include "qel_linux/umh_spawn.h"

namespace {

std::string read_file(const char *path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void say(const std::string &line) {
  std::string l = line + "\n";
  ssize_t n = write(2, l.data(), l.size());
  (void)n;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qel_linux::daemon_opts opts;
  std::string usage = qel_linux::parse_daemon_args(args, &opts);
  if (!usage.empty()) {
    say("qel_vynad: " + usage);
    return 2;
  }
  uint64_t eff = 0;
  if (!qel_linux::parse_cap_eff(read_file("/proc/self/status"), &eff)) {
    say("qel_vynad: cannot read the capabilities of this process");
    return 1;
  }
  std::string lacks = qel_linux::missing_capabilities(eff);
  if (!lacks.empty()) {
    say("qel_vynad: needs " + lacks + " (run as root or with these capabilities)");
    return 1;
  }

  // Signals are taken synchronously by the main thread; every thread
  // started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  unsigned int cpus = qel_linux::worker_count(opts.cpus, (unsigned int)sysconf(_SC_NPROCESSORS_ONLN));
  kern::host::set_cpus(cpus);
  kern::host::thread_enter(-1);
  kern::host::set_log_sink([](int level, const std::string &text) { say("<" + std::to_string(level) + ">" + text); });
  kern::host::set_failure_mode(kern::host::failure_mode::warning);
  kern::host::set_unregister_waits(true);
  kern::host::clock_use_real();
  kern::host::net_init();
  kern::host::set_host_stack_owns_local(true);

  qel_linux::clockwork clock;
  qel_linux::workers work(cpus, qel_linux::daemon_ring_opts(), opts.busy_poll_us);
  qel_linux::mirror mirror;
  qel_linux::steal steal;
  kern::host::set_wakeup([&](int cpu) {
    if (cpu < 0) clock.wake();
    else work.wake(cpu);
  });
  clock.start();
  work.start();
  kern::host::set_hook_observer([&](struct net_device *dev, bool registered) { work.hook_changed(dev, registered); });

  // The steal table and the TUN device first: the mirror's first dump then
  // sees the TUN device, and every refresh the mirror asks for finds the
  // table open.
  std::string why;
  int err = steal.open("qel_vyna", &why);
  if (err) {
    say("qel_vynad: " + why);
    return 1;
  }
  mirror.on_change([&] { steal.refresh(); });
  err = mirror.start(&why);
  if (err) {
    say("qel_vynad: " + why);
    steal.close();
    return 1;
  }
  work.set_rx_peek(qel_linux::steal::peek);
  kern::host::set_rx_sink(qel_linux::steal::sink);
  kern::host::umh_set_runner([&](const kern::host::umh_call &c) {
    int r = qel_linux::umh_spawn(c.path, c.argv, c.envp);
    mirror.sync_barrier();  // the program's devices are registered before the caller looks
    return r;
  });

  auto teardown = [&] {
    kern::host::set_rx_sink(nullptr);
    work.set_rx_peek(nullptr);
    mirror.stop();  // no more refreshes from its thread
    steal.close();
    work.stop();
    clock.stop();
    kern::host::set_hook_observer(nullptr);
    kern::host::set_wakeup(nullptr);
    kern::host::umh_set_runner(nullptr);
  };

  err = kern::host::module_load(opts.params);
  if (err) {
    say(std::string("qel_vynad: module load failed: ") + strerror(-err));
    teardown();
    return 1;
  }
  steal.refresh();
  err = qel::ctl::host_family_register();
  qel::ctl::server_opts so;
  so.name = opts.socket;
  so.after_request = [&] { steal.refresh(); };
  qel::ctl::server ctl(so);
  if (!err) err = ctl.start();
  if (err) {
    say("qel_vynad: control socket @" + opts.socket + ": " + strerror(-err));
    ctl.stop();
    qel::ctl::host_family_unregister();
    kern::host::module_unload();
    teardown();
    return 1;
  }
  say("qel_vynad: ready on @" + opts.socket + " (" + std::to_string(cpus) + " workers)");
  qel_linux::notify_service_manager(getenv("NOTIFY_SOCKET"), "READY=1");

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  qel_linux::notify_service_manager(getenv("NOTIFY_SOCKET"), "STOPPING=1");
  say(std::string("qel_vynad: ") + strsignal(sig) + ", unloading");
  ctl.stop();
  qel::ctl::host_family_unregister();
  // The module's unload looks at the interfaces (its offload bridges, by
  // name and alias): they are as the host has them now.
  mirror.resync();
  err = kern::host::module_unload();
  teardown();
  if (err) {
    say(std::string("qel_vynad: unload failed: ") + strerror(-err));
    return 1;
  }
  return 0;
}
