// A host adapter on glibc's networking API, built with everything else: it
// includes glibc's headers and kern/host.h (standard library only), never
// kern's service headers, and hands the kernel world plain values.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kern/host.h"

namespace qel_adapter_probe {
// An interface index and an IPv4 address in network order, as a host's
// device mirror would hand them to the kernel world.
unsigned int ifindex(const char *name) { return if_nametoindex(name); }
bool parse_ipv4(const char *text, unsigned int *be) {
  struct in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *be = a.s_addr;
  return true;
}
static_assert(IFNAMSIZ == IF_NAMESIZE);
}  // namespace qel_adapter_probe
