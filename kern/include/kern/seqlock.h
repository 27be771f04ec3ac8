// seqcount_t: readers that never write shared memory. A writer (serialised
// by a lock of its own) makes the count odd, changes the data, makes it even
// again; a reader takes the count, copies the data, and retries when the
// count was odd or has moved. The data itself is read with acquire loads and
// written with release stores (the word helpers below): that orders the data
// between the two counts without fences (which ThreadSanitizer cannot follow;
// on x86 both are plain moves), and a copy torn by a writer is a retry,
// never undefined behaviour.
#pragma once
#include "kern/compiler.h"
#include "kern/types.h"

typedef struct seqcount {
  unsigned int sequence;
} seqcount_t;

#define SEQCNT_ZERO(name) \
  { 0 }
static inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

namespace kern {
unsigned int read_seqcount_wait(const seqcount_t *s);  // spins, then yields, until the count is even
}
static inline unsigned int read_seqcount_begin(const seqcount_t *s) {
  unsigned int seq = __atomic_load_n(&s->sequence, __ATOMIC_ACQUIRE);
  if (unlikely(seq & 1)) seq = kern::read_seqcount_wait(s);
  return seq;
}
// True when what was read since read_seqcount_begin returned `start` may be torn.
static inline int read_seqcount_retry(const seqcount_t *s, unsigned int start) {
  return __atomic_load_n(&s->sequence, __ATOMIC_RELAXED) != start;
}
static inline void write_seqcount_begin(seqcount_t *s) {
  __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
}
static inline void write_seqcount_end(seqcount_t *s) {
  __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELEASE);
}

namespace kern {
// Copies for data that seqcount readers copy while a writer may change it,
// in whole 8-byte words of an 8-byte aligned area (bytes of the last word
// beyond len are kept as they are).
static inline void seq_copy_out(void *dst, const u64 *src, unsigned int len) {
  u64 w[8];
  unsigned int words = (len + 7) / 8;
  for (unsigned int i = 0; i < words && i < 8; i++) w[i] = __atomic_load_n(src + i, __ATOMIC_ACQUIRE);
  __builtin_memcpy(dst, w, len < sizeof(w) ? len : sizeof(w));
}
static inline void seq_copy_in(u64 *dst, const void *src, unsigned int len) {
  for (unsigned int i = 0; i * 8 < len; i++) {
    u64 w = dst[i];  // the writer's own data: only writers store it, under their lock
    unsigned int n = len - i * 8 < 8 ? len - i * 8 : 8;
    __builtin_memcpy(&w, static_cast<const u8 *>(src) + i * 8, n);
    __atomic_store_n(dst + i, w, __ATOMIC_RELEASE);
  }
}
}  // namespace kern
