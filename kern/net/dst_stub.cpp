// Route references for the socket-buffer layer until the route layer
// arrives: replaced by the route layer (delete this file when it lands).
// Same behaviour as the entries the tunnel cache holds today.
#include "kern/route.h"

void dst_release(struct dst_entry *dst) {
  if (dst && atomic_dec_and_test(&dst->__refcnt) && dst->destroy) dst->destroy(dst);
}

struct dst_entry *dst_clone(struct dst_entry *dst) {
  if (dst) dst_hold(dst);
  return dst;
}
