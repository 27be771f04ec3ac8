// get_random_bytes on getrandom(2). The call blocks only until the pool is
// initialised at boot, and a request of at most 256 bytes is never cut
// short by a signal; larger ones are looped.
#include <sys/random.h>

#include <cerrno>

#include "kern/bug.h"
#include "kern/random.h"

void get_random_bytes(void *buf, size_t len) {
  auto *p = static_cast<unsigned char *>(buf);
  while (len) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      BUG();  // ENOSYS or EFAULT: nothing sensible to return
    }
    p += n;
    len -= (size_t)n;
  }
}
