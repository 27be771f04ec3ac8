// Module parameters, the module's entry points and its reference count.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/module.h"
#include "kern/moduleparam.h"
#include "kern/printk.h"

namespace {
struct param_rec {
  struct kernel_param *kp;
  std::vector<unsigned char> defaults;  // the variable's bytes before any load
  size_t size;
};

// Built during static initialisation, read-only afterwards.
std::vector<param_rec> &registry() {
  static std::vector<param_rec> r;
  return r;
}

struct module *the_module;
int (*module_init_fn)(void);
void (*module_exit_fn)(void);

// The kernel's parameter lock: held around each parameter operation (a
// write, a read, the defaults restored, the load arguments applied) and
// never across the module's init or exit, which may themselves lead to
// parameter writes (a control command during unload).
std::mutex param_mu;
// The module loader's own lock: one load or unload at a time.
std::mutex module_mu;

std::string normalise(const std::string &s) {
  std::string o = s;
  for (char &c : o)
    if (c == '-') c = '_';
  return o;
}

param_rec *find(const std::string &name) {
  std::string n = normalise(name);
  for (auto &r : registry())
    if (normalise(r.kp->name) == n) return &r;
  return nullptr;
}

void params_reset_locked() {
  for (auto &r : registry())
    if (r.kp->arg) memcpy(r.kp->arg, r.defaults.data(), r.size);
}

const char *modname() { return the_module && the_module->name ? the_module->name : "kernel"; }

// Splits insmod-style arguments: name[=value] separated by blanks; a value
// may be wrapped in double quotes.
std::vector<std::pair<std::string, std::pair<bool, std::string>>> split_args(const std::string &args) {
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> out;
  size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && isspace((unsigned char)args[i])) i++;
    if (i >= args.size()) break;
    std::string name, value;
    bool has_value = false;
    while (i < args.size() && !isspace((unsigned char)args[i]) && args[i] != '=') name += args[i++];
    if (i < args.size() && args[i] == '=') {
      has_value = true;
      i++;
      if (i < args.size() && args[i] == '"') {
        i++;
        while (i < args.size() && args[i] != '"') value += args[i++];
        if (i < args.size()) i++;
      } else {
        while (i < args.size() && !isspace((unsigned char)args[i])) value += args[i++];
      }
    }
    out.push_back({name, {has_value, value}});
  }
  return out;
}
}  // namespace

