// Socket buffers: struct sk_buff and its operations, with the kernel's names
// and contracts.
//
// Linear buffers only. Every frame's bytes live in one head:
//
//   head          data            tail            end   shared info
//   | headroom    | len bytes      | tailroom      |    skb_shinfo(skb)
//
// data_len is always 0 and nr_frags always 0, so skb_headlen() == len,
// skb_linearize() succeeds at once and pskb_may_pull() is a pure length
// check (it fails when the frame is shorter than asked). tail and end, and
// the mac/network/transport header positions, are offsets from head, as on
// a 64-bit kernel: use skb_tail_pointer()/skb_end_pointer(), never the
// fields directly, and the header accessors.
//
// Sharing. skb_clone() gives a second sk_buff over the same head: the head's
// dataref (in the shared info) counts the sk_buffs using it, and a write
// through either is seen by the other. A holder that writes headers first
// makes them private with skb_cow_head()/skb_cow() (or pskb_expand_head()),
// which copy the head when it is shared. skb_get() adds a user of the
// sk_buff itself (users); kfree_skb()/consume_skb() drop one and free the
// sk_buff with the last, and the head with the last dataref.
//
// Memory. sk_buffs and heads come from per-CPU caches (a 2 KiB and a 64 KiB
// head class, larger heads from the heap): an allocation that fits a class
// costs no malloc once the caches are warm. A thread that finds its CPU's
// cache owned by another thread with the same CPU id uses a global pool
// under a lock. Fault
// injection: kern::host::fault::alloc_skb makes the next allocations fail.
//
// AddressSanitizer builds poison what a frame does not own: headroom in
// front of the lowest data position any user of the head has had (to 8-byte
// granules; bytes pulled off stay readable, as the MAC header must), and
// tailroom behind the tail (exact). skb_push/skb_put/pskb_expand_head
// unpoison exactly what they hand out; trimming an unshared head poisons
// again; heads and sk_buffs returned to a cache are poisoned whole.
#pragma once
#include <linux/icmp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <linux/udp.h>

#include "kern/atomic.h"
#include "kern/byteorder.h"
#include "kern/checksum.h"
#include "kern/dst.h"
#include "kern/kernel.h"
#include "kern/netdevice.h"
#include "kern/slab.h"
#include "kern/spinlock.h"

#if defined(__SANITIZE_ADDRESS__)
#define KERN_SKB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERN_SKB_ASAN 1
#endif
#endif
#ifndef KERN_SKB_ASAN
#define KERN_SKB_ASAN 0
#endif

struct sk_buff;
struct rtable;

typedef unsigned int sk_buff_data_t;  // an offset from skb->head

// --- checksum state (skb->ip_summed)
#define CHECKSUM_NONE 0         // nothing known; software verifies
#define CHECKSUM_UNNECESSARY 1  // verified (receive)
#define CHECKSUM_COMPLETE 2     // skb->csum holds the sum of the frame from data (receive)
#define CHECKSUM_PARTIAL 3      // to be completed: csum_start/csum_offset (transmit)

// --- segmentation offload types (skb_shinfo(skb)->gso_type), kernel values
enum {
  SKB_GSO_TCPV4 = 1 << 0,
  SKB_GSO_DODGY = 1 << 1,
  SKB_GSO_TCP_ECN = 1 << 2,
  SKB_GSO_TCP_FIXEDID = 1 << 3,
  SKB_GSO_TCPV6 = 1 << 4,
  SKB_GSO_FCOE = 1 << 5,
  SKB_GSO_GRE = 1 << 6,
  SKB_GSO_GRE_CSUM = 1 << 7,
  SKB_GSO_IPXIP4 = 1 << 8,
  SKB_GSO_IPXIP6 = 1 << 9,
  SKB_GSO_UDP_TUNNEL = 1 << 10,
  SKB_GSO_UDP_TUNNEL_CSUM = 1 << 11,
  SKB_GSO_PARTIAL = 1 << 12,
  SKB_GSO_TUNNEL_REMCSUM = 1 << 13,
  SKB_GSO_SCTP = 1 << 14,
  SKB_GSO_ESP = 1 << 15,
  SKB_GSO_UDP = 1 << 16,
  SKB_GSO_UDP_L4 = 1 << 17,
  SKB_GSO_FRAGLIST = 1 << 18,
};
#define GSO_BY_FRAGS 0xFFFF

