// Flow keys of route lookups.
#pragma once
#include "kern/types.h"

#define FLOWI_FLAG_ANYSRC 0x01  // any source address is acceptable, not only local ones

// An IPv4 output flow. Fields a lookup does not use stay as the caller set them.
struct flowi4 {
  int flowi4_oif;  // output device index, 0: any
  int flowi4_iif;
  u32 flowi4_mark;
  u8 flowi4_tos;
  u8 flowi4_scope;
  u8 flowi4_proto;
  u8 flowi4_flags;
  u32 flowi4_secid;
  __be32 saddr;  // 0: the lookup fills in the source it chose
  __be32 daddr;
  __be16 fl4_sport;
  __be16 fl4_dport;
};
