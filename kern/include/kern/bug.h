// BUG(): a broken invariant. The host's failure handler hears of it first.
#pragma once
#include "kern/compiler.h"

namespace kern {
[[noreturn]] void bug(const char *file, int line, const char *what);
}

#define BUG() ::kern::bug(__FILE__, __LINE__, "BUG")
#define BUG_ON(c)                                         \
  do {                                                    \
    if (unlikely(c)) ::kern::bug(__FILE__, __LINE__, #c); \
  } while (0)