enum pkt_hash_types {
  PKT_HASH_TYPE_NONE,
  PKT_HASH_TYPE_L2,
  PKT_HASH_TYPE_L3,
  PKT_HASH_TYPE_L4,
};

// Headroom drivers reserve in front of received frames, and the alignment
// of buffer sizes.
#define NET_SKB_PAD 64
#define NET_IP_ALIGN 0
#define SMP_CACHE_BYTES 64
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES - 1)) & ~(SMP_CACHE_BYTES - 1))
#define MAX_SKB_FRAGS 17
// Lengths above this are refused by alloc_skb (as the kernel's allocator
// refuses absurd sizes).
#define SKB_MAX_ALLOC (16u << 20)

// The state every user of one head shares: behind the data area (at
// skb_end_pointer). nr_frags is always 0 here.
struct skb_shared_info {
  u8 nr_frags;
  u8 tx_flags;
  unsigned short gso_size;  // payload bytes per segment; 0: not GSO
  unsigned short gso_segs;
  unsigned int gso_type;      // SKB_GSO_*
  struct sk_buff *frag_list;  // always NULL
  atomic_t dataref;           // sk_buffs over this head
  u8 head_class;              // which cache the head returns to (kern/net/skbuff.cpp)
};

struct sk_buff {
  // Queue links; NULL next means not on a list.
  struct sk_buff *next;
  struct sk_buff *prev;
  struct net_device *dev;
  char cb[48] __attribute__((aligned(8)));  // owned by the current layer
  unsigned long _skb_refdst;                // struct dst_entry *, holding a reference

  unsigned int len;
  unsigned int data_len;  // always 0: linear
  u16 mac_len;
  u16 hdr_len;

  u8 cloned : 1;  // the head may be shared: see skb_cloned()
  u8 nohdr : 1;
  u8 pkt_type : 3;  // PACKET_HOST ...
  u8 ignore_df : 1;
  u8 l4_hash : 1;
  u8 sw_hash : 1;
  u8 ip_summed : 2;  // CHECKSUM_*
  u8 vlan_present : 1;
  u8 encapsulation : 1;
  u8 csum_valid : 1;
  u8 nf_trace : 1;
  u8 head_frag : 1;
  u8 pfmemalloc : 1;
  u8 _nfct_present;  // there is no connection tracking; nf_reset_ct clears this

  __be16 protocol;    // the frame's EtherType (network order)
  __be16 vlan_proto;  // out-of-band tag, valid while vlan_present
  u16 vlan_tci;
  __be16 inner_protocol;

  union {
    __wsum csum;
    struct {
      u16 csum_start;   // CHECKSUM_PARTIAL: from head
      u16 csum_offset;  // where the result goes, from csum_start
    };
  };
  u32 priority;
  u32 mark;
  u32 hash;
  int skb_iif;

  u16 inner_transport_header;
  u16 inner_network_header;
  u16 inner_mac_header;
  u16 transport_header;  // offsets from head; ~0: not set
  u16 network_header;
  u16 mac_header;

  sk_buff_data_t tail;
  sk_buff_data_t end;
  unsigned char *head;
  unsigned char *data;
  unsigned int truesize;
  atomic_t users;
};

// --- poisoning (no-ops without AddressSanitizer)
namespace kern {
void skb_poison(const void *p, size_t n);
void skb_unpoison(const void *p, size_t n);
[[noreturn]] void skb_panic(const struct sk_buff *skb, unsigned int sz, const char *op);
}  // namespace kern

// --- positions
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->head + skb->tail; }
static inline void skb_reset_tail_pointer(struct sk_buff *skb) { skb->tail = (sk_buff_data_t)(skb->data - skb->head); }
static inline void skb_set_tail_pointer(struct sk_buff *skb, int offset) {
  skb_reset_tail_pointer(skb);
  skb->tail += offset;
}
static inline unsigned char *skb_end_pointer(const struct sk_buff *skb) { return skb->head + skb->end; }
static inline unsigned int skb_end_offset(const struct sk_buff *skb) { return skb->end; }
static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb) {
  return (struct skb_shared_info *)skb_end_pointer(skb);
}

