/* qel_vyna: hooked downstream interfaces. One qel_iface_hook per hooked
 * device on qel_ctx.hooks (under hooks_lock), and the two interface-name
 * rules that say what is a WLAN interface and which VLAN a name carries. */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include "kern/ctype.h"
#include "kern/kernel.h"
#include "kern/netdevice.h"
#include "qel_vyna.h"

/* phy* names are radios: only their AP and per-BSS children ("-ap",
 * "phy0.5") carry clients. "qel-v%u" are the diagnostic host ends, hooked
 * like WLAN interfaces; their peers "qel-ns-v%u" are not. */
bool qel_is_wlan(const struct net_device *dev)
{
	const char *name;

	if (!dev)
		return false;
	name = dev->name;
	if (!strncmp(name, "phy", 3) && (strstr(name, "-ap") || strchr(name, '.')))
		return true;
	return !strncmp(name, "wlan", 4) || !strncmp(name, "qel-v", 5);
}

/* The number after the first "-v" of the name; only that occurrence counts,
 * so "wlan-vap-v3" carries none. */
u16 qel_parse_vlan_id(const char *ifname)
{
	const char *p = strstr(ifname, "-v");
	unsigned long v;

	if (!p || !isdigit((unsigned char)p[2]))
		return 0;
	if (kstrtoul(p + 2, 10, &v) || v > 4094)
		return 0;
	return (u16)v;
}

/* Caller holds hooks_lock. */
struct qel_iface_hook *qel_hook_find_dev(struct net_device *dev)
{
	struct qel_iface_hook *h;

	list_for_each_entry(h, &qel_ctx.hooks, list) {
		if (h->dev == dev)
			return h;
	}
	return nullptr;
}

/* ====================================================================
 * MTU resolution
 * ==================================================================== */

/* Decided by the first successful sysfs read of any interface and kept for
 * the module's lifetime: decided once (cmpxchg) in process context (hook
 * add, upstream registration, MTU events), read with READ_ONCE. */
static enum qel_mtu_trust qel_mtu_trust = QEL_MTU_UNKNOWN;

static unsigned int qel_mtu_or_default(unsigned int mtu)
{
	return mtu ? mtu : 1500;
}

/* May read sysfs: process context. */
static unsigned int qel_resolve_mtu(struct net_device *dev)
{
	unsigned int dev_mtu = READ_ONCE(dev->mtu);
	unsigned int sysfs_mtu;
	enum qel_mtu_trust trust = READ_ONCE(qel_mtu_trust);

	if (trust == QEL_MTU_DIRECT)
		return qel_mtu_or_default(dev_mtu);
	sysfs_mtu = qel_read_sysfs_mtu(dev->name);
	if (!sysfs_mtu)
		return qel_mtu_or_default(dev_mtu);
	/* Resolutions run concurrently (a command and an event): the first
	 * to decide wins, and only it warns. */
	if (trust == QEL_MTU_UNKNOWN) {
		if (dev_mtu == sysfs_mtu) {
			cmpxchg(&qel_mtu_trust, QEL_MTU_UNKNOWN, QEL_MTU_DIRECT);
		} else if (cmpxchg(&qel_mtu_trust, QEL_MTU_UNKNOWN, QEL_MTU_SKEWED) == QEL_MTU_UNKNOWN) {
			pr_warn("%s dev->mtu=%u but sysfs says %u — header/kernel struct mismatch, reading MTU from "
				"sysfs\n",
				dev->name, dev_mtu, sysfs_mtu);
		}
	}
	return sysfs_mtu;
}

/* ====================================================================
 * Hook registry
 * ==================================================================== */

/* Records registered with netfilter but not yet on qel_ctx.hooks (inside an
 * add, between its registration and its duplicate test). Under hooks_lock.
 * Packets already run with them, so the repointing of cached tunnels covers
 * them too: a tunnel retired meanwhile is never left cached in a record the
 * repointing could not see. Nothing else looks here. */
static LIST_HEAD(qel_hook_pending);

