// Kernel integer types. Byte-order types come from the system's UAPI headers.
#pragma once
#include <linux/types.h>
#include <cstddef>
#include <cstdint>

typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef __s8 s8;
typedef __s16 s16;
typedef __s32 s32;
typedef __s64 s64;

typedef unsigned int gfp_t;
typedef long long loff_t_k;
