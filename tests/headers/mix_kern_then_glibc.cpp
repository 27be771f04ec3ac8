// Must not compile: kern's headers, then glibc's networking headers.
#include "kern/byteorder.h"
#include "kern/netdevice.h"

#include <arpa/inet.h>
#include <net/if.h>
