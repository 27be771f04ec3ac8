// Compiled as one of host/linux's sources (their include paths and
// definitions), this must fail: a production host reaches the kernel world
// through the seam only, never through the test instruments.
#include "kern/host.h"
#include "kern/host_test.h"

void qel_linux_probe() { kern::host::fail_next(kern::host::fault::alloc_atomic); }
