/* qel_vyna: the MAC table. Learning and lookups on the datapath, flap
 * detection, the periodic aging pass with its activity-probe slots, and
 * bulk removal.
 *
 * Locking:
 *  - readers (lookups, the fast path of learning) use RCU only;
 *  - qel_mac_slock (a spinlock, bottom halves off) serialises every insertion,
 *    every removal and every write of last_seen and of the flap fields;
 *  - qel_mac_wlock (a mutex) is held for a whole aging pass and a whole bulk
 *    removal; learning never takes it. The probe slots, qel_probe_sequence
 *    and the acl_* counters change only under it.
 *  - order: RTNL -> qel_mac_wlock -> qel_ctx.tunnel_lock -> qel_mac_slock.
 *
 * Identity rule: whoever removes an entry holds qel_mac_slock and has just
 * seen a lookup of its MAC return that very record. A walk without the lock
 * may hand out a record that a concurrent move already replaced; that record
 * is left alone, so nothing is removed or freed twice. */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include "kern/err.h"
#include "kern/genetlink.h"
#include "kern/jiffies.h"
#include "kern/module.h"
#include "kern/moduleparam.h"
#include "kern/netdevice.h"
#include "kern/printk.h"
#include "kern/ratelimit.h"
#include "kern/rtnetlink.h"
#include "qel_vyna.h"

/* One activity probe: an entry the offload seam is asked to watch between two
 * aging passes. A used slot holds a reference on dev and on the module and
 * counts once in acl_active. */
struct qel_mac_probe {
	bool used;
	bool observing; /* the seam accepted the observation */
	u8 mac[ETH_ALEN];
	u16 vlan;
	u64 incarnation; /* of the probed record */
	u64 selection_sequence;
	struct net_device *dev;
	struct qel_ppe_activity hw;   /* uplink observation */
	struct qel_ppe_activity down; /* downlink observation, handle < 0 when not started */
	unsigned long quiet_since;
	unsigned long cpu_seen;
	unsigned long timeout; /* mac_timeout when filled; a result counts only while unchanged */
};

/* Keyed by the MAC alone; grows on demand and never shrinks (the defaults). */
const struct rhashtable_params qel_mac_params = {
	.key_len = ETH_ALEN,
	.key_offset = offsetof(struct qel_mac_entry, mac),
	.head_offset = offsetof(struct qel_mac_entry, node),
};

static DEFINE_SPINLOCK(qel_mac_slock);
static DEFINE_MUTEX(qel_mac_wlock);
static atomic64_t qel_mac_full_drops = ATOMIC64_INIT(0);
static atomic64_t qel_mac_incarnation = ATOMIC64_INIT(0);

/* Guards qel_mac_gc_ready and the kick: the work may be kicked only between
 * qel_mac_gc_start and qel_mac_gc_stop. */
static DEFINE_SPINLOCK(qel_mac_gc_lock);
static bool qel_mac_gc_ready;

static struct qel_mac_probe qel_probes[QEL_MAC_PROBES];
static u64 qel_probe_sequence;

