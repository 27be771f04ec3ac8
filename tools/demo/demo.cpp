// ./run demo [param=value ...]: loads the module in the virtual host with
// the given parameters (as a module load takes them), shows the kernel log
// and the parameter values, unloads, and shows the unload lines.
#include <cstdio>
#include <string>

#include "kern/moduleparam.h"
#include "sim/host.h"

static const char *level_name(int level) {
  static const char *names[] = {"emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"};
  return level >= 0 && level < 8 ? names[level] : "?";
}

static size_t print_log(const sim::host &h, size_t from) {
  auto log = h.log();
  for (size_t i = from; i < log.size(); i++) printf("  [%-5s] %s\n", level_name(log[i].level), log[i].text.c_str());
  return log.size();
}

int main(int argc, char **argv) {
  std::string args;
  for (int i = 1; i < argc; i++) {
    if (i > 1) args += ' ';
    args += argv[i];
  }
  sim::host h;
  printf("== load%s%s\n", args.empty() ? "" : ": ", args.c_str());
  int err = h.load(args);
  size_t seen = print_log(h, 0);
  if (err) {
    printf("load failed: %d\n", err);
    return 1;
  }
  printf("== parameters\n");
  for (struct kernel_param *kp : kern::host::params()) {
    std::string v = h.param_get(kp->name);
    printf("  %-22s %s  (%s)\n", kp->name, v.c_str(), (kp->perm & 0222) ? "rw" : "ro");
  }
  printf("== unload\n");
  err = h.unload();
  print_log(h, seen);
  if (err) {
    printf("unload failed: %d\n", err);
    return 1;
  }
  return 0;
}