static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }
static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len != 0; }
static inline unsigned int skb_headroom(const struct sk_buff *skb) { return (unsigned int)(skb->data - skb->head); }
static inline int skb_tailroom(const struct sk_buff *skb) { return (int)(skb->end - skb->tail); }
static inline int skb_availroom(const struct sk_buff *skb) { return skb_tailroom(skb); }

// --- header positions
static inline bool skb_mac_header_was_set(const struct sk_buff *skb) { return skb->mac_header != (u16)~0U; }
static inline unsigned char *skb_mac_header(const struct sk_buff *skb) { return skb->head + skb->mac_header; }
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb->mac_header = (u16)(skb->data - skb->head); }
static inline void skb_set_mac_header(struct sk_buff *skb, int offset) {
  skb_reset_mac_header(skb);
  skb->mac_header = (u16)(skb->mac_header + offset);
}
static inline void skb_unset_mac_header(struct sk_buff *skb) { skb->mac_header = (u16)~0U; }
static inline int skb_mac_offset(const struct sk_buff *skb) { return (int)(skb_mac_header(skb) - skb->data); }
static inline u32 skb_mac_header_len(const struct sk_buff *skb) { return (u32)(skb->network_header - skb->mac_header); }
static inline void skb_reset_mac_len(struct sk_buff *skb) {
  skb->mac_len = (u16)(skb->network_header - skb->mac_header);
}

static inline unsigned char *skb_network_header(const struct sk_buff *skb) { return skb->head + skb->network_header; }
static inline void skb_reset_network_header(struct sk_buff *skb) { skb->network_header = (u16)(skb->data - skb->head); }
static inline void skb_set_network_header(struct sk_buff *skb, int offset) {
  skb_reset_network_header(skb);
  skb->network_header = (u16)(skb->network_header + offset);
}
static inline int skb_network_offset(const struct sk_buff *skb) { return (int)(skb_network_header(skb) - skb->data); }
static inline u32 skb_network_header_len(const struct sk_buff *skb) {
  return (u32)(skb->transport_header - skb->network_header);
}

static inline bool skb_transport_header_was_set(const struct sk_buff *skb) { return skb->transport_header != (u16)~0U; }
static inline unsigned char *skb_transport_header(const struct sk_buff *skb) {
  return skb->head + skb->transport_header;
}
static inline void skb_reset_transport_header(struct sk_buff *skb) {
  skb->transport_header = (u16)(skb->data - skb->head);
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset) {
  skb_reset_transport_header(skb);
  skb->transport_header = (u16)(skb->transport_header + offset);
}
static inline int skb_transport_offset(const struct sk_buff *skb) {
  return (int)(skb_transport_header(skb) - skb->data);
}

static inline unsigned char *skb_inner_mac_header(const struct sk_buff *skb) {
  return skb->head + skb->inner_mac_header;
}
static inline unsigned char *skb_inner_network_header(const struct sk_buff *skb) {
  return skb->head + skb->inner_network_header;
}
static inline unsigned char *skb_inner_transport_header(const struct sk_buff *skb) {
  return skb->head + skb->inner_transport_header;
}
static inline void skb_reset_inner_headers(struct sk_buff *skb) {
  skb->inner_mac_header = skb->mac_header;
  skb->inner_network_header = skb->network_header;
  skb->inner_transport_header = skb->transport_header;
}
static inline void skb_reset_inner_mac_header(struct sk_buff *skb) {
  skb->inner_mac_header = (u16)(skb->data - skb->head);
}
static inline void skb_reset_inner_network_header(struct sk_buff *skb) {
  skb->inner_network_header = (u16)(skb->data - skb->head);
}
static inline void skb_reset_inner_transport_header(struct sk_buff *skb) {
  skb->inner_transport_header = (u16)(skb->data - skb->head);
}
static inline void skb_set_inner_protocol(struct sk_buff *skb, __be16 protocol) { skb->inner_protocol = protocol; }

static inline int skb_checksum_start_offset(const struct sk_buff *skb) {
  return (int)(skb->csum_start - skb_headroom(skb));
}
static inline unsigned char *skb_checksum_start(const struct sk_buff *skb) { return skb->head + skb->csum_start; }