namespace kern {
void register_param(struct kernel_param *kp, size_t size) {
  param_rec r{kp, std::vector<unsigned char>(size), size};
  if (kp->arg) memcpy(r.defaults.data(), kp->arg, size);
  registry().push_back(std::move(r));
}

void register_module_init(struct module *m, int (*fn)(void)) {
  the_module = m;
  module_init_fn = fn;
}

void register_module_exit(struct module *m, void (*fn)(void)) {
  the_module = m;
  module_exit_fn = fn;
}

namespace host {
std::vector<struct kernel_param *> params() {
  std::vector<struct kernel_param *> out;
  for (auto &r : registry()) out.push_back(r.kp);
  return out;
}

int param_write(const std::string &name, const std::string &value) {
  std::lock_guard<std::mutex> g(param_mu);
  param_rec *r = find(name);
  if (!r) return -ENOENT;
  if (!(r->kp->perm & 0222) || !r->kp->ops->set) return -EACCES;
  return r->kp->ops->set(value.c_str(), r->kp);
}

int param_read(const std::string &name, std::string *out) {
  std::lock_guard<std::mutex> g(param_mu);
  param_rec *r = find(name);
  if (!r) return -ENOENT;
  if (!(r->kp->perm & 0444) || !r->kp->ops->get) return -EACCES;
  std::vector<char> buf(PAGE_SIZE, '\0');
  int n = r->kp->ops->get(buf.data(), r->kp);
  if (n < 0) return n;
  out->assign(buf.data(), (size_t)n);
  return n;
}

void params_reset() {
  std::lock_guard<std::mutex> g(param_mu);
  params_reset_locked();
}

int module_load(const std::string &args) {
  std::lock_guard<std::mutex> m(module_mu);
  if (!the_module || !module_init_fn) return -ENOENT;
  if (the_module->loaded) return -EEXIST;
  std::unique_lock<std::mutex> g(param_mu);
  params_reset_locked();  // a new instance of the module starts from its defaults
  for (auto &[name, val] : split_args(args)) {
    param_rec *r = find(name);
    if (!r) {
      printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", modname(), name.c_str());
      continue;
    }
    int err = -EINVAL;
    if (val.first || (r->kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
      err = r->kp->ops->set(val.first ? val.second.c_str() : nullptr, r->kp);
    if (err) {
      printk(KERN_ERR "%s: '%s' invalid for parameter '%s'\n", modname(), val.second.c_str(), name.c_str());
      params_reset_locked();
      return err;
    }
  }
  g.unlock();
  __atomic_store_n(&the_module->refcnt, 0, __ATOMIC_RELAXED);
  int err = module_init_fn();
  if (err) {
    params_reset();
    return err;
  }
  the_module->loaded = true;
  return 0;
}

int module_unload() {
  std::lock_guard<std::mutex> m(module_mu);
  if (!the_module || !the_module->loaded) return -ENOENT;
  if (module_refcount(the_module) > 0) return -EBUSY;
  if (module_exit_fn) module_exit_fn();
  the_module->loaded = false;
  params_reset();
  return 0;
}

bool module_loaded() { return the_module && the_module->loaded; }
}  // namespace host
}  // namespace kern

bool try_module_get(struct module *m) {
  if (!m) return true;
  __atomic_fetch_add(&m->refcnt, 1, __ATOMIC_ACQ_REL);
  return true;
}

void module_put(struct module *m) {
  if (!m) return;
  int v = __atomic_sub_fetch(&m->refcnt, 1, __ATOMIC_ACQ_REL);
  BUG_ON(v < 0);
}

int module_refcount(struct module *m) { return m ? __atomic_load_n(&m->refcnt, __ATOMIC_ACQUIRE) : 0; }

// --- standard parameter operations. The datapath reads parameters without
// the parameter lock (READ_ONCE), so a value is parsed aside and stored in
// one single store; a parse error leaves the variable untouched.
int param_set_bool(const char *val, const struct kernel_param *kp) {
  bool v;
  if (!val) val = "1";  // "name" alone sets a boolean
  int err = kstrtobool(val, &v);
  if (!err) WRITE_ONCE(*(bool *)kp->arg, v);
  return err;
}
int param_get_bool(char *buffer, const struct kernel_param *kp) {
  return scnprintf(buffer, PAGE_SIZE, "%c\n", READ_ONCE(*(bool *)kp->arg) ? 'Y' : 'N');
}

#define KERN_STD_PARAM(name, type, fmt, conv)                                   \
  int param_set_##name(const char *val, const struct kernel_param *kp) {        \
    type v;                                                                     \
    int err = conv(val, 0, &v);                                                 \
    if (!err) WRITE_ONCE(*(type *)kp->arg, v);                                  \
    return err;                                                                 \
  }                                                                             \
  int param_get_##name(char *buffer, const struct kernel_param *kp) {           \
    return scnprintf(buffer, PAGE_SIZE, fmt "\n", READ_ONCE(*(type *)kp->arg)); \
  }                                                                             \
  const struct kernel_param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr};

KERN_STD_PARAM(int, int, "%d", kstrtoint)
KERN_STD_PARAM(uint, unsigned int, "%u", kstrtouint)
KERN_STD_PARAM(ulong, unsigned long, "%lu", kstrtoul)
KERN_STD_PARAM(ushort, unsigned short, "%hu", kstrtou16)

const struct kernel_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr};
