/* qel_vyna: the tunnel table. One record per client VLAN on an RCU list in
 * insertion order; writers serialise on qel_ctx.tunnel_lock. A published
 * record is never edited (bar local_switch, the offload fields and the
 * route cache): an update publishes a new record and retires the old one.
 *
 * Behind the table: each record's route and neighbour cache, the SoftGRE
 * and VXLAN/GENEVE encapsulations with their size decisions and inner
 * fragmentation, and the ICMP fragmentation-needed replies. */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include "kern/byteorder.h"
#include "kern/checksum.h"
#include "kern/flow.h"
#include "kern/gso.h"
#include "kern/if_vlan.h"
#include "kern/ip.h"
#include "kern/jhash.h"
#include "kern/neighbour.h"
#include "kern/printk.h"
#include "kern/random.h"
#include "kern/ratelimit.h"
#include "kern/route.h"
#include "kern/skbuff.h"
#include "qel_vyna.h"

/* ICMP fragmentation-needed replies share one limit across the module: at
 * most 32 per second. Suppressed replies are reported only when the state
 * is released, never while the module runs. */
#define QEL_FRAG_NEEDED_INTERVAL HZ
#define QEL_FRAG_NEEDED_BURST 32
struct ratelimit_state qel_frag_needed_rs =
	RATELIMIT_STATE_INIT(qel_frag_needed_rs, QEL_FRAG_NEEDED_INTERVAL, QEL_FRAG_NEEDED_BURST);

static void qel_tunnel_xmit_limits_init(void);

/* Index of the table by VLAN (0..4094) beside the list, so that a lookup by
 * VLAN does not walk every record. Written under tunnel_lock at the same
 * step as the list: an entry and the list agree whenever the lock is
 * dropped, and a record leaves both before the first grace period of its
 * retirement (or of the teardown), so the index never hands out a record
 * past that grace period. */
static struct qel_tunnel __rcu *qel_tunnel_by_vlan[VLAN_N_VID - 1];

/* Index of the VXLAN and GENEVE records by (encap, key, remote_ip), for the
 * receive lookup of a VNI that is not its VLAN's number: a frame costs one
 * short bucket, whatever it carries. Fixed buckets in static storage and the
 * node inside the record, so an add allocates nothing more; seeded per load
 * so that a sender cannot aim its VNIs at one bucket. Written with the VLAN
 * index and under the same rules. The ownership rule of an add leaves at
 * most one record per triple whenever the lock is dropped; a record is
 * hashed once, at publication, and unhashed once, so a reader standing on a
 * node never moves to another bucket. */
#define QEL_TUNNEL_VNI_HASH_BITS 12
static struct hlist_head qel_tunnel_by_vni[1 << QEL_TUNNEL_VNI_HASH_BITS];
static u32 qel_tunnel_vni_seed; /* set at load, before any record exists */

static bool qel_tunnel_is_udp(u8 encap)
{
	return encap == QEL_ENCAP_VXLAN || encap == QEL_ENCAP_GENEVE;
}

static struct hlist_head *qel_tunnel_vni_bucket(u8 encap, u32 key, __be32 remote_ip)
{
	u32 h = jhash_3words(key, (u32)remote_ip, encap, qel_tunnel_vni_seed);

	return &qel_tunnel_by_vni[h & (ARRAY_SIZE(qel_tunnel_by_vni) - 1)];
}

static bool qel_tunnel_same_vni(const struct qel_tunnel *a, const struct qel_tunnel *b)
{
	return a->encap == b->encap && a->key == b->key && a->remote_ip == b->remote_ip;
}

/* The indexes follow the list for vlan_id: old (or NULL) leaves, t (or NULL)
 * is what the list now holds. Caller holds tunnel_lock. A replacement that
 * keeps the receive triple swaps the nodes in one store, so a receive lookup
 * for it finds the old or the new record and never neither; one that changes
 * it may hand out the old record under its old triple until the grace
 * period, as the list does. */
static void qel_tunnel_index_set_locked(u16 vlan_id, struct qel_tunnel *old, struct qel_tunnel *t)
{
	rcu_assign_pointer(qel_tunnel_by_vlan[vlan_id], t);
	if (old && t && !hlist_unhashed(&old->vni_node) && qel_tunnel_same_vni(old, t)) {
		hlist_replace_rcu(&old->vni_node, &t->vni_node);
		return;
	}
	if (t && qel_tunnel_is_udp(t->encap))
		hlist_add_head_rcu(&t->vni_node, qel_tunnel_vni_bucket(t->encap, t->key, t->remote_ip));
	if (old)
		hlist_del_init_rcu(&old->vni_node);
}

static void qel_tunnel_index_clear(void)
{
	for (size_t i = 0; i < ARRAY_SIZE(qel_tunnel_by_vlan); i++)
		RCU_INIT_POINTER(qel_tunnel_by_vlan[i], (struct qel_tunnel *)nullptr);
	for (size_t i = 0; i < ARRAY_SIZE(qel_tunnel_by_vni); i++)
		INIT_HLIST_HEAD(&qel_tunnel_by_vni[i]);
}

/* The teardown's grace period: the splice has just emptied the list, the
 * indexes follow before the wait. Called under tunnel_lock. */
static void qel_tunnel_index_clear_sync(void)
{
	qel_tunnel_index_clear();
	synchronize_rcu();
}

int qel_tunnel_init(void)
{
	INIT_LIST_HEAD(&qel_ctx.tunnels);
	qel_tunnel_vni_seed = get_random_u32();
	qel_tunnel_index_clear();
	mutex_init(&qel_ctx.tunnel_lock);
	ratelimit_state_init(&qel_frag_needed_rs, QEL_FRAG_NEEDED_INTERVAL, QEL_FRAG_NEEDED_BURST);
	ratelimit_set_flags(&qel_frag_needed_rs, RATELIMIT_MSG_ON_RELEASE);
	qel_tunnel_xmit_limits_init();
	return 0;
}

