// Software segmentation of GSO frames: __skb_gso_segment/skb_gso_segment
// with the kernel's contract, for SKB_GSO_TCPV4, SKB_GSO_TCPV6 and
// SKB_GSO_UDP_L4 (UDP segmentation, not UFO).
//
// On entry skb->data is at the MAC header (the network header position is
// not trusted: the link-layer header is parsed). It is an Ethernet header,
// optionally followed by in-band 802.1Q/802.1ad tags (at most two), then an
// IPv4 header (options allowed) or an IPv6 header directly followed by the
// TCP or UDP header (IPv6 extension headers are not supported). The payload
// is everything behind the transport header up to skb->len, split into
// gso_size pieces (the last one shorter).
//
// The result is a list of new frames linked through ->next (the original is
// left to the caller, unchanged), each a full frame with skb->data at its
// MAC header, the mac/network/transport headers set, the headroom of the
// original, its metadata (dev, protocol, priority, mark, hash, out-of-band
// tag, ...) and a route reference when it had one, and the GSO fields
// cleared:
// * link-layer header copied (tags included);
// * IPv4: tot_len of the segment, identification the original's plus the
//   segment's index (unless SKB_GSO_TCP_FIXEDID, which needs DF), header
//   checksum recomputed; IPv6: payload_len of the segment;
// * TCP: sequence number advanced by the payload before the segment; FIN
//   and PSH only on the last segment, CWR only on the first; UDP: length of
//   the segment;
// * transport checksum: with a checksum feature for the protocol
//   (NETIF_F_HW_CSUM, or NETIF_F_IP_CSUM for IPv4 / NETIF_F_IPV6_CSUM for
//   IPv6) the segment is CHECKSUM_PARTIAL (pseudo-header sum in the field,
//   csum_start/csum_offset set); otherwise it is computed in software over
//   the segment and the frame is CHECKSUM_NONE (complete on the wire; a UDP
//   result of 0 is sent as 0xffff).
// Whatever the original's ip_summed was, the transport checksum of every
// segment is computed afresh.
//
// When `features` offload the frame's whole GSO type (NETIF_F_TSO, ...),
// the device segments it: NULL is returned (gso_segs updated). features 0
// means segment fully in software. tx_path is accepted for the kernel's
// signature; the checksum state is not required to be CHECKSUM_PARTIAL.
//
// Errors (ERR_PTR, nothing allocated remains, the original is untouched):
// -EINVAL for a frame that is not GSO, a header that is short or
// malformed, a GSO type that does not match the headers (TCPV6 on IPv4, a
// TCP type on UDP ...), a payload not longer than gso_size, or FIXEDID
// without DF; -EPROTONOSUPPORT for a network protocol other than IPv4/IPv6,
// an IPv6 extension header, or a GSO type with bits this layer does not
// segment (tunnels, UFO, SCTP, ...); -ENOMEM when a segment could not be
// allocated.
#pragma once
#include "kern/netdev_features.h"
#include "kern/types.h"

struct sk_buff;

struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path);
static inline struct sk_buff *skb_gso_segment(struct sk_buff *skb, netdev_features_t features) {
  return __skb_gso_segment(skb, features, true);
}