// --- typed header views
static inline struct ethhdr *eth_hdr(const struct sk_buff *skb) { return (struct ethhdr *)skb_mac_header(skb); }
static inline struct iphdr *ip_hdr(const struct sk_buff *skb) { return (struct iphdr *)skb_network_header(skb); }
static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb) { return (struct ipv6hdr *)skb_network_header(skb); }
static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb) { return (struct tcphdr *)skb_transport_header(skb); }
static inline struct udphdr *udp_hdr(const struct sk_buff *skb) { return (struct udphdr *)skb_transport_header(skb); }
static inline struct icmphdr *icmp_hdr(const struct sk_buff *skb) {
  return (struct icmphdr *)skb_transport_header(skb);
}
static inline unsigned int ip_hdrlen(const struct sk_buff *skb) { return ip_hdr(skb)->ihl * 4u; }
static inline unsigned int tcp_hdrlen(const struct sk_buff *skb) { return tcp_hdr(skb)->doff * 4u; }
static inline struct iphdr *inner_ip_hdr(const struct sk_buff *skb) {
  return (struct iphdr *)skb_inner_network_header(skb);
}

// --- sharing
static inline bool skb_cloned(const struct sk_buff *skb) {
  return skb->cloned && atomic_read(&skb_shinfo(skb)->dataref) != 1;
}
// Headers are never split from the payload here: a shared head means shared headers.
static inline bool skb_header_cloned(const struct sk_buff *skb) { return skb_cloned(skb); }
static inline bool skb_shared(const struct sk_buff *skb) { return atomic_read(&skb->users) != 1; }
static inline struct sk_buff *skb_get(struct sk_buff *skb) {
  atomic_inc(&skb->users);
  return skb;
}
static inline bool skb_unref(struct sk_buff *skb) {
  if (unlikely(!skb)) return false;
  if (likely(atomic_read(&skb->users) == 1)) return true;
  return atomic_dec_and_test(&skb->users);
}

// --- segmentation offload
static inline bool skb_is_gso(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size != 0; }
static inline bool skb_is_gso_v6(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6; }
static inline bool skb_is_gso_tcp(const struct sk_buff *skb) {
  return skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
}
static inline void skb_gso_reset(struct sk_buff *skb) {
  skb_shinfo(skb)->gso_size = 0;
  skb_shinfo(skb)->gso_segs = 0;
  skb_shinfo(skb)->gso_type = 0;
}

// --- flow hash
static inline void skb_clear_hash(struct sk_buff *skb) {
  skb->hash = 0;
  skb->sw_hash = 0;
  skb->l4_hash = 0;
}
static inline void __skb_set_hash(struct sk_buff *skb, u32 hash, bool is_sw, bool is_l4) {
  skb->l4_hash = is_l4;
  skb->sw_hash = is_sw;
  skb->hash = hash;
}
static inline void skb_set_hash(struct sk_buff *skb, u32 hash, enum pkt_hash_types type) {
  __skb_set_hash(skb, hash, false, type == PKT_HASH_TYPE_L4);
}
static inline void __skb_set_sw_hash(struct sk_buff *skb, u32 hash, bool is_l4) {
  __skb_set_hash(skb, hash, true, is_l4);
}
static inline u32 skb_get_hash_raw(const struct sk_buff *skb) { return skb->hash; }

// --- connection tracking: there is none; a frame only carries the marker.
static inline void nf_reset_ct(struct sk_buff *skb) { skb->_nfct_present = 0; }
static inline void nf_reset_trace(struct sk_buff *skb) { skb->nf_trace = 0; }

// --- the attached route. skb_dst_set() hands over a reference the caller
// holds; skb_dst_drop() releases it.
static inline struct dst_entry *skb_dst(const struct sk_buff *skb) { return (struct dst_entry *)skb->_skb_refdst; }
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst) { skb->_skb_refdst = (unsigned long)dst; }
static inline void skb_dst_drop(struct sk_buff *skb) {
  if (skb->_skb_refdst) {
    dst_release(skb_dst(skb));
    skb->_skb_refdst = 0;
  }
}
static inline bool skb_dst_is_noref(const struct sk_buff *) { return false; }
// The route layer's struct rtable begins with its dst_entry.
static inline struct rtable *skb_rtable(const struct sk_buff *skb) { return (struct rtable *)skb_dst(skb); }
static inline void skb_dst_copy(struct sk_buff *nskb, const struct sk_buff *oskb) {
  nskb->_skb_refdst = (unsigned long)dst_clone(skb_dst(oskb));
}

