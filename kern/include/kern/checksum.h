// The Internet checksum (RFC 1071) with the kernel's helpers. __wsum is a
// 32-bit one's-complement accumulator that has not been folded yet; __sum16
// is the folded, complemented 16-bit value as it goes on the wire. Both hold
// the bytes in memory order (network order sums fold to network order).
#pragma once
#include <linux/in.h>
#include <linux/in6.h>

#include "kern/byteorder.h"
#include "kern/types.h"

struct sk_buff;

// One's-complement sum of len bytes at buff added to sum (no fold).
__wsum csum_partial(const void *buff, int len, __wsum sum);
// Same, copying the bytes to dst on the way.
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum);

static inline __sum16 csum_fold(__wsum csum) {
  u32 sum = (u32)csum;
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (__sum16)(u16)~sum;
}
static inline __wsum csum_unfold(__sum16 n) { return (__wsum)(u32)(u16)n; }

static inline __wsum csum_add(__wsum csum, __wsum addend) {
  u32 res = (u32)csum;
  res += (u32)addend;
  return (__wsum)(res + (res < (u32)addend));
}
static inline __wsum csum_sub(__wsum csum, __wsum addend) { return csum_add(csum, (__wsum) ~(u32)addend); }
static inline __sum16 csum16_add(__sum16 csum, __be16 addend) {
  u16 res = (u16)csum;
  res += (u16)addend;
  return (__sum16)(u16)(res + (res < (u16)addend));
}
static inline __sum16 csum16_sub(__sum16 csum, __be16 addend) { return csum16_add(csum, (__be16) ~(u16)addend); }

// A block summed on its own, to be added at byte offset `offset` of the
// whole: an odd offset swaps the block's bytes.
static inline __wsum csum_shift(__wsum sum, int offset) {
  if (offset & 1) return (__wsum)((((u32)sum) >> 8) | (((u32)sum) << 24));
  return sum;
}
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset) {
  return csum_add(csum, csum_shift(csum2, offset));
}
static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset) {
  return csum_block_add(csum, (__wsum) ~(u32)csum2, offset);
}

// The IPv4 header checksum over ihl 32-bit words (the checksum field is
// summed as it is: zero it first to compute, leave it to verify -> 0).
// Inline: every transmitted IPv4 header is summed once.
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl) {
  const unsigned char *p = static_cast<const unsigned char *>(iph);
  u64 acc = 0;
  for (unsigned int i = 0; i < ihl; i++) {
    u32 w;
    __builtin_memcpy(&w, p + 4 * i, 4);
    acc += w;
  }
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffffffu) + (acc >> 32);
  return csum_fold((__wsum)(u32)acc);
}
// Folded checksum of a buffer (ICMP and the like).
static inline __sum16 ip_compute_csum(const void *buff, int len) { return csum_fold(csum_partial(buff, len, 0)); }

// The TCP/UDP pseudo-header (addresses, protocol, length) added to sum.
__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum);
static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum) {
  return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
// The IPv6 pseudo-header, folded.
__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len, u8 proto, __wsum sum);

// Incremental updates (RFC 1624) of a stored checksum when a 16- or 32-bit
// field changes from `from` to `to`.
static inline void csum_replace4(__sum16 *sum, __be32 from, __be32 to) {
  __wsum tmp = csum_sub(~csum_unfold(*sum), (__wsum)from);
  *sum = csum_fold(csum_add(tmp, (__wsum)to));
}
static inline void csum_replace2(__sum16 *sum, __be16 from, __be16 to) {
  *sum = (__sum16) ~(u16)csum16_add(csum16_sub((__sum16) ~(u16)*sum, from), to);
}
static inline void csum_replace_by_diff(__sum16 *sum, __wsum diff) {
  *sum = csum_fold(csum_add(diff, ~csum_unfold(*sum)));
}

// Sum of len bytes of the frame from offset (kern/net/skbuff.cpp).
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
