// ARP for IPv4 over Ethernet: the neighbour table's protocol half
// (construction, solicitation), the receive handler and message building.
#include "kern/arp.h"
#include "kern/host.h"

#include "kern/etherdevice.h"
#include "kern/inetdevice.h"
#include "kern/route.h"

namespace {

void arp_solicit(struct neighbour *n, struct sk_buff *skb);
void arp_error_report(struct neighbour *, struct sk_buff *skb) { kfree_skb(skb); }

// Both tables belong to entries set up by arp_constructor. This one resolves the address before
// sending through its output slot, while connected_output serves entries whose address is already
// usable.
const struct neigh_ops arp_generic_ops = {AF_INET, arp_solicit, arp_error_report, neigh_resolve_output,
                                          neigh_connected_output};
// Solicit can stay null because arp_constructor pairs this table with NUD_NOARP, and both output
// slots are the same function.
const struct neigh_ops arp_direct_ops = {AF_INET, nullptr, arp_error_report, neigh_direct_output, neigh_direct_output};

// Multicast IPv4 to its Ethernet group address (RFC 1112).
void ip_eth_mc_map(__be32 naddr, u8 *buf) {
  u32 addr = ntohl(naddr);
  buf[0] = 0x01;
  buf[1] = 0x00;
  buf[2] = 0x5e;
  buf[5] = (u8)(addr & 0xff);
  buf[4] = (u8)((addr >> 8) & 0xff);
  buf[3] = (u8)((addr >> 16) & 0x7f);
}

// Decides once, when an entry is created, whether it needs ARP at all. Multicast, broadcast,
// point-to-point and no-ARP cases get a fixed hardware address and NUD_NOARP; other Ethernet
// entries keep their state and must be resolved. Fails with -EINVAL when the device has no IPv4
// configuration.
int arp_constructor(struct neighbour *n) {
  __be32 addr = n->primary_key[0];
  struct net_device *dev = n->dev;
  if (!__in_dev_get_rcu(dev)) return -EINVAL;
  n->type = (u8)inet_addr_type(dev_net(dev), addr);
  // Other route types, such as RTN_LOCAL, are folded into unicast, so later tests need to tell
  // only three types apart.
  if (n->type != RTN_BROADCAST && n->type != RTN_MULTICAST) n->type = RTN_UNICAST;
  if (dev->type != ARPHRD_ETHER) {
    // No link-layer addresses to resolve.
    n->nud_state = NUD_NOARP;
    n->ops = &arp_direct_ops;
    n->output = n->ops->connected_output;
    return 0;
  }
  n->ops = &arp_generic_ops;
  // Multicast is tested first, so a group keeps its mapped address even on a no-ARP or
  // point-to-point device.
  if (n->type == RTN_MULTICAST) {
    n->nud_state = NUD_NOARP;
    ip_eth_mc_map(addr, n->ha);
  } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
    n->nud_state = NUD_NOARP;
    memcpy(n->ha, dev->dev_addr, dev->addr_len);
  } else if (n->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
    n->nud_state = NUD_NOARP;
    memcpy(n->ha, dev->broadcast, dev->addr_len);
  }
  // NUD_VALID includes NUD_NOARP, so entries filled in above skip resolution from their first
  // packet.
  n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
  return 0;
}

bool arp_dev_alive(struct net_device *dev) {
  struct in_device *in_dev = __in_dev_get_rcu(dev);
  return in_dev && !READ_ONCE(in_dev->dead);
}

void arp_solicit(struct neighbour *n, struct sk_buff *skb) {
  struct net_device *dev = n->dev;
  __be32 target = n->primary_key[0];
  __be32 saddr = 0;
  kern::rcu_guard g;
  if (!__in_dev_get_rcu(dev)) return;
  // The asking packet's own source when it is one of ours, else the
  // device's address for the target's prefix.
  if (skb && skb->protocol == htons(ETH_P_IP) && __ip_dev_find(dev_net(dev), ip_hdr(skb)->saddr, false))
    saddr = ip_hdr(skb)->saddr;
  if (!saddr) saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

  // With the table's defaults (3 unicast, 0 app probes), counts 0 to 2 give -3 to -1 and take the
  // unicast branch; count 3 gives 0 and falls through to a broadcast request.
  int probes = atomic_read(&n->probes) - n->parms->ucast_probes;
  u8 dst_hw[MAX_ADDR_LEN];
  const u8 *dst_ha = nullptr;
  if (probes < 0) {
    // Unicast probes confirm the address we have.
    spin_lock_bh(&n->lock);
    // The address is copied under the lock because an update may rewrite it while the request is
    // being built. If the entry is not valid, dst_ha stays null and arp_create broadcasts instead.
    if (n->nud_state & NUD_VALID) {
      memcpy(dst_hw, n->ha, dev->addr_len);
      dst_ha = dst_hw;
    }
    spin_unlock_bh(&n->lock);
  } else if (probes - n->parms->app_probes < 0) {
    return;  // a user-space helper would ask; there is none
  }
  arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_ha, dev->dev_addr, nullptr);
}

