// Byte order conversions (this machine is little-endian), with the kernel's
// names; avoids glibc's <netinet/in.h>, which clashes with the UAPI headers.
#pragma once
#include "kern/types.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host");

static constexpr inline __be32 cpu_to_be32(u32 x) { return (__be32)__builtin_bswap32(x); }
static constexpr inline u32 be32_to_cpu(__be32 x) { return __builtin_bswap32((u32)x); }
static constexpr inline __be16 cpu_to_be16(u16 x) { return (__be16)__builtin_bswap16(x); }
static constexpr inline u16 be16_to_cpu(__be16 x) { return __builtin_bswap16((u16)x); }
#define htonl(x) cpu_to_be32(x)
#define ntohl(x) be32_to_cpu(x)
#define htons(x) cpu_to_be16(x)
#define ntohs(x) be16_to_cpu(x)
