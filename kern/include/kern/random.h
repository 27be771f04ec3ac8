// Random bytes from the system's entropy pool (getrandom(2)): unpredictable,
// never seeded, so nothing built on it is reproducible across runs.
#pragma once
#include "kern/types.h"

void get_random_bytes(void *buf, size_t len);

static inline u32 get_random_u32(void) {
  u32 v;
  get_random_bytes(&v, sizeof(v));
  return v;
}
static inline u64 get_random_u64(void) {
  u64 v;
  get_random_bytes(&v, sizeof(v));
  return v;
}