/* Caller holds rcu_read_lock or tunnel_lock. */
struct qel_tunnel *qel_tunnel_find(u16 vlan_id)
{
	if (vlan_id >= ARRAY_SIZE(qel_tunnel_by_vlan))
		return nullptr;
	return rcu_dereference_check(qel_tunnel_by_vlan[vlan_id], lockdep_is_held(&qel_ctx.tunnel_lock));
}

static bool qel_tunnel_rx_match(const struct qel_tunnel *t, u32 vni, u8 encap, __be32 remote_ip)
{
	return t->key == vni && t->encap == encap && t->remote_ip == remote_ip;
}

/* Packet path, under rcu_read_lock. The usual configuration gives a tunnel a
 * VNI equal to its VLAN, so that record is probed first; VXLAN and GENEVE go
 * on to their index, any other encapsulation (no packet path asks for one)
 * to the walk of the list. */
struct qel_tunnel *qel_tunnel_find_rx(u32 vni, u8 encap, __be32 remote_ip)
{
	struct qel_tunnel *t;

	if (vni <= 4094) {
		t = qel_tunnel_find((u16)vni);
		if (t && qel_tunnel_rx_match(t, vni, encap, remote_ip))
			return t;
	}
	if (qel_tunnel_is_udp(encap)) {
		hlist_for_each_entry_rcu(t, qel_tunnel_vni_bucket(encap, vni, remote_ip), vni_node) {
			if (qel_tunnel_rx_match(t, vni, encap, remote_ip))
				return t;
		}
		return nullptr;
	}
	list_for_each_entry_rcu(t, &qel_ctx.tunnels, list) {
		if (qel_tunnel_rx_match(t, vni, encap, remote_ip))
			return t;
	}
	return nullptr;
}

static void qel_tunnel_release(struct qel_tunnel *t)
{
	if (t->neigh)
		neigh_release(t->neigh);
	if (t->rt)
		ip_rt_put(t->rt);
	if (t->prev_neigh)
		neigh_release(t->prev_neigh);
	if (t->prev_rt)
		ip_rt_put(t->prev_rt);
	if (t->stats)
		free_percpu(t->stats);
	kfree(t);
}

void qel_tunnel_rcu_free(struct rcu_head *head)
{
	qel_tunnel_release(container_of(head, struct qel_tunnel, rcu));
}

/* Points the per-interface cached tunnel pointers of a VLAN at the record now
 * in the table (or NULL); the records belong to the hook registry. */
static void qel_tunnel_repoint_caches(u16 vlan_id)
{
	qel_hook_update_cached_tunnel(vlan_id);
}

/* Retirement of an unlinked record: after one grace period no reader can
 * find it through the list; then the interface caches stop pointing at it;
 * a second grace period later nobody can hold it and it is released. */
static void qel_tunnel_retire(struct qel_tunnel *old)
{
	synchronize_rcu();
	qel_tunnel_repoint_caches(old->vlan_id);
	call_rcu(&old->rcu, qel_tunnel_rcu_free);
}

static void qel_tunnel_offload_detach(struct qel_tunnel *t)
{
	struct net_device *nss_dev = qel_ppe_tunnel_detach(t);

	if (nss_dev)
		qel_ppe_dev_destroy(nss_dev);
}

/* A private record with its counters, not yet published. */
static struct qel_tunnel *qel_tunnel_alloc(u16 vlan_id, u8 encap, __be32 remote_ip, __be32 local_ip, u32 key,
					   __be16 dst_port, u8 local_switch)
{
	struct qel_tunnel *t = (struct qel_tunnel *)kzalloc(sizeof(*t), GFP_KERNEL);

	if (!t)
		return nullptr;
	t->vlan_id = vlan_id;
	t->encap = encap;
	t->remote_ip = remote_ip;
	t->local_ip = local_ip;
	t->key = key;
	t->dst_port = dst_port;
	t->local_switch = local_switch == QEL_LS_ARG_UNSET ? (u8)QEL_LS_UNSET : local_switch;
	t->ppe_vp = -1;
	spin_lock_init(&t->rt_lock);
	if (qel_tunnel_is_udp(encap))
		t->vni_be = htonl(key << 8);
	t->stats = alloc_percpu(struct qel_tunnel_stats);
	if (!t->stats)
		pr_warn("vlan=%u per-VLAN local-switch counters unavailable\n", vlan_id);
	else
		qel_stats_init_syncp(t->stats);
	return t;
}

/* Receive lookups match VXLAN/GENEVE by (encap, VNI, gateway): one VLAN owns
 * each triple. Returns the record of another VLAN that owns t's triple.
 * Caller holds tunnel_lock. */
static struct qel_tunnel *qel_tunnel_vni_owner_locked(const struct qel_tunnel *t)
{
	struct qel_tunnel *o;

	if (!qel_tunnel_is_udp(t->encap))
		return nullptr;
	list_for_each_entry(o, &qel_ctx.tunnels, list) {
		if (o->vlan_id != t->vlan_id && o->encap == t->encap && o->key == t->key &&
		    o->remote_ip == t->remote_ip)
			return o;
	}
	return nullptr;
}

static bool qel_tunnel_same_path(const struct qel_tunnel *a, const struct qel_tunnel *b)
{
	return a->encap == b->encap && a->remote_ip == b->remote_ip && a->local_ip == b->local_ip && a->key == b->key &&
	       a->dst_port == b->dst_port;
}

/* Unchanged: the published record stays with its route cache and counters;
 * only a local_switch the command carried is stored, in one byte store.
 * Returns the setting kept. Caller holds tunnel_lock. */
static u8 qel_tunnel_keep_locked(struct qel_tunnel *old, u8 local_switch)
{
	u8 kept_ls = old->local_switch;

	if (local_switch != QEL_LS_ARG_UNSET) {
		kept_ls = local_switch;
		if (kept_ls != old->local_switch)
			WRITE_ONCE(old->local_switch, kept_ls);
	}
	if (old->ppe_state == QEL_PPE_STATE_OFF)
		qel_ppe_tunnel_setup(old);
	return kept_ls;
}

