// vnet header <-> sk_buff offload state; see qel_linux/pkt_vnet.h.
#include "qel_linux/pkt_vnet.h"

#include <linux/if_packet.h>
#include <linux/in.h>

#include <cstddef>

#include "kern/if_vlan.h"

namespace qel_linux {
namespace {

// Bounds the payload of one UDP_L4 frame in pkt_vnet_to_skb: with gso_size 100, up to 12800 bytes
// after the UDP header pass and 12801 are refused.
constexpr unsigned int kUdpMaxSegments = 128;
// GSO bits a vnet header carries as they are (DODGY only says the headers
// are to be checked). FIXEDID is not among them: the host would number the
// segments' IPv4 ids upwards, so such frames are segmented here, with
// their ids kept.
constexpr unsigned int kVnetGsoBits = SKB_GSO_TCPV4 | SKB_GSO_TCPV6 | SKB_GSO_UDP_L4 | SKB_GSO_TCP_ECN | SKB_GSO_DODGY;

// Reads byte by byte, so p needs no alignment and the result is in host order; the caller checks
// that two bytes are there.
u16 be16_at(const unsigned char *p) { return (u16)(p[0] << 8 | p[1]); }

// The kernel's basic flow dissection, as far as a GSO frame without a
// checksum request needs it: the transport header's offset from the frame's
// start and its protocol. False when the frame does not parse.
bool find_transport(const unsigned char *p, unsigned int len, unsigned int *thoff, unsigned int *proto) {
  // Skips the two 6-byte MAC addresses, so off stands at the ethertype.
  unsigned int off = 12;
  if (len < off + 2) return false;
  u16 type = be16_at(p + off);
  off += 2;
  while (type == ETH_P_8021Q || type == ETH_P_8021AD) {
    if (len < off + VLAN_HLEN) return false;
    // A tag holds its TCI first and the next ethertype two bytes later. One tag moves off from 14
    // to 18, two tags to 22.
    type = be16_at(p + off + 2);
    off += VLAN_HLEN;
  }
  if (type == ETH_P_IP) {
    if (len < off + sizeof(struct iphdr)) return false;
    const auto *ip = reinterpret_cast<const struct iphdr *>(p + off);
    // ihl counts 32-bit words, and fewer than 5 cannot hold the fixed header. Untagged with ihl 6,
    // the transport header is at 14 + 24 = 38.
    if (ip->version != 4 || ip->ihl < 5 || len < off + ip->ihl * 4u) return false;
    *proto = ip->protocol;
    *thoff = off + ip->ihl * 4u;
    return true;
  }
  // Extension headers are not walked: nexthdr is returned as it is, so a frame with one fails the
  // caller's comparison with ip_proto.
  if (type == ETH_P_IPV6) {
    if (len < off + sizeof(struct ipv6hdr)) return false;
    *proto = reinterpret_cast<const struct ipv6hdr *>(p + off)->nexthdr;
    *thoff = off + (unsigned int)sizeof(struct ipv6hdr);
    return true;
  }
  return false;
}

// skb_partial_csum_set: start is counted from skb->data.
bool partial_csum_set(struct sk_buff *skb, unsigned int start, unsigned int off) {
  unsigned int csum_end = start + off + 2;
  // The skb counts csum_start from its buffer's head, not from data, so the headroom is added. The
  // sum must stay below 0xffff because it is stored in 16 bits, where the kernel takes 0xffff as
  // an unset transport header.
  unsigned int csum_start = skb_headroom(skb) + start;
  if (csum_start >= 0xffff || csum_end > skb_headlen(skb)) return false;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)csum_start;
  skb->csum_offset = (u16)off;
  skb->transport_header = (u16)csum_start;
  return true;
}

}  // namespace

