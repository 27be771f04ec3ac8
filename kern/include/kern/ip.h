// IPv4 output: header checksum, identification, ip_local_out with
// fragmentation.
#pragma once
#include <linux/ip.h>

#include "kern/checksum.h"
#include "kern/kernel.h"
#include "kern/route.h"
#include "kern/skbuff.h"

struct net;
struct sock;

// Flags of iph->frag_off (host order).
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

#define IPV4_MIN_MTU 68

static inline bool ip_is_fragment(const struct iphdr *iph) { return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0; }

// Computes the header checksum in place.
static inline void ip_send_check(struct iphdr *iph) {
  iph->check = 0;
  iph->check = ip_fast_csum((unsigned char *)iph, iph->ihl);
}

// Picks iph->id for a packet to iph->daddr from iph->saddr with protocol
// iph->protocol, reserving `segs` consecutive ids (a GSO packet's segments
// take id, id + 1, ...). Counters are kept per bucket of a hash of the
// three fields under a random key, so that consecutive packets to one
// destination get consecutive ids within one jiffy; a bucket idle for a
// while skips a random distance ahead, as the kernel's does. Lock-free.
void __ip_select_ident(struct net *net, struct iphdr *iph, int segs);

// Finishes and sends a locally built IPv4 packet: skb->data at its IPv4
// header, skb_dst(skb) set (its reference is the packet's). tot_len and the
// header checksum are filled, skb->protocol and skb->dev set from the
// route; a packet larger than the route's MTU is fragmented when DF is
// clear (or skb->ignore_df), each fragment a copy of the header with MF and
// its offset and a multiple of 8 payload bytes except the last (fragments
// after the first keep only the options marked "copied"), and refused
// with -EMSGSIZE (freed) otherwise. GSO packets go to the device whole.
// Every packet then goes through the next hop's neighbour. Consumes the
// packet. Returns the neighbour output's result (0, a positive NET_XMIT_*
// code, or a negative errno), -EINVAL without a route or neighbour,
// -ENOMEM when a fragment could not be allocated.
int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
// tot_len and checksum, then the output hooks: 1 means "continue" (there
// are no IPv4 output hooks, so always 1).
int __ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_output(struct net *net, struct sock *sk, struct sk_buff *skb);
// Splits skb to the route's MTU and hands every fragment to output; the
// original is consumed. A CHECKSUM_PARTIAL transport checksum is completed
// first (skb_checksum_help). 0 or the first error.
int ip_do_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
                   int (*output)(struct net *, struct sock *, struct sk_buff *));

namespace kern {
void ip_input_init();  // the ETH_P_IP protocol handler (local delivery); once
}

// The MTU ip_output fragments to.
static inline unsigned int ip_skb_dst_mtu(const struct sk_buff *skb) { return dst_mtu(skb_dst(skb)); }