// --- allocation and release
// size bytes of room from head (headroom 0, len 0); NULL on failure.
// Allowed in any context; gfp only says whether it may sleep.
struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp);
// A receive buffer for dev: NET_SKB_PAD of headroom reserved in front of
// len bytes of room; skb->dev = dev.
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp);
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int len) {
  return __netdev_alloc_skb(dev, len, GFP_ATOMIC);
}
static inline struct sk_buff *dev_alloc_skb(unsigned int len) { return netdev_alloc_skb(nullptr, len); }
static inline struct sk_buff *__dev_alloc_skb(unsigned int len, gfp_t gfp) {
  return __netdev_alloc_skb(nullptr, len, gfp);
}
static inline struct sk_buff *netdev_alloc_skb_ip_align(struct net_device *dev, unsigned int len) {
  return netdev_alloc_skb(dev, len);
}

// Drop one user; the last frees the frame (route, head reference, sk_buff).
// kfree_skb is for drops, consume_skb for frames that were used; both take NULL.
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
static inline void dev_kfree_skb(struct sk_buff *skb) { consume_skb(skb); }
static inline void dev_kfree_skb_any(struct sk_buff *skb) { kfree_skb(skb); }
static inline void dev_consume_skb_any(struct sk_buff *skb) { consume_skb(skb); }
// Frees every frame of a next-linked list.
void kfree_skb_list(struct sk_buff *segs);

// A second sk_buff over the same head (metadata copied, users 1, route
// referenced). NULL on failure.
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp);
// A private copy of head and metadata (same headroom and offsets).
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp);
// A private copy with newheadroom/at least newtailroom around the data;
// header offsets follow the data.
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp);
// A private copy with at least headroom bytes of headroom.
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
// Gives skb a new private head with nhead more bytes in front and ntail more
// behind; the frame's bytes and header positions are kept (offsets from
// data). The skb itself must not be shared (users 1). 0 or -ENOMEM (the
// frame is then unchanged).
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp);

namespace kern {
int __skb_cow(struct sk_buff *skb, unsigned int headroom, bool cloned);
}
// Makes the head private and at least headroom bytes in front of data.
// 0 or -ENOMEM.
// The common case (private, room enough) is decided inline.
static inline int skb_cow(struct sk_buff *skb, unsigned int headroom) {
  bool cloned = skb_cloned(skb);
  if (likely(!cloned && headroom <= skb_headroom(skb))) return 0;
  return kern::__skb_cow(skb, headroom, cloned);
}
static inline int skb_cow_head(struct sk_buff *skb, unsigned int headroom) {
  bool cloned = skb_header_cloned(skb);
  if (likely(!cloned && headroom <= skb_headroom(skb))) return 0;
  return kern::__skb_cow(skb, headroom, cloned);
}
// A frame whose head is shared is replaced by a private copy (the original
// reference is dropped). NULL when the copy failed (the original is freed).
struct sk_buff *skb_unshare(struct sk_buff *skb, gfp_t gfp);
// Returns skb, or when it is shared (users > 1) a clone, dropping one user.
struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t gfp);

