// IPv4 reassembly: ip_defrag() with the kernel's user ids and contract.
//
// Fragments are queued per (namespace, saddr, daddr, id, protocol, user);
// each queue is a list of the fragments' own sk_buffs, sorted by offset,
// and the datagram is built once, into one new linear buffer, when the last
// missing byte arrives. Behaviour as the kernel's IPv4 reassembly:
//
// * A fragment whose bytes all lie inside one run of contiguous fragments
//   received so far is a duplicate: it is dropped, the queue is kept. A
//   fragment that overlaps received data in any other way is an overlap:
//   the whole queue is dropped (RFC 5722 applied to IPv4, as the kernel does
//   since its rbtree queues).
// * The fragment without more-fragments sets the end; a second end that
//   differs, or data beyond a known end, drops the queue. A zero-length
//   fragment drops the queue. A more-fragments fragment whose payload is
//   not a multiple of 8 is cut to one.
// * Each queue lives ipfrag_time (30 s = 3000 jiffies) from its first
//   fragment; then it is freed and counted as a timeout (no ICMP time
//   exceeded is sent).
// * Memory: every queued fragment counts its truesize, every queue its own
//   size. While the total is above ipfrag_high_thresh (4 MiB) every
//   fragment is refused (-ENOMEM, counted as a failure), as the kernel does
//   at its queue lookup; there is no evictor, so ipfrag_low_thresh (3 MiB) is
//   kept as a setting only, as in the kernel.
// * A fragment whose end lies beyond 65535 bytes (header included) is
//   refused alone (-E2BIG), the queue kept: no datagram can reach there.
// * Mixed ECN codepoints are combined as RFC 3168 says (CE wins over ECT; a
//   not-ECT fragment mixed with ECT/CE ones drops the datagram).
//
// The result: ip_defrag() returns 0 and the caller's sk_buff holds the
// whole datagram, linear, skb->data at its IPv4 header (the network header),
// the transport header behind it. The IPv4 header is the first fragment's
// (offset 0, options included) with tot_len set, frag_off 0 (DF only when
// the largest fragment carried DF, as the kernel keeps it for path MTU) and
// a fresh checksum. In front of it sits the first fragment's link-layer
// header, the bytes from its MAC header to its network header (an Ethernet
// header, with an in-band tag if it had one), and the MAC header points
// there: eth_hdr() of a reassembled packet shows the first fragment's
// Ethernet header. The other metadata (protocol, pkt_type, priority, mark,
// hash, skb_iif, out-of-band VLAN tag, cb) is the first fragment's; dev is
// the device of the fragment that completed the datagram (the one the
// caller is processing, as in the kernel) and so is the attached route.
// ip_summed is the fragments' when they all share it (CHECKSUM_COMPLETE
// with skb->csum the sum from the IPv4 header to the end), else
// CHECKSUM_NONE.
//
// Other results consume the sk_buff: -EINPROGRESS (queued, waiting for more
// fragments), -EINVAL (duplicate, overlap, inconsistent or malformed),
// -ENOMEM (memory limit, or no memory for the queue or the datagram),
// -E2BIG (a fragment beyond the largest datagram), -ENOENT (the queue
// completed or died meanwhile).
//
// Context: softirq (or bottom halves disabled), any CPU at once. Queues hang in a
// hash of buckets, each under its own spinlock; each queue has its own
// spinlock, taken after the bucket lock is dropped (lock order queue ->
// bucket when a queue is unhashed); a reference count keeps a queue alive
// for its hash membership, its armed timer and each caller inside.
#pragma once
#include <climits>

#include "kern/types.h"

struct net;
struct sk_buff;

// The kernel's reassembly users (its numbering).
enum ip_defrag_users {
  IP_DEFRAG_LOCAL_DELIVER,
  IP_DEFRAG_CALL_RA_CHAIN,
  IP_DEFRAG_CONNTRACK_IN,
  __IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + USHRT_MAX,
  IP_DEFRAG_CONNTRACK_OUT,
  __IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + USHRT_MAX,
  IP_DEFRAG_CONNTRACK_BRIDGE_IN,
  __IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + USHRT_MAX,
  IP_DEFRAG_VS_IN,
  IP_DEFRAG_VS_OUT,
  IP_DEFRAG_VS_FWD,
  IP_DEFRAG_AF_PACKET,
  IP_DEFRAG_MACVLAN,
};

// Called with skb->data at the IPv4 header and the network header set there.
int ip_defrag(struct net *net, struct sk_buff *skb, u32 user);