/* Update by replacement: t takes old's place in the list. The counters move
 * to t so that they keep counting, and old's release does not free them.
 * Returns t's local_switch as published: once the lock is dropped another
 * writer may change or retire t. Caller holds tunnel_lock. */
static u8 qel_tunnel_replace_locked(struct qel_tunnel *old, struct qel_tunnel *t, u8 local_switch)
{
	u8 ls;

	if (old->stats) {
		if (t->stats)
			free_percpu(t->stats);
		t->stats = old->stats;
		WRITE_ONCE(old->stats, (struct qel_tunnel_stats *)nullptr);
	}
	if (local_switch == QEL_LS_ARG_UNSET)
		t->local_switch = old->local_switch;
	ls = t->local_switch;
	list_replace_rcu(&old->list, &t->list);
	qel_tunnel_index_set_locked(t->vlan_id, old, t);
	qel_ppe_tunnel_setup(t);
	qel_ppe_policy_changed(t->vlan_id);
	return ls;
}

/* A new VLAN: t goes to the tail. Returns its local_switch as published.
 * Caller holds tunnel_lock. */
static u8 qel_tunnel_append_locked(struct qel_tunnel *t)
{
	u8 ls = t->local_switch;

	list_add_tail_rcu(&t->list, &qel_ctx.tunnels);
	qel_tunnel_index_set_locked(t->vlan_id, nullptr, t);
	qel_ppe_tunnel_setup(t);
	qel_ppe_policy_changed(t->vlan_id);
	return ls;
}

/* What an add decided under tunnel_lock. Freeing, retiring and logging
 * follow once the lock is released. */
enum qel_tunnel_outcome {
	QEL_TUNNEL_REFUSED,   /* another VLAN owns the VNI triple */
	QEL_TUNNEL_UNCHANGED, /* the published record stays */
	QEL_TUNNEL_REPLACED,  /* the new record took the old one's place */
	QEL_TUNNEL_ADDED,     /* the new record went to the tail */
};

struct qel_tunnel_change {
	enum qel_tunnel_outcome outcome;
	struct qel_tunnel *old; /* REPLACED: the record to retire */
	u16 owner;		/* REFUSED: the owning VLAN */
	u8 ls;			/* the local_switch now in the table */
};

static struct qel_tunnel_change qel_tunnel_publish_locked(struct qel_tunnel *t, u8 local_switch)
{
	struct qel_tunnel *owner = qel_tunnel_vni_owner_locked(t);
	struct qel_tunnel *old;

	if (owner)
		return {QEL_TUNNEL_REFUSED, nullptr, owner->vlan_id, 0};
	old = qel_tunnel_find(t->vlan_id);
	if (!old)
		return {QEL_TUNNEL_ADDED, nullptr, 0, qel_tunnel_append_locked(t)};
	if (qel_tunnel_same_path(old, t))
		return {QEL_TUNNEL_UNCHANGED, nullptr, 0, qel_tunnel_keep_locked(old, local_switch)};
	return {QEL_TUNNEL_REPLACED, old, 0, qel_tunnel_replace_locked(old, t, local_switch)};
}

int qel_tunnel_add(u16 vlan_id, u8 encap, __be32 remote_ip, __be32 local_ip, u32 key, __be16 dst_port, u8 local_switch)
{
	struct qel_tunnel_change c;
	struct qel_tunnel *t;

	if (vlan_id > 4094)
		return -EINVAL;
	/* Allocated before the lock, freed again if not published. */
	t = qel_tunnel_alloc(vlan_id, encap, remote_ip, local_ip, key, dst_port, local_switch);
	if (!t)
		return -ENOMEM;

	mutex_lock(&qel_ctx.tunnel_lock);
	c = qel_tunnel_publish_locked(t, local_switch);
	mutex_unlock(&qel_ctx.tunnel_lock);

	switch (c.outcome) {
	case QEL_TUNNEL_REFUSED:
		pr_warn("vlan=%u refused: vni %u from %pI4 already belongs to vlan %u\n", vlan_id, key, &remote_ip,
			c.owner);
		qel_tunnel_release(t);
		return -EEXIST;
	case QEL_TUNNEL_UNCHANGED:
		qel_tunnel_release(t);
		if (READ_ONCE(qel_debug))
			pr_info("tunnel vlan=%u unchanged, kept local_switch=%u\n", vlan_id, c.ls);
		return 0;
	case QEL_TUNNEL_REPLACED:
		qel_tunnel_offload_detach(c.old);
		qel_tunnel_retire(c.old);
		pr_info("tunnel updated vlan=%u encap=%d remote=%pI4 local_switch=%u\n", vlan_id, encap, &remote_ip,
			c.ls);
		return 0;
	case QEL_TUNNEL_ADDED:
		pr_info("tunnel added vlan=%u encap=%d remote=%pI4 local_switch=%u\n", vlan_id, encap, &remote_ip,
			c.ls);
		return 0;
	}
	return 0;
}

int qel_tunnel_del(u16 vlan_id)
{
	struct qel_tunnel *t;

	mutex_lock(&qel_ctx.tunnel_lock);
	t = qel_tunnel_find(vlan_id);
	if (!t) {
		mutex_unlock(&qel_ctx.tunnel_lock);
		return -ENOENT;
	}
	list_del_rcu(&t->list);
	qel_tunnel_index_set_locked(vlan_id, t, nullptr);
	qel_ppe_policy_changed(vlan_id);
	mutex_unlock(&qel_ctx.tunnel_lock);

	qel_tunnel_offload_detach(t);
	qel_tunnel_retire(t);
	pr_info("tunnel deleted vlan=%u\n", vlan_id);
	return 0;
}

void qel_tunnel_exit(void)
{
	struct qel_tunnel *t, *n;
	LIST_HEAD(gone);

	/* A reader may still stand on a record: the splice empties the table
	 * (list, then indexes), waits for a grace period and only then relinks
	 * the records here. */
	mutex_lock(&qel_ctx.tunnel_lock);
	list_splice_init_rcu(&qel_ctx.tunnels, &gone, qel_tunnel_index_clear_sync);
	mutex_unlock(&qel_ctx.tunnel_lock);

	list_for_each_entry_safe(t, n, &gone, list)
		qel_tunnel_release(t);
}