/* The record's hook has been unregistered (or never was): free it once no
 * hook invocation can still run with it. */
static void qel_hook_release(struct qel_iface_hook *ihook)
{
	synchronize_net();
	kfree(ihook);
}

/* Caller holds hooks_lock and rcu_read_lock. */
static void qel_hook_cache_tunnel_locked(struct qel_iface_hook *ihook)
{
	rcu_assign_pointer(ihook->tunnel, qel_tunnel_find(ihook->vlan_id));
}

static void qel_hook_report_register_error(const char *what, struct net_device *dev, int err)
{
	if (err == -EOPNOTSUPP)
		pr_err("NF_NETDEV_INGRESS not available on %s — rebuild kernel with CONFIG_NETFILTER_INGRESS=y\n",
		       dev->name);
	else
		pr_err("failed to register %s on %s: %d (kernel/module header mismatch?)\n", what, dev->name, err);
}

/* Process context (may sleep: sysfs, netfilter, a grace period). */
static int qel_hook_add_ingress(struct net_device *dev, u16 vlan_id, bool is_port)
{
	struct qel_iface_hook *ihook;
	unsigned int mtu;
	int err;

	ihook = (struct qel_iface_hook *)kzalloc(sizeof(*ihook), GFP_KERNEL);
	if (!ihook)
		return -ENOMEM;
	/* Once linked the record's mtu belongs to hooks_lock (MTU events):
	 * the message uses this copy. */
	mtu = qel_resolve_mtu(dev);
	ihook->dev = dev;
	ihook->is_port = is_port;
	ihook->vlan_id = vlan_id;
	ihook->mtu = mtu;
	ihook->ops.hook = qel_ingress_hook;
	ihook->ops.dev = dev;
	ihook->ops.priv = ihook;
	ihook->ops.pf = NFPROTO_NETDEV;
	ihook->ops.hooknum = NF_NETDEV_INGRESS;
	ihook->ops.priority = INT_MIN_K;

	/* The tunnel is cached and the record made visible to the repointing
	 * in one step: a retirement that unlinks the tunnel after this lookup
	 * waits for this read section, then finds the record and repoints it. */
	rcu_read_lock();
	spin_lock_bh(&qel_ctx.hooks_lock);
	qel_hook_cache_tunnel_locked(ihook);
	list_add_tail(&ihook->list, &qel_hook_pending);
	spin_unlock_bh(&qel_ctx.hooks_lock);
	rcu_read_unlock();

	err = nf_register_net_hook(dev_net(dev), &ihook->ops);

	spin_lock_bh(&qel_ctx.hooks_lock);
	if (err) {
		list_del(&ihook->list);
		spin_unlock_bh(&qel_ctx.hooks_lock);
		qel_hook_report_register_error("ingress hook", dev, err);
		/* Never registered: no hook invocation can hold it. */
		kfree(ihook);
		return err;
	}
	/* A concurrent adder was first, or the device began unregistering
	 * after our registration: its unregister event (which sets the state
	 * before it runs, and takes hooks_lock to remove the device's record)
	 * did not see this one, so nobody else would ever remove it. Withdraw. */
	if (qel_hook_find_dev(dev) || READ_ONCE(dev->reg_state) != NETREG_REGISTERED) {
		err = qel_hook_find_dev(dev) ? -EEXIST : -ENODEV;
		list_del(&ihook->list);
		spin_unlock_bh(&qel_ctx.hooks_lock);
		nf_unregister_net_hook(dev_net(dev), &ihook->ops);
		qel_hook_release(ihook);
		return err;
	}
	list_move_tail(&ihook->list, &qel_ctx.hooks);
	spin_unlock_bh(&qel_ctx.hooks_lock);

	pr_info("ingress hook registered on %s (vlan %u, mtu %u)%s\n", dev->name, vlan_id, mtu,
		is_port ? " [port]" : "");
	return 0;
}

int qel_hook_add_port(struct net_device *dev, u16 vlan_id)
{
	return qel_hook_add_ingress(dev, vlan_id, true);
}

