// IPv4 output: identification, ip_local_out, fragmentation, and the hand-off
// to the next hop's neighbour.
#include <mutex>

#include "kern/ip.h"
#include "kern/jhash.h"
#include "kern/jiffies.h"
#include "kern/random.h"

namespace {

// --- identification: per-bucket counters, lock-free
constexpr unsigned int IP_IDENTS_SZ = 2048;
u32 ip_idents[IP_IDENTS_SZ];
u32 ip_tstamps[IP_IDENTS_SZ];

u32 prandom_u32_max(u32 ep_ro) { return (u32)(((u64)get_random_u32() * ep_ro) >> 32); }

u32 ip_idents_reserve(u32 hash, int segs) {
  u32 bucket = hash % IP_IDENTS_SZ;
  u32 *p_tstamp = &ip_tstamps[bucket];
  u32 *p_id = &ip_idents[bucket];
  u32 old = __atomic_load_n(p_tstamp, __ATOMIC_RELAXED);
  u32 now = (u32)jiffies;
  u32 delta = 0;
  // A bucket that was idle skips ahead by a random amount bounded by the
  // idle time, so that its ids do not tell how much traffic it carried.
  if (old != now && __atomic_compare_exchange_n(p_tstamp, &old, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    delta = prandom_u32_max(now - old);
  return __atomic_add_fetch(p_id, (u32)segs + delta, __ATOMIC_RELAXED) - (u32)segs;
}

// --- output
int ip_finish_output2(struct net *, struct sock *, struct sk_buff *skb) {
  struct rtable *rt = skb_rtable(skb);
  struct net_device *dev = rt->dst.dev;
  unsigned int hh_len = LL_RESERVED_SPACE(dev);
  if (unlikely(skb_headroom(skb) < hh_len) && skb_cow_head(skb, hh_len)) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  rcu_read_lock();
  bool is_v6gw = false;
  struct neighbour *n = ip_neigh_for_gw(rt, skb, &is_v6gw);
  if (!IS_ERR(n)) {
    int res = neigh_output(n, skb, is_v6gw);
    rcu_read_unlock();
    return res;
  }
  rcu_read_unlock();
  pr_debug("ip_finish_output2: no neighbour\n");
  kfree_skb(skb);
  return -EINVAL;
}

int ip_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
                int (*output)(struct net *, struct sock *, struct sk_buff *)) {
  if (!(ip_hdr(skb)->frag_off & htons(IP_DF)) || skb->ignore_df) return ip_do_fragment(net, sk, skb, output);
  // A locally built packet that may not be fragmented and does not fit.
  kfree_skb(skb);
  return -EMSGSIZE;
}

int ip_finish_output(struct net *net, struct sock *sk, struct sk_buff *skb) {
  unsigned int mtu = ip_skb_dst_mtu(skb);
  if (skb_is_gso(skb)) return ip_finish_output2(net, sk, skb);  // the device segments
  if (skb->len > mtu) return ip_fragment(net, sk, skb, ip_finish_output2);
  return ip_finish_output2(net, sk, skb);
}

void ip_copy_metadata(struct sk_buff *to, const struct sk_buff *from) {
  to->pkt_type = from->pkt_type;
  to->priority = from->priority;
  to->protocol = from->protocol;
  skb_dst_copy(to, from);
  to->dev = from->dev;
  to->mark = from->mark;
  to->hash = from->hash;
  to->sw_hash = from->sw_hash;
  to->l4_hash = from->l4_hash;
  to->skb_iif = from->skb_iif;
}

// The header of the fragments after the first: options without the
// "copied" flag (record route, timestamp, ...) belong to the first fragment
// only and are overwritten with NOPs, as the kernel's ip_options_fragment does.
void ip_options_fragment(unsigned char *iph, unsigned int hlen) {
  unsigned char *opt = iph + sizeof(struct iphdr);
  int l = (int)hlen - (int)sizeof(struct iphdr);
  while (l > 0) {
    if (*opt == IPOPT_END) return;
    if (*opt == IPOPT_NOOP) {
      l--;
      opt++;
      continue;
    }
    if (l < 2) return;
    int optlen = opt[1];
    if (optlen < 2 || optlen > l) return;
    if (!IPOPT_COPIED(*opt)) memset(opt, IPOPT_NOOP, (size_t)optlen);
    l -= optlen;
    opt += optlen;
  }
}

}  // namespace

void __ip_select_ident(struct net *, struct iphdr *iph, int segs) {
  static const u32 key = get_random_u32();  // a guarded load after the first call
  u32 hash = jhash_3words((u32)iph->daddr, (u32)iph->saddr, iph->protocol, key);
  iph->id = htons((u16)ip_idents_reserve(hash, segs));
}

int __ip_local_out(struct net *, struct sock *, struct sk_buff *skb) {
  struct iphdr *iph = ip_hdr(skb);
  iph->tot_len = htons((u16)skb->len);
  ip_send_check(iph);
  skb->protocol = htons(ETH_P_IP);
  return 1;  // no output hooks
}

int ip_output(struct net *net, struct sock *sk, struct sk_buff *skb) {
  skb->dev = skb_dst(skb)->dev;
  skb->protocol = htons(ETH_P_IP);
  return ip_finish_output(net, sk, skb);
}

int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb) {
  int err = __ip_local_out(net, sk, skb);
  if (likely(err == 1)) {
    struct dst_entry *dst = skb_dst(skb);
    if (unlikely(!dst)) {
      kfree_skb(skb);
      return -EINVAL;
    }
    err = dst->output(net, sk, skb);
  }
  return err;
}