// --- moving data and tail (bounds are checked: a move beyond the buffer is
// a BUG, as in the kernel)
static inline void *__skb_push(struct sk_buff *skb, unsigned int len) {
  skb->data -= len;
  skb->len += len;
#if KERN_SKB_ASAN
  kern::skb_unpoison(skb->data, len);
#endif
  return skb->data;
}
static inline void *skb_push(struct sk_buff *skb, unsigned int len) {
  if (unlikely(len > skb_headroom(skb))) kern::skb_panic(skb, len, "skb_push");
  return __skb_push(skb, len);
}
static inline void *__skb_pull(struct sk_buff *skb, unsigned int len) {
  skb->len -= len;
  return skb->data += len;
}
// NULL (nothing changes) when len > skb->len.
static inline void *skb_pull(struct sk_buff *skb, unsigned int len) {
  return unlikely(len > skb->len) ? nullptr : __skb_pull(skb, len);
}
static inline void *__skb_put(struct sk_buff *skb, unsigned int len) {
  void *tmp = skb_tail_pointer(skb);
  skb->tail += len;
  skb->len += len;
#if KERN_SKB_ASAN
  kern::skb_unpoison(tmp, len);
#endif
  return tmp;
}
static inline void *skb_put(struct sk_buff *skb, unsigned int len) {
  if (unlikely((int)len > skb_tailroom(skb) || (int)len < 0)) kern::skb_panic(skb, len, "skb_put");
  return __skb_put(skb, len);
}
static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len) {
  void *tmp = skb_put(skb, len);
  if (len) memcpy(tmp, data, len);
  return tmp;
}
static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len) {
  void *tmp = skb_put(skb, len);
  memset(tmp, 0, len);
  return tmp;
}
static inline void skb_put_u8(struct sk_buff *skb, u8 val) { *(u8 *)skb_put(skb, 1) = val; }
// Only on an empty buffer: moves data and tail forward.
static inline void skb_reserve(struct sk_buff *skb, int len) {
  if (unlikely(len < 0 ? (unsigned int)-len > skb_headroom(skb) : len > skb_tailroom(skb)))
    kern::skb_panic(skb, (unsigned int)len, "skb_reserve");
  skb->data += len;
  skb->tail += len;
}

// At least len bytes of the frame are in the head (here: the frame is at
// least len long). False on a shorter frame.
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len) { return likely(len <= skb_headlen(skb)); }
static inline void *pskb_pull(struct sk_buff *skb, unsigned int len) {
  return pskb_may_pull(skb, len) ? __skb_pull(skb, len) : nullptr;
}
// Trim to len bytes (no-op when already that short).
void skb_trim(struct sk_buff *skb, unsigned int len);
static inline void __skb_trim(struct sk_buff *skb, unsigned int len) { skb_trim(skb, len); }
static inline int __pskb_trim(struct sk_buff *skb, unsigned int len) {
  skb_trim(skb, len);
  return 0;
}
static inline int pskb_trim(struct sk_buff *skb, unsigned int len) {
  return len < skb->len ? __pskb_trim(skb, len) : 0;
}
// As pskb_trim; a CHECKSUM_COMPLETE sum that covered the cut bytes is given up
// (CHECKSUM_NONE). 0 (errors only come with paged buffers).
int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len);
static inline int skb_linearize(struct sk_buff *skb) { return skb_is_nonlinear(skb) ? -ENOMEM : 0; }
static inline int skb_linearize_cow(struct sk_buff *skb) {
  return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, GFP_ATOMIC) : 0;
}
// Copy len bytes at offset of the frame out / in. -EFAULT when the range is
// not inside the frame.
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
// A pointer to len bytes at offset: into the frame when they are there, else
// NULL (out of range). buffer is used only for paged data, never here.
static inline void *skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer) {
  (void)buffer;
  if (unlikely(offset < 0 || len < 0 || (unsigned int)offset + (unsigned int)len > skb_headlen(skb))) return nullptr;
  return skb->data + offset;
}

// Pads the frame with zeros to at least len bytes (tailroom grown when
// needed). 0, or -ENOMEM with the frame freed (the kernel's contract).
int skb_pad(struct sk_buff *skb, int pad);
static inline int skb_padto(struct sk_buff *skb, unsigned int len) {
  if (likely(skb->len >= len)) return 0;
  return skb_pad(skb, (int)(len - skb->len));
}
static inline int __skb_put_padto(struct sk_buff *skb, unsigned int len) {
  unsigned int size = skb->len;
  if (unlikely(size < len)) {
    len -= size;
    if (skb_pad(skb, (int)len)) return -ENOMEM;
    __skb_put(skb, len);
  }
  return 0;
}

// --- checksums
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
// Completes a CHECKSUM_PARTIAL frame in software: sums from csum_start to
// the end, stores the folded result at csum_start + csum_offset, sets
// CHECKSUM_NONE. Other states: 0 at once. -EINVAL when the checksum position
// lies outside the frame; -ENOMEM when a shared head could not be made
// private (the frame is unchanged in both cases).
int skb_checksum_help(struct sk_buff *skb);
// After pulling len bytes at start: keep a CHECKSUM_COMPLETE sum valid.
static inline void skb_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_sub(skb->csum, csum_partial(start, (int)len, 0));
}
static inline void skb_postpush_rcsum(struct sk_buff *skb, const void *start, unsigned int len) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(skb->csum, csum_partial(start, (int)len, 0));
}
void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);

