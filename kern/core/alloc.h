// Inside kern: the allocation points that a host can fail and count
// (kern/core/slab.cpp). Every allocator of kern that stands for a kernel
// allocation which can fail (kmalloc, per-CPU memory, a table's buckets)
// asks alloc_should_fail() once per attempt, and accounts the objects it
// hands out so that a host can see what is still live.
#pragma once
#include <cstddef>

#include "kern/host.h"
#include "kern/host_test.h"

namespace kern {
// One allocation attempt of this kind: counts it, and says whether an
// injected fault (fail_next, fail_nth) makes it fail.
bool alloc_should_fail(host::fault kind);
// Live object accounting: +1 when an object is handed out, -1 when freed.
void alloc_live_kmalloc(long delta);
void alloc_live_percpu(long delta);
// A kmalloc'ed (kfree-able) zeroed object for the host's own use: counted as
// live, never failed by injection, not counted as an attempt.
void *host_kzalloc(size_t size);
}  // namespace kern