int ip_do_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
                   int (*output)(struct net *, struct sock *, struct sk_buff *)) {
  struct rtable *rt = skb_rtable(skb);
  const struct iphdr *oiph = ip_hdr(skb);
  unsigned int hlen = oiph->ihl * 4u;
  unsigned int mtu = ip_skb_dst_mtu(skb);
  int err = 0;
  if (unlikely(hlen < sizeof(struct iphdr) || mtu < hlen + 8 || skb->len < hlen)) {
    kfree_skb(skb);
    return -EINVAL;
  }
  // Each fragment copies its share of the payload; no device completes a
  // transport checksum spread over fragments, so it is completed here.
  if (skb->ip_summed == CHECKSUM_PARTIAL && (err = skb_checksum_help(skb))) {
    kfree_skb(skb);
    return err;
  }
  mtu -= hlen;  // payload room per fragment
  unsigned int ll_rs = LL_RESERVED_SPACE(rt->dst.dev);
  unsigned int left = skb->len - hlen;
  unsigned int ptr = hlen;  // from skb->data, which is at the IPv4 header
  unsigned int offset = (ntohs(oiph->frag_off) & IP_OFFSET) << 3;
  bool not_last_frag = oiph->frag_off & htons(IP_MF);
  // The header every fragment starts from; trimmed of its first-fragment
  // options once the first has gone.
  unsigned char hdr[60];
  memcpy(hdr, oiph, hlen);

  while (left > 0) {
    unsigned int len = left;
    if (len > mtu) len = mtu;
    if (len < left) len &= ~7u;  // all but the last carry a multiple of 8
    struct sk_buff *skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
    if (!skb2) {
      err = -ENOMEM;
      goto fail;
    }
    ip_copy_metadata(skb2, skb);
    skb_reserve(skb2, (int)ll_rs);
    skb_put(skb2, len + hlen);
    skb_reset_network_header(skb2);
    skb2->transport_header = (u16)(skb2->network_header + hlen);
    memcpy(skb_network_header(skb2), hdr, hlen);
    if (skb_copy_bits(skb, (int)ptr, skb_transport_header(skb2), (int)len)) {
      kfree_skb(skb2);
      err = -EFAULT;
      goto fail;
    }
    left -= len;
    bool first = offset == 0;  // the datagram's first fragment
    struct iphdr *iph = ip_hdr(skb2);
    iph->frag_off = htons((u16)(offset >> 3));  // DF does not survive fragmentation
    if (left > 0 || not_last_frag) iph->frag_off |= htons(IP_MF);
    ptr += len;
    offset += len;
    iph->tot_len = htons((u16)(len + hlen));
    ip_send_check(iph);
    if (first && hlen > sizeof(struct iphdr)) ip_options_fragment(hdr, hlen);
    err = output(net, sk, skb2);
    if (err) goto fail;
  }
  consume_skb(skb);
  return 0;
fail:
  kfree_skb(skb);
  return err;
}