/* Unlinks and returns dev's first record, or NULL. */
static struct qel_iface_hook *qel_hook_take_dev(struct net_device *dev)
{
	struct qel_iface_hook *ihook;

	spin_lock_bh(&qel_ctx.hooks_lock);
	ihook = qel_hook_find_dev(dev);
	if (ihook)
		list_del(&ihook->list);
	spin_unlock_bh(&qel_ctx.hooks_lock);
	return ihook;
}

void qel_hook_remove_dev(struct net_device *dev)
{
	struct qel_iface_hook *ihook;

	while ((ihook = qel_hook_take_dev(dev))) {
		nf_unregister_net_hook(dev_net(ihook->dev), &ihook->ops);
		pr_info("ingress hook removed from %s\n", ihook->dev->name);
		qel_hook_release(ihook);
	}
}

/* WLAN interfaces of init_net whose name carries vlan_id: the first
 * QEL_MAX_APPLY_DEVS in device-list order go into devs, each with a
 * reference; returns how many matched in all. */
static int qel_hook_collect(u16 vlan_id, struct net_device **devs, int *n)
{
	struct net_device *dev;
	int total = 0;

	*n = 0;
	rcu_read_lock();
	for_each_netdev_rcu(&init_net, dev)
	{
		if (!qel_is_wlan(dev) || qel_parse_vlan_id(dev->name) != vlan_id)
			continue;
		total++;
		if (*n < QEL_MAX_APPLY_DEVS) {
			dev_hold(dev);
			devs[(*n)++] = dev;
		}
	}
	rcu_read_unlock();
	return total;
}

static bool qel_hook_is_hooked(struct net_device *dev)
{
	bool hooked;

	spin_lock_bh(&qel_ctx.hooks_lock);
	hooked = qel_hook_find_dev(dev) != nullptr;
	spin_unlock_bh(&qel_ctx.hooks_lock);
	return hooked;
}

void qel_hook_apply_tunnel(u16 vlan_id, u8 encap)
{
	struct net_device *devs[QEL_MAX_APPLY_DEVS];
	int total, n, i, err;

	(void)encap; /* what is hooked does not depend on it */
	total = qel_hook_collect(vlan_id, devs, &n);
	if (total > QEL_MAX_APPLY_DEVS)
		pr_warn_ratelimited(
			"vlan %u has %d matching ifaces, only first %d will get hooks (raise QEL_MAX_APPLY_DEVS)\n",
			vlan_id, total, QEL_MAX_APPLY_DEVS);
	for (i = 0; i < n; i++) {
		if (!qel_hook_is_hooked(devs[i])) {
			err = qel_hook_add_ingress(devs[i], vlan_id, false);
			if (err < 0 && err != -EEXIST)
				pr_warn_ratelimited("failed to apply tunnel hook on %s (vlan %u): %d\n", devs[i]->name,
						    vlan_id, err);
		}
		dev_put(devs[i]);
	}
	qel_hook_update_cached_tunnel(vlan_id);
}

/* Caller holds hooks_lock and rcu_read_lock. */
static void qel_hook_set_cached_locked(struct list_head *list, u16 vlan_id, struct qel_tunnel *t)
{
	struct qel_iface_hook *ihook;

	list_for_each_entry(ihook, list, list) {
		if (ihook->vlan_id == vlan_id)
			rcu_assign_pointer(ihook->tunnel, t);
	}
}

/* Points every record of vlan_id (ports and records still being added
 * included) at the VLAN's tunnel now in the table, or NULL. Process
 * context. The tunnel table calls it between the two grace periods of a
 * retirement: the read section spans the stores, so a tunnel unlinked after
 * this lookup is retired only after they are visible, and its own
 * retirement repoints them again. */
void qel_hook_update_cached_tunnel(u16 vlan_id)
{
	struct qel_tunnel *t;

	rcu_read_lock();
	t = qel_tunnel_find(vlan_id);
	spin_lock_bh(&qel_ctx.hooks_lock);
	qel_hook_set_cached_locked(&qel_ctx.hooks, vlan_id, t);
	qel_hook_set_cached_locked(&qel_hook_pending, vlan_id, t);
	spin_unlock_bh(&qel_ctx.hooks_lock);
	rcu_read_unlock();
}