/* ------------------------------------------------------------------------
 * Route and neighbour cache.
 *
 * rt, neigh, prev_rt, prev_neigh, rt_stamp and rt_saddr change only under
 * rt_lock (plain spin_lock on the packet path, spin_lock_bh in process
 * context). The route step reads rt, rt_stamp and rt_saddr without it: the
 * route it borrows stays referenced in prev_rt until the installation after
 * next, and routes are freed a grace period after their last reference, so
 * a borrowed route stays readable for the rest of the caller's RCU section.
 * A packet takes its own reference with dst_hold_safe(): two installations
 * inside the borrow (back-to-back invalidations) may have dropped the last
 * reference already, and such a route is treated as not found.
 *
 * The neighbour step reads neigh the same way, without rt_lock and without
 * a reference, as the IPv4 output path uses the neighbours it finds:
 * neighbours too are freed a grace period after their last reference, an
 * entry that leaves its table is marked dead under its own lock before the
 * table lets go of it (a dead entry queues nothing and arms no timer, and
 * its device stays referenced until the deferred free), so a borrowed
 * neighbour is safe to send through for the rest of the caller's RCU
 * section. Taking rt_lock and a reference per packet would
 * make every CPU that sends through one tunnel write the same two cache
 * lines. Writers store neigh with rcu_assign_pointer/RCU_INIT_POINTER under
 * rt_lock.
 */

/* Outer protocol of a tunnel's packets, also the route lookup's protocol. */
static u8 qel_tunnel_l4proto(const struct qel_tunnel *t)
{
	return qel_tunnel_is_udp(t->encap) ? IPPROTO_UDP : IPPROTO_GRE;
}

/* A stamp one jiffy past the cache lifetime: the next route step resolves. */
static unsigned long qel_rt_expired_stamp(void)
{
	return jiffies - (QEL_RT_CACHE_TTL + 1);
}

/* Out of line: the reuse path of the route step stays leaf code. */
static noinline struct rtable *qel_tunnel_resolve_cache(struct qel_tunnel *t, struct flowi4 *fl4)
{
	struct rtable *rt, *old_rt;
	struct neighbour *old_n;

	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = t->remote_ip;
	fl4->saddr = t->local_ip;
	fl4->flowi4_proto = qel_tunnel_l4proto(t);
	rt = ip_route_output_flow(&init_net, fl4, nullptr);
	if (IS_ERR(rt))
		return rt; /* the cache stays as it was: the next frame retries */

	spin_lock(&t->rt_lock);
	old_rt = t->prev_rt;
	old_n = t->prev_neigh;
	t->prev_rt = t->rt;
	t->prev_neigh = t->neigh;
	RCU_INIT_POINTER(t->neigh, (struct neighbour *)nullptr);
	/* Stamp and source before the route: a lock-free reader that sees the
	 * new route also sees its stamp and source. */
	WRITE_ONCE(t->rt_stamp, jiffies);
	WRITE_ONCE(t->rt_saddr, fl4->saddr);
	rcu_assign_pointer(t->rt, rt); /* publishes the route's contents too */
	spin_unlock(&t->rt_lock);

	if (old_n)
		neigh_release(old_n);
	if (old_rt)
		ip_rt_put(old_rt);
	return rt;
}

/* Packet path, under rcu_read_lock. The route is borrowed (no reference).
 * A cached route serves until its lifetime ends or the FIB changes under
 * it (dst_check: a route or address changed, a link went down or came up,
 * and its neighbour may have died with the link): then it is looked up
 * again at once. */
struct rtable *qel_tunnel_get_rt(struct qel_tunnel *t, struct flowi4 *fl4)
{
	struct rtable *rt = rcu_dereference(t->rt);

	if (rt && !time_after_eq(jiffies, READ_ONCE(t->rt_stamp) + QEL_RT_CACHE_TTL) && dst_check(&rt->dst, 0)) {
		fl4->daddr = t->remote_ip;
		fl4->saddr = READ_ONCE(t->rt_saddr);
		fl4->flowi4_proto = qel_tunnel_l4proto(t);
		return rt;
	}
	return qel_tunnel_resolve_cache(t, fl4);
}

/* Attaches a reference on the borrowed route to the packet. False when the
 * route's last reference is already gone (see above). */
static bool qel_skb_attach_rt(struct sk_buff *skb, struct rtable *rt)
{
	skb_dst_drop(skb);
	if (unlikely(!dst_hold_safe(&rt->dst)))
		return false;
	skb_dst_set(skb, &rt->dst);
	return true;
}

/* The neighbour step: sends a finished outer packet (DF set, data at the
 * IPv4 header) to the next hop of rt through the tunnel's cached neighbour,
 * looking it up and caching it when there is none. *no_neigh tells the
 * caller that the lookup failed (it logs its own warning). Consumes skb. */
static noinline int qel_tunnel_neigh_resolve_xmit(struct qel_tunnel *t, struct rtable *rt, struct sk_buff *skb,
						  bool *no_neigh);

static int qel_tunnel_neigh_xmit(struct qel_tunnel *t, struct rtable *rt, struct sk_buff *skb, bool *no_neigh)
{
	struct neighbour *n;

	*no_neigh = false;
	n = rcu_dereference(t->neigh); /* borrowed, see above */
	if (likely(n)) {
		skb_dst_drop(skb);
		return neigh_output(n, skb, false);
	}
	return qel_tunnel_neigh_resolve_xmit(t, rt, skb, no_neigh);
}