// Takes ownership of the packet and releases it on every path. The inner block keeps its locals
// out of scope at the labels, since C++ forbids a goto past their initialisation.
int arp_process(struct sk_buff *skb) {
  struct net_device *dev = skb->dev;
  struct net *net = dev_net(dev);
  if (!__in_dev_get_rcu(dev)) goto out_free;
  {
    const struct arphdr *arp = (const struct arphdr *)skb_network_header(skb);
    if (arp->ar_pro != htons(ETH_P_IP) || arp->ar_hrd != htons(dev->type)) goto out_free;
    if (arp->ar_op != htons(ARPOP_REPLY) && arp->ar_op != htons(ARPOP_REQUEST)) goto out_free;
    // The body holds sender MAC, sender IP, target MAC, target IP. With 6-byte addresses the IPs
    // sit at offsets 6 and 16, and memcpy avoids unaligned loads.
    const u8 *p = (const u8 *)(arp + 1);
    const u8 *sha = p;
    __be32 sip, tip;
    memcpy(&sip, p + dev->addr_len, 4);
    memcpy(&tip, p + 2 * dev->addr_len + 4, 4);
    if (ipv4_is_multicast(tip) || ipv4_is_loopback(tip)) goto out_free;
    if (is_multicast_ether_addr(sha) || is_zero_ether_addr(sha)) goto out_free;

    // With the host kernel answering for its addresses, a request for one
    // is not ours to answer; replies still feed the neighbours kern resolves.
    bool answers = !kern::host::host_stack_owns_local();
    if (sip == 0) {
      // Duplicate address detection: answer to the prober's MAC.
      if (answers && arp->ar_op == htons(ARPOP_REQUEST) && inet_addr_type(net, tip) == RTN_LOCAL)
        arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
      goto out_consume;
    }
    if (answers && arp->ar_op == htons(ARPOP_REQUEST) && inet_addr_type(net, tip) == RTN_LOCAL) {
      // The asker's own mapping is recorded first, and without an entry for it no reply goes out.
      struct neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
      if (n) arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
      goto out_consume;
    }
    // Lookup only: a sender that has no entry yet does not get one from this path.
    struct neighbour *n = __neigh_lookup_noref(&arp_tbl, &sip, dev);
    if (n) {
      // Only a reply addressed to this host proves reachability; requests and broadcast replies
      // leave the mapping to be confirmed later.
      u8 state = (arp->ar_op == htons(ARPOP_REPLY) && skb->pkt_type == PACKET_HOST) ? NUD_REACHABLE : NUD_STALE;
      // Within locktime (one second by default) of the last update, the override flag is withheld,
      // so when several hosts answer one request a later answer does not simply replace the first.
      bool override = time_after(jiffies, READ_ONCE(n->updated) + (unsigned long)n->parms->locktime);
      neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0, 0);
    }
  }
out_consume:
  consume_skb(skb);
  return NET_RX_SUCCESS;
out_free:
  kfree_skb(skb);
  return NET_RX_DROP;
}

int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *) {
  // Packets not meant for ARP here are consumed rather than counted as drops.
  if ((dev->flags & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK) {
    consume_skb(skb);
    return NET_RX_SUCCESS;
  }
  skb = skb_share_check(skb, GFP_ATOMIC);
  // On failure skb_share_check has already released the packet, so there is nothing to free.
  if (!skb) return NET_RX_DROP;
  const struct arphdr *arp = (const struct arphdr *)skb->data;
  if (!pskb_may_pull(skb, arp_hdr_len(dev)) || arp->ar_hln != dev->addr_len || arp->ar_pln != 4) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  return arp_process(skb);
}

struct packet_type arp_packet_type = {htons(ETH_P_ARP), nullptr, arp_rcv, nullptr, {nullptr, nullptr}};

}  // namespace

