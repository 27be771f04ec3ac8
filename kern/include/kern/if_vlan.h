// 802.1Q / 802.1ad tags: the in-band header and the out-of-band tag a
// socket buffer carries (vlan_proto, vlan_tci, vlan_present).
#pragma once
#include <linux/if_ether.h>

#include "kern/skbuff.h"

#define VLAN_HLEN 4
#define VLAN_ETH_HLEN 18
#define VLAN_ETH_ZLEN 64
#define VLAN_PRIO_MASK 0xe000
#define VLAN_PRIO_SHIFT 13
#define VLAN_CFI_MASK 0x1000
#define VLAN_VID_MASK 0x0fff
#define VLAN_N_VID 4096

struct vlan_hdr {
  __be16 h_vlan_TCI;
  __be16 h_vlan_encapsulated_proto;
};

struct vlan_ethhdr {
  unsigned char h_dest[ETH_ALEN];
  unsigned char h_source[ETH_ALEN];
  __be16 h_vlan_proto;
  __be16 h_vlan_TCI;
  __be16 h_vlan_encapsulated_proto;
};

static inline struct vlan_ethhdr *vlan_eth_hdr(const struct sk_buff *skb) {
  return (struct vlan_ethhdr *)skb_mac_header(skb);
}

// The two tag protocols (network order).
static inline bool eth_type_vlan(__be16 ethertype) {
  return ethertype == htons(ETH_P_8021Q) || ethertype == htons(ETH_P_8021AD);
}

// --- the out-of-band tag
static inline bool skb_vlan_tag_present(const struct sk_buff *skb) { return skb->vlan_present; }
static inline u16 skb_vlan_tag_get(const struct sk_buff *skb) { return skb->vlan_tci; }
static inline u16 skb_vlan_tag_get_id(const struct sk_buff *skb) { return skb->vlan_tci & VLAN_VID_MASK; }
static inline u16 skb_vlan_tag_get_prio(const struct sk_buff *skb) {
  return (skb->vlan_tci & VLAN_PRIO_MASK) >> VLAN_PRIO_SHIFT;
}
static inline void __vlan_hwaccel_put_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci) {
  skb->vlan_proto = vlan_proto;
  skb->vlan_tci = vlan_tci;
  skb->vlan_present = 1;
}
static inline void __vlan_hwaccel_clear_tag(struct sk_buff *skb) { skb->vlan_present = 0; }
static inline void __vlan_hwaccel_copy_tag(struct sk_buff *dst, const struct sk_buff *src) {
  dst->vlan_present = src->vlan_present;
  dst->vlan_proto = src->vlan_proto;
  dst->vlan_tci = src->vlan_tci;
}

// --- tags in the frame. skb->data is at the MAC header on entry to these.
// Inserts a tag (vlan_proto, vlan_tci) after the two addresses: 4 bytes
// pushed, the addresses moved to the front, the MAC header 4 bytes earlier.
// Makes the head private first. 0; -EINVAL for a frame shorter than the two
// addresses; -ENOMEM when no private headroom could be made (the
// frame is unchanged in both cases).
int __vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
// As __vlan_insert_tag, and skb->protocol becomes vlan_proto. Consumes the
// frame on failure (returns NULL), as the kernel does.
struct sk_buff *vlan_insert_tag_set_proto(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
static inline struct sk_buff *vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci) {
  if (__vlan_insert_tag(skb, vlan_proto, vlan_tci)) {
    kfree_skb(skb);
    return nullptr;
  }
  return skb;
}
// Writes an out-of-band tag into the frame (data at the MAC header) and clears
// it. Returns the frame or NULL (freed) on failure.
static inline struct sk_buff *__vlan_hwaccel_push_inside(struct sk_buff *skb) {
  skb = vlan_insert_tag_set_proto(skb, skb->vlan_proto, skb_vlan_tag_get(skb));
  if (likely(skb)) __vlan_hwaccel_clear_tag(skb);
  return skb;
}

// Attaches (vlan_proto, vlan_tci) as the out-of-band tag. A tag already
// attached is first written into the frame (the new one then is outermost).
// data is at the MAC header. 0, -EINVAL (frame too short for a header),
// -ENOMEM (frame unchanged, not freed).
int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
// Takes the out-of-band tag away, or else removes the outermost in-band tag
// into it. 0 or a negative errno.
int skb_vlan_pop(struct sk_buff *skb);
// Receive side: skb->data just behind the Ethernet header (at the tag when
// protocol is a tag type). Moves one in-band tag out of band and leaves data
// behind the new Ethernet header, protocol the encapsulated type, MAC header
// reset. Frames without a tag are returned unchanged. NULL (frame freed) when
// the tag is truncated or no private copy could be made.
struct sk_buff *skb_vlan_untag(struct sk_buff *skb);

// The EtherType beneath any in-band tags (type is the outer type). depth, when
// given, receives the offset of the network header from data (data at the
// MAC header). 0 when a tag is truncated.
__be16 __vlan_get_protocol(const struct sk_buff *skb, __be16 type, int *depth);
static inline __be16 vlan_get_protocol(const struct sk_buff *skb) {
  return __vlan_get_protocol(skb, skb->protocol, nullptr);
}