/* No cached neighbour: look it up for rt, cache it, send through it. */
static noinline int qel_tunnel_neigh_resolve_xmit(struct qel_tunnel *t, struct rtable *rt, struct sk_buff *skb,
						  bool *no_neigh)
{
	struct neighbour *n, *old;
	bool is_v6gw = false;
	int res;

	if (!qel_skb_attach_rt(skb, rt)) {
		kfree_skb(skb);
		return -EIO;
	}
	rcu_read_lock();
	n = ip_neigh_for_gw(rt, skb, &is_v6gw);
	if (IS_ERR(n)) {
		rcu_read_unlock();
		*no_neigh = true;
		kfree_skb(skb);
		return -EHOSTUNREACH;
	}
	neigh_hold(n);
	spin_lock(&t->rt_lock);
	if (t->rt == rt) {
		old = t->prev_neigh;
		t->prev_neigh = t->neigh;
		rcu_assign_pointer(t->neigh, n);
	} else {
		/* The generation changed (or the route was detached for a
		 * departing device) since rt was borrowed: n belongs to a route
		 * the cache no longer holds, so it serves this packet only. */
		old = n;
	}
	spin_unlock(&t->rt_lock);
	if (old)
		neigh_release(old);
	res = neigh_output(n, skb, is_v6gw);
	rcu_read_unlock();
	return res;
}

/* Outer packets without DF go through the IP output path, which fragments
 * them to the route's MTU. Its result is not the caller's business: 0. */
static int qel_tunnel_ip_out(struct sk_buff *skb, struct rtable *rt)
{
	if (!qel_skb_attach_rt(skb, rt)) {
		kfree_skb(skb);
		return -EIO;
	}
	ip_local_out(&init_net, nullptr, skb);
	return 0;
}

void qel_tunnel_invalidate_routes(void)
{
	struct qel_tunnel *t;

	rcu_read_lock();
	list_for_each_entry_rcu(t, &qel_ctx.tunnels, list) {
		spin_lock_bh(&t->rt_lock);
		WRITE_ONCE(t->rt_stamp, qel_rt_expired_stamp());
		spin_unlock_bh(&t->rt_lock);
	}
	rcu_read_unlock();
}

void qel_rt_drop_rcu(struct rcu_head *head)
{
	struct qel_rt_drop *d = container_of(head, struct qel_rt_drop, rcu);

	if (d->rt)
		ip_rt_put(d->rt);
	if (d->neigh)
		neigh_release(d->neigh);
	kfree(d);
}

/* Process context. Packet paths may still hold the pair borrowed. */
void qel_defer_drop(struct rtable *rt, struct neighbour *n)
{
	struct qel_rt_drop *d;

	if (!rt && !n)
		return;
	d = (struct qel_rt_drop *)kzalloc(sizeof(*d), GFP_KERNEL);
	if (d) {
		d->rt = rt;
		d->neigh = n;
		call_rcu(&d->rcu, qel_rt_drop_rcu);
		return;
	}
	synchronize_rcu();
	if (rt)
		ip_rt_put(rt);
	if (n)
		neigh_release(n);
}

/* Process context, for every unregistering device before anything else is
 * done for it: afterwards no cache holds a reference through dev. */
void qel_tunnel_drop_via_dev(const struct net_device *dev)
{
	struct qel_tunnel *t;

	mutex_lock(&qel_ctx.tunnel_lock);
	list_for_each_entry(t, &qel_ctx.tunnels, list) {
		struct rtable *rt = nullptr, *prev_rt = nullptr;
		struct neighbour *n = nullptr, *prev_n = nullptr;

		spin_lock_bh(&t->rt_lock);
		if (t->rt && t->rt->dst.dev == dev) {
			rt = t->rt;
			WRITE_ONCE(t->rt, (struct rtable *)nullptr);
		}
		if (t->prev_rt && t->prev_rt->dst.dev == dev) {
			prev_rt = t->prev_rt;
			t->prev_rt = nullptr;
		}
		if (t->neigh && t->neigh->dev == dev) {
			n = t->neigh;
			RCU_INIT_POINTER(t->neigh, (struct neighbour *)nullptr);
		}
		if (t->prev_neigh && t->prev_neigh->dev == dev) {
			prev_n = t->prev_neigh;
			t->prev_neigh = nullptr;
		}
		WRITE_ONCE(t->rt_stamp, qel_rt_expired_stamp());
		spin_unlock_bh(&t->rt_lock);

		qel_ppe_tunnel_quiesce_egress(t, dev);
		qel_defer_drop(rt, n);
		qel_defer_drop(prev_rt, prev_n);
	}
	mutex_unlock(&qel_ctx.tunnel_lock);
}

/* The largest outer packet sent without fragmentation: the upstream link's
 * MTU (the route's while unknown), capped by tunnel_mtu when that is set. */
unsigned int qel_tunnel_mtu(const struct rtable *rt)
{
	unsigned int mtu = READ_ONCE(qel_ctx.link_mtu);
	unsigned int cap = READ_ONCE(tunnel_mtu);

	if (!mtu)
		mtu = dst_mtu(&rt->dst);
	if (cap && cap < mtu)
		mtu = cap;
	return mtu;
}

/* ------------------------------------------------------------------------
 * Encapsulation. Frames arrive with data at the network header and the
 * Ethernet header in front; from the point where the Ethernet header is
 * pushed back, data is at the MAC header. Client frames carry no alignment
 * promise, so their headers are read with byte copies, and outer headers
 * are built in an aligned local copy and then written into the frame.
 */

#define QEL_GRE_FLAG_KEY 0x2000	    /* RFC 2890 key present, host order */
#define QEL_VXLAN_FLAGS 0x08000000  /* first VXLAN word: only the I bit */
#define QEL_GENEVE_WORD0 0x00006558 /* version 0, no options, TEB */
#define QEL_UDP_ENCAP_OVERHEAD 36   /* IPv4 + UDP + VXLAN/GENEVE */
#define QEL_ICMP_QUOTE_MAX 548	    /* a reply of at most 576 IPv4 bytes */
#define QEL_IPV4_MIN_MTU 68

