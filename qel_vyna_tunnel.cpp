/* qel_vyna: the tunnel table. One record per client VLAN on an RCU list in
 * insertion order; writers serialise on qel_ctx.tunnel_lock. A published
 * record is never edited (bar local_switch, the offload fields and the
 * route cache): an update publishes a new record and retires the old one. */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include "kern/byteorder.h"
#include "kern/printk.h"
#include "kern/ratelimit.h"
#include "qel_vyna.h"

/* ICMP fragmentation-needed replies share one limit across the module: at
 * most 32 per second. Suppressed replies are reported only when the state
 * is released, never while the module runs. */
#define QEL_FRAG_NEEDED_INTERVAL HZ
#define QEL_FRAG_NEEDED_BURST 32
struct ratelimit_state qel_frag_needed_rs =
	RATELIMIT_STATE_INIT(qel_frag_needed_rs, QEL_FRAG_NEEDED_INTERVAL, QEL_FRAG_NEEDED_BURST);

int qel_tunnel_init(void)
{
	INIT_LIST_HEAD(&qel_ctx.tunnels);
	mutex_init(&qel_ctx.tunnel_lock);
	ratelimit_state_init(&qel_frag_needed_rs, QEL_FRAG_NEEDED_INTERVAL, QEL_FRAG_NEEDED_BURST);
	ratelimit_set_flags(&qel_frag_needed_rs, RATELIMIT_MSG_ON_RELEASE);
	return 0;
}

/* Caller holds rcu_read_lock or tunnel_lock. */
struct qel_tunnel *qel_tunnel_find(u16 vlan_id)
{
	struct qel_tunnel *t;

	list_for_each_entry_rcu(t, &qel_ctx.tunnels, list, lockdep_is_held(&qel_ctx.tunnel_lock)) {
		if (t->vlan_id == vlan_id)
			return t;
	}
	return nullptr;
}

/* Packet path, under rcu_read_lock. The usual configuration gives a tunnel a
 * VNI equal to its VLAN, so that record is probed before the full walk. */
struct qel_tunnel *qel_tunnel_find_rx(u32 vni, u8 encap, __be32 remote_ip)
{
	struct qel_tunnel *t;

	if (vni <= 4094) {
		t = qel_tunnel_find((u16)vni);
		if (t && t->key == vni && t->encap == encap && t->remote_ip == remote_ip)
			return t;
	}
	list_for_each_entry_rcu(t, &qel_ctx.tunnels, list) {
		if (t->key == vni && t->encap == encap && t->remote_ip == remote_ip)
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

static bool qel_tunnel_is_udp(u8 encap)
{
	return encap == QEL_ENCAP_VXLAN || encap == QEL_ENCAP_GENEVE;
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
	return a->encap == b->encap && a->remote_ip == b->remote_ip && a->local_ip == b->local_ip &&
	       a->key == b->key && a->dst_port == b->dst_port;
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
	qel_ppe_tunnel_setup(t);
	qel_ppe_policy_changed(t->vlan_id);
	return ls;
}

/* What an add decided under tunnel_lock. Freeing, retiring and logging
 * follow once the lock is released. */
enum qel_tunnel_outcome {
	QEL_TUNNEL_REFUSED,	/* another VLAN owns the VNI triple */
	QEL_TUNNEL_UNCHANGED,	/* the published record stays */
	QEL_TUNNEL_REPLACED,	/* the new record took the old one's place */
	QEL_TUNNEL_ADDED,	/* the new record went to the tail */
};

struct qel_tunnel_change {
	enum qel_tunnel_outcome outcome;
	struct qel_tunnel *old;	/* REPLACED: the record to retire */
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

int qel_tunnel_add(u16 vlan_id, u8 encap, __be32 remote_ip, __be32 local_ip, u32 key, __be16 dst_port,
		   u8 local_switch)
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

	/* A reader may still stand on a record: the splice empties the table,
	 * waits for a grace period and only then relinks the records here. */
	mutex_lock(&qel_ctx.tunnel_lock);
	list_splice_init_rcu(&qel_ctx.tunnels, &gone, synchronize_rcu);
	mutex_unlock(&qel_ctx.tunnel_lock);

	list_for_each_entry_safe(t, n, &gone, list)
		qel_tunnel_release(t);
}