void qel_hook_unapply_tunnel(u16 vlan_id)
{
	struct net_device *devs[QEL_MAX_APPLY_DEVS];
	int n, i;

	qel_hook_collect(vlan_id, devs, &n);
	for (i = 0; i < n; i++) {
		qel_hook_remove_dev(devs[i]);
		dev_put(devs[i]);
	}
	rcu_read_lock();
	spin_lock_bh(&qel_ctx.hooks_lock);
	qel_hook_set_cached_locked(&qel_ctx.hooks, vlan_id, nullptr);
	qel_hook_set_cached_locked(&qel_hook_pending, vlan_id, nullptr);
	spin_unlock_bh(&qel_ctx.hooks_lock);
	rcu_read_unlock();
	if (n)
		pr_info("unapplied tunnel config from %d interface(s) for vlan %u\n", n, vlan_id);
}

/* ====================================================================
 * Upstream hook registration
 * ==================================================================== */

void qel_eth_hook_unregister(void)
{
	if (!qel_ctx.eth_hooked)
		return;
	nf_unregister_net_hook(&init_net, &qel_ctx.eth_ops);
	qel_ctx.eth_hooked = false;
	pr_info("eth ingress hook unregistered\n");
}

/* Called with dev already in qel_ctx.eth_dev (the set-eth command).
 * Process context. */
int qel_eth_hook_register(struct net_device *dev)
{
	unsigned int mtu;
	u8 mac[ETH_ALEN];
	int err;

	if (qel_ctx.eth_hooked)
		qel_eth_hook_unregister();
	memset(&qel_ctx.eth_ops, 0, sizeof(qel_ctx.eth_ops));
	qel_ctx.eth_ops.hook = qel_eth_ingress_hook;
	qel_ctx.eth_ops.pf = NFPROTO_NETDEV;
	qel_ctx.eth_ops.hooknum = NF_NETDEV_INGRESS;
	qel_ctx.eth_ops.priority = INT_MIN_K;
	qel_ctx.eth_ops.dev = dev;
	qel_ctx.eth_ops.priv = nullptr;

	err = nf_register_net_hook(&init_net, &qel_ctx.eth_ops);
	if (err) {
		qel_hook_report_register_error("eth ingress hook", dev, err);
		return err;
	}
	qel_ctx.eth_hooked = true;

	mtu = qel_resolve_mtu(dev);
	pr_info("eth ingress hook registered on %s (mtu %u)\n", dev->name, mtu);
	WRITE_ONCE(qel_ctx.link_mtu, mtu);

	if (!qel_read_sysfs_mac(dev->name, mac)) {
		memcpy(qel_ctx.diag_anchor, mac, ETH_ALEN);
		pr_info("diag-anchor sourced from %s (%pM)\n", dev->name, mac);
	} else {
		pr_warn("failed to read %s MAC from sysfs — diag MACs will use random fallback\n", dev->name);
	}
	return 0;
}

/* ====================================================================
 * Netdevice events (process context, RTNL held)
 * ==================================================================== */

static void qel_netdev_registered(struct net_device *dev)
{
	struct qel_tunnel *t;
	bool configured;
	u16 vlan_id;

	if (!qel_is_wlan(dev))
		return;
	vlan_id = qel_parse_vlan_id(dev->name);
	pr_info("wlan interface %s registered (vlan %u)\n", dev->name, vlan_id);
	rcu_read_lock();
	t = qel_tunnel_find(vlan_id);
	configured = t && t->encap != QEL_ENCAP_NONE;
	rcu_read_unlock();
	if (configured)
		qel_hook_add_ingress(dev, vlan_id, false); /* logs its own failures */
	else
		pr_info("%s (vlan %u) unconfigured, traffic will be dropped\n", dev->name, vlan_id);
}

