// Module parameters with custom operations. Each declaration registers a
// kernel_param at static initialisation; the host reads and writes them
// through their ops (respecting perm) and applies name=value at load.
#pragma once
#include "kern/kernel.h"
#include "kern/module.h"  // struct module, THIS_MODULE

struct kernel_param;

#define KERNEL_PARAM_OPS_FL_NOARG 1  // "name" alone is a valid setting

struct kernel_param_ops {
  unsigned int flags;
  int (*set)(const char *val, const struct kernel_param *kp);
  int (*get)(char *buffer, const struct kernel_param *kp);  // buffer of PAGE_SIZE
  void (*free)(void *arg);
};

struct kernel_param {
  const char *name;
  struct module *mod;
  const struct kernel_param_ops *ops;
  unsigned short perm;
  signed char level;
  unsigned char flags;
  void *arg;
};

extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_ulong;
extern const struct kernel_param_ops param_ops_ushort;

int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);

namespace kern {
// Registers a parameter; `size` bytes at `arg` are remembered as its load
// default so that each new kernel world starts from the defaults.
void register_param(struct kernel_param *kp, size_t size);
}  // namespace kern

#define kern_param_size_(arg) sizeof(*(arg))
#define module_param_cb(name, ops, arg, perm)                                                            \
  static struct kernel_param __param_##name = {#name, THIS_MODULE, (ops), (perm), -1, 0, (void *)(arg)}; \
  [[maybe_unused]] static const bool __param_reg_##name =                                                \
      (::kern::register_param(&__param_##name, kern_param_size_(arg)), true)
#define module_param_named(name, value, type, perm) module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
