/* qel_vyna: the packet side of the hooked interfaces. The downstream ingress
 * hook (client frames: learning, local switching, VLAN forwarding, the
 * tunnel), the upstream ingress hook (gateway frames: reassembly, SoftGRE
 * and VXLAN/GENEVE decapsulation, VLAN mode), and the delivery of whole
 * Ethernet frames to downstream interfaces (one interface, or a flood to a
 * VLAN's interfaces).
 *
 * Everything here runs in softirq context inside the netfilter core's RCU
 * read side, which keeps every device found through a record or the MAC
 * table valid without a reference. The only lock is hooks_lock (plain
 * spin_lock: the control side takes it with bottom halves disabled), held
 * for list walks and copies, never across a transmission. */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include "kern/byteorder.h"
#include "kern/etherdevice.h"
#include "kern/if_vlan.h"
#include "kern/ip.h"
#include "kern/ip_fragment.h"
#include "kern/jhash.h"
#include "kern/netdevice.h"
#include "kern/printk.h"
#include "kern/ratelimit.h"
#include "kern/skbuff.h"
#include "qel_vyna.h"

#define QEL_VXLAN_PORT 4789
#define QEL_GENEVE_PORT 6081
#define QEL_MTU_FALLBACK 1500
/* Reassembly queues of the outer packets: SoftGRE shares the kernel's local
 * delivery user; VXLAN/GENEVE has one of its own, inside the range the
 * kernel gives connection-tracking zones. */
#define QEL_DEFRAG_GRE IP_DEFRAG_LOCAL_DELIVER
#define QEL_DEFRAG_UDP 100
#define QEL_GRE_MAX_HLEN 16
#define QEL_UDP_TUNNEL_HLEN 16 /* UDP 8 + VXLAN/GENEVE 8 */

/* Counters of this CPU: only this CPU writes its slot, summing readers load
 * them with READ_ONCE. */
static inline void qel_stat_add(u64 *field, u64 v)
{
	WRITE_ONCE(*field, *field + v);
}

static inline struct qel_pcpu_stats *qel_stats_here(void)
{
	return this_cpu_ptr(qel_ctx.stats);
}

/* ====================================================================
 * Delivery
 * ==================================================================== */

/* The L3 MTU a frame to dev must fit: the device's, else the one its record
 * resolved, else the fallback. */
static unsigned int qel_hook_cached_mtu(struct net_device *dev)
{
	struct qel_iface_hook *ihook;
	unsigned int mtu = READ_ONCE(dev->mtu);

	if (mtu)
		return mtu;
	spin_lock_bh(&qel_ctx.hooks_lock);
	ihook = qel_hook_find_dev(dev);
	mtu = ihook ? ihook->mtu : 0;
	spin_unlock_bh(&qel_ctx.hooks_lock);
	return mtu ? mtu : QEL_MTU_FALLBACK;
}

static void qel_xmit_on(struct sk_buff *skb, struct net_device *dev, __be16 proto)
{
	skb->dev = dev;
	skb->protocol = proto;
	dev_queue_xmit(skb);
}

/* The rules both software fragmenters share. The datagram behind l2_hlen
 * bytes of skb (linear, data at its MAC header) must be whole in the frame;
 * a partial transport checksum is completed first, since the fragments
 * copy the payload and no device completes a checksum across them; a
 * datagram without an identification gets one, the same for every piece. */
