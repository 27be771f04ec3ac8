// A socket buffer holding an Ethernet frame for transmission on dev, as a
// driver-independent sender would hand it to dev_queue_xmit: 64 bytes of
// headroom, data at the MAC header, protocol from the frame's EtherType.
#pragma once
#include <cstdint>
#include <vector>

#include "kern/netdevice.h"
#include "kern/skbuff.h"

inline struct sk_buff *skb_of(struct net_device &dev, const std::vector<std::uint8_t> &frame) {
  struct sk_buff *skb = alloc_skb((unsigned int)frame.size() + 64, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_put_data(skb, frame.data(), (unsigned int)frame.size());
  skb->dev = &dev;
  skb->protocol = htons((u16)(frame.at(12) << 8 | frame.at(13)));
  return skb;
}
