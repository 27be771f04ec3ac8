// What may share a translation unit with kern's headers, built with
// everything else: <sys/socket.h> and the Linux UAPI headers, before and
// after them, and kern/host.h. (glibc's networking headers may not: see
// glibc_adapter.cpp and README, Layout.)
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include "kern/atomic.h"
#include "kern/bug.h"
#include "kern/byteorder.h"
#include "kern/compiler.h"
#include "kern/err.h"
#include "kern/errno.h"
#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/jhash.h"
#include "kern/jiffies.h"
#include "kern/kernel.h"
#include "kern/list.h"
#include "kern/module.h"
#include "kern/moduleparam.h"
#include "kern/mutex.h"
#include "kern/neighbour.h"
#include "kern/netdevice.h"
#include "kern/netfilter.h"
#include "kern/notifier.h"
#include "kern/percpu.h"
#include "kern/printk.h"
#include "kern/random.h"
#include "kern/ratelimit.h"
#include "kern/rcupdate.h"
#include "kern/rhashtable.h"
#include "kern/route.h"
#include "kern/rtnetlink.h"
#include "kern/slab.h"
#include "kern/smp.h"
#include "kern/spinlock.h"
#include "kern/types.h"
#include "kern/u64_stats_sync.h"
#include "kern/workqueue.h"

#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <sys/uio.h>

static_assert(IFNAMSIZ == 16);
static_assert(htons(ETH_P_8021Q) == 0x0081, "constexpr byte order on this little-endian host");
static_assert(sizeof(struct sockaddr_ll) > 0 && sizeof(struct ifinfomsg) > 0);