int qel_frag_prepare(struct sk_buff *skb, unsigned int l2_hlen, struct qel_frag_src *src)
{
	unsigned int iph_len, tot_len;

	if (skb_linearize(skb))
		return -ENOMEM;
	if (skb->len < l2_hlen + sizeof(struct iphdr))
		return -EINVAL;
	iph_len = (skb->data[l2_hlen] & 0x0f) * 4u;
	tot_len = ntohs(qel_load_be16(skb->data + l2_hlen + offsetof(struct iphdr, tot_len)));
	if (iph_len < sizeof(struct iphdr) || iph_len > tot_len || tot_len > skb->len - l2_hlen)
		return -EINVAL;
	if (skb_checksum_help(skb))
		return -ENOMEM;
	src->l2_hlen = l2_hlen;
	src->iph_len = iph_len;
	src->tot_len = tot_len;
	memcpy(src->l2, skb->data, l2_hlen);
	memcpy(src->hdr.bytes, skb->data + l2_hlen, iph_len);
	if (!src->hdr.iph.id)
		__ip_select_ident(&init_net, &src->hdr.iph, 1);
	return 0;
}

/* Builds the fragments of the datagram src describes, each the L2 header,
 * the whole IPv4 header with its options (fragment field, length and
 * checksum of the piece) and at most max_payload bytes of payload (all but
 * the last a multiple of 8), with headroom in front, and hands each to
 * out(frag, arg), which consumes it. Stops at the first fragment that
 * cannot be had (-ENOMEM) or that out answers non-zero (its answer).
 * skb stays the caller's. */
int qel_frag_each(const struct sk_buff *skb, struct qel_frag_src *src, unsigned int max_payload, unsigned int headroom,
		  int (*out)(struct sk_buff *frag, void *arg), void *arg)
{
	struct iphdr *iph = &src->hdr.iph;
	unsigned int payload_left = src->tot_len - src->iph_len, payload_off = 0;
	u16 orig_off_8 = ntohs(iph->frag_off) & IP_OFFSET;
	bool orig_mf = iph->frag_off & htons(IP_MF);
	int res;

	while (payload_left > 0) {
		unsigned int this_payload = min_t(unsigned int, payload_left, max_payload);
		bool more = payload_left > this_payload;
		struct sk_buff *frag;

		if (more)
			this_payload &= ~7u;
		frag = alloc_skb(headroom + src->l2_hlen + src->iph_len + this_payload, GFP_ATOMIC);
		if (!frag)
			return -ENOMEM;
		skb_reserve(frag, (int)headroom);
		skb_put_data(frag, src->l2, src->l2_hlen);
		skb_reset_mac_header(frag);
		skb_set_network_header(frag, (int)src->l2_hlen);
		iph->tot_len = htons((u16)(src->iph_len + this_payload));
		iph->frag_off =
			htons((u16)(((orig_off_8 + payload_off / 8) & IP_OFFSET) | ((orig_mf || more) ? IP_MF : 0)));
		ip_send_check(iph);
		skb_put_data(frag, src->hdr.bytes, src->iph_len);
		skb_put_data(frag, skb->data + src->l2_hlen + src->iph_len + payload_off, this_payload);
		res = out(frag, arg);
		if (res)
			return res;
		payload_off += this_payload;
		payload_left -= this_payload;
	}
	return 0;
}

static int qel_deliver_fragment(struct sk_buff *frag, void *dev)
{
	qel_xmit_on(frag, (struct net_device *)dev, qel_load_be16(frag->data + 12));
	return 0;
}

/* Software IPv4 fragmentation of a frame (data at its Ethernet header) that
 * exceeds mtu + 14; an in-band tag goes into every piece. Consumes skb. */
static void qel_deliver_fragments(struct sk_buff *skb, struct net_device *dev, unsigned int mtu)
{
	struct qel_frag_src src;
	unsigned int l2_hlen = ETH_HLEN;
	__be16 inner = qel_load_be16(skb->data + 12);
	int max_payload;

	if (inner == htons(ETH_P_8021Q)) {
		l2_hlen = VLAN_ETH_HLEN;
		inner = skb->len >= VLAN_ETH_HLEN ? qel_load_be16(skb->data + 16) : 0;
	}
	if (inner != htons(ETH_P_IP) || qel_frag_prepare(skb, l2_hlen, &src))
		goto free;
	max_payload = ((int)mtu - (int)src.iph_len) & ~7;
	if (max_payload <= 0)
		goto free;
	qel_frag_each(skb, &src, (unsigned int)max_payload, LL_RESERVED_SPACE(dev), qel_deliver_fragment, dev);
	consume_skb(skb);
	return;
free:
	kfree_skb(skb);
}