// Works in three steps: map the header's GSO type, find the transport header (from the checksum
// request or by parsing), then check the sizes and fill the shared info. An -EINVAL can come after
// the mac header or checksum fields were set, so a refused skb is not left as it was.
int pkt_vnet_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr) {
  unsigned int nh_min_len = sizeof(struct iphdr);
  unsigned int gso_type = 0, thlen = 0, p_off = 0, ip_proto = 0;
  u8 hdr_gso = hdr->gso_type;

  if (hdr_gso != VIRTIO_NET_HDR_GSO_NONE) {
    // ECN is a flag on top of the type. A header with just that bit set is not GSO_NONE, yet masks
    // to 0 and ends in the default case.
    switch (hdr_gso & ~VIRTIO_NET_HDR_GSO_ECN) {
      case VIRTIO_NET_HDR_GSO_TCPV4:
        gso_type = SKB_GSO_TCPV4;
        ip_proto = IPPROTO_TCP;
        thlen = sizeof(struct tcphdr);
        break;
      case VIRTIO_NET_HDR_GSO_TCPV6:
        gso_type = SKB_GSO_TCPV6;
        ip_proto = IPPROTO_TCP;
        thlen = sizeof(struct tcphdr);
        nh_min_len = sizeof(struct ipv6hdr);
        break;
      case VIRTIO_NET_HDR_GSO_UDP:
        gso_type = SKB_GSO_UDP;
        ip_proto = IPPROTO_UDP;
        thlen = sizeof(struct udphdr);
        break;
      case VIRTIO_NET_HDR_GSO_UDP_L4:
        gso_type = SKB_GSO_UDP_L4;
        ip_proto = IPPROTO_UDP;
        thlen = sizeof(struct udphdr);
        break;
      default: return -EINVAL;
    }
    if (hdr_gso & VIRTIO_NET_HDR_GSO_ECN) gso_type |= SKB_GSO_TCP_ECN;
    if (hdr->gso_size == 0) return -EINVAL;
  }

  skb_reset_mac_header(skb);

  if (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
    unsigned int start = hdr->csum_start, off = hdr->csum_offset;
    // Covers both the transport header and the two checksum bytes. For TCP at 34 with offset 16
    // that is 34 + 20 = 54; without GSO thlen is 0 and it is 34 + 18 = 52. The pull has to come
    // first, as partial_csum_set accepts just bytes in the linear part.
    unsigned int needed = start + (thlen > off + 2 ? thlen : off + 2);
    if (!pskb_may_pull(skb, needed)) return -EINVAL;
    if (!partial_csum_set(skb, start, off)) return -EINVAL;
    // A checksum start with less than an IP header before it (20 bytes, 40 for TCPV6) is refused.
    if ((unsigned int)skb_transport_offset(skb) < nh_min_len) return -EINVAL;
    p_off = (unsigned int)skb_transport_offset(skb) + thlen;
    if (!pskb_may_pull(skb, p_off)) return -EINVAL;
  } else if (gso_type) {
    unsigned int thoff = 0, proto = 0;
    // Without a checksum request nothing names the transport offset, so it is parsed from the
    // linear part, and the protocol found must match the one the GSO type implies.
    if (!find_transport(skb->data, skb_headlen(skb), &thoff, &proto)) return -EINVAL;
    p_off = thoff + thlen;
    if (!pskb_may_pull(skb, p_off) || proto != ip_proto) return -EINVAL;
    skb_set_transport_header(skb, (int)thoff);
  }

  if (hdr_gso != VIRTIO_NET_HDR_GSO_NONE) {
    unsigned int gso_size = hdr->gso_size, nh_off = p_off;
    switch (gso_type & ~SKB_GSO_TCP_ECN) {
      case SKB_GSO_UDP:
        nh_off -= thlen;  // UFO's gso_size may include the UDP header
        break;
      case SKB_GSO_UDP_L4:
        if (!(hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) return -EINVAL;
        if (skb->csum_offset != offsetof(struct udphdr, check)) return -EINVAL;
        // The subtraction cannot wrap: the pull to p_off succeeded, so skb->len is at least p_off.
        if (skb->len - p_off > gso_size * kUdpMaxSegments) return -EINVAL;
        if (gso_type != SKB_GSO_UDP_L4) return -EINVAL;  // ECN is TCP's
        break;
      case SKB_GSO_TCPV4:
      case SKB_GSO_TCPV6:
        if (skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_offset != offsetof(struct tcphdr, check)) return -EINVAL;
        break;
    }
    // GSO_BY_FRAGS is the kernel's marker for segments laid out by the fragment list; taken from a
    // header it would be read as that and not as a size.
    if (gso_size == GSO_BY_FRAGS) return -EINVAL;
    // Too small frames are not really GSO ones.
    if (skb->len - nh_off > gso_size) {
      // For TCP with headers of 54 bytes and gso_size 1000, a frame of 1054 stays an ordinary one
      // and a frame of 1055 becomes GSO.
      struct skb_shared_info *sh = skb_shinfo(skb);
      sh->gso_size = (unsigned short)gso_size;
      sh->gso_type = gso_type | SKB_GSO_DODGY;
      sh->gso_segs = 0;
    }
  }
  return 0;
}

void pkt_rx_status_to_skb(struct sk_buff *skb, const pkt_rx_status &st) {
  // A partial checksum still has to be filled in, so the valid status must not overwrite it. This
  // is why pkt_rx_meta_to_skb applies the vnet header first.
  if ((st.tp_status & TP_STATUS_CSUM_VALID) && skb->ip_summed != CHECKSUM_PARTIAL)
    skb->ip_summed = CHECKSUM_UNNECESSARY;
  if (st.tp_status & TP_STATUS_VLAN_VALID) {
    u16 tpid = (st.tp_status & TP_STATUS_VLAN_TPID_VALID) ? st.vlan_tpid : (u16)ETH_P_8021Q;
    __vlan_hwaccel_put_tag(skb, htons(tpid), st.vlan_tci);
  }
}

int pkt_rx_meta_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr, const pkt_rx_status &st) {
  int err = pkt_vnet_to_skb(skb, hdr);
  if (err) return err;
  pkt_rx_status_to_skb(skb, st);
  return 0;
}

int pkt_vnet_from_skb(const struct sk_buff *skb, struct virtio_net_hdr *hdr) {
  *hdr = {};
  if (skb_is_gso(skb)) {
    const struct skb_shared_info *sh = skb_shinfo(skb);
    // A type the header cannot express is refused rather than dropped, since the receiver would
    // otherwise take the large frame for an ordinary one. *hdr is already zeroed by then.
    if (sh->gso_type & ~kVnetGsoBits) return -EINVAL;
    hdr->hdr_len = (u16)skb_headlen(skb);
    hdr->gso_size = sh->gso_size;
    if (sh->gso_type & SKB_GSO_TCPV4) hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
    else if (sh->gso_type & SKB_GSO_TCPV6) hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
    else if (sh->gso_type & SKB_GSO_UDP_L4) hdr->gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
    else return -EINVAL;
    if (sh->gso_type & SKB_GSO_TCP_ECN) hdr->gso_type |= VIRTIO_NET_HDR_GSO_ECN;
  }
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    // A tag kept beside the data is not counted in the skb's offset, but is in the frame this
    // header describes: a TCP header at 34 is given as 38.
    hdr->csum_start = (u16)(skb_checksum_start_offset(skb) + (skb_vlan_tag_present(skb) ? VLAN_HLEN : 0));
    hdr->csum_offset = skb->csum_offset;
  }
  return 0;
}

}  // namespace qel_linux
