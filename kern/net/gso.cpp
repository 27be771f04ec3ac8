// Software segmentation (see kern/gso.h for the contract). Frames are
// linear here, so each segment is built in one allocation: the headers of
// the original copied in front of its share of the payload, then the
// per-segment fields fixed up.
#include "kern/gso.h"

#include <linux/in.h>

#include "kern/err.h"
#include "kern/if_vlan.h"
#include "kern/skbuff.h"
#include "skb_meta.h"

namespace {

// These three masks apply to the 16-bit word at offset 6 of the IPv4 header: two flag bits above a
// 13-bit fragment offset.
constexpr u16 IP_DF_BIT = 0x4000;
constexpr u16 IP_MF_BIT = 0x2000;
constexpr u16 IP_OFFSET_MASK = 0x1fff;
constexpr int MAX_TAGS = 2;

// A request must carry at least one of these types, and no bit outside this mask and the
// qualifiers below.
constexpr unsigned int GSO_SEGMENTED = SKB_GSO_TCPV4 | SKB_GSO_TCPV6 | SKB_GSO_UDP_L4;
// Bits that qualify a type without asking for another kind of segmentation.
constexpr unsigned int GSO_QUALIFIERS = SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCP_FIXEDID;

// TCP flag byte (offset 13 of the header).
constexpr u8 TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80;

// The three lengths are consecutive, so l2len + nhlen is the offset of the transport header and
// the sum of all three is where the payload starts.
struct layout {
  unsigned int l2len;  // link-layer header, tags included
  unsigned int nhlen;  // network header
  unsigned int thlen;  // transport header
  bool v4;
  u8 l4proto;
};

// Finds the headers of the frame at skb->data; 0 or a negative errno.
int parse(const struct sk_buff *skb, layout *l) {
  const u8 *d = skb->data;
  unsigned int len = skb->len;
  unsigned int type = skb_shinfo(skb)->gso_type;
  if (len < ETH_HLEN) return -EINVAL;
  unsigned int off = ETH_HLEN;
  u16 proto = kern::get_be16(d + 12);
  // Each pass steps over one tag, whose inner protocol sits 2 bytes past off. With one tag, off is
  // 14, proto is reread at 16 and off becomes 18. A third tag is refused.
  for (int depth = 0; proto == ETH_P_8021Q || proto == ETH_P_8021AD; depth++) {
    if (depth == MAX_TAGS) return -EPROTONOSUPPORT;
    if (len < off + VLAN_HLEN) return -EINVAL;
    proto = kern::get_be16(d + off + 2);
    off += VLAN_HLEN;
  }
  l->l2len = off;
  if (proto == ETH_P_IP) {
    if (len < off + 20) return -EINVAL;
    // The low nibble counts 4-byte words, so 0x45 gives 20 bytes and 0x46 gives 24, options
    // included.
    unsigned int ihl = (d[off] & 0x0f) * 4u;
    if ((d[off] >> 4) != 4 || ihl < 20 || len < off + ihl) return -EINVAL;
    // Fragments are refused because only the first one carries a transport header. DF is left out
    // of the test, so it may be set.
    if (kern::get_be16(d + off + 6) & (IP_MF_BIT | IP_OFFSET_MASK)) return -EINVAL;
    l->v4 = true;
    l->nhlen = ihl;
    l->l4proto = d[off + 9];
  } else if (proto == ETH_P_IPV6) {
    if (len < off + 40) return -EINVAL;
    if ((d[off] >> 4) != 6) return -EINVAL;
    l->v4 = false;
    l->nhlen = 40;
    l->l4proto = d[off + 6];
  } else {
    return -EPROTONOSUPPORT;
  }
  off += l->nhlen;
  if (l->l4proto == IPPROTO_TCP) {
    // The declared type must agree with the headers found, since the caller later chooses offload
    // by type but edits fields by header.
    if (!(type & (l->v4 ? SKB_GSO_TCPV4 : SKB_GSO_TCPV6)) || (type & SKB_GSO_UDP_L4)) return -EINVAL;
    if (len < off + 20) return -EINVAL;
    unsigned int doff = (d[off + 12] >> 4) * 4u;
    if (doff < 20 || len < off + doff) return -EINVAL;
    l->thlen = doff;
  } else if (l->l4proto == IPPROTO_UDP) {
    if (!(type & SKB_GSO_UDP_L4) || (type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))) return -EINVAL;
    if (len < off + 8) return -EINVAL;
    l->thlen = 8;
  } else {
    // IPv6 extension headers land here too.
    return -EPROTONOSUPPORT;
  }
  return 0;
}

