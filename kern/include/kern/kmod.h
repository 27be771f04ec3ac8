// The kernel's <linux/kmod.h> brings the usermode helper.
#pragma once
#include "kern/umh.h"
