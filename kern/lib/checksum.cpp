// The Internet checksum. Sums are kept in memory byte order: on this
// little-endian machine a 16-bit word loaded from the buffer is the
// network-order word byte-swapped, and one's-complement addition commutes
// with the swap, so the folded result is already the network-order value.
// Words pair up from the start of the buffer whatever its address (the
// loads are unaligned-safe), so no odd-address fix-up is needed.
#include <cstring>

#include "kern/checksum.h"

namespace {
inline u32 fold64(u64 s) {
  s = (s & 0xffffffffu) + (s >> 32);
  s = (s & 0xffffffffu) + (s >> 32);
  return (u32)s;
}
}  // namespace

__wsum csum_partial(const void *buff, int len, __wsum sum) {
  const unsigned char *p = static_cast<const unsigned char *>(buff);
  u64 acc = (u32)sum;
  while (len >= 8) {
    u64 v;
    memcpy(&v, p, 8);
    acc += (u32)v;
    acc += v >> 32;
    p += 8;
    len -= 8;
  }
  if (len >= 4) {
    u32 v;
    memcpy(&v, p, 4);
    acc += v;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    u16 v;
    memcpy(&v, p, 2);
    acc += v;
    p += 2;
    len -= 2;
  }
  if (len > 0) acc += p[0];
  return (__wsum)fold64(acc);
}

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum) {
  memcpy(dst, src, (size_t)len);
  return csum_partial(dst, len, sum);
}

__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum) {
  u64 s = (u32)sum;
  s += (u32)saddr;
  s += (u32)daddr;
  // Protocol and length as the big-endian words of the pseudo-header, seen
  // from this little-endian machine.
  s += ((u64)proto + len) << 8;
  return (__wsum)fold64(s);
}

__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len, u8 proto, __wsum sum) {
  u64 s = (u32)sum;
  s += (u32)csum_partial(saddr, 16, 0);
  s += (u32)csum_partial(daddr, 16, 0);
  s += (u32)cpu_to_be32(len);
  s += (u32)cpu_to_be32(proto);
  return csum_fold((__wsum)fold64(s));
}