/* skb: a whole Ethernet frame, data and MAC header at its Ethernet header.
 * Always consumed. */
void qel_deliver_skb(struct sk_buff *skb, struct net_device *dev)
{
	unsigned int mtu = qel_hook_cached_mtu(dev);
	__be16 proto = qel_load_be16(skb->data + 12);

	if (READ_ONCE(qel_debug))
		pr_info("deliver: dev=%s len=%u mtu=%u\n", dev->name, skb->len, mtu);
	/* The limit is mtu + 14 for a frame with a tag in its data as well. */
	if (skb->len <= mtu + ETH_HLEN) {
		qel_xmit_on(skb, dev, proto);
		return;
	}
	if (skb_is_gso(skb)) {
		/* Segmented by its inner headers on the way out. */
		skb_shinfo(skb)->gso_type &=
			~(SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM);
		skb->encapsulation = 0;
		qel_xmit_on(skb, dev, proto);
		return;
	}
	qel_deliver_fragments(skb, dev, mtu);
}

/* Copies of skb (data at its Ethernet header) to every registered hooked
 * interface of vlan_id but skip (and but the ports, with skip_ports).
 * Returns the copies handed to delivery; skb stays the caller's. */
unsigned int qel_flood_to_wlan(struct sk_buff *skb, u16 vlan_id, struct net_device *skip, bool deep_copy,
			       bool skip_ports)
{
	struct sk_buff_head q;
	struct qel_iface_hook *ihook;
	struct sk_buff *copy;
	unsigned int sent = 0;

	skb_queue_head_init(&q);
	spin_lock(&qel_ctx.hooks_lock);
	list_for_each_entry(ihook, &qel_ctx.hooks, list) {
		if (ihook->vlan_id != vlan_id || ihook->dev == skip || (skip_ports && ihook->is_port) ||
		    READ_ONCE(ihook->dev->reg_state) != NETREG_REGISTERED)
			continue;
		copy = deep_copy ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
		if (!copy)
			continue;
		copy->dev = ihook->dev;
		copy->protocol = qel_load_be16(copy->data + 12);
		__skb_queue_tail(&q, copy);
	}
	spin_unlock(&qel_ctx.hooks_lock);

	while ((copy = __skb_dequeue(&q))) {
		sent++;
		qel_deliver_skb(copy, copy->dev);
	}
	return sent;
}

/* ====================================================================
 * Downstream: client frames
 * ==================================================================== */

/* Local-switching accounting on this CPU: a flood adds its copies, a
 * unicast one frame of val bytes. */
static void qel_local_switch_count(struct qel_tunnel *t, unsigned int val, bool flood)
{
	struct qel_pcpu_stats *s = qel_stats_here();
	struct qel_tunnel_stats __percpu *tstats = READ_ONCE(t->stats);
	struct qel_tunnel_stats *ts = tstats ? this_cpu_ptr(tstats) : nullptr;

	if (flood) {
		qel_stat_add(&s->ls_flood, val);
		if (ts)
			qel_stat_add(&ts->ls_flood, val);
		return;
	}
	qel_stat_add(&s->ls_pkts, 1);
	qel_stat_add(&s->ls_bytes, val);
	if (ts) {
		qel_stat_add(&ts->ls_pkts, 1);
		qel_stat_add(&ts->ls_bytes, val);
	}
}

/* skb: data at the network header, the Ethernet header in front. NF_DROP
 * (frame still the caller's) without an upstream interface, else consumed
 * and NF_STOLEN. */
