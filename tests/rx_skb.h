// A received client frame as a downstream ingress hook gets it: a driver's
// buffer (netdev_alloc_skb with NET_IP_ALIGN), eth_type_trans done, data at
// the network header with the Ethernet header in front, skb->dev the
// receiving interface. NULL when no buffer could be had. Call on a CPU.
#pragma once
#include <cstdint>
#include <vector>

#include "kern/etherdevice.h"
#include "kern/netdevice.h"
#include "kern/skbuff.h"

namespace qtest {

inline struct sk_buff *rx_skb(struct net_device *dev, const std::vector<std::uint8_t> &frame) {
  struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned int)frame.size() + NET_IP_ALIGN);
  if (!skb) return nullptr;
  skb_reserve(skb, NET_IP_ALIGN);
  skb_put_data(skb, frame.data(), (unsigned int)frame.size());
  skb->protocol = eth_type_trans(skb, dev);
  skb_reset_network_header(skb);
  return skb;
}

}  // namespace qtest
