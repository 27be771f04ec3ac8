// The kernel's Jenkins hash: Bob Jenkins' lookup3 ("hashlittle" over bytes,
// "hashword" over 32-bit words) and the fixed-width word forms. Values are
// bit-for-bit those of the kernel; callers rely on them (UDP source ports of
// encapsulated frames are derived from jhash/jhash_3words).
#pragma once
#include <cstring>

#include "kern/types.h"

// The initial value lookup3 starts from before length and seed are added.
#define JHASH_INITVAL 0xdeadbeef

#define jhash_size(n) ((u32)1 << (n))
#define jhash_mask(n) (jhash_size(n) - 1)

static inline u32 rol32(u32 word, unsigned int shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
static inline u32 ror32(u32 word, unsigned int shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }

// lookup3's reversible mix of three words.
#define __jhash_mix(a, b, c) \
  do {                       \
    a -= c;                  \
    a ^= rol32(c, 4);        \
    c += b;                  \
    b -= a;                  \
    b ^= rol32(a, 6);        \
    a += c;                  \
    c -= b;                  \
    c ^= rol32(b, 8);        \
    b += a;                  \
    a -= c;                  \
    a ^= rol32(c, 16);       \
    c += b;                  \
    b -= a;                  \
    b ^= rol32(a, 19);       \
    a += c;                  \
    c -= b;                  \
    c ^= rol32(b, 4);        \
    b += a;                  \
  } while (0)

// lookup3's final mixing of three words into c.
#define __jhash_final(a, b, c) \
  do {                         \
    c ^= b;                    \
    c -= rol32(b, 14);         \
    a ^= c;                    \
    a -= rol32(c, 11);         \
    b ^= a;                    \
    b -= rol32(a, 25);         \
    c ^= b;                    \
    c -= rol32(b, 16);         \
    a ^= c;                    \
    a -= rol32(c, 4);          \
    b ^= a;                    \
    b -= rol32(a, 14);         \
    c ^= b;                    \
    c -= rol32(b, 24);         \
  } while (0)

namespace kern::detail {
static inline u32 jhash_load32(const u8 *p) {
  u32 v;
  memcpy(&v, p, sizeof(v));  // unaligned, CPU byte order, as the kernel reads it
  return v;
}
}  // namespace kern::detail

// jhash - hash `length` bytes at `key` (any alignment) with seed `initval`.
static inline u32 jhash(const void *key, u32 length, u32 initval) {
  const u8 *k = static_cast<const u8 *>(key);
  u32 a, b, c;
  a = b = c = JHASH_INITVAL + length + initval;

  // All but the last block: the last one, full or partial, goes through the
  // final mix below rather than through __jhash_mix.
  while (length > 12) {
    a += kern::detail::jhash_load32(k);
    b += kern::detail::jhash_load32(k + 4);
    c += kern::detail::jhash_load32(k + 8);
    __jhash_mix(a, b, c);
    length -= 12;
    k += 12;
  }
  switch (length) {
    case 12: c += (u32)k[11] << 24; [[fallthrough]];
    case 11: c += (u32)k[10] << 16; [[fallthrough]];
    case 10: c += (u32)k[9] << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += (u32)k[7] << 24; [[fallthrough]];
    case 7: b += (u32)k[6] << 16; [[fallthrough]];
    case 6: b += (u32)k[5] << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += (u32)k[3] << 24; [[fallthrough]];
    case 3: a += (u32)k[2] << 16; [[fallthrough]];
    case 2: a += (u32)k[1] << 8; [[fallthrough]];
    case 1:
      a += k[0];
      __jhash_final(a, b, c);
      break;
    case 0:  // nothing left: a zero-length key hashes to the initial value
      break;
  }
  return c;
}

// jhash2 - hash `length` 32-bit words at `k` with seed `initval`.
static inline u32 jhash2(const u32 *k, u32 length, u32 initval) {
  u32 a, b, c;
  a = b = c = JHASH_INITVAL + (length << 2) + initval;

  while (length > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    __jhash_mix(a, b, c);
    length -= 3;
    k += 3;
  }
  switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1:
      a += k[0];
      __jhash_final(a, b, c);
      break;
    case 0: break;
  }
  return c;
}

// The word forms: jhash2 of 1, 2 or 3 words without the loop. `initval`
// already carries JHASH_INITVAL and the length term.
static inline u32 __jhash_nwords(u32 a, u32 b, u32 c, u32 initval) {
  a += initval;
  b += initval;
  c += initval;
  __jhash_final(a, b, c);
  return c;
}
static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval) {
  return __jhash_nwords(a, b, c, initval + JHASH_INITVAL + (3 << 2));
}
static inline u32 jhash_2words(u32 a, u32 b, u32 initval) {
  return __jhash_nwords(a, b, 0, initval + JHASH_INITVAL + (2 << 2));
}
static inline u32 jhash_1word(u32 a, u32 initval) {
  return __jhash_nwords(a, 0, 0, initval + JHASH_INITVAL + (1 << 2));
}
