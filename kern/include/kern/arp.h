// ARP: IPv4 neighbour resolution on Ethernet devices.
//
// arp_tbl is init_net's table. The protocol handler (registered by
// kern::host::net_init) answers requests for any of our addresses (with the
// receiving device's MAC) and learns: a request for us creates or refreshes
// its sender's entry (STALE), a reply moves an existing entry to REACHABLE,
// any other request refreshes an existing entry (STALE). Frames queued on
// an entry leave once it becomes valid.
#pragma once
#include <linux/if_arp.h>

#include "kern/neighbour.h"
#include "kern/skbuff.h"

extern struct neigh_table arp_tbl;

// The 28-byte ARP message for Ethernet and IPv4.
static inline unsigned int arp_hdr_len(const struct net_device *dev) {
  return (unsigned int)(sizeof(struct arphdr) + (dev->addr_len + sizeof(u32)) * 2);
}

// Builds an ARP message (type ARPOP_*, link protocol ptype, host order):
// Ethernet header to dest_hw (NULL: broadcast) from src_hw (NULL: dev's
// address), sender src_hw/src_ip, target target_hw (NULL: zeros)/dest_ip.
// NULL when out of memory.
struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
                           const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
void arp_xmit(struct sk_buff *skb);
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw);

// The neighbour of an IPv4 next hop on dev, created when missing (RCU, no
// reference); ERR_PTR as __neigh_create.
struct neighbour *ip_neigh_gw4(struct net_device *dev, __be32 daddr);
static inline struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, u32 key) {
  return __neigh_lookup_noref(&arp_tbl, &key, dev);
}
// With a reference, or NULL.
static inline struct neighbour *__ipv4_neigh_lookup(struct net_device *dev, u32 key) {
  return neigh_lookup(&arp_tbl, &key, dev);
}

namespace kern {
void arp_init();  // the table and the protocol handler; once
}
