// Everyday kernel helpers.
#pragma once
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "kern/bug.h"
#include "kern/compiler.h"
#include "kern/err.h"
#include "kern/errno.h"
#include "kern/types.h"

#define container_of(ptr, type, member) ((type *)(void *)((char *)(ptr)-offsetof(type, member)))

#define BIT(nr) (1UL << (nr))
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))
#define ALIGN(x, a) (((x) + ((a)-1)) & ~((decltype(x))(a)-1))

#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))
#define clamp_t(type, v, lo, hi) min_t(type, max_t(type, v, lo), hi)

#define ETH_ALEN 6
#define IFNAMSIZ 16
#define PAGE_SIZE 4096UL
#define INT_MIN_K (-2147483647 - 1)

#define typeof_member(T, m) decltype(((T *)0)->m)

// String conversions with the kernel's rules (kern/lib/kstrtox.cpp).
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
int kstrtobool(const char *s, bool *res);
static inline int strtobool(const char *s, bool *res) { return kstrtobool(s, res); }

int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
size_t strscpy(char *dst, const char *src, size_t count);

#include "kern/printk.h"