bool csum_offloaded(netdev_features_t features, bool v4) {
  if (features & NETIF_F_HW_CSUM) return true;
  return features & (v4 ? NETIF_F_IP_CSUM : NETIF_F_IPV6_CSUM);
}

// The transport checksum of a finished segment whose headers start at
// skb->data.
void segment_csum(struct sk_buff *n, const layout &l, unsigned int seglen, bool offload) {
  u8 *nh = n->data + l.l2len;
  u8 *th = nh + l.nhlen;
  u32 l4len = l.thlen + seglen;
  unsigned int check_off = l.l4proto == IPPROTO_TCP ? 16 : 6;
  __wsum pseudo_sum = 0;
  __sum16 check;
  // The copied header still holds the old checksum, which would otherwise be summed into the new
  // one.
  memset(th + check_off, 0, 2);
  if (offload) {
    // The pseudo-header sum, for the device to complete.
    if (l.v4)
      check = (__sum16)~csum_tcpudp_magic(kern::get_raw32(nh + 12), kern::get_raw32(nh + 16), l4len, l.l4proto, 0);
    else
      check = (__sum16)~csum_ipv6_magic((const struct in6_addr *)(nh + 8), (const struct in6_addr *)(nh + 24), l4len,
                                        l.l4proto, 0);
    memcpy(th + check_off, &check, 2);
    n->ip_summed = CHECKSUM_PARTIAL;
    // Counted from head rather than data, so the headroom is part of the value.
    n->csum_start = (u16)(th - n->head);
    n->csum_offset = (u16)check_off;
    return;
  }
  pseudo_sum = csum_partial(th, (int)l4len, 0);
  if (l.v4) check = csum_tcpudp_magic(kern::get_raw32(nh + 12), kern::get_raw32(nh + 16), l4len, l.l4proto, pseudo_sum);
  else
    check = csum_ipv6_magic((const struct in6_addr *)(nh + 8), (const struct in6_addr *)(nh + 24), l4len, l.l4proto,
                            pseudo_sum);
  if (l.l4proto == IPPROTO_UDP && check == 0) check = (__sum16)0xffff;  // 0 means "no checksum"
  memcpy(th + check_off, &check, 2);
  n->ip_summed = CHECKSUM_NONE;
}

}  // namespace

struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path) {
  (void)tx_path;
  const struct skb_shared_info *sh = skb_shinfo(skb);
  unsigned int mss = sh->gso_size;
  unsigned int type = sh->gso_type;
  if (!mss) return (struct sk_buff *)ERR_PTR(-EINVAL);
  if (!(type & GSO_SEGMENTED) || (type & ~(GSO_SEGMENTED | GSO_QUALIFIERS)))
    return (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);

  layout l{};
  int err = parse(skb, &l);
  if (err) return (struct sk_buff *)ERR_PTR(err);
  const u8 *d = skb->data;
  unsigned int hdrlen = l.l2len + l.nhlen + l.thlen;
  unsigned int paylen = skb->len - hdrlen;
  // A payload that fits in one segment is an error, so the loop below makes at least two segments.
  if (paylen <= mss) return (struct sk_buff *)ERR_PTR(-EINVAL);
  bool tcp = l.l4proto == IPPROTO_TCP;
  bool fixedid = l.v4 && (type & SKB_GSO_TCP_FIXEDID);
  // Repeating one IP ID is acceptable only when the packets can't be fragmented, hence the demand
  // for DF.
  if (fixedid && !(kern::get_be16(d + l.l2len + 6) & IP_DF_BIT)) return (struct sk_buff *)ERR_PTR(-EINVAL);

  // A device that segments this type itself gets the frame whole.
  netdev_features_t wanted = (netdev_features_t)type << NETIF_F_GSO_SHIFT;
  // ORing in the robust bit means SKB_GSO_DODGY alone doesn't force software segmentation, as
  // parse has already checked the headers. The other qualifiers must be supported by the device. A
  // null return tells the caller to send the original skb.
  if (((features | NETIF_F_GSO_ROBUST) & wanted) == wanted) {
    skb_shinfo(skb)->gso_segs = (unsigned short)DIV_ROUND_UP(paylen, mss);
    return nullptr;
  }

  bool offload = csum_offloaded(features, l.v4);
  // Segments get the same headroom as the original, so whatever could be prepended to it still
  // fits.
  unsigned int headroom = skb_headroom(skb);
  u16 id = l.v4 ? kern::get_be16(d + l.l2len + 4) : 0;
  u32 seq = tcp ? kern::get_be32(d + l.l2len + l.nhlen + 4) : 0;
  u8 tcp_flags = tcp ? d[l.l2len + l.nhlen + 13] : 0;

  // link addresses the pointer that the next segment goes into, which keeps the list in payload
  // order without a special case for the first.
  struct sk_buff *first = nullptr, **link = &first;
  unsigned int index = 0;
  // With paylen 3000 and mss 1448, off runs 0, 1448, 2896 and seglen is 1448, 1448, 104.
  for (unsigned int off = 0; off < paylen; off += mss, index++) {
    unsigned int seglen = min_t(unsigned int, mss, paylen - off);
    bool last = off + seglen == paylen;
    struct sk_buff *n = alloc_skb(headroom + hdrlen + seglen, GFP_ATOMIC);
    if (!n) {
      // Only the segments built so far are freed; the original skb is not released here on any
      // path.
      kfree_skb_list(first);
      return (struct sk_buff *)ERR_PTR(-ENOMEM);
    }
    skb_reserve(n, (int)headroom);
    u8 *p = (u8 *)skb_put(n, hdrlen + seglen);
    memcpy(p, d, hdrlen);
    memcpy(p + hdrlen, d + hdrlen + off, seglen);
    kern::skb_copy_meta(n, skb);
    skb_dst_copy(n, skb);
    skb_reset_mac_header(n);
    skb_set_network_header(n, (int)l.l2len);
    skb_set_transport_header(n, (int)(l.l2len + l.nhlen));
    n->mac_len = (u16)l.l2len;

    u8 *nh = p + l.l2len;
    u8 *th = nh + l.nhlen;
    if (l.v4) {
      kern::put_be16(nh + 2, (u16)(l.nhlen + l.thlen + seglen));
      // IDs count up from the original's and wrap at 16 bits, so 65535 is followed by 0. With a
      // fixed ID the copied value stays.
      if (!fixedid) kern::put_be16(nh + 4, (u16)(id + index));
      // The field must be zero while the header is summed. The length passed next is in 4-byte
      // words, 5 for a 20-byte header.
      kern::put_be16(nh + 10, 0);
      __sum16 check = ip_fast_csum(nh, l.nhlen / 4);
      memcpy(nh + 10, &check, 2);
    } else {
      // Unlike the IPv4 total length, this one excludes the network header.
      kern::put_be16(nh + 4, (u16)(l.thlen + seglen));
    }
    if (tcp) {
      // Unsigned wraparound matches TCP sequence arithmetic: 0xffffff00 + 1448 gives 0x4a8.
      kern::put_be32(th + 4, seq + off);
      u8 flags = tcp_flags;
      // FIN and PSH belong after the final byte of data, so only the last segment keeps them. CWR
      // is a one-time signal and stays on the first alone.
      if (!last) flags &= (u8) ~(TCP_FIN | TCP_PSH);
      if (index) flags &= (u8)~TCP_CWR;
      th[13] = flags;
    } else {
      kern::put_be16(th + 4, (u16)(l.thlen + seglen));
    }
    // This has to follow the edits above, because the sum covers the sequence number, flags and
    // UDP length.
    segment_csum(n, l, seglen, offload);
    *link = n;
    link = &n->next;
  }
  return first;
}
