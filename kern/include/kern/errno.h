// errno values: the platform's UAPI numbering, plus the kernel-internal ones.
#pragma once
#include <asm-generic/errno.h>

#define ERESTARTSYS 512
#define ENOTSUPP 524
