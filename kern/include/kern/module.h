// The module object, its references, its entry points, and its parameters.
#pragma once
#include "kern/kernel.h"

struct module {
  const char *name;
  int refcnt;  // atomic
  bool loaded;
};

// Each module's own object, named by the build (KBUILD_MODNAME), like the
// one the kernel's module post-processing generates.
#ifdef KBUILD_MODNAME
inline struct module __this_module = {KBUILD_MODNAME, 0, false};
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)nullptr)
#endif

bool try_module_get(struct module *m);
void module_put(struct module *m);
int module_refcount(struct module *m);

namespace kern {
// One module per process: the host loads and unloads it (kern/host.h).
void register_module_init(struct module *m, int (*fn)(void));
void register_module_exit(struct module *m, void (*fn)(void));
}  // namespace kern

#define module_init(fn) \
  [[maybe_unused]] static const bool kern_module_init_reg_ = (::kern::register_module_init(THIS_MODULE, fn), true)
#define module_exit(fn) \
  [[maybe_unused]] static const bool kern_module_exit_reg_ = (::kern::register_module_exit(THIS_MODULE, fn), true)
#define MODULE_LICENSE(x) static_assert(sizeof(x) > 0, "licence")
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_VERSION(x)
#define MODULE_PARM_DESC(name, desc)

#include "kern/moduleparam.h"
