/* qel_vyna: module context, per-CPU counters, load and unload, parameters. */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <array>

#include "kern/etherdevice.h"
#include "kern/module.h"
#include "kern/moduleparam.h"
#include "kern/netdevice.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/rtnetlink.h"
#include "qel_vyna.h"
#include "qel_vyna_build.h"

struct qel_ctx qel_ctx;

/* The status file, or NULL when it could not be created. */
static struct proc_dir_entry *qel_proc_entry;

/* --- parameters. The datapath and control commands read them without the
 * parameter lock, with READ_ONCE; the set operations store with WRITE_ONCE. */
int qel_debug;
module_param_named(debug, qel_debug, int, 0644);

unsigned int tunnel_mtu = 1500;
module_param(tunnel_mtu, uint, 0644);

bool local_switch_default = true;
unsigned int local_switch_max_age = 30;

static int qel_set_local_switch(const char *val, const struct kernel_param *kp)
{
	bool old = READ_ONCE(local_switch_default);
	int err = param_set_bool(val, kp);

	if (!err && READ_ONCE(local_switch_default) != old)
		qel_ppe_policy_changed_all();
	return err;
}

static int qel_set_ls_max_age(const char *val, const struct kernel_param *kp)
{
	unsigned int v;
	int err = kstrtouint(val, 0, &v);

	if (err)
		return err;
	if (v < 1 || v > QEL_LS_MAX_AGE_LIMIT)
		return -EINVAL;
	WRITE_ONCE(*(unsigned int *)kp->arg, v);
	return 0;
}

static const struct kernel_param_ops qel_local_switch_ops = {
	.flags = 0,
	.set = qel_set_local_switch,
	.get = param_get_bool,
	.free = nullptr,
};
module_param_cb(local_switch, &qel_local_switch_ops, &local_switch_default, 0644);

static const struct kernel_param_ops qel_ls_max_age_ops = {
	.flags = 0,
	.set = qel_set_ls_max_age,
	.get = param_get_uint,
	.free = nullptr,
};
module_param_cb(local_switch_max_age, &qel_ls_max_age_ops, &local_switch_max_age, 0644);

/* --- counter sums over every possible CPU (not just online ones, so that
 * counts made on a CPU taken offline still contribute). Each CPU's values
 * are taken as one snapshot; the sums are exact per counter, not a
 * consistent cut across counters. */
template <class S, size_t N>
static void qel_sum_percpu(const S *pcpu, const std::array<u64 S::*, N> &fields, const std::array<u64 *, N> &out)
{
	int cpu;

	for (u64 *o : out)
		*o = 0;
	if (!pcpu)
		return;
	for_each_possible_cpu(cpu) {
		const S *s = per_cpu_ptr(pcpu, cpu);
		u64 v[N];
		unsigned int start;

		do {
			start = u64_stats_fetch_begin(&s->syncp);
			for (size_t i = 0; i < N; i++)
				v[i] = READ_ONCE(s->*fields[i]);
		} while (u64_stats_fetch_retry(&s->syncp, start));
		for (size_t i = 0; i < N; i++)
			*out[i] += v[i];
	}
}

void qel_sum_stats(u64 *hook_pkts, u64 *hook_bytes, u64 *tx_pkts, u64 *tx_bytes)
{
	qel_sum_percpu<qel_pcpu_stats, 4>(qel_ctx.stats,
					  {&qel_pcpu_stats::hook_pkts, &qel_pcpu_stats::hook_bytes,
					   &qel_pcpu_stats::tx_pkts, &qel_pcpu_stats::tx_bytes},
					  {hook_pkts, hook_bytes, tx_pkts, tx_bytes});
}

void qel_sum_hw_submit(u64 *pkts, u64 *bytes)
{
	qel_sum_percpu<qel_pcpu_stats, 2>(
		qel_ctx.stats, {&qel_pcpu_stats::hw_submit_pkts, &qel_pcpu_stats::hw_submit_bytes}, {pkts, bytes});
}

void qel_sum_local_switch(u64 *ls_pkts, u64 *ls_bytes, u64 *ls_flood, u64 *flaps)
{
	qel_sum_percpu<qel_pcpu_stats, 4>(qel_ctx.stats,
					  {&qel_pcpu_stats::ls_pkts, &qel_pcpu_stats::ls_bytes,
					   &qel_pcpu_stats::ls_flood, &qel_pcpu_stats::mac_flaps},
					  {ls_pkts, ls_bytes, ls_flood, flaps});
}