static DEFINE_RATELIMIT_STATE(qel_gre_neigh_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
static DEFINE_RATELIMIT_STATE(qel_vxlan_neigh_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

/* Every load starts with fresh warning budgets. */
static void qel_tunnel_xmit_limits_init(void)
{
	ratelimit_state_init(&qel_gre_neigh_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	ratelimit_state_init(&qel_vxlan_neigh_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
}

/* 18 when the frame (data at the MAC header) carries an 802.1Q tag. */
static unsigned int qel_l2_hlen(const struct sk_buff *skb)
{
	return skb->len >= VLAN_ETH_HLEN && qel_load_be16(skb->data + 12) == htons(ETH_P_8021Q) ? VLAN_ETH_HLEN
												: ETH_HLEN;
}

/* Fills and pushes the outer IPv4 header in front of the tunnel headers;
 * data ends at the new header, which becomes the network header. */
static void qel_push_outer_iph(struct sk_buff *skb, const struct qel_tunnel *t, const struct flowi4 *fl4, u8 proto,
			       bool outer_df)
{
	struct iphdr iph;
	unsigned int segs = skb_shinfo(skb)->gso_segs;

	skb_push(skb, sizeof(iph));
	skb_reset_network_header(skb);
	memset(&iph, 0, sizeof(iph));
	iph.version = 4;
	iph.ihl = 5;
	iph.tot_len = htons((u16)skb->len);
	iph.frag_off = outer_df ? htons(IP_DF) : 0;
	iph.ttl = 64;
	iph.protocol = proto;
	iph.saddr = t->local_ip ? t->local_ip : fl4->saddr;
	iph.daddr = t->remote_ip;
	__ip_select_ident(&init_net, &iph, segs ? segs : 1);
	ip_send_check(&iph);
	memcpy(skb->data, &iph, sizeof(iph));
	skb->protocol = htons(ETH_P_IP);
}

/* State of the client side that must not follow the packet into the
 * tunnel. */
static void qel_scrub(struct sk_buff *skb)
{
	skb_clear_hash(skb);
	nf_reset_ct(skb);
	skb->skb_iif = 0;
	skb->ignore_df = 0;
}

/* GSO frames are cut into segments in software first; each segment then
 * takes the whole decision on its own. 0 when at least one was sent. */
static int qel_encap_segments(struct sk_buff *skb, struct qel_tunnel *t,
			      int (*encap)(struct sk_buff *skb, struct qel_tunnel *t))
{
	struct sk_buff *segs, *seg, *next;
	bool sent = false;

	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	segs = __skb_gso_segment(skb, 0, false);
	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -EIO;
	}
	consume_skb(skb);
	skb_list_walk_safe(segs, seg, next)
	{
		skb_mark_not_on_list(seg);
		skb_reset_mac_header(seg);
		__skb_pull(seg, ETH_HLEN);
		if (encap(seg, t) == 0)
			sent = true;
	}
	return sent ? 0 : -EIO;
}

/* The common prologue of both encapsulations: presence of the upstream
 * interface, segmentation, checksum completion, the Ethernet header back in
 * front. A tag the client's frame carries out of band belongs to the inner
 * frame: left out of band it would be written in front of the outer header
 * on the upstream link. Returns 1 when *pskb is ready (data at the MAC
 * header), else the final result (the frame is consumed). */
static int qel_encap_prepare(struct sk_buff **pskb, struct qel_tunnel *t,
			     int (*encap)(struct sk_buff *skb, struct qel_tunnel *t))
{
	struct sk_buff *skb = *pskb;

	if (!READ_ONCE(qel_ctx.eth_dev)) {
		kfree_skb(skb);
		return -EIO;
	}
	if (skb_is_gso(skb))
		return qel_encap_segments(skb, t, encap);
	if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb)) {
		kfree_skb(skb);
		return -EIO;
	}
	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	if (unlikely(skb_vlan_tag_present(skb))) {
		skb = __vlan_hwaccel_push_inside(skb);
		*pskb = skb;
		if (!skb)
			return -EIO;
		skb_reset_mac_header(skb);
	}
	return 1;
}

/* True when the oversized frame (data at the MAC header) holds an IPv4
 * packet behind l2_hlen bytes whose header is in the linear area. */
static bool qel_inner_is_ipv4(struct sk_buff *skb, unsigned int l2_hlen)
{
	return pskb_may_pull(skb, l2_hlen) && qel_load_be16(skb->data + l2_hlen - 2) == htons(ETH_P_IP) &&
	       pskb_may_pull(skb, l2_hlen + sizeof(struct iphdr));
}

static bool qel_inner_df(const struct sk_buff *skb, unsigned int l2_hlen)
{
	return qel_load_be16(skb->data + l2_hlen + offsetof(struct iphdr, frag_off)) & htons(IP_DF);
}

typedef int (*qel_piece_xmit_t)(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4,
				int gre_hlen, bool outer_df);

struct qel_inner_piece {
	struct qel_tunnel *t;
	struct rtable *rt;
	struct flowi4 *fl4;
	int gre_hlen;
	qel_piece_xmit_t xmit;
};

static int qel_inner_piece_out(struct sk_buff *frag, void *arg)
{
	struct qel_inner_piece *p = (struct qel_inner_piece *)arg;

	frag->protocol = qel_load_be16(skb_network_header(frag) - 2);
	return p->xmit(frag, p->t, p->rt, p->fl4, p->gre_hlen, true);
}

/* The inner fragmenter of both encapsulations: splits the frame's inner
 * IPv4 datagram into fragments that each fit the tunnel with
 * encap_overhead, and sends each with xmit(..., true). A tunnel too narrow
 * for any piece sends the frame whole, for the outer header to be
 * fragmented instead. Consumes skb. */
static int qel_inner_frag(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4,
			  unsigned int encap_overhead, int gre_hlen, qel_piece_xmit_t xmit)
{
	struct qel_inner_piece piece = {t, rt, fl4, gre_hlen, xmit};
	struct qel_frag_src src;
	unsigned int mtu = qel_tunnel_mtu(rt);
	int max_payload, res;

	res = qel_frag_prepare(skb, qel_l2_hlen(skb), &src);
	if (res) {
		kfree_skb(skb);
		return res;
	}
	max_payload = ((int)mtu - (int)encap_overhead - (int)src.l2_hlen - (int)src.iph_len) & ~7;
	if (max_payload <= 0)
		return xmit(skb, t, rt, fl4, gre_hlen, false);
	res = qel_frag_each(skb, &src, (unsigned int)max_payload, LL_RESERVED_SPACE(rt->dst.dev) + encap_overhead,
			    qel_inner_piece_out, &piece);
	consume_skb(skb);
	return res;
}

/* --- SoftGRE */

struct iphdr *qel_gre_build_headers(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4,
				    int gre_hlen, bool outer_df)
{
	struct net_device *odev = rt->dst.dev;
	__be16 gre[2];

	if (skb_cow_head(skb, LL_RESERVED_SPACE(odev) + sizeof(struct iphdr) + gre_hlen))
		return nullptr;
	qel_scrub(skb);

	skb_push(skb, gre_hlen);
	skb_reset_transport_header(skb);
	gre[0] = t->key ? htons(QEL_GRE_FLAG_KEY) : 0;
	gre[1] = htons(ETH_P_TEB);
	memcpy(skb->data, gre, sizeof(gre));
	if (t->key) {
		__be32 key = htonl(t->key);

		memcpy(skb->data + sizeof(gre), &key, sizeof(key));
	}
	qel_push_outer_iph(skb, t, fl4, IPPROTO_GRE, outer_df);
	skb->dev = odev;
	return (struct iphdr *)skb->data;
}

/* Consumes skb; data at the MAC header of the (possibly tagged) frame. */
int qel_gre_xmit(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4, int gre_hlen,
		 bool outer_df)
{
	bool no_neigh;
	int res;

	if (!qel_gre_build_headers(skb, t, rt, fl4, gre_hlen, outer_df)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	if (!outer_df) {
		if (READ_ONCE(qel_debug))
			pr_info("gre_xmit: outer_frag len=%u dst_mtu=%u\n", skb->len, dst_mtu(&rt->dst));
		return qel_tunnel_ip_out(skb, rt);
	}
	res = qel_tunnel_neigh_xmit(t, rt, skb, &no_neigh);
	if (no_neigh && __ratelimit(&qel_gre_neigh_rs))
		pr_warn("neigh lookup failed for GRE xmit\n");
	return res;
}

int qel_inner_frag_xmit(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4, int gre_hlen)
{
	return qel_inner_frag(skb, t, rt, fl4, sizeof(struct iphdr) + gre_hlen, gre_hlen, qel_gre_xmit);
}

int qel_encap_softgre(struct sk_buff *skb, struct qel_tunnel *t)
{
	struct flowi4 fl4;
	struct rtable *rt;
	unsigned int len, mtu, encap_oh, l2_hlen;
	int gre_hlen, res;

	res = qel_encap_prepare(&skb, t, qel_encap_softgre);
	if (res != 1)
		return res;
	if (t->vlan_id) {
		skb = vlan_insert_tag_set_proto(skb, htons(ETH_P_8021Q), t->vlan_id);
		if (!skb)
			return -EIO;
		skb_reset_mac_header(skb);
	}
	gre_hlen = t->key ? 8 : 4;
	rt = qel_tunnel_get_rt(t, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return -EIO;
	}
	encap_oh = sizeof(struct iphdr) + gre_hlen;
	mtu = qel_tunnel_mtu(rt);
	len = skb->len;
	if (READ_ONCE(qel_debug))
		pr_info("encap_gre: len=%u encap_oh=%u mtu=%u %s\n", len, encap_oh, mtu,
			mtu < len + encap_oh ? "oversized" : "fits");
	if (len + encap_oh <= mtu)
		return qel_gre_xmit(skb, t, rt, &fl4, gre_hlen, true);

	l2_hlen = qel_l2_hlen(skb);
	if (qel_inner_is_ipv4(skb, l2_hlen)) {
		if (qel_inner_df(skb, l2_hlen)) {
			qel_icmp_frag_needed(skb, l2_hlen, t->local_ip ? t->local_ip : fl4.saddr, mtu, encap_oh);
			kfree_skb(skb);
			return -EMSGSIZE;
		}
		if (READ_ONCE(qel_debug))
			pr_info("encap_gre: oversized inner_proto=0x%04x DF=%d -> %s\n", ETH_P_IP, 0, "inner_frag");
		return qel_inner_frag_xmit(skb, t, rt, &fl4, gre_hlen);
	}
	return qel_gre_xmit(skb, t, rt, &fl4, gre_hlen, false);
}

/* --- VXLAN and GENEVE */

/* From the inner frame (data at its MAC header): one port per IPv4 flow
 * (addresses and protocol, so every fragment of a flow shares it), one per
 * client MAC for everything else. */
__be16 qel_vxlan_src_port(struct sk_buff *skb)
{
	const u8 *d = skb->data;
	u32 hash;

	if (skb->len >= ETH_HLEN + sizeof(struct iphdr) && qel_load_be16(d + 12) == htons(ETH_P_IP)) {
		u32 saddr, daddr;

		memcpy(&saddr, d + 26, sizeof(saddr));
		memcpy(&daddr, d + 30, sizeof(daddr));
		hash = jhash_3words(saddr, daddr, d[23], 0);
	} else {
		hash = jhash(d + ETH_ALEN, ETH_ALEN, 0);
	}
	return htons((u16)(0xC000 | (hash & 0x3FFF)));
}

/* Consumes skb; data at the MAC header of the untagged frame. */
int qel_vxlan_xmit(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4, bool outer_df)
{
	struct net_device *odev = rt->dst.dev;
	__be16 src_port = qel_vxlan_src_port(skb);
	__be32 vh[2];
	struct udphdr uh;
	bool no_neigh;
	int res;

	if (skb_cow_head(skb, LL_RESERVED_SPACE(odev) + QEL_UDP_ENCAP_OVERHEAD)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	qel_scrub(skb);

	skb_push(skb, sizeof(vh));
	vh[0] = htonl(t->encap == QEL_ENCAP_GENEVE ? QEL_GENEVE_WORD0 : QEL_VXLAN_FLAGS);
	vh[1] = t->vni_be;
	memcpy(skb->data, vh, sizeof(vh));

	skb_push(skb, sizeof(uh));
	skb_reset_transport_header(skb);
	uh.source = src_port;
	uh.dest = t->dst_port;
	uh.len = htons((u16)skb->len);
	uh.check = 0;
	memcpy(skb->data, &uh, sizeof(uh));

	qel_push_outer_iph(skb, t, fl4, IPPROTO_UDP, outer_df);
	skb->dev = odev;

	if (!outer_df)
		return qel_tunnel_ip_out(skb, rt);
	res = qel_tunnel_neigh_xmit(t, rt, skb, &no_neigh);
	if (no_neigh && __ratelimit(&qel_vxlan_neigh_rs))
		pr_warn("neigh lookup failed for VXLAN xmit\n");
	return res;
}

static int qel_vxlan_piece_xmit(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4,
				int gre_hlen, bool outer_df)
{
	(void)gre_hlen;
	return qel_vxlan_xmit(skb, t, rt, fl4, outer_df);
}

int qel_inner_frag_xmit_vxlan(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4)
{
	return qel_inner_frag(skb, t, rt, fl4, QEL_UDP_ENCAP_OVERHEAD, 0, qel_vxlan_piece_xmit);
}

int qel_encap_vxlan(struct sk_buff *skb, struct qel_tunnel *t)
{
	struct flowi4 fl4;
	struct rtable *rt;
	unsigned int mtu;
	int res;

	res = qel_encap_prepare(&skb, t, qel_encap_vxlan);
	if (res != 1)
		return res;
	rt = qel_tunnel_get_rt(t, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return -EIO;
	}
	mtu = qel_tunnel_mtu(rt);
	if (skb->len + QEL_UDP_ENCAP_OVERHEAD <= mtu)
		return qel_vxlan_xmit(skb, t, rt, &fl4, true);

	if (qel_load_be16(skb->data + 12) == htons(ETH_P_IP) && pskb_may_pull(skb, ETH_HLEN + sizeof(struct iphdr))) {
		if (qel_inner_df(skb, ETH_HLEN)) {
			qel_icmp_frag_needed(skb, ETH_HLEN, t->local_ip ? t->local_ip : fl4.saddr, mtu,
					     QEL_UDP_ENCAP_OVERHEAD);
			kfree_skb(skb);
			return -EMSGSIZE;
		}
		return qel_inner_frag_xmit_vxlan(skb, t, rt, &fl4);
	}
	return qel_vxlan_xmit(skb, t, rt, &fl4, false);
}

int qel_tunnel_encap(struct sk_buff *skb, struct qel_tunnel *t)
{
	switch (t->encap) {
	case QEL_ENCAP_SOFTGRE:
		return qel_encap_softgre(skb, t);
	case QEL_ENCAP_VXLAN:
	case QEL_ENCAP_GENEVE:
		return qel_encap_vxlan(skb, t);
	default:
		kfree_skb(skb);
		return -EPROTONOSUPPORT;
	}
}

/* ------------------------------------------------------------------------
 * ICMP fragmentation-needed replies, straight out of the client-side
 * interface. skb (data at its MAC header) is only read.
 */
void qel_icmp_frag_needed(struct sk_buff *skb, unsigned int l2_hlen, __be32 saddr, unsigned int mtu,
			  unsigned int encap_overhead)
{
	struct net_device *dev = skb->dev;
	struct ethhdr eth;
	struct iphdr iph;
	struct icmphdr icmph;
	struct sk_buff *nskb;
	unsigned int quote;
	u8 *icmp_start;

	if (!dev)
		return;
	if (mtu <= encap_overhead + l2_hlen + QEL_IPV4_MIN_MTU)
		return;
	/* The destination is read from the offending header. */
	if (skb->len < l2_hlen + sizeof(struct iphdr))
		return;
	if (!__ratelimit(&qel_frag_needed_rs))
		return;

	quote = min_t(unsigned int, skb->len - l2_hlen, QEL_ICMP_QUOTE_MAX);
	nskb = alloc_skb(LL_RESERVED_SPACE(dev) + ETH_HLEN + sizeof(iph) + sizeof(icmph) + quote, GFP_ATOMIC);
	if (!nskb)
		return;
	skb_reserve(nskb, LL_RESERVED_SPACE(dev));

	memcpy(eth.h_dest, skb->data + ETH_ALEN, ETH_ALEN);
	memcpy(eth.h_source, skb->data, ETH_ALEN);
	eth.h_proto = htons(ETH_P_IP);
	skb_put_data(nskb, &eth, sizeof(eth));
	skb_reset_mac_header(nskb);
	skb_set_network_header(nskb, ETH_HLEN);

	memset(&iph, 0, sizeof(iph));
	iph.version = 4;
	iph.ihl = 5;
	iph.tot_len = htons((u16)(sizeof(iph) + sizeof(icmph) + quote));
	iph.ttl = 64;
	iph.protocol = IPPROTO_ICMP;
	iph.saddr = saddr;
	iph.daddr = qel_load_be32(skb->data + l2_hlen + offsetof(struct iphdr, saddr));
	__ip_select_ident(&init_net, &iph, 1);
	ip_send_check(&iph);
	skb_put_data(nskb, &iph, sizeof(iph));

	memset(&icmph, 0, sizeof(icmph));
	icmph.type = ICMP_DEST_UNREACH;
	icmph.code = ICMP_FRAG_NEEDED;
	icmph.un.frag.mtu = htons((u16)(mtu - encap_overhead - l2_hlen));
	icmp_start = (u8 *)skb_put_data(nskb, &icmph, sizeof(icmph));
	skb_set_transport_header(nskb, ETH_HLEN + sizeof(iph));

	if (skb_copy_bits(skb, (int)l2_hlen, skb_put(nskb, quote), (int)quote)) {
		kfree_skb(nskb);
		return;
	}
	icmph.checksum = ip_compute_csum(icmp_start, (int)(sizeof(icmph) + quote));
	memcpy(icmp_start + offsetof(struct icmphdr, checksum), &icmph.checksum, sizeof(icmph.checksum));

	nskb->dev = dev;
	nskb->protocol = htons(ETH_P_IP);
	dev_queue_xmit(nskb);
}
