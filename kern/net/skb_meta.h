// Helpers of the kern layer's own packet services (reassembly,
// segmentation) that build a frame in a fresh buffer on behalf of another:
// not part of the socket-buffer API.
#pragma once
#include <cstring>
#include <utility>

#include "kern/skbuff.h"

namespace kern {

// Packet headers sit wherever the link layer left them (an IPv4 header
// behind a 14-byte Ethernet header is only 2-byte aligned): fields are read
// and written through these, never through struct members.
static inline u16 get_be16(const void *p) {
  u16 v;
  memcpy(&v, p, 2);
  return ntohs(v);
}
static inline void put_be16(void *p, u16 v) {
  v = htons(v);
  memcpy(p, &v, 2);
}
static inline u32 get_be32(const void *p) {
  u32 v;
  memcpy(&v, p, 4);
  return ntohl(v);
}
static inline void put_be32(void *p, u32 v) {
  v = htonl(v);
  memcpy(p, &v, 4);
}
// A network-order word as it is in memory (addresses for the checksum helpers).
static inline u32 get_raw32(const void *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

// The per-packet metadata a frame built from `from` inherits: what the
// receive path and the layers above read. Not copied: buffer and header
// positions, checksum state, the route, cb, queue links and users.
static inline void skb_copy_meta(struct sk_buff *to, const struct sk_buff *from) {
  to->dev = from->dev;
  to->protocol = from->protocol;
  to->pkt_type = from->pkt_type;
  to->priority = from->priority;
  to->mark = from->mark;
  to->hash = from->hash;
  to->l4_hash = from->l4_hash;
  to->sw_hash = from->sw_hash;
  to->vlan_present = from->vlan_present;
  to->vlan_proto = from->vlan_proto;
  to->vlan_tci = from->vlan_tci;
  to->skb_iif = from->skb_iif;
  to->ignore_df = from->ignore_df;
  to->_nfct_present = from->_nfct_present;
}

// Exchanges the buffers of two sk_buffs (head, data, tail, end, length and
// the clone bit that says how the head is released), leaving every other
// field where it is. Header offsets are relative to the head: the caller
// sets them afresh.
static inline void skb_swap_heads(struct sk_buff *a, struct sk_buff *b) {
  std::swap(a->head, b->head);
  std::swap(a->data, b->data);
  std::swap(a->tail, b->tail);
  std::swap(a->end, b->end);
  std::swap(a->len, b->len);
  std::swap(a->data_len, b->data_len);
  std::swap(a->truesize, b->truesize);
  u8 cloned = a->cloned;
  a->cloned = b->cloned;
  b->cloned = cloned;
}

}  // namespace kern
