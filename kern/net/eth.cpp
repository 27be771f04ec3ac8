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