static unsigned int qel_vlan_forward(struct sk_buff *skb, u16 vlan_id)
{
	struct net_device *eth = READ_ONCE(qel_ctx.eth_dev);
	struct qel_pcpu_stats *s;

	if (!eth)
		return NF_DROP;
	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	if (vlan_id && skb_vlan_push(skb, htons(ETH_P_8021Q), vlan_id)) {
		kfree_skb(skb);
		return NF_STOLEN;
	}
	s = qel_stats_here();
	qel_stat_add(&s->hook_pkts, 1);
	qel_stat_add(&s->hook_bytes, skb->len);
	skb->dev = eth;
	dev_queue_xmit(skb);
	return NF_STOLEN;
}

void qel_vlan_xmit(struct sk_buff *skb, u16 vlan_id)
{
	if (qel_vlan_forward(skb, vlan_id) == NF_DROP)
		kfree_skb(skb);
}

/* Whether a unicast frame from ihook to a client learned behind dst (in
 * dmac_vlan, dst_is_port) is switched on this access point. */
static bool qel_local_target_ok(const struct qel_iface_hook *ihook, const struct net_device *dst, u16 dmac_vlan,
				bool dst_is_port)
{
	return dst && dst != ihook->dev && dmac_vlan == ihook->vlan_id && !(ihook->is_port && dst_is_port) &&
	       READ_ONCE(dst->reg_state) == NETREG_REGISTERED;
}

unsigned int qel_ingress_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	struct qel_iface_hook *ihook = (struct qel_iface_hook *)priv;
	struct qel_pcpu_stats *s;
	struct qel_tunnel *t;
	struct ethhdr *eh;
	unsigned int pkt_len;
	int err;

	(void)state;
	if (!skb->dev)
		return NF_ACCEPT;
	eh = eth_hdr(skb);
	qel_mac_learn(eh->h_source, skb->dev, ihook->vlan_id, ihook->is_port);

	rcu_read_lock();
	t = rcu_dereference(ihook->tunnel);
	if (!t) {
		t = qel_tunnel_find(ihook->vlan_id);
		if (!t) {
			rcu_read_unlock();
			return NF_ACCEPT;
		}
		/* Safe without hooks_lock: a tunnel found in the list cannot be
		 * repointed away before this read section ends. */
		rcu_assign_pointer(ihook->tunnel, t);
	}
	if (t->encap == QEL_ENCAP_NONE) {
		rcu_read_unlock();
		return NF_ACCEPT;
	}

	if (qel_local_switch_on(t)) {
		if (is_multicast_ether_addr(eh->h_dest)) {
			unsigned int sent;

			skb_push(skb, ETH_HLEN);
			skb_reset_mac_header(skb);
			sent = qel_flood_to_wlan(skb, ihook->vlan_id, ihook->dev, true, ihook->is_port);
			skb_pull(skb, ETH_HLEN);
			if (sent)
				qel_local_switch_count(t, sent, true);
			/* The frame itself still goes to the gateway. */
		} else {
			unsigned long max_age = (unsigned long)((u64)READ_ONCE(local_switch_max_age) * HZ);
			u16 dmac_vlan = 0;
			bool dst_is_port = false;
			struct net_device *dst = qel_mac_lookup_fresh(eh->h_dest, &dmac_vlan, &dst_is_port, max_age);

			if (qel_local_target_ok(ihook, dst, dmac_vlan, dst_is_port)) {
				qel_local_switch_count(t, skb->len + ETH_HLEN, false);
				rcu_read_unlock();
				if (READ_ONCE(qel_debug))
					pr_info("local-switch: %pM %s -> %s vlan=%u\n", eh->h_dest, skb->dev->name,
						dst->name, ihook->vlan_id);
				skb_push(skb, ETH_HLEN);
				skb_reset_mac_header(skb);
				qel_deliver_skb(skb, dst);
				return NF_STOLEN;
			}
		}
	}

	if (t->encap == QEL_ENCAP_VLAN) {
		rcu_read_unlock();
		return qel_vlan_forward(skb, ihook->vlan_id);
	}

	pkt_len = skb->len;
	(void)qel_ppe_tx(skb, t); /* always the software path in this build */
	err = qel_tunnel_encap(skb, t);
	rcu_read_unlock();
	s = qel_stats_here();
	qel_stat_add(&s->sw_pkts, 1);
	if (!err) {
		qel_stat_add(&s->tx_pkts, 1);
		qel_stat_add(&s->tx_bytes, pkt_len);
	}
	return NF_STOLEN;
}

