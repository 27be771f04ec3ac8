// The packet side of devices: transmit (dev_queue_xmit), receive
// (netif_receive_skb) with the ingress hooks and the protocol handlers.
//
// Lock rules. The handler lists are RCU lists; writers hold ptype_mutex
// (process context). Transmit and receive take no lock of their own: the
// driver's ndo_start_xmit and the handlers run inside an RCU read section
// with bottom halves disabled.
#include <atomic>

#include "kern/err.h"
#include "kern/etherdevice.h"
#include "kern/gso.h"
#include "kern/host.h"
#include "kern/if_vlan.h"
#include "kern/mutex.h"
#include "kern/netdevice.h"
#include "kern/netfilter.h"
#include "kern/skbuff.h"

namespace {

DEFINE_MUTEX(ptype_mutex);
LIST_HEAD(ptype_all);   // taps (ETH_P_ALL)
LIST_HEAD(ptype_base);  // one EtherType each

std::atomic<kern::host::rx_sink_fn> rx_sink{nullptr};

struct list_head *ptype_head(const struct packet_type *pt) {
  return pt->type == htons(ETH_P_ALL) ? &ptype_all : &ptype_base;
}

int deliver(struct sk_buff *skb, struct packet_type *pt, struct net_device *orig_dev) {
  return pt->func(skb, skb->dev, pt, orig_dev);
}

// Inside the read section, bottom halves disabled.
int receive_core(struct sk_buff *skb) {
  struct net_device *orig_dev = skb->dev;
  skb_reset_network_header(skb);
  if (!skb_transport_header_was_set(skb)) skb_reset_transport_header(skb);
  skb_reset_mac_len(skb);
  skb->skb_iif = skb->dev->ifindex;

  if (eth_type_vlan(skb->protocol)) {
    skb = skb_vlan_untag(skb);
    if (!skb) {
      atomic64_inc(&orig_dev->rx_dropped);
      return NET_RX_DROP;
    }
  }

  // Taps see what came in, before the ingress hooks (as the kernel's do).
  struct packet_type *pt;
  list_for_each_entry_rcu(pt, &ptype_all, list) {
    if (pt->dev && pt->dev != skb->dev) continue;
    struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
    if (c) deliver(c, pt, orig_dev);
  }

  int v = kern::nf_hook_ingress(skb);
  if (v == 0) return NET_RX_SUCCESS;  // stolen
  if (v < 0) return NET_RX_DROP;

  kern::host::rx_sink_fn sink = rx_sink.load(std::memory_order_acquire);
  if (sink) sink(skb->dev, skb);

  // No VLAN devices exist: a frame tagged for a VLAN is not for this host.
  if (skb_vlan_tag_present(skb)) {
    if (skb_vlan_tag_get_id(skb)) skb->pkt_type = PACKET_OTHERHOST;
    __vlan_hwaccel_clear_tag(skb);
  }

  struct packet_type *last = nullptr;
  list_for_each_entry_rcu(pt, &ptype_base, list) {
    if (pt->type != skb->protocol || (pt->dev && pt->dev != skb->dev)) continue;
    if (last) {
      struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
      if (c) deliver(c, last, orig_dev);
    }
    last = pt;
  }
  if (last) return deliver(skb, last, orig_dev);
  atomic64_inc(&skb->dev->rx_dropped);
  kfree_skb(skb);
  return NET_RX_DROP;
}

// The protocol under the link-layer header of a frame at its MAC header
// (in-band tags skipped), 0 when the frame is too short to say.
__be16 xmit_l3_proto(const struct sk_buff *skb) {
  unsigned int off = ETH_HLEN - 2;
  for (int depth = 0; depth <= 2; depth++, off += VLAN_HLEN) {
    if (skb->len < off + 2) return 0;
    __be16 proto;
    memcpy(&proto, skb->data + off, 2);
    if (!eth_type_vlan(proto)) return proto;
  }
  return 0;
}

bool can_checksum_protocol(netdev_features_t features, __be16 proto) {
  if (features & NETIF_F_HW_CSUM) return true;
  if (proto == htons(ETH_P_IP)) return features & NETIF_F_IP_CSUM;
  if (proto == htons(ETH_P_IPV6)) return features & NETIF_F_IPV6_CSUM;
  return false;
}

// What the device offloads for this frame. A device that cannot checksum
// the frame's protocol cannot segment it either: its segments would need
// checksums it cannot write.
netdev_features_t xmit_features(const struct sk_buff *skb, const struct net_device *dev) {
  netdev_features_t features = READ_ONCE(dev->features);
  if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, xmit_l3_proto(skb)))
    features &= ~(NETIF_F_CSUM_MASK | NETIF_F_GSO_MASK);
  return features;
}