// --- scrubbing for a frame that crosses into another namespace or tunnel:
// packet type back to PACKET_HOST; input index, ignore_df, route and
// connection state go; with xnet the mark too.
void skb_scrub_packet(struct sk_buff *skb, bool xnet);

// --- lists
static inline void skb_mark_not_on_list(struct sk_buff *skb) { skb->next = nullptr; }
#define skb_list_walk_safe(first, skb, next_skb)                           \
  for ((skb) = (first), (next_skb) = (skb) ? (skb)->next : nullptr; (skb); \
       (skb) = (next_skb), (next_skb) = (skb) ? (skb)->next : nullptr)

// --- queues. The double-underscore forms need the caller to hold
// list->lock (or own the queue alone); the others take it.
struct sk_buff_head {
  struct sk_buff *next;  // first, or the head itself when empty
  struct sk_buff *prev;  // last
  u32 qlen;
  spinlock_t lock;
};

static inline void __skb_queue_head_init(struct sk_buff_head *list) {
  list->prev = list->next = (struct sk_buff *)list;
  list->qlen = 0;
}
static inline void skb_queue_head_init(struct sk_buff_head *list) {
  spin_lock_init(&list->lock);
  __skb_queue_head_init(list);
}
static inline u32 skb_queue_len(const struct sk_buff_head *list) { return READ_ONCE(list->qlen); }
static inline bool skb_queue_empty(const struct sk_buff_head *list) {
  return READ_ONCE(list->next) == (const struct sk_buff *)list;
}
static inline bool skb_queue_empty_lockless(const struct sk_buff_head *list) { return skb_queue_empty(list); }
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list) {
  struct sk_buff *skb = list->next;
  return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list) {
  struct sk_buff *skb = list->prev;
  return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb) {
  return skb->next == (const struct sk_buff *)list;
}
static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
                                struct sk_buff_head *list) {
  newsk->next = next;
  newsk->prev = prev;
  next->prev = newsk;
  prev->next = newsk;
  WRITE_ONCE(list->qlen, list->qlen + 1);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk) {
  __skb_insert(newsk, list->prev, (struct sk_buff *)list, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk) {
  __skb_insert(newsk, (struct sk_buff *)list, list->next, list);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list) {
  WRITE_ONCE(list->qlen, list->qlen - 1);
  struct sk_buff *next = skb->next, *prev = skb->prev;
  skb->next = skb->prev = nullptr;
  next->prev = prev;
  prev->next = next;
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list) {
  struct sk_buff *skb = skb_peek(list);
  if (skb) __skb_unlink(skb, list);
  return skb;
}
static inline struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list) {
  struct sk_buff *skb = skb_peek_tail(list);
  if (skb) __skb_unlink(skb, list);
  return skb;
}
static inline void __skb_queue_purge(struct sk_buff_head *list) {
  struct sk_buff *skb;
  while ((skb = __skb_dequeue(list)) != nullptr) kfree_skb(skb);
}
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);
// Moves every frame of list onto the tail of head (list left empty, not
// reinitialised: the caller re-inits it when reused). Caller holds both.
static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head) {
  if (skb_queue_empty(list)) return;
  struct sk_buff *first = list->next, *last = list->prev, *at = head->prev;
  first->prev = at;
  at->next = first;
  last->next = (struct sk_buff *)head;
  head->prev = last;
  head->qlen += list->qlen;
  __skb_queue_head_init(list);
}

#define skb_queue_walk(queue, skb) for ((skb) = (queue)->next; (skb) != (struct sk_buff *)(queue); (skb) = (skb)->next)
#define skb_queue_walk_safe(queue, skb, tmp)                                           \
  for ((skb) = (queue)->next, (tmp) = (skb)->next; (skb) != (struct sk_buff *)(queue); \
       (skb) = (tmp), (tmp) = (skb)->next)

// --- link-layer room: what to reserve in front of an IP header for dev.
#define HH_DATA_MOD 16
#define LL_RESERVED_SPACE(dev) ((((dev)->hard_header_len + (dev)->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD)
#define LL_RESERVED_SPACE_EXTRA(dev, extra) \
  ((((dev)->hard_header_len + (dev)->needed_headroom + (extra)) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD)