/* Caller keeps t alive (RCU read side or tunnel_lock). A tunnel whose
 * counters could not be allocated reads zeros. */
void qel_tunnel_sum_stats(const struct qel_tunnel *t, u64 *ls_pkts, u64 *ls_bytes, u64 *ls_flood)
{
	qel_sum_percpu<qel_tunnel_stats, 3>(
		READ_ONCE(t->stats),
		{&qel_tunnel_stats::ls_pkts, &qel_tunnel_stats::ls_bytes, &qel_tunnel_stats::ls_flood},
		{ls_pkts, ls_bytes, ls_flood});
}

/* --- left-over offload bridges */
bool qel_ppe_bridge_is_ours(const struct net_device *br)
{
	const struct dev_ifalias *alias;
	bool ours = false;

	if (!netif_is_bridge_master(br))
		return false;
	rcu_read_lock();
	alias = rcu_dereference(br->ifalias);
	if (alias && strcmp(alias->ifalias, QEL_PPE_BRIDGE_ALIAS) == 0)
		ours = true;
	rcu_read_unlock();
	return ours;
}

void qel_ppe_reap_bridges(void)
{
	struct net_device *dev;
	LIST_HEAD(kill);

	rtnl_lock();
	for_each_netdev(&init_net, dev) {
		if (strncmp(dev->name, QEL_PPE_BRIDGE_PREFIX, 5) != 0)
			continue;
		if (!qel_ppe_bridge_is_ours(dev))
			continue;
		if (!dev->rtnl_link_ops || !dev->rtnl_link_ops->dellink)
			continue;
		pr_info("ppe: reaping %s\n", dev->name);
		dev->rtnl_link_ops->dellink(dev, &kill);
	}
	unregister_netdevice_many(&kill);
	rtnl_unlock();
}

/* --- load and unload */
static int qel_vyna_init(void)
{
	int err;

	qel_ctx.mac_timeout = QEL_MAC_TIMEOUT_DEFAULT;
	qel_ctx.eth_dev = nullptr;
	eth_random_addr(qel_ctx.diag_anchor);

	qel_ctx.stats = alloc_percpu(struct qel_pcpu_stats);
	if (!qel_ctx.stats)
		return -ENOMEM;
	qel_stats_init_syncp(qel_ctx.stats);

	err = qel_tunnel_init();
	if (err)
		goto err_tunnel;
	qel_ppe_init();
	err = qel_mac_init();
	if (err)
		goto err_mac;
	err = qel_hook_init();
	if (err)
		goto err_hook;
	qel_mac_gc_start();
	qel_ppe_start();
	err = qel_genl_init();
	if (err)
		goto err_genl;
	/* Without it the module runs on, only without its status file. */
	qel_proc_entry = proc_create_single_data("qel_vyna", 0444, init_net.proc_net, qel_proc_show, nullptr);

	pr_info("module loaded (unified ingress, timeout=%lus)\n", qel_ctx.mac_timeout / HZ);
	return 0;

err_genl:
	qel_mac_gc_stop();
	qel_hook_exit();
	synchronize_net();
err_hook:
	qel_mac_exit();
err_mac:
	qel_ppe_exit();
	qel_tunnel_exit();
	qel_ppe_release_stack();
err_tunnel:
	free_percpu(qel_ctx.stats);
	qel_ctx.stats = nullptr;
	return err;
}

static void qel_vyna_exit(void)
{
	if (qel_proc_entry)
		proc_remove(qel_proc_entry);
	qel_proc_entry = nullptr;
	/* The family goes first: once it is gone (its removal waits for a
	 * running handler) no command can hook, add or arm anything behind
	 * the teardown below. */
	qel_genl_exit();
	qel_mac_gc_stop();
	qel_hook_exit();   /* replayed unregister events unhook every device */
	synchronize_net(); /* every packet inside a hook has left it */
	qel_ppe_exit();
	qel_tunnel_exit();
	qel_ppe_reap_bridges();
	rcu_barrier(); /* deferred frees of tunnels, routes and MAC entries have run */
	qel_mac_exit();
	qel_ppe_release_stack();
	if (qel_ctx.eth_dev)
		dev_put(qel_ctx.eth_dev);
	free_percpu(qel_ctx.stats);
	qel_ctx.stats = nullptr;
	pr_info("module unloaded\n");
}

module_init(qel_vyna_init);
module_exit(qel_vyna_exit);
MODULE_LICENSE("GPL");
MODULE_VERSION(QEL_BUILD_VERSION);
