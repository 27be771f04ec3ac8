// Must not compile: glibc's networking headers, then kern's.
#include <arpa/inet.h>
#include <net/if.h>

#include "kern/netdevice.h"