/* One rate-limit state per message site, kernel defaults. */
static DEFINE_RATELIMIT_STATE(qel_mac_full_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
static DEFINE_RATELIMIT_STATE(qel_mac_flap_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
static DEFINE_RATELIMIT_STATE(qel_mac_probe_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

/* --- parameters. acl_aging is read with READ_ONCE by the aging pass; the
 * four counters change under qel_mac_wlock and are read unlocked by the
 * parameter code. */
static bool acl_aging = true;
static unsigned long acl_active;
static unsigned long acl_positive;
static unsigned long acl_idle;
static unsigned long acl_errors;

static void qel_mac_gc_work(struct work_struct *work);

static int qel_mac_acl_aging_set(const char *val, const struct kernel_param *kp)
{
	int err = param_set_bool(val, kp);

	/* Turning result collection off ends the running observations at once. */
	if (!err && !READ_ONCE(acl_aging))
		qel_mac_gc_kick();
	return err;
}

static const struct kernel_param_ops qel_mac_acl_aging_ops = {
	.flags = 0,
	.set = qel_mac_acl_aging_set,
	.get = param_get_bool,
	.free = nullptr,
};
module_param_cb(acl_aging, &qel_mac_acl_aging_ops, &acl_aging, 0644);
module_param_named(acl_active, acl_active, ulong, 0444);
module_param_named(acl_positive, acl_positive, ulong, 0444);
module_param_named(acl_idle, acl_idle, ulong, 0444);
module_param_named(acl_errors, acl_errors, ulong, 0444);

/* --- table primitives */

/* Every caller is inside an RCU read section (its own, or a walk's): the
 * record returned stays readable until that section ends. */
static inline struct qel_mac_entry *qel_mac_find(const u8 *mac)
{
	return (struct qel_mac_entry *)rhashtable_lookup(&qel_ctx.mac_table, mac, qel_mac_params);
}

/* The offload seam hears of entries only while offload is on, which never
 * happens in this build. */
static inline void qel_mac_ppe_notify(const struct qel_mac_entry *e, bool add)
{
	if (qel_ppe_offload_enabled())
		qel_ppe_mac_event(e->mac, e->dev, e->vlan, add);
}

/* Caller holds qel_mac_slock and has confirmed that e is the table's record
 * for its MAC. */
static void qel_mac_unlink_locked(struct qel_mac_entry *e)
{
	rhashtable_remove_fast(&qel_ctx.mac_table, &e->node, qel_mac_params);
	qel_mac_ppe_notify(e, false);
	kfree_rcu(e, rcu);
}

/* Removal of an entry handed out by a walk: only if it is still the record of
 * its MAC (see the identity rule above). Caller is inside the walk's RCU
 * section, which keeps e readable. */
static void qel_mac_remove_walked(struct qel_mac_entry *e)
{
	spin_lock_bh(&qel_mac_slock);
	if (qel_mac_find(e->mac) == e)
		qel_mac_unlink_locked(e);
	spin_unlock_bh(&qel_mac_slock);
}

/* Calls fn on every entry a table walk hands out; error values (a resize
 * under the walk) are skipped and the walk goes on. fn runs inside the
 * walk's RCU section, which keeps the entry readable. */
template <class Fn>
static void qel_mac_walk(Fn fn)
{
	struct rhashtable_iter iter;
	struct qel_mac_entry *e;

	rhashtable_walk_enter(&qel_ctx.mac_table, &iter);
	rhashtable_walk_start(&iter);
	while ((e = (struct qel_mac_entry *)rhashtable_walk_next(&iter)) != nullptr) {
		if (!IS_ERR(e))
			fn(e);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
}

/* --- creation and destruction */

int qel_mac_init(void)
{
	/* A fresh module load starts with these values. The host may load and
	 * unload the module several times in one process (the simulator's
	 * tests do), so they are set here rather than relied on from static
	 * initialisation. No learner, pass or probe runs yet. */
	atomic64_set(&qel_mac_full_drops, 0);
	atomic64_set(&qel_mac_incarnation, 0);
	memset(qel_probes, 0, sizeof(qel_probes));
	qel_probe_sequence = 0;
	acl_active = 0;
	acl_positive = 0;
	acl_idle = 0;
	acl_errors = 0;
	ratelimit_state_init(&qel_mac_full_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	ratelimit_state_init(&qel_mac_flap_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	ratelimit_state_init(&qel_mac_probe_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

	return rhashtable_init(&qel_ctx.mac_table, &qel_mac_params);
}

void qel_mac_free_entry(void *ptr, void *arg)
{
	(void)arg;
	kfree(ptr);
}

/* After the hooks and the aging work are gone and deferred frees have run:
 * nothing else touches the table any more. */
void qel_mac_exit(void)
{
	rhashtable_free_and_destroy(&qel_ctx.mac_table, qel_mac_free_entry, nullptr);
}

/* --- learning: every frame's source MAC ends in one of three outcomes.
 * Refresh: known on this interface and VLAN (last_seen, at most once per
 * QEL_MAC_REFRESH). New: unknown, inserted while the table has room. Move:
 * known elsewhere, a new record replaces the old one and the move counts
 * towards flapping. */

/* The fast path of a refresh: one RCU lookup, and a locked store at most once
 * per QEL_MAC_REFRESH. False when the MAC must be learned afresh (unknown,
 * elsewhere, or replaced or removed meanwhile). */
static bool qel_mac_refresh(const u8 *mac, struct net_device *dev, u16 vlan_id)
{
	struct qel_mac_entry *e;
	bool done = false;

	rcu_read_lock();
	e = qel_mac_find(mac);
	if (e && e->dev == dev && e->vlan == vlan_id) {
		if (time_before_eq(jiffies, READ_ONCE(e->last_seen) + QEL_MAC_REFRESH)) {
			done = true;
		} else {
			spin_lock_bh(&qel_mac_slock);
			if (qel_mac_find(mac) == e) {
				WRITE_ONCE(e->last_seen, jiffies);
				done = true;
			}
			spin_unlock_bh(&qel_mac_slock);
		}
	}
	rcu_read_unlock();
	return done;
}

/* A record for a new or moved MAC. Allocated before the lock, freed again if
 * not needed, so the lock is never held across an allocation. */
static struct qel_mac_entry *qel_mac_alloc_entry(const u8 *mac, struct net_device *dev, u16 vlan_id, bool is_port)
{
	struct qel_mac_entry *n = (struct qel_mac_entry *)kzalloc(sizeof(*n), GFP_ATOMIC);

	if (!n)
		return nullptr;
	memcpy(n->mac, mac, ETH_ALEN);
	n->vlan = vlan_id;
	n->is_port = is_port;
	n->dev = dev;
	n->last_seen = jiffies;
	n->incarnation = (u64)atomic64_inc_return(&qel_mac_incarnation);
	n->activity = false;
	n->activity_epoch = 0;
	return n;
}

/* Move: n replaces old, the record of the same MAC on another interface or
 * VLAN. Consecutive moves less than QEL_MAC_FLAP_WINDOW apart count up (16
 * bits, wrapping); a record that never moved has last_move 0, which is long
 * past. Returns the count when it reaches the flapping threshold, else 0.
 * Caller holds qel_mac_slock inside an RCU read section. */
static unsigned int qel_mac_move_locked(struct qel_mac_entry *old, struct qel_mac_entry *n)
{
	unsigned long now = jiffies;
	u16 moves;

	if (time_before(now - QEL_MAC_FLAP_WINDOW, old->last_move))
		moves = (u16)(old->moves + 1);
	else
		moves = 1;
	n->last_move = now;
	n->moves = moves;
	qel_mac_unlink_locked(old);
	if (rhashtable_lookup_get_insert_fast(&qel_ctx.mac_table, &n->node, qel_mac_params)) {
		/* Refused (an error; no other record can appear under the
		 * lock): the MAC is absent until learned again. */
		kfree(n);
	} else {
		qel_mac_ppe_notify(n, true);
	}
	return moves >= QEL_MAC_FLAP_THRESHOLD ? moves : 0;
}

static void qel_mac_report_full(const u8 *mac, u16 vlan_id)
{
	atomic64_inc(&qel_mac_full_drops);
	if (__ratelimit(&qel_mac_full_rs))
		pr_warn("MAC table full (%u), %pM vlan %u not learned\n", (unsigned int)QEL_MAC_TABLE_MAX, mac,
			(unsigned int)vlan_id);
}

/* Caller is inside the RCU read section that keeps prev readable. */
static void qel_mac_report_flap(const u8 *mac, u16 vlan_id, const struct net_device *prev, const struct net_device *dev,
				unsigned int moves)
{
	struct qel_pcpu_stats *s = this_cpu_ptr(qel_ctx.stats);

	/* Only this CPU writes its slot; summing readers use READ_ONCE. */
	WRITE_ONCE(s->mac_flaps, s->mac_flaps + 1);
	if (__ratelimit(&qel_mac_flap_rs))
		pr_warn("MAC %pM vlan %u flapping %s -> %s (%u moves/s) — check for an L2 loop\n", mac,
			(unsigned int)vlan_id, prev ? prev->name : "?", dev ? dev->name : "?", moves);
}

void qel_mac_learn(const u8 *mac, struct net_device *wlan_dev, u16 vlan_id, bool is_port)
{
	struct qel_mac_entry *n, *old;
	struct net_device *flap_prev = nullptr;
	unsigned int flap_moves = 0;

	if (qel_mac_refresh(mac, wlan_dev, vlan_id))
		return;
	n = qel_mac_alloc_entry(mac, wlan_dev, vlan_id, is_port);
	if (!n)
		return;

	/* The read section spans the locked part too: table operations read
	 * buckets under RCU, and the flap report names the previous
	 * interface, which stays valid for the section. */
	rcu_read_lock();
	spin_lock_bh(&qel_mac_slock);
	if (atomic_read(&qel_ctx.mac_table.nelems) >= QEL_MAC_TABLE_MAX && !qel_mac_find(mac)) {
		spin_unlock_bh(&qel_mac_slock);
		rcu_read_unlock();
		kfree(n);
		qel_mac_report_full(mac, vlan_id);
		return;
	}
	old = (struct qel_mac_entry *)rhashtable_lookup_get_insert_fast(&qel_ctx.mac_table, &n->node, qel_mac_params);
	if (IS_ERR(old)) {
		kfree(n);
	} else if (!old) {
		qel_mac_ppe_notify(n, true); /* new */
	} else if (old->dev == wlan_dev && old->vlan == vlan_id) {
		WRITE_ONCE(old->last_seen, jiffies); /* refresh: another CPU learned it first */
		kfree(n);
	} else {
		flap_prev = old->dev; /* move */
		flap_moves = qel_mac_move_locked(old, n);
	}
	spin_unlock_bh(&qel_mac_slock);
	if (flap_moves)
		qel_mac_report_flap(mac, vlan_id, flap_prev, wlan_dev, flap_moves);
	rcu_read_unlock();
}

/* --- lookups. The device returned carries no reference: callers use it only
 * inside their own RCU section, and an interface that goes away has its
 * entries removed first (qel_mac_remove_by_dev). */

struct net_device *qel_mac_lookup(const u8 *mac, u16 *out_vlan)
{
	struct qel_mac_entry *e;
	struct net_device *dev = nullptr;

	rcu_read_lock();
	e = qel_mac_find(mac);
	if (e) {
		dev = e->dev;
		if (out_vlan)
			*out_vlan = e->vlan;
	}
	rcu_read_unlock();
	return dev;
}

/* Fresh means seen less than max_age ago: jiffies - max_age is before
 * last_seen (wrap-safe). max_age 0 matches nothing. */
struct net_device *qel_mac_lookup_fresh(const u8 *mac, u16 *out_vlan, bool *out_is_port, unsigned long max_age)
{
	struct qel_mac_entry *e;
	struct net_device *dev = nullptr;

	rcu_read_lock();
	e = qel_mac_find(mac);
	if (e && time_before(jiffies - max_age, READ_ONCE(e->last_seen))) {
		dev = e->dev;
		if (out_vlan)
			*out_vlan = e->vlan;
		if (out_is_port)
			*out_is_port = e->is_port;
	}
	rcu_read_unlock();
	return dev;
}

bool qel_mac_ppe_eligible(const u8 *mac, struct net_device *dev, u16 vlan_id)
{
	struct qel_mac_entry *e;
	bool ok = false;

	rcu_read_lock();
	e = qel_mac_find(mac);
	if (e && e->vlan == vlan_id && (!dev || e->dev == dev))
		ok = true;
	rcu_read_unlock();
	return ok;
}

u64 qel_mac_full_count(void)
{
	return (u64)atomic64_read(&qel_mac_full_drops);
}

/* --- activity probes. Slots are filled only for VLANs the offload engine
 * forwards, which never happens in this build; the procedures still keep
 * their contracts. All of them run with qel_mac_wlock held. */

/* The entry a slot refers to, or NULL when that record is gone (a move or a
 * re-learn after expiry gives the MAC a record of another incarnation).
 * Caller holds the RCU read lock and qel_mac_slock. */
static struct qel_mac_entry *qel_mac_probe_entry(struct qel_mac_probe *p)
{
	struct qel_mac_entry *e = qel_mac_find(p->mac);

	if (e && e->incarnation == p->incarnation && e->vlan == p->vlan && e->dev == p->dev)
		return e;
	return nullptr;
}

static void qel_mac_probe_end(struct qel_mac_probe *p)
{
	lockdep_assert_held(&qel_mac_wlock);
	if (p->observing) {
		/* The slot is released whatever the seam answers. */
		(void)qel_ppe_activity_end(&p->hw);
		if (p->down.handle >= 0)
			(void)qel_ppe_activity_end(&p->down);
	}
	p->observing = false;
	if (p->dev) {
		dev_put(p->dev);
		p->dev = nullptr;
	}
	p->used = false;
	acl_active--;
	module_put(THIS_MODULE);
}

static struct qel_mac_probe *qel_mac_probe_free_slot(void)
{
	for (auto &p : qel_probes) {
		if (!p.used)
			return &p;
	}
	return nullptr;
}

/* Fills a free slot for e, to be started at the end of this pass and read by
 * the next one. Caller holds qel_mac_wlock and qel_mac_slock and has checked
 * that e is the table's record; e->dev is alive (RTNL is held, and an
 * unregistering device has its entries removed under RTNL first). */
static void qel_mac_probe_queue(struct qel_mac_entry *e, unsigned long timeout)
{
	struct qel_mac_probe *p = qel_mac_probe_free_slot();

	lockdep_assert_held(&qel_mac_wlock);
	if (!p || !e->dev || !try_module_get(THIS_MODULE))
		return;
	memset(p, 0, sizeof(*p));
	p->used = true;
	p->observing = false;
	memcpy(p->mac, e->mac, ETH_ALEN);
	p->vlan = e->vlan;
	p->incarnation = e->incarnation;
	p->selection_sequence = qel_probe_sequence;
	p->dev = e->dev;
	dev_hold(p->dev);
	p->hw.handle = -1;
	p->down.handle = -1;
	p->quiet_since = jiffies;
	p->cpu_seen = READ_ONCE(e->last_seen);
	p->timeout = timeout;
	acl_active++;
}

/* Whether an expired entry is kept for a probe instead of being removed: its
 * VLAN is forwarded by the offload engine (the software path then no longer
 * sees its frames), it is not held off, and a slot is free. */
static bool qel_mac_probe_wanted(const struct qel_mac_entry *e, unsigned long now)
{
	if (!qel_ppe_vlan_offloaded(e->vlan))
		return false;
	if (time_before(now, e->probe_hold_until))
		return false;
	for (const auto &p : qel_probes) {
		if (p.used && p.incarnation == e->incarnation)
			return false; /* already queued: a walk may return a record twice */
	}
	return qel_mac_probe_free_slot() != nullptr;
}

/* Collects the results of the observations started by the previous pass and
 * ends every used slot. */
static void qel_mac_probes_poll(unsigned long timeout)
{
	for (auto &p : qel_probes) {
		struct qel_mac_entry *e;

		if (!p.used)
			continue;
		if (p.observing && READ_ONCE(acl_aging) && p.timeout == timeout) {
			rcu_read_lock();
			spin_lock_bh(&qel_mac_slock);
			e = qel_mac_probe_entry(&p);
			spin_unlock_bh(&qel_mac_slock);
			rcu_read_unlock();
			if (e) {
				int up = qel_ppe_activity_read(&p.hw);
				int down = p.down.handle >= 0 ? qel_ppe_activity_read(&p.down) : 0;
				bool retain = true;

				if (up < 0) {
					acl_errors++;
				} else if (up > 0 || down > 0) {
					acl_positive++;
				} else {
					/* Idle: the entry ages by last_seen, so the
					 * walk of this pass expires it. */
					acl_idle++;
					retain = false;
				}
				if (retain) {
					rcu_read_lock();
					spin_lock_bh(&qel_mac_slock);
					e = qel_mac_probe_entry(&p);
					if (e)
						WRITE_ONCE(e->last_seen, jiffies);
					spin_unlock_bh(&qel_mac_slock);
					rcu_read_unlock();
				}
			}
		}
		qel_mac_probe_end(&p);
	}
}

/* Starts the observations of the slots queued by this pass. */
static void qel_mac_probes_begin(void)
{
	for (auto &p : qel_probes) {
		struct qel_mac_entry *e;
		int err;

		if (!p.used || p.observing || !p.dev)
			continue;
		rcu_read_lock();
		spin_lock_bh(&qel_mac_slock);
		e = qel_mac_probe_entry(&p);
		if (e)
			e->probe_seq = ++qel_probe_sequence;
		spin_unlock_bh(&qel_mac_slock);
		rcu_read_unlock();

		err = qel_ppe_activity_begin(&p.hw, p.dev, p.mac, p.vlan, false);
		if (err) {
			rcu_read_lock();
			spin_lock_bh(&qel_mac_slock);
			e = qel_mac_probe_entry(&p);
			if (e)
				e->probe_hold_until = jiffies + QEL_MAC_PROBE_HOLDOFF;
			spin_unlock_bh(&qel_mac_slock);
			rcu_read_unlock();
			acl_errors++;
			if (__ratelimit(&qel_mac_probe_rs))
				pr_warn("ACL activity unavailable (%d); retaining MAC %pM\n", err, p.mac);
			qel_mac_probe_end(&p);
			continue;
		}
		p.observing = true;
		/* The downlink direction is a bonus: without it the uplink
		 * observation alone decides. */
		if (qel_ppe_activity_begin(&p.down, p.dev, p.mac, p.vlan, true))
			p.down.handle = -1;
	}
}

/* Ends every used slot of dev, or every used slot when dev is NULL. Caller
 * holds qel_mac_wlock. */
static void qel_mac_probes_cancel(struct net_device *dev)
{
	for (auto &p : qel_probes) {
		if (p.used && (!dev || p.dev == dev))
			qel_mac_probe_end(&p);
	}
}

/* --- the aging work */

void qel_mac_gc_start(void)
{
	INIT_DELAYED_WORK(&qel_ctx.mac_gc_work, qel_mac_gc_work);
	spin_lock_bh(&qel_mac_gc_lock);
	qel_mac_gc_ready = true;
	schedule_delayed_work(&qel_ctx.mac_gc_work, QEL_MAC_GC_INTERVAL);
	spin_unlock_bh(&qel_mac_gc_lock);
}

void qel_mac_gc_stop(void)
{
	spin_lock_bh(&qel_mac_gc_lock);
	qel_mac_gc_ready = false;
	spin_unlock_bh(&qel_mac_gc_lock);
	/* Waits for a running pass; its re-arm is refused meanwhile. */
	cancel_delayed_work_sync(&qel_ctx.mac_gc_work);
}

void qel_mac_gc_kick(void)
{
	spin_lock_bh(&qel_mac_gc_lock);
	if (qel_mac_gc_ready)
		mod_delayed_work(system_wq, &qel_ctx.mac_gc_work, 0);
	spin_unlock_bh(&qel_mac_gc_lock);
}

/* One aging pass. It holds RTNL, qel_mac_wlock and tunnel_lock throughout,
 * so it excludes the bulk removers, the netdevice notifier and tunnel
 * configuration; learning goes on and meets it only on qel_mac_slock, taken
 * for one entry at a time. */
static void qel_mac_gc_work(struct work_struct *work)
{
	/* One timeout for the whole pass, even if it is changed meanwhile. */
	unsigned long timeout = READ_ONCE(qel_ctx.mac_timeout);

	(void)work;
	rtnl_lock();
	mutex_lock(&qel_mac_wlock);
	mutex_lock(&qel_ctx.tunnel_lock);

	qel_mac_probes_poll(timeout);

	qel_mac_walk([timeout](struct qel_mac_entry *e) {
		unsigned long now;

		spin_lock_bh(&qel_mac_slock);
		if (qel_mac_find(e->mac) != e) {
			spin_unlock_bh(&qel_mac_slock);
			return;
		}
		now = jiffies;
		if (e->activity || e->activity_epoch)
			WRITE_ONCE(e->last_seen, now);
		e->activity = false;
		e->activity_epoch = 0;
		if (time_after(now, READ_ONCE(e->last_seen) + timeout)) {
			if (qel_mac_probe_wanted(e, now))
				qel_mac_probe_queue(e, timeout);
			else
				qel_mac_unlink_locked(e);
		}
		spin_unlock_bh(&qel_mac_slock);
	});

	qel_mac_probes_begin();

	mutex_unlock(&qel_ctx.tunnel_lock);
	mutex_unlock(&qel_mac_wlock);
	rtnl_unlock();

	/* Every time, whatever happened; qel_mac_gc_stop defeats it. */
	schedule_delayed_work(&qel_ctx.mac_gc_work, QEL_MAC_GC_INTERVAL);
}

/* --- maintenance. Process context; each sleeps on qel_mac_wlock. Learning
 * goes on meanwhile: what it adds or moves during a walk may survive. */

/* Removes every entry of dev (every entry when all). */
static void qel_mac_walk_remove(struct net_device *dev, bool all)
{
	qel_mac_walk([dev, all](struct qel_mac_entry *e) {
		/* dev never changes in a record, so this test needs no lock. */
		if (all || e->dev == dev)
			qel_mac_remove_walked(e);
	});
}

void qel_mac_flush(void)
{
	mutex_lock(&qel_mac_wlock);
	qel_mac_probes_cancel(nullptr);
	qel_mac_walk_remove(nullptr, true);
	mutex_unlock(&qel_mac_wlock);
}

/* NULL ends every probe slot and removes no entry. */
void qel_mac_remove_by_dev(struct net_device *dev)
{
	mutex_lock(&qel_mac_wlock);
	qel_mac_probes_cancel(dev);
	if (dev)
		qel_mac_walk_remove(dev, false);
	mutex_unlock(&qel_mac_wlock);
}

/* name is on the BSS bss (n = its length) when it is bss itself or bss
 * followed by "-v" and a VLAN number 1..4094 in decimal. */
bool qel_mac_on_bss(const char *name, const char *bss, size_t n)
{
	unsigned int vlan;

	if (strncmp(name, bss, n) != 0)
		return false;
	name += n;
	if (name[0] == '\0')
		return true;
	if (name[0] != '-' || name[1] != 'v' || name[2] < '0' || name[2] > '9')
		return false;
	if (kstrtouint(name + 2, 10, &vlan) != 0)
		return false;
	return vlan >= 1 && vlan <= 4094;
}

/* Removes mac if it was learned on an interface of the BSS bss. The RCU
 * section and qel_mac_slock span lookup and removal, so the entry checked is
 * the entry removed. Probe slots are left to the next aging pass, which
 * finds their entry gone. */
int qel_mac_forget(const u8 *mac, const char *bss)
{
	struct qel_mac_entry *e;
	size_t n;
	int ret;

	if (!mac || !bss)
		return -EINVAL;
	n = strnlen(bss, IFNAMSIZ);
	if (n == 0 || n > IFNAMSIZ - 1)
		return -EINVAL;

	mutex_lock(&qel_mac_wlock);
	rcu_read_lock();
	spin_lock_bh(&qel_mac_slock);
	e = qel_mac_find(mac);
	if (!e) {
		ret = -ENOENT;
	} else if (!e->dev || !qel_mac_on_bss(e->dev->name, bss, n)) {
		ret = -EEXIST;
	} else {
		qel_mac_unlink_locked(e);
		ret = 0;
	}
	spin_unlock_bh(&qel_mac_slock);
	rcu_read_unlock();
	mutex_unlock(&qel_mac_wlock);
	return ret;
}

/* --- the table's side of the offload seam; no caller in this build */

void qel_mac_set_hw_state(const u8 *mac, u16 vlan_id, struct net_device *dev, u8 state)
{
	struct qel_mac_entry *e;

	rcu_read_lock();
	e = qel_mac_find(mac);
	if (e && e->vlan == vlan_id && (!dev || e->dev == dev))
		WRITE_ONCE(e->hw_state, state);
	rcu_read_unlock();
}

/* The states in which the offload engine declined an entry; worth handing
 * over again once its conditions change. */
bool qel_mac_hw_refused(u8 state)
{
	switch (state) {
	case QEL_MAC_HW_NO_PORT:
	case QEL_MAC_HW_BRIDGED:
	case QEL_MAC_HW_ISOLATED:
	case QEL_MAC_HW_FULL:
	case QEL_MAC_HW_FAILED:
		return true;
	default:
		return false;
	}
}

void qel_mac_resync_ppe(u16 vlan_id, bool refused_only)
{
	qel_mac_walk([vlan_id, refused_only](struct qel_mac_entry *e) {
		if (e->vlan != vlan_id)
			return;
		if (refused_only && !qel_mac_hw_refused(READ_ONCE(e->hw_state)))
			return;
		qel_ppe_mac_event(e->mac, e->dev, e->vlan, true);
	});
}

/* ====================================================================
 * The netlink dump of the table
 * ==================================================================== */

/* Dumpit of QEL_CMD_DUMP_MACS. cb->args[0] counts the entries earlier calls
 * sent; each call walks the table anew and passes over that many, so an
 * unchanging table is sent exactly once. An entry that does not fit is
 * cancelled and sent first by the next call. RCU only: learning, aging and
 * removals go on meanwhile. */
int qel_mac_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	int start = (int)cb->args[0], idx = 0;
	bool full = false;
	struct rhashtable_iter iter;
	struct qel_mac_entry *e;
	void *hdr;

	rcu_read_lock();
	rhashtable_walk_enter(&qel_ctx.mac_table, &iter);
	rhashtable_walk_start(&iter);
	while ((e = (struct qel_mac_entry *)rhashtable_walk_next(&iter)) != nullptr) {
		if (IS_ERR(e))
			continue;
		if (idx < start) {
			idx++;
			continue;
		}
		hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &qel_genl_family, NLM_F_MULTI,
				  QEL_CMD_DUMP_MACS);
		if (!hdr) {
			full = true;
			break;
		}
		if (nla_put(skb, QEL_ATTR_MAC_ADDR, ETH_ALEN, e->mac) ||
		    nla_put_string(skb, QEL_ATTR_WLAN_IFNAME, e->dev->name) ||
		    nla_put_u32(skb, QEL_ATTR_MAC_AGE, jiffies_to_msecs(jiffies - READ_ONCE(e->last_seen)) / 1000) ||
		    nla_put_u16(skb, QEL_ATTR_VLAN_ID, e->vlan) ||
		    nla_put_u8(skb, QEL_ATTR_MAC_HW_STATE,
			       qel_ppe_available() ? READ_ONCE(e->hw_state) : (u8)QEL_MAC_HW_NONE)) {
			genlmsg_cancel(skb, hdr);
			full = true;
			break;
		}
		genlmsg_end(skb, hdr);
		idx++;
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	rcu_read_unlock();
	cb->args[0] = idx;
	/* An entry that does not fit even an empty buffer would end the dump
	 * as if complete: say so instead. */
	if (full && !skb->len)
		return -EMSGSIZE;
	return (int)skb->len;
}
