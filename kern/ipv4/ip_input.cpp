// IPv4 receive: the protocol handler for ETH_P_IP. A packet that passes the
// header checks and is addressed to this host (one of its addresses, a
// broadcast or a multicast group) is delivered locally: handed to the host's
// local sink (the virtual host records it per device). There is no
// forwarding and there are no sockets: every other packet is dropped.
#include <atomic>

#include "kern/host.h"
#include "kern/ip.h"
#include "kern/netdevice.h"
#include "kern/route.h"

namespace {

std::atomic<kern::host::rx_sink_fn> local_sink{nullptr};
std::atomic<bool> host_owns_local{false};

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *) {
  const struct iphdr *iph;
  unsigned int hlen, len;
  unsigned int type;
  kern::host::rx_sink_fn sink;
  // A frame for another link-layer address is not ours to take.
  if (skb->pkt_type == PACKET_OTHERHOST) goto drop;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return NET_RX_DROP;
  if (!pskb_may_pull(skb, sizeof(struct iphdr))) goto drop;
  iph = ip_hdr(skb);
  if (iph->version != 4 || iph->ihl < 5) goto drop;
  hlen = iph->ihl * 4u;
  if (!pskb_may_pull(skb, hlen)) goto drop;
  iph = ip_hdr(skb);
  if (ip_fast_csum((const unsigned char *)iph, iph->ihl)) goto drop;
  len = ntohs(iph->tot_len);
  if (skb->len < len || len < hlen) goto drop;
  // Link-layer padding beyond the datagram goes.
  if (pskb_trim_rcsum(skb, len)) goto drop;
  iph = ip_hdr(skb);
  skb_set_transport_header(skb, (int)hlen);
  type = inet_addr_type(dev_net(dev), iph->daddr);
  if (type != RTN_LOCAL && type != RTN_BROADCAST && type != RTN_MULTICAST) goto drop;
  // The host kernel has its own copy of the packet and answers it.
  if (type == RTN_LOCAL && kern::host::host_stack_owns_local()) goto drop;
  sink = local_sink.load(std::memory_order_acquire);
  if (sink) sink(dev, skb);
  consume_skb(skb);
  return NET_RX_SUCCESS;
drop:
  kfree_skb(skb);
  return NET_RX_DROP;
}

struct packet_type ip_packet_type = {htons(ETH_P_IP), nullptr, ip_rcv, nullptr, {nullptr, nullptr}};

}  // namespace

namespace kern {
void ip_input_init() { dev_add_pack(&ip_packet_type); }
}  // namespace kern

namespace kern::host {
void set_local_sink(rx_sink_fn fn) { local_sink.store(fn, std::memory_order_release); }
void set_host_stack_owns_local(bool on) { host_owns_local.store(on, std::memory_order_relaxed); }
bool host_stack_owns_local() { return host_owns_local.load(std::memory_order_relaxed); }
}  // namespace kern::host
