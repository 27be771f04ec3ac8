/* qel_vyna: the tunnel table. One record per client VLAN on an RCU list in
 * insertion order; writers serialise on qel_ctx.tunnel_lock. A published
 * record is never edited (bar local_switch, the offload fields and the
 * route cache): an update publishes a new record and retires the old one. */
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
 * in the table (or NULL). The interface records that hold such pointers
 * belong to the hook registry; until it caches tunnels there is nothing to
 * repoint. */
static void qel_tunnel_repoint_caches(u16 vlan_id)
{
	(void)vlan_id;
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

int qel_tunnel_add(u16 vlan_id, u8 encap, __be32 remote_ip, __be32 local_ip, u32 key, __be16 dst_port,
		   u8 local_switch)
{
	struct qel_tunnel *t, *old, *o;
	u8 ls;

	if (vlan_id > 4094)
		return -EINVAL;

	t = (struct qel_tunnel *)kzalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return -ENOMEM;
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
		pr_warn("qel_vyna: vlan=%u per-VLAN local-switch counters unavailable\n", vlan_id);

	mutex_lock(&qel_ctx.tunnel_lock);

	/* Receive lookups match VXLAN/GENEVE by (encap, VNI, gateway): one VLAN
	 * owns each triple. */
	if (qel_tunnel_is_udp(encap)) {
		list_for_each_entry(o, &qel_ctx.tunnels, list) {
			if (o->vlan_id != vlan_id && o->encap == encap && o->key == key &&
			    o->remote_ip == remote_ip) {
				u16 owner = o->vlan_id;

				mutex_unlock(&qel_ctx.tunnel_lock);
				pr_warn("qel_vyna: vlan=%u refused: vni %u from %pI4 already belongs to vlan %u\n",
					vlan_id, key, &remote_ip, owner);
				qel_tunnel_release(t);
				return -EEXIST;
			}
		}
	}

	old = qel_tunnel_find(vlan_id);
	if (old && old->encap == encap && old->remote_ip == remote_ip && old->local_ip == local_ip &&
	    old->key == key && old->dst_port == dst_port) {
		/* Unchanged: keep the record with its route cache and counters. */
		u8 kept_ls = old->local_switch;

		if (local_switch != QEL_LS_ARG_UNSET) {
			kept_ls = local_switch;
			if (kept_ls != old->local_switch)
				WRITE_ONCE(old->local_switch, kept_ls);
		}
		if (old->ppe_state == QEL_PPE_STATE_OFF)
			qel_ppe_tunnel_setup(old);
		mutex_unlock(&qel_ctx.tunnel_lock);
		qel_tunnel_release(t);
		if (qel_debug)
			pr_info("qel_vyna: tunnel vlan=%u unchanged, kept local_switch=%u\n", vlan_id, kept_ls);
		return 0;
	}

	if (old) {
		/* Update by replacement: the counters move to the new record so that
		 * they keep counting, and the old record's release does not free them. */
		if (old->stats) {
			if (t->stats)
				free_percpu(t->stats);
			t->stats = old->stats;
			WRITE_ONCE(old->stats, (struct qel_tunnel_stats *)nullptr);
		}
		if (local_switch == QEL_LS_ARG_UNSET)
			t->local_switch = old->local_switch;
		/* Once the lock is dropped t is published: another writer may
		 * change or retire it, so the log uses a copy taken here. */
		ls = t->local_switch;
		list_replace_rcu(&old->list, &t->list);
		qel_ppe_tunnel_setup(t);
		qel_ppe_policy_changed(vlan_id);
		mutex_unlock(&qel_ctx.tunnel_lock);

		qel_tunnel_offload_detach(old);
		qel_tunnel_retire(old);
		pr_info("qel_vyna: tunnel updated vlan=%u encap=%d remote=%pI4 local_switch=%u\n", vlan_id, encap,
			&remote_ip, ls);
		return 0;
	}

	ls = t->local_switch;
	list_add_tail_rcu(&t->list, &qel_ctx.tunnels);
	qel_ppe_tunnel_setup(t);
	qel_ppe_policy_changed(vlan_id);
	mutex_unlock(&qel_ctx.tunnel_lock);
	pr_info("qel_vyna: tunnel added vlan=%u encap=%d remote=%pI4 local_switch=%u\n", vlan_id, encap, &remote_ip,
		ls);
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
	pr_info("qel_vyna: tunnel deleted vlan=%u\n", vlan_id);
	return 0;
}

void qel_tunnel_exit(void)
{
	struct qel_tunnel *t, *n;
	LIST_HEAD(gone);

	mutex_lock(&qel_ctx.tunnel_lock);
	list_for_each_entry_safe(t, n, &qel_ctx.tunnels, list) {
		list_del_rcu(&t->list);
		list_add_tail(&t->list, &gone);
	}
	mutex_unlock(&qel_ctx.tunnel_lock);

	synchronize_rcu();
	list_for_each_entry_safe(t, n, &gone, list)
		qel_tunnel_release(t);
}
