// kmalloc and friends. A host can make the next N allocations of a kind fail
// (kern/host_test.h), to exercise error paths.
#pragma once
#include "kern/types.h"

#define GFP_KERNEL 0x01u
#define GFP_ATOMIC 0x02u
#define GFP_NOWAIT 0x04u
#define __GFP_ZERO 0x100u
#define __GFP_NOWARN 0x200u

void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);
static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) {
  if (size && n > (size_t)-1 / size) return nullptr;
  return kzalloc(n * size, flags);
}
void *kmemdup(const void *src, size_t len, gfp_t flags);
char *kstrdup(const char *s, gfp_t flags);
#define kvfree kfree
