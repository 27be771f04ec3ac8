// Ethernet device defaults.
#include "kern/etherdevice.h"

void ether_setup(struct net_device *dev) {
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->min_mtu = ETH_MIN_MTU;
  dev->max_mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  eth_broadcast_addr(dev->broadcast);
}

struct net_device *alloc_etherdev(int sizeof_priv) {
  return alloc_netdev(sizeof_priv, "eth%d", NET_NAME_ENUM, ether_setup);
}

// skbuff.h after etherdevice.h: the skb layer includes the device header.
#include "kern/skbuff.h"

// Needs ETH_HLEN linear bytes at skb->data, which netif_receive_skb ensures with pskb_may_pull.
// The result stays in network byte order.
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev) {
  skb->dev = dev;
  // Must precede the pull, so that the MAC header offset marks the Ethernet header and not the
  // payload.
  skb_reset_mac_header(skb);
  const struct ethhdr *eth = (const struct ethhdr *)skb->data;
  __skb_pull(skb, ETH_HLEN);
  if (unlikely(!ether_addr_equal(eth->h_dest, dev->dev_addr))) {
    // Broadcast also has the group bit set, so it is told apart inside this branch.
    if (is_multicast_ether_addr(eth->h_dest))
      skb->pkt_type = is_broadcast_ether_addr(eth->h_dest) ? PACKET_BROADCAST : PACKET_MULTICAST;
    else skb->pkt_type = PACKET_OTHERHOST;
  } else {
    skb->pkt_type = PACKET_HOST;
  }
  // Below 1536 the field is an 802.3 length: such frames are LLC.
  if (likely(ntohs(eth->h_proto) >= ETH_P_802_3_MIN)) return eth->h_proto;
  return htons(ETH_P_802_2);
}

// Takes type in host byte order; the caller must have reserved ETH_HLEN bytes of headroom.
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned int len) {
  (void)len;
  struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
  eth->h_proto = htons(type);
  memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
  if (daddr) {
    memcpy(eth->h_dest, daddr, ETH_ALEN);
    return ETH_HLEN;
  }
  // With no daddr the header is still pushed, and the negative length (-14) reports that its
  // destination is unresolved.
  eth_zero_addr(eth->h_dest);
  return -ETH_HLEN;
}
