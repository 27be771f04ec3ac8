// Ethernet addresses and devices.
#pragma once
#include <linux/if_ether.h>

#include "kern/kernel.h"
#include "kern/netdevice.h"
#include "kern/random.h"

static inline bool is_zero_ether_addr(const u8 *addr) {
  return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}
// The I/G bit of the first octet: group (multicast or broadcast) address.
static inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
static inline bool is_unicast_ether_addr(const u8 *addr) { return !is_multicast_ether_addr(addr); }
static inline bool is_broadcast_ether_addr(const u8 *addr) {
  return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
// The U/L bit: locally administered.
static inline bool is_local_ether_addr(const u8 *addr) { return addr[0] & 0x02; }
// Usable as a station address: neither zero nor a group address.
static inline bool is_valid_ether_addr(const u8 *addr) {
  return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
static inline bool ether_addr_equal(const u8 *a, const u8 *b) { return memcmp(a, b, ETH_ALEN) == 0; }
static inline void ether_addr_copy(u8 *dst, const u8 *src) { memcpy(dst, src, ETH_ALEN); }
static inline void eth_broadcast_addr(u8 *addr) { memset(addr, 0xff, ETH_ALEN); }
static inline void eth_zero_addr(u8 *addr) { memset(addr, 0x00, ETH_ALEN); }

// A random unicast, locally administered address.
static inline void eth_random_addr(u8 *addr) {
  get_random_bytes(addr, ETH_ALEN);
  addr[0] &= 0xfe;  // clear multicast bit
  addr[0] |= 0x02;  // set local assignment bit
}

// The device's hardware address (addr_len bytes).
static inline void dev_addr_set(struct net_device *dev, const u8 *addr) { memcpy(dev->dev_addr, addr, dev->addr_len); }
static inline void eth_hw_addr_set(struct net_device *dev, const u8 *addr) { memcpy(dev->dev_addr, addr, ETH_ALEN); }
static inline void eth_hw_addr_random(struct net_device *dev) { eth_random_addr(dev->dev_addr); }

// Ethernet defaults: type ARPHRD_ETHER, 14-byte header, MTU 1500 within
// [68, 1500], 6-byte address, broadcast ff:..:ff, IFF_BROADCAST|IFF_MULTICAST.
void ether_setup(struct net_device *dev);
// Receive side of a driver: skb->data at the Ethernet header, skb->dev set.
// Sets the MAC header, pkt_type from the destination (PACKET_HOST for the
// device's address, PACKET_BROADCAST, PACKET_MULTICAST, else
// PACKET_OTHERHOST), pulls the 14-byte header and returns the EtherType
// (network order) for skb->protocol.
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
// Pushes an Ethernet header (type host order; saddr NULL: dev's address;
// daddr NULL: zero, and the negative length is returned).
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned int len);
// alloc_netdev(sizeof_priv, "eth%d", NET_NAME_ENUM, ether_setup).
struct net_device *alloc_etherdev(int sizeof_priv);