// The validate_xmit step: returns what goes to the driver (the frame, or
// the list of its segments), or NULL when the frame was dropped (freed).
struct sk_buff *validate_xmit(struct sk_buff *skb, struct net_device *dev) {
  bool gso = skb_is_gso(skb);
  if (likely(!gso && skb->ip_summed != CHECKSUM_PARTIAL)) return skb;
  netdev_features_t features = xmit_features(skb, dev);
  if (gso) {
    netdev_features_t wanted = (netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;
    bool whole =
        (features & wanted) == wanted && (skb->ip_summed == CHECKSUM_PARTIAL || skb->ip_summed == CHECKSUM_UNNECESSARY);
    if (whole) return skb;
    struct sk_buff *segs = skb_gso_segment(skb, features);
    if (IS_ERR(segs)) {
      pr_debug("%s: cannot segment a GSO frame (type %#x): %ld\n", dev->name, skb_shinfo(skb)->gso_type, PTR_ERR(segs));
      kfree_skb(skb);
      return nullptr;
    }
    if (!segs) return skb;  // the device segments it after all (an untrusted source)
    consume_skb(skb);
    return segs;
  }
  if (!can_checksum_protocol(features, xmit_l3_proto(skb)) && skb_checksum_help(skb)) {
    kfree_skb(skb);
    return nullptr;
  }
  return skb;
}

// Hands a frame or a list of segments to the driver in order. A driver
// that pushes back keeps nothing: with no queue here, that frame and the
// ones behind it are dropped, each counted.
int xmit_list(struct sk_buff *skb, struct net_device *dev, const struct net_device_ops *ops) {
  while (skb) {
    struct sk_buff *next = skb->next;
    skb_mark_not_on_list(skb);
    if (unlikely(ops->ndo_start_xmit(skb, dev) != NETDEV_TX_OK)) {
      pr_err_ratelimited("Virtual device %s asks to queue packet!\n", dev->name);
      kfree_skb(skb);
      atomic64_inc(&dev->tx_dropped);
      for (skb = next; skb; skb = next) {
        next = skb->next;
        skb_mark_not_on_list(skb);
        kfree_skb(skb);
        atomic64_inc(&dev->tx_dropped);
      }
      return -ENETDOWN;
    }
    skb = next;
  }
  return NET_XMIT_SUCCESS;
}

}  // namespace

void dev_add_pack(struct packet_type *pt) {
  mutex_lock(&ptype_mutex);
  list_add_rcu(&pt->list, ptype_head(pt));
  mutex_unlock(&ptype_mutex);
}

void __dev_remove_pack(struct packet_type *pt) {
  mutex_lock(&ptype_mutex);
  struct packet_type *p;
  bool found = false;
  list_for_each_entry(p, ptype_head(pt), list) {
    if (p == pt) {
      found = true;
      break;
    }
  }
  if (found) list_del_rcu(&pt->list);
  else pr_warn("dev_remove_pack: %p not found\n", (void *)pt);
  mutex_unlock(&ptype_mutex);
}

void dev_remove_pack(struct packet_type *pt) {
  __dev_remove_pack(pt);
  synchronize_net();
}

int netif_receive_skb(struct sk_buff *skb) {
  if (unlikely(!skb->dev)) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  if (!skb_mac_header_was_set(skb)) {
    if (unlikely(!pskb_may_pull(skb, ETH_HLEN))) {
      atomic64_inc(&skb->dev->rx_dropped);
      kfree_skb(skb);
      return NET_RX_DROP;
    }
    skb->protocol = eth_type_trans(skb, skb->dev);
  }
  local_bh_disable();
  rcu_read_lock();
  int ret = receive_core(skb);
  rcu_read_unlock();
  local_bh_enable();
  return ret;
}

int dev_queue_xmit(struct sk_buff *skb) {
  struct net_device *dev = skb->dev;
  if (unlikely(!dev)) {
    kfree_skb(skb);
    return -EINVAL;
  }
  skb_reset_mac_header(skb);
  int rc;
  local_bh_disable();
  rcu_read_lock();
  const struct net_device_ops *ops = dev->netdev_ops;
  if (unlikely(!ops || !ops->ndo_start_xmit)) {
    kfree_skb(skb);
    rc = NET_XMIT_DROP;
  } else if (unlikely(!(READ_ONCE(dev->flags) & IFF_UP))) {
    kfree_skb(skb);
    rc = -ENETDOWN;
  } else if (skb_vlan_tag_present(skb) && !(skb = __vlan_hwaccel_push_inside(skb))) {
    rc = -ENOMEM;  // no private headroom for the tag: freed
  } else if (!(skb = validate_xmit(skb, dev))) {
    rc = NET_XMIT_DROP;
  } else {
    rc = xmit_list(skb, dev, ops);
    rcu_read_unlock();
    local_bh_enable();
    return rc;
  }
  atomic64_inc(&dev->tx_dropped);
  rcu_read_unlock();
  local_bh_enable();
  return rc;
}

int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                    const void *saddr, unsigned int len) {
  if (dev->type != ARPHRD_ETHER) return 0;
  return eth_header(skb, dev, type, daddr, saddr, len);
}

namespace kern::host {
void set_rx_sink(rx_sink_fn fn) { rx_sink.store(fn, std::memory_order_release); }
}  // namespace kern::host
