// The vnet header of an AF_PACKET socket (PACKET_VNET_HDR) and a kern
// sk_buff's segmentation-offload and checksum state, both ways, by the
// rules the host kernel itself applies (virtio_net_hdr_to_skb and
// virtio_net_hdr_from_skb), plus the rest of what a TPACKET_V3 ring tells
// about a received frame (checksum verified, out-of-band 802.1Q tag).
//
// Pure functions over an sk_buff: no sockets, no allocation, any context.
// The header's 16-bit fields are in the host's byte order, as packet
// sockets write and read them (the legacy virtio little-endian rule on a
// little-endian machine, native on the others).
#pragma once
#include <linux/if_ether.h>
#include <linux/types.h>
#include <linux/virtio_config.h>
#include <linux/virtio_types.h>
// The header names a field of its control structures `class`, which C++
// cannot parse; nothing here uses those structures.
#define class virtio_net_class_
#include <linux/virtio_net.h>
#undef class

#include "kern/skbuff.h"

// UDP segmentation offload in a vnet header; the system headers predate it.
#ifndef VIRTIO_NET_HDR_GSO_UDP_L4
#define VIRTIO_NET_HDR_GSO_UDP_L4 5
#endif

namespace qel_linux {

// What a TPACKET_V3 frame header says about the frame besides its bytes.
struct pkt_rx_status {
  unsigned int tp_status = 0;  // TP_STATUS_* of the frame
  u16 vlan_tci = 0;            // the tag the host moved out of the frame: TP_STATUS_VLAN_VALID
  u16 vlan_tpid = 0;           // its TPID (host order): TP_STATUS_VLAN_TPID_VALID, else 802.1Q
};

// Received side. skb holds the whole frame with skb->data at its first byte
// (the Ethernet header), before eth_type_trans. Sets the MAC header and:
// * GSO: gso_type from the header's type (TCPv4, TCPv6, UDP (UFO), UDP_L4,
//   ECN), but only when the payload behind the transport header is longer
//   than gso_size; then gso_size, SKB_GSO_DODGY and gso_segs 0 (the stack
//   checks the headers and counts the segments). A shorter frame stays
//   non-GSO.
// * VIRTIO_NET_HDR_F_NEEDS_CSUM: CHECKSUM_PARTIAL, csum_start = csum_start
//   bytes from the frame's start, csum_offset, transport header there.
// * A GSO header without NEEDS_CSUM: the transport header is found by
//   parsing the frame (inline tags, IPv4 or IPv6 without extension
//   headers) and its protocol must match the GSO type.
// -EINVAL, as the kernel refuses them: an unknown GSO type, gso_size 0 or
// GSO_BY_FRAGS, a checksum range or transport header outside the frame, a
// transport offset inside the network header's minimum length, UDP_L4
// without NEEDS_CSUM or with a checksum offset other than UDP's, a TCP
// checksum offset other than TCP's, UDP_L4 with more than 128 segments.
// On error the skb's offload state is unspecified: drop the frame.
int pkt_vnet_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr);

// The ring's frame status: TP_STATUS_CSUM_VALID on a frame that is not
// CHECKSUM_PARTIAL makes it CHECKSUM_UNNECESSARY; TP_STATUS_VLAN_VALID
// attaches (tpid, tci) as the out-of-band tag (__vlan_hwaccel_put_tag).
void pkt_rx_status_to_skb(struct sk_buff *skb, const pkt_rx_status &st);

// Both of the above, in order: what a receive step does for each frame.
int pkt_rx_meta_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr, const pkt_rx_status &st);

// Transmit side: the vnet header for skb (skb->data at the MAC header).
// TCPv4, TCPv6 and UDP_L4 GSO (with ECN) become GSO headers with gso_size
// and hdr_len = the linear length; CHECKSUM_PARTIAL becomes NEEDS_CSUM with
// csum_start counted from the frame's start (plus VLAN_HLEN while the tag
// is out of band: the bytes sent carry it inline). DATA_VALID is never
// set: a frame the module marked verified (a decapsulated one) has not been
// verified by anyone the receiver can trust.
// -EINVAL for a GSO frame whose type a vnet header cannot carry as is
// (tunnel bits, UFO, GRE, SCTP, and TCP_FIXEDID, whose fixed IPv4 ids the
// host's segmentation would not keep): segment it first (pkt_port_xmit does,
// with skb_gso_segment).
int pkt_vnet_from_skb(const struct sk_buff *skb, struct virtio_net_hdr *hdr);

}  // namespace qel_linux