/* ====================================================================
 * Upstream: gateway frames
 * ==================================================================== */

static DEFINE_RATELIMIT_STATE(qel_gre_linearize_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
static DEFINE_RATELIMIT_STATE(qel_gre_pull_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
static DEFINE_RATELIMIT_STATE(qel_vxlan_linearize_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

/* Every load starts with fresh warning budgets. */
void qel_datapath_init(void)
{
	ratelimit_state_init(&qel_gre_linearize_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	ratelimit_state_init(&qel_gre_pull_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	ratelimit_state_init(&qel_vxlan_linearize_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
}

/* Flow hash of a decapsulated frame (data at the inner Ethernet header):
 * the inner IPv4 addresses and protocol, as they lie in the packet. */
static void qel_set_inner_hash(struct sk_buff *skb)
{
	const struct iphdr *iph;

	if (skb_headlen(skb) < ETH_HLEN + sizeof(struct iphdr) || qel_load_be16(skb->data + 12) != htons(ETH_P_IP)) {
		skb_clear_hash(skb);
		return;
	}
	iph = (const struct iphdr *)(skb->data + ETH_HLEN);
	skb_set_hash(skb, jhash_3words((u32)iph->saddr, (u32)iph->daddr, iph->protocol, 0), PKT_HASH_TYPE_L3);
}

/* The outer packet is whole (linear, data at its IPv4 header): fragments are
 * handed to reassembly first. NF_ACCEPT when skb is whole now, NF_STOLEN when
 * it was queued, dropped or freed. */
static unsigned int qel_outer_defrag(struct sk_buff *skb, u32 user, struct ratelimit_state *rs, const char *what)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	unsigned int tot_len = ntohs(iph->tot_len);

	if (tot_len < iph->ihl * 4u) {
		kfree_skb(skb);
		return NF_STOLEN;
	}
	if (tot_len < skb->len && pskb_trim_rcsum(skb, tot_len)) {
		kfree_skb(skb);
		return NF_STOLEN;
	}
	skb_reset_network_header(skb);
	if (ip_defrag(dev_net(skb->dev), skb, user))
		return NF_STOLEN;
	/* The MAC header stays the first fragment's Ethernet header, so a
	 * reassembled packet that is not taken presents the header it came
	 * with to the VLAN-mode test and to the stack. */
	if (skb_linearize(skb)) {
		if (__ratelimit(rs))
			pr_warn("%s", what);
		kfree_skb(skb);
		return NF_STOLEN;
	}
	return NF_ACCEPT;
}

/* Data at the inner Ethernet header: set up as a frame received for a
 * client. A tag the outer frame had on the upstream link belongs to that
 * link, not to the inner frame. The tunnel vouches for the inner checksum,
 * unless the sender left an inner one to be filled in (CHECKSUM_PARTIAL
 * from a local sender such as a veth peer, its start inside the inner
 * frame): that one must still be completed on the way out, so the frame
 * keeps saying so. A partial outer checksum went with the outer headers. */
static void qel_prepare_inner(struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	qel_set_inner_hash(skb);
	nf_reset_ct(skb);
	__vlan_hwaccel_clear_tag(skb);
	skb->pkt_type = PACKET_HOST;
	if (skb->ip_summed != CHECKSUM_PARTIAL || skb_checksum_start_offset(skb) < 0)
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	skb->priority = 0;
	memset(skb->cb, 0, sizeof(skb->cb));
}

/* A decapsulated frame of vlan_id to its client, or flooded to the VLAN.
 * Consumes skb. gre: the SoftGRE debug trace. */
static void qel_decap_deliver(struct sk_buff *skb, u16 vlan_id, bool gre)
{
	const struct ethhdr *eh = (const struct ethhdr *)skb->data;
	struct net_device *wlan_dev;
	u16 mac_vlan = 0;

	if (is_multicast_ether_addr(eh->h_dest)) {
		qel_flood_to_wlan(skb, vlan_id, nullptr, false, false);
		consume_skb(skb);
		return;
	}
	wlan_dev = qel_mac_lookup(eh->h_dest, &mac_vlan);
	if (wlan_dev && mac_vlan == vlan_id && READ_ONCE(wlan_dev->reg_state) == NETREG_REGISTERED) {
		qel_deliver_skb(skb, wlan_dev);
		return;
	}
	if (gre && READ_ONCE(qel_debug))
		pr_info("decap_gre: MAC lookup failed for %pM (dev=%s)\n", eh->h_dest,
			wlan_dev ? wlan_dev->name : "none");
	kfree_skb(skb);
}

static unsigned int qel_decap_softgre(struct sk_buff *skb)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	unsigned int ihl, need, gre_hlen, inner_off;
	const u8 *gre, *inner;
	__be16 flags;
	bool tagged;
	u32 key = 0;
	u16 vlan_id = 0;
	struct qel_tunnel *t;
	__be32 saddr;

	if (READ_ONCE(qel_debug))
		pr_info("decap_gre: len=%u headlen=%u frag_off=0x%04x src=%pI4\n", skb->len, skb_headlen(skb),
			ntohs(iph->frag_off), &iph->saddr);
	if (ip_is_fragment(iph)) {
		if (qel_outer_defrag(skb, QEL_DEFRAG_GRE, &qel_gre_linearize_rs,
				     "skb_linearize failed after ip_defrag\n") == NF_STOLEN)
			return NF_STOLEN;
		if (READ_ONCE(qel_debug))
			pr_info("decap_gre: post-defrag len=%u headlen=%u\n", skb->len, skb_headlen(skb));
	}

	iph = (const struct iphdr *)skb->data;
	ihl = iph->ihl * 4u;
	need = ihl + QEL_GRE_MAX_HLEN + ETH_HLEN;
	if (!pskb_may_pull(skb, need)) {
		if (__ratelimit(&qel_gre_pull_rs))
			pr_warn("GRE pskb_may_pull failed (skb_len=%u headlen=%u need=%u frag=%d)\n", skb->len,
				skb_headlen(skb), need, ip_is_fragment((const struct iphdr *)skb->data) ? 1 : 0);
		return NF_ACCEPT;
	}
	iph = (const struct iphdr *)skb->data;
	gre = skb->data + ihl;
	if (qel_load_be16(gre + 2) != htons(ETH_P_TEB))
		return NF_ACCEPT;
	flags = qel_load_be16(gre);
	gre_hlen = 4;
	if (flags & htons(0x8000))
		gre_hlen += 4;
	if (flags & htons(0x2000)) {
		key = ntohl(qel_load_be32(gre + gre_hlen));
		gre_hlen += 4;
	}
	if (flags & htons(0x1000))
		gre_hlen += 4;

	inner_off = ihl + gre_hlen;
	inner = skb->data + inner_off;
	tagged = qel_load_be16(inner + 12) == htons(ETH_P_8021Q);
	if (tagged) {
		if (!pskb_may_pull(skb, inner_off + VLAN_ETH_HLEN - 2))
			return NF_ACCEPT;
		iph = (const struct iphdr *)skb->data;
		inner = skb->data + inner_off;
		vlan_id = ntohs(qel_load_be16(inner + 14)) & VLAN_VID_MASK;
	}
	saddr = iph->saddr;

	rcu_read_lock();
	t = qel_tunnel_find(vlan_id);
	if (!t && vlan_id == 0) {
		/* No (or a zero) tag: the key names the VLAN. */
		if (key >= 1 && key <= 4094) {
			vlan_id = (u16)key;
			t = qel_tunnel_find(vlan_id);
		}
	}
	if (!t || t->encap != QEL_ENCAP_SOFTGRE || t->remote_ip != saddr) {
		rcu_read_unlock();
		if (READ_ONCE(qel_debug))
			pr_info("decap_gre: tunnel lookup failed vlan=%u key=%u src=%pI4\n", vlan_id, key, &saddr);
		return NF_ACCEPT;
	}
	qel_ppe_upstream_learn(t, inner, vlan_id);
	rcu_read_unlock();

	/* The addresses move over the tag in place: the buffer must be ours. */
	if (tagged && skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
		kfree_skb(skb);
		return NF_STOLEN;
	}
	skb_pull(skb, inner_off);
	if (tagged) {
		memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
		skb_pull(skb, VLAN_HLEN);
	}
	qel_prepare_inner(skb);
	if (READ_ONCE(qel_debug)) {
		const struct ethhdr *eh = (const struct ethhdr *)skb->data;

		pr_info("decap_gre: inner dst=%pM src=%pM proto=0x%04x len=%u vlan=%u\n", eh->h_dest, eh->h_source,
			ntohs(eh->h_proto), skb->len, vlan_id);
	}
	qel_decap_deliver(skb, vlan_id, true);
	return NF_STOLEN;
}

/* The VXLAN/GENEVE header behind udp (8 bytes) under the port rule. Returns
 * the encapsulation, or QEL_ENCAP_NONE when the packet is not one. */
static u8 qel_udp_tunnel_kind(const u8 *udp)
{
	const u8 *h = udp + 8;
	u16 sport = ntohs(qel_load_be16(udp)), dport = ntohs(qel_load_be16(udp + 2));
	bool vxlan = h[0] & 0x08;
	bool geneve = h[0] == 0 && qel_load_be16(h + 2) == htons(ETH_P_TEB);

	if (dport == QEL_VXLAN_PORT)
		return vxlan ? QEL_ENCAP_VXLAN : QEL_ENCAP_NONE;
	if (dport == QEL_GENEVE_PORT)
		return geneve ? QEL_ENCAP_GENEVE : QEL_ENCAP_NONE;
	if (sport == QEL_VXLAN_PORT)
		return vxlan ? QEL_ENCAP_VXLAN : QEL_ENCAP_NONE;
	if (sport == QEL_GENEVE_PORT)
		return geneve ? QEL_ENCAP_GENEVE : QEL_ENCAP_NONE;
	return QEL_ENCAP_NONE;
}

static unsigned int qel_decap_vxlan(struct sk_buff *skb)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct qel_tunnel *t;
	unsigned int ihl;
	const u8 *udp;
	u16 vlan_id;
	u32 vni;
	u8 encap;

	/* Every UDP fragment is reassembled before the port test: later
	 * fragments carry no ports, and a datagram that turns out not to be a
	 * tunnel packet continues whole into the stack. */
	if (ip_is_fragment(iph) && qel_outer_defrag(skb, QEL_DEFRAG_UDP, &qel_vxlan_linearize_rs,
						    "skb_linearize failed after VXLAN defrag\n") == NF_STOLEN)
		return NF_STOLEN;

	iph = (const struct iphdr *)skb->data;
	ihl = iph->ihl * 4u;
	if (!pskb_may_pull(skb, ihl + QEL_UDP_TUNNEL_HLEN + ETH_HLEN))
		return NF_ACCEPT;
	iph = (const struct iphdr *)skb->data;
	udp = skb->data + ihl;
	encap = qel_udp_tunnel_kind(udp);
	if (encap == QEL_ENCAP_NONE)
		return NF_ACCEPT;
	vni = ntohl(qel_load_be32(udp + 8 + 4)) >> 8;

	rcu_read_lock();
	t = qel_tunnel_find_rx(vni, encap, iph->saddr);
	if (!t) {
		rcu_read_unlock();
		return NF_ACCEPT;
	}
	vlan_id = t->vlan_id;
	qel_ppe_upstream_learn(t, udp + QEL_UDP_TUNNEL_HLEN, vlan_id);
	rcu_read_unlock();

	skb_pull(skb, ihl + QEL_UDP_TUNNEL_HLEN);
	qel_prepare_inner(skb);
	qel_decap_deliver(skb, vlan_id, false);
	return NF_STOLEN;
}

/* Frames of a VLAN-mode tunnel, by their out-of-band tag (data at the
 * network header, the Ethernet header in front). */
static unsigned int qel_vlan_mode_rx(struct sk_buff *skb)
{
	u16 vlan_id = skb_vlan_tag_present(skb) ? skb_vlan_tag_get_id(skb) : 0;
	const struct ethhdr *eh = eth_hdr(skb);
	struct qel_iface_hook *ihook;
	struct net_device *wlan_dev;
	struct qel_tunnel *t;
	u16 mac_vlan = 0;
	bool ours;

	rcu_read_lock();
	t = qel_tunnel_find(vlan_id);
	ours = t && t->encap == QEL_ENCAP_VLAN;
	rcu_read_unlock();
	if (!ours)
		return NF_ACCEPT;

	if (is_multicast_ether_addr(eh->h_dest)) {
		struct sk_buff_head q;
		struct sk_buff *clone;

		skb_queue_head_init(&q);
		spin_lock(&qel_ctx.hooks_lock);
		list_for_each_entry(ihook, &qel_ctx.hooks, list) {
			if (ihook->vlan_id != vlan_id)
				continue;
			clone = skb_clone(skb, GFP_ATOMIC);
			if (!clone)
				continue;
			__vlan_hwaccel_clear_tag(clone);
			skb_push(clone, ETH_HLEN);
			skb_reset_mac_header(clone);
			clone->dev = ihook->dev;
			__skb_queue_tail(&q, clone);
		}
		spin_unlock(&qel_ctx.hooks_lock);
		while ((clone = __skb_dequeue(&q)))
			dev_queue_xmit(clone);
		/* The frame itself continues into the stack as well. */
		return NF_ACCEPT;
	}

	wlan_dev = qel_mac_lookup(eh->h_dest, &mac_vlan);
	if (!wlan_dev || mac_vlan != vlan_id || READ_ONCE(wlan_dev->reg_state) != NETREG_REGISTERED)
		return NF_ACCEPT;
	__vlan_hwaccel_clear_tag(skb);
	skb_push(skb, ETH_HLEN);
	skb->dev = wlan_dev;
	skb_reset_mac_header(skb);
	dev_queue_xmit(skb);
	return NF_STOLEN;
}

unsigned int qel_eth_ingress_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	unsigned int verdict = NF_ACCEPT;

	(void)priv;
	(void)state;
	/* A header length below 20 bytes is no IPv4 header to take apart:
	 * the stack's own checks drop it. */
	if (skb->protocol == htons(ETH_P_IP) && pskb_may_pull(skb, sizeof(struct iphdr)) &&
	    ((const struct iphdr *)skb->data)->ihl >= 5) {
		switch (((const struct iphdr *)skb->data)->protocol) {
		case IPPROTO_GRE:
			verdict = qel_decap_softgre(skb);
			break;
		case IPPROTO_UDP:
			verdict = qel_decap_vxlan(skb);
			break;
		default:
			break;
		}
		if (verdict == NF_STOLEN)
			return NF_STOLEN;
	}
	return qel_vlan_mode_rx(skb);
}