static void qel_netdev_mtu_changed(struct net_device *dev)
{
	unsigned int new_mtu = qel_resolve_mtu(dev);
	struct qel_iface_hook *ihook;
	unsigned int old_mtu = 0;
	bool changed = false;

	if (dev == READ_ONCE(qel_ctx.eth_dev) && qel_ctx.link_mtu != new_mtu) {
		pr_info("eth %s mtu changed %u -> %u\n", dev->name, qel_ctx.link_mtu, new_mtu);
		WRITE_ONCE(qel_ctx.link_mtu, new_mtu);
	}
	spin_lock_bh(&qel_ctx.hooks_lock);
	ihook = qel_hook_find_dev(dev);
	if (ihook && ihook->mtu != new_mtu) {
		old_mtu = ihook->mtu;
		ihook->mtu = new_mtu;
		changed = true;
	}
	spin_unlock_bh(&qel_ctx.hooks_lock);
	/* Logged after the leaf lock is released. */
	if (changed)
		pr_info("%s mtu changed %u -> %u\n", dev->name, old_mtu, new_mtu);
}

static void qel_netdev_unregistering(struct net_device *dev)
{
	qel_tunnel_drop_via_dev(dev);
	if (dev == READ_ONCE(qel_ctx.eth_dev)) {
		pr_info("upstream %s unregistering, tearing down\n", dev->name);
		qel_eth_hook_unregister();
		qel_tunnel_invalidate_routes();
		/* The datapath reads both without a lock: the MTU goes first. */
		WRITE_ONCE(qel_ctx.link_mtu, 0u);
		WRITE_ONCE(qel_ctx.eth_dev, (struct net_device *)nullptr);
		dev_put(dev);
	}
	qel_hook_remove_dev(dev);
	qel_mac_remove_by_dev(dev);
	qel_ppe_wlan_gone(dev);
}

static int qel_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	(void)nb;
	switch (event) {
	case NETDEV_REGISTER:
		qel_netdev_registered(dev);
		break;
	case NETDEV_CHANGEMTU:
		qel_netdev_mtu_changed(dev);
		break;
	case NETDEV_UNREGISTER:
		qel_netdev_unregistering(dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block qel_hook_notifier = {
	.notifier_call = qel_netdev_event,
	.next = nullptr,
	.priority = 0,
};

/* ====================================================================
 * Start and stop (module load and unload only)
 * ==================================================================== */

int qel_hook_init(void)
{
	int err;

	INIT_LIST_HEAD(&qel_ctx.hooks);
	spin_lock_init(&qel_ctx.hooks_lock);
	qel_ctx.eth_hooked = false;
	qel_datapath_init();
	/* A freshly loaded module has not decided yet. */
	WRITE_ONCE(qel_mtu_trust, QEL_MTU_UNKNOWN);

	/* The registration replays NETDEV_REGISTER for every existing device;
	 * no tunnel exists yet, so nothing is hooked. */
	err = register_netdevice_notifier(&qel_hook_notifier);
	if (err) {
		pr_err("failed to register netdev notifier: %d\n", err);
		return err;
	}
	pr_info("hooks initialized (unified ingress)\n");
	return 0;
}

void qel_hook_exit(void)
{
	struct qel_iface_hook *ihook;

	/* The replayed NETDEV_UNREGISTER of every device unhooks it and
	 * releases the upstream interface. */
	unregister_netdevice_notifier(&qel_hook_notifier);
	qel_eth_hook_unregister();

	spin_lock_bh(&qel_ctx.hooks_lock);
	while (!list_empty(&qel_ctx.hooks)) {
		ihook = list_first_entry(&qel_ctx.hooks, struct qel_iface_hook, list);
		list_del(&ihook->list);
		spin_unlock_bh(&qel_ctx.hooks_lock);
		nf_unregister_net_hook(dev_net(ihook->dev), &ihook->ops);
		qel_hook_release(ihook);
		spin_lock_bh(&qel_ctx.hooks_lock);
	}
	spin_unlock_bh(&qel_ctx.hooks_lock);
	pr_info("hooks removed\n");
}
