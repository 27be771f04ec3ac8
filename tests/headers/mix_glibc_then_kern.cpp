// Must not compile: glibc's networking headers, then kern's.
#include <net/if.h>
#include <arpa/inet.h>

#include "kern/netdevice.h"
