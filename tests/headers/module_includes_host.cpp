// Compiled with the module's include paths, this must fail: the host side of
// the kernel services is out of the module's reach.
#include "kern/host.h"
#include "qel_vyna.h"