// Starts from a zeroed table, so fields not set here are zero; arp_init completes the setup at run
// time.
struct neigh_table arp_tbl = [] {
  struct neigh_table t = {};
  t.family = AF_INET;
  t.key_len = 4;
  t.id = "arp_cache";
  t.protocol = htons(ETH_P_IP);
  t.constructor = arp_constructor;
  t.dev_alive = arp_dev_alive;
  t.parms.base_reachable_time = 30 * HZ;
  t.parms.retrans_time = 1 * HZ;
  t.parms.delay_probe_time = 5 * HZ;
  t.parms.ucast_probes = 3;
  t.parms.mcast_probes = 3;
  // Zero keeps arp_solicit from taking its early return, so broadcasts follow the unicast probes
  // directly.
  t.parms.app_probes = 0;
  t.parms.mcast_reprobes = 0;
  t.parms.locktime = 1 * HZ;
  t.parms.queue_len = 101;  // what the kernel's byte limit holds of Ethernet-sized frames
  return t;
}();

// Builds a complete frame that the caller owns, or returns null on failure. A null dest_hw means
// broadcast, a null src_hw the device's own address, and a null target_hw a zeroed field, as in a
// request whose answer is still unknown.
struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
                           const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw) {
  unsigned int hlen = LL_RESERVED_SPACE(dev), tlen = dev->needed_tailroom;
  struct sk_buff *skb = alloc_skb(arp_hdr_len(dev) + hlen + tlen, GFP_ATOMIC);
  if (!skb) return nullptr;
  // Headroom must be reserved before any data is added, because dev_hard_header later puts the
  // link header in front of the ARP message.
  skb_reserve(skb, (int)hlen);
  skb_reset_network_header(skb);
  auto *arp = (struct arphdr *)skb_put(skb, arp_hdr_len(dev));
  skb->dev = dev;
  skb->protocol = htons(ETH_P_ARP);
  if (!src_hw) src_hw = dev->dev_addr;
  if (!dest_hw) dest_hw = dev->broadcast;
  // At this point skb->len still covers only the ARP message: 28 bytes on Ethernet, 8 fixed plus
  // twice 6 + 4.
  if (dev_hard_header(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
    kfree_skb(skb);
    return nullptr;
  }
  arp->ar_hrd = htons(dev->type);
  arp->ar_pro = htons(ETH_P_IP);
  arp->ar_hln = dev->addr_len;
  arp->ar_pln = 4;
  arp->ar_op = htons((u16)type);
  u8 *p = (u8 *)(arp + 1);
  memcpy(p, src_hw, dev->addr_len);
  p += dev->addr_len;
  memcpy(p, &src_ip, 4);
  p += 4;
  if (target_hw) memcpy(p, target_hw, dev->addr_len);
  else memset(p, 0, dev->addr_len);
  p += dev->addr_len;
  memcpy(p, &dest_ip, 4);
  return skb;
}

// The packet belongs to dev_queue_xmit from here on, even if sending fails.
void arp_xmit(struct sk_buff *skb) { dev_queue_xmit(skb); }

// Reports nothing to the caller: a no-ARP device or a failed allocation just means that no packet
// is sent.
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw) {
  if (dev->flags & IFF_NOARP) return;
  struct sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
  if (skb) arp_xmit(skb);
}

// Finds the entry for a next hop, and creates one through arp_tbl, and so arp_constructor, only on
// a miss.
struct neighbour *ip_neigh_gw4(struct net_device *dev, __be32 daddr) {
  struct neighbour *n = __ipv4_neigh_lookup_noref(dev, daddr);
  if (unlikely(!n)) n = __neigh_create(&arp_tbl, &daddr, dev, false);
  return n;
}

namespace kern {
void arp_init() {
  // The table must be ready before the handler is registered, since arp_rcv can run and use it
  // from then on.
  neigh_table_init(&arp_tbl);
  dev_add_pack(&arp_packet_type);
}
}  // namespace kern
