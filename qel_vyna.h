/* qel_vyna: the module-wide context, the shared records, the counters and
 * the declarations that cross source files. */
#ifndef QEL_VYNA_H
#define QEL_VYNA_H

#include "kern/atomic.h"
#include "kern/fs.h"
#include "kern/if_vlan.h"
#include "kern/ip.h"
#include "kern/kernel.h"
#include "kern/list.h"
#include "kern/mutex.h"
#include "kern/neighbour.h"
#include "kern/netfilter.h"
#include "kern/percpu.h"
#include "kern/rcupdate.h"
#include "kern/rhashtable.h"
#include "kern/route.h"
#include "kern/spinlock.h"
#include "kern/u64_stats_sync.h"
#include "kern/workqueue.h"
#include "qel_vyna_uapi.h"

struct net_device;
struct sk_buff;
struct flowi4;
struct iphdr;
struct ratelimit_state;

/* --- constants (times in jiffies at HZ = 100) */
#define QEL_MAC_TIMEOUT_DEFAULT 30000 /* 300 s */
#define QEL_MAC_TABLE_MAX 4096
#define QEL_MAC_REFRESH 100
#define QEL_MAC_FLAP_WINDOW 100
#define QEL_MAC_FLAP_THRESHOLD 10
#define QEL_MAC_GC_INTERVAL 6000    /* 60 s */
#define QEL_MAC_PROBE_HOLDOFF 12000 /* 120 s */
#define QEL_MAC_PROBES 8
#define QEL_RT_CACHE_TTL (30 * HZ)
#define QEL_MAX_APPLY_DEVS 32
#define QEL_LS_MAX_AGE_LIMIT 3600 /* seconds */
#define QEL_LS_ARG_UNSET 255	  /* add-tunnel: the command carried no local_switch */
#define QEL_PPE_BRIDGE_PREFIX "qelbr"
#define QEL_PPE_BRIDGE_ALIAS "qel_vyna-ppe-vsi"

/* --- counters: plain per-CPU additions from softirq, summed by readers */
struct qel_pcpu_stats {
	u64 hook_pkts;	    /* VLAN-mode frames to the upstream ("vlan_pkts") */
	u64 hook_bytes;	    /* their bytes, Ethernet header included */
	u64 tx_pkts;	    /* frames sent into a SoftGRE/VXLAN/GENEVE tunnel */
	u64 tx_bytes;	    /* their inner bytes, from the network header on */
	u64 hw_submit_pkts; /* offload path only; 0 in this build */
	u64 hw_submit_bytes;
	u64 hw_pkts;   /* tunnel frames sent by hardware ("tunnel_hw_pkts") */
	u64 sw_pkts;   /* encapsulation attempts in software ("tunnel_sw_pkts") */
	u64 ls_pkts;   /* unicast frames switched locally */
	u64 ls_bytes;  /* their bytes, Ethernet header included */
	u64 ls_flood;  /* copies flooded locally */
	u64 mac_flaps; /* flapping moves detected by learning */
	/* The snapshot sequence of this CPU's counters: empty on a 64-bit
	 * machine, so the record carries no sequence bytes. */
	[[no_unique_address]] struct u64_stats_sync syncp;
};
static_assert(sizeof(struct qel_pcpu_stats) == 96, "twelve u64 counters");

struct qel_tunnel_stats {
	u64 ls_pkts;
	u64 ls_bytes;
	u64 ls_flood;
	[[no_unique_address]] struct u64_stats_sync syncp; /* empty, as above */
};
static_assert(sizeof(struct qel_tunnel_stats) == 24, "three u64 counters");

/* Every possible CPU's snapshot sequence of a per-CPU counter block. */
template <class S>
static inline void qel_stats_init_syncp(S __percpu *pcpu)
{
	int cpu;

	for_each_possible_cpu(cpu)
		u64_stats_init(&per_cpu_ptr(pcpu, cpu)->syncp);
}

/* --- one tunnel per client VLAN. Published records change only in
 * local_switch, ppe_state, ppe_reason, stats (cleared when handed over) and
 * the route-cache fields (under rt_lock); everything else is fixed. */
struct qel_tunnel {
	struct rtable *rt;	       /* current route, one reference */
	struct neighbour __rcu *neigh; /* its next hop, one reference */
	unsigned long rt_stamp;	       /* jiffies when rt was installed */
	__be32 rt_saddr;	       /* source the route lookup chose */
	__be32 remote_ip;	       /* gateway; 0 for NONE and VLAN */
	__be32 local_ip;	       /* configured outer source, 0 = routing's choice */
	u32 key;		       /* GRE key, or VNI (24 bits), host order */
	__be32 vni_be;		       /* VXLAN/GENEVE: htonl(key << 8) */
	u16 vlan_id;		       /* 0..4094, the table's key */
	u8 encap;		       /* enum qel_encap_type */
	u8 local_switch;	       /* enum qel_local_switch, single-byte stores */
	s32 ppe_vp;		       /* offload virtual port, -1 = none */
	spinlock_t rt_lock;	       /* guards the route-cache fields */
	struct rtable *prev_rt;	       /* previous cache generation */
	struct neighbour *prev_neigh;
	__be16 dst_port;			 /* UDP destination port */
	u8 ppe_state;				 /* QEL_PPE_STATE_* */
	u8 ppe_reason;				 /* enum qel_ppe_reason */
	struct qel_tunnel_stats __percpu *stats; /* may be NULL */
	struct list_head list;			 /* in qel_ctx.tunnels (RCU) */
	struct hlist_node vni_node;		 /* VXLAN/GENEVE: in the receive index (RCU) */
	struct rcu_head rcu;
};

/* --- one learned MAC address. mac, vlan, dev, is_port and incarnation never
 * change once the entry is in the table: a move inserts a new record. */
struct qel_mac_entry {
	bool activity;
	u32 activity_epoch;
	u64 probe_seq;
	u64 incarnation;
	unsigned long probe_hold_until;
	u8 mac[ETH_ALEN];
	u16 vlan;
	struct net_device *dev; /* no reference held */
	unsigned long last_seen;
	unsigned long last_move;
	u16 moves;
	bool is_port;
	u8 hw_state; /* enum qel_mac_hw */
	struct rhash_head node;
	struct rcu_head rcu;
};

/* --- one hooked downstream interface, on qel_ctx.hooks. dev, vlan_id and
 * is_port never change after registration; mtu and the list under
 * hooks_lock; tunnel is RCU (commands write it under hooks_lock, the
 * downstream hook refills an empty one without it). */
struct qel_iface_hook {
	struct list_head list;
	struct net_device *dev; /* no reference held */
	struct nf_hook_ops ops;
	struct qel_tunnel __rcu *tunnel; /* cached tunnel of vlan_id, or NULL */
	u16 vlan_id;			 /* 0 = none */
	bool is_port;
	unsigned int mtu;
};

/* Header fields at any alignment: frames arrive with the IPv4 header two
 * bytes off a word boundary, and tunnel headers follow at any offset. */
static inline __be16 qel_load_be16(const u8 *p)
{
	__be16 v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static inline __be32 qel_load_be32(const u8 *p)
{
	__be32 v;

	memcpy(&v, p, sizeof(v));
	return v;
}

/* --- the module-wide context: one zero-initialised static instance */
struct qel_ctx {
	struct rhashtable mac_table;
	struct delayed_work mac_gc_work;
	unsigned long mac_timeout; /* jiffies; WRITE_ONCE / READ_ONCE */
	struct qel_pcpu_stats __percpu *stats;
	struct list_head hooks;	  /* qel_iface_hook, under hooks_lock */
	spinlock_t hooks_lock;	  /* leaf lock */
	struct list_head tunnels; /* RCU list, writers under tunnel_lock */
	struct mutex tunnel_lock;
	struct nf_hook_ops eth_ops; /* upstream ingress registration */
	bool eth_hooked;
	struct net_device *eth_dev; /* one reference while non-NULL */
	unsigned int link_mtu;	    /* upstream MTU, 0 = none */
	u8 diag_anchor[ETH_ALEN];
};

extern struct qel_ctx qel_ctx;

/* --- module parameters */
extern int qel_debug;
extern unsigned int tunnel_mtu;
extern bool local_switch_default;
extern unsigned int local_switch_max_age;

/* Whether frames of t are switched locally: an unset tunnel follows the
 * parameter at every frame. */
static inline bool qel_local_switch_on(const struct qel_tunnel *t)
{
	switch (READ_ONCE(t->local_switch)) {
	case QEL_LS_UNSET:
		return READ_ONCE(local_switch_default);
	case QEL_LS_ON:
		return true;
	default:
		return false;
	}
}

/* --- main */
void qel_sum_stats(u64 *hook_pkts, u64 *hook_bytes, u64 *tx_pkts, u64 *tx_bytes);
void qel_sum_hw_submit(u64 *pkts, u64 *bytes);
void qel_sum_local_switch(u64 *ls_pkts, u64 *ls_bytes, u64 *ls_flood, u64 *flaps);
void qel_tunnel_sum_stats(const struct qel_tunnel *t, u64 *ls_pkts, u64 *ls_bytes, u64 *ls_flood);
bool qel_ppe_bridge_is_ours(const struct net_device *br);
void qel_ppe_reap_bridges(void);

/* --- tunnel table */
int qel_tunnel_init(void);
void qel_tunnel_exit(void);
struct qel_tunnel *qel_tunnel_find(u16 vlan_id);
struct qel_tunnel *qel_tunnel_find_rx(u32 vni, u8 encap, __be32 remote_ip);
int qel_tunnel_add(u16 vlan_id, u8 encap, __be32 remote_ip, __be32 local_ip, u32 key, __be16 dst_port, u8 local_switch);
int qel_tunnel_del(u16 vlan_id);
void qel_tunnel_rcu_free(struct rcu_head *head);

/* --- route and neighbour cache */
/* A route and a neighbour whose release waits for a grace period. */
struct qel_rt_drop {
	struct rcu_head rcu;
	struct rtable *rt;
	struct neighbour *neigh;
};

struct rtable *qel_tunnel_get_rt(struct qel_tunnel *t, struct flowi4 *fl4);
void qel_tunnel_invalidate_routes(void);
void qel_tunnel_drop_via_dev(const struct net_device *dev);
void qel_defer_drop(struct rtable *rt, struct neighbour *n);
void qel_rt_drop_rcu(struct rcu_head *head);
unsigned int qel_tunnel_mtu(const struct rtable *rt);

/* --- encapsulation (softirq, under rcu_read_lock; every one consumes skb) */
int qel_tunnel_encap(struct sk_buff *skb, struct qel_tunnel *t);
int qel_encap_softgre(struct sk_buff *skb, struct qel_tunnel *t);
int qel_gre_xmit(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4, int gre_hlen,
		 bool outer_df);
struct iphdr *qel_gre_build_headers(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4,
				    int gre_hlen, bool outer_df);
int qel_inner_frag_xmit(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4, int gre_hlen);
int qel_encap_vxlan(struct sk_buff *skb, struct qel_tunnel *t);
int qel_vxlan_xmit(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4, bool outer_df);
__be16 qel_vxlan_src_port(struct sk_buff *skb);
int qel_inner_frag_xmit_vxlan(struct sk_buff *skb, struct qel_tunnel *t, struct rtable *rt, struct flowi4 *fl4);

/* --- path-MTU signalling */
extern struct ratelimit_state qel_frag_needed_rs;
void qel_icmp_frag_needed(struct sk_buff *skb, unsigned int l2_hlen, __be32 saddr, unsigned int mtu,
			  unsigned int encap_overhead);

/* --- hooked interfaces */
bool qel_is_wlan(const struct net_device *dev);
u16 qel_parse_vlan_id(const char *ifname);
struct qel_iface_hook *qel_hook_find_dev(struct net_device *dev);
int qel_hook_add_port(struct net_device *dev, u16 vlan_id);
void qel_hook_remove_dev(struct net_device *dev);
void qel_hook_apply_tunnel(u16 vlan_id, u8 encap);
void qel_hook_unapply_tunnel(u16 vlan_id);
void qel_hook_update_cached_tunnel(u16 vlan_id);
int qel_hook_init(void);
void qel_hook_exit(void);
int qel_eth_hook_register(struct net_device *dev);
void qel_eth_hook_unregister(void);
/* --- the packet side of the hooked interfaces (softirq, inside the
 * netfilter core's RCU read side). The two hooks are netfilter hook
 * functions; qel_deliver_skb and qel_vlan_xmit consume the frame,
 * qel_flood_to_wlan leaves it to its caller. */
void qel_datapath_init(void);
unsigned int qel_ingress_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);
unsigned int qel_eth_ingress_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);
void qel_deliver_skb(struct sk_buff *skb, struct net_device *dev);
unsigned int qel_flood_to_wlan(struct sk_buff *skb, u16 vlan_id, struct net_device *skip, bool deep_copy,
			       bool skip_ports);
void qel_vlan_xmit(struct sk_buff *skb, u16 vlan_id);

/* Software IPv4 fragmentation, shared by delivery and the tunnels' inner
 * fragmenter (qel_vyna_datapath.cpp): the headers of the datagram being
 * split. */
struct qel_frag_src {
	u8 l2[VLAN_ETH_HLEN];
	union {
		struct iphdr iph;
		u8 bytes[60];
	} hdr;
	unsigned int l2_hlen, iph_len, tot_len;
};
int qel_frag_prepare(struct sk_buff *skb, unsigned int l2_hlen, struct qel_frag_src *src);
int qel_frag_each(const struct sk_buff *skb, struct qel_frag_src *src, unsigned int max_payload, unsigned int headroom,
		  int (*out)(struct sk_buff *frag, void *arg), void *arg);

/* Whether dev->mtu as the module reads it can be trusted: decided by the
 * first successful sysfs read of any interface, then kept. */
enum qel_mtu_trust {
	QEL_MTU_UNKNOWN = 0,
	QEL_MTU_DIRECT = 1, /* agreed with sysfs once: use dev->mtu */
	QEL_MTU_SKEWED = 2, /* disagreed: read sysfs every time */
};

/* sysfs attributes of an interface, read in process context (both may
 * sleep). The MTU: 0 on any failure. */
static inline unsigned int qel_read_sysfs_mtu(const char *ifname)
{
	char path[64], buf[16];
	struct file *f;
	loff_t pos = 0;
	ssize_t n;
	unsigned int mtu;

	scnprintf(path, sizeof(path), "/sys/class/net/%s/mtu", ifname);
	f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return 0;
	n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
	filp_close(f, nullptr);
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	if (kstrtouint(buf, 10, &mtu))
		return 0;
	return mtu;
}

/* The MAC address "xx:xx:xx:xx:xx:xx": 0 and mac filled, or non-zero and
 * mac untouched. */
static inline int qel_read_sysfs_mac(const char *ifname, u8 *mac)
{
	char path[64], buf[24];
	u8 addr[ETH_ALEN];
	struct file *f;
	loff_t pos = 0;
	ssize_t n;
	int i;

	scnprintf(path, sizeof(path), "/sys/class/net/%s/address", ifname);
	f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
	filp_close(f, nullptr);
	if (n < 17)
		return -EIO;
	buf[17] = '\0';
	for (i = 0; i < ETH_ALEN; i++) {
		char group[3] = {buf[i * 3], buf[i * 3 + 1], '\0'};
		unsigned int v;

		if (i < ETH_ALEN - 1 && buf[i * 3 + 2] != ':')
			return -EINVAL;
		if (kstrtouint(group, 16, &v) || v > 0xff)
			return -EINVAL;
		addr[i] = (u8)v;
	}
	memcpy(mac, addr, ETH_ALEN);
	return 0;
}

/* --- MAC table */
extern const struct rhashtable_params qel_mac_params;
int qel_mac_init(void);
void qel_mac_exit(void);
void qel_mac_free_entry(void *ptr, void *arg);
void qel_mac_learn(const u8 *mac, struct net_device *wlan_dev, u16 vlan_id, bool is_port);
struct net_device *qel_mac_lookup(const u8 *mac, u16 *out_vlan);
struct net_device *qel_mac_lookup_fresh(const u8 *mac, u16 *out_vlan, bool *out_is_port, unsigned long max_age);
bool qel_mac_ppe_eligible(const u8 *mac, struct net_device *dev, u16 vlan_id);
u64 qel_mac_full_count(void);
void qel_mac_gc_start(void);
void qel_mac_gc_stop(void);
void qel_mac_gc_kick(void);
void qel_mac_flush(void);
int qel_mac_forget(const u8 *mac, const char *bss);
bool qel_mac_on_bss(const char *name, const char *bss, size_t n);
void qel_mac_remove_by_dev(struct net_device *dev);
void qel_mac_set_hw_state(const u8 *mac, u16 vlan_id, struct net_device *dev, u8 state);
bool qel_mac_hw_refused(u8 state);
void qel_mac_resync_ppe(u16 vlan_id, bool refused_only);
struct netlink_callback;
int qel_mac_dump(struct sk_buff *skb, struct netlink_callback *cb);

/* --- control interface */
struct genl_family;
struct seq_file;
extern struct genl_family qel_genl_family;
int qel_genl_init(void);
void qel_genl_exit(void);
u32 qel_count_tunnels(void);
u32 qel_count_hooks(void);
int qel_proc_show(struct seq_file *m, void *v);
int qel_run_ip_cmd(char **argv);
void qel_diag_compute_peer_mac(u16 vlan_id, u8 *mac);

#include "qel_vyna_ppe.h"

/* The record may already be published: status readers load these fields
 * without a lock, so each is one store. */
static inline void qel_ppe_tunnel_setup(struct qel_tunnel *t)
{
	WRITE_ONCE(t->ppe_state, (u8)QEL_PPE_STATE_OFF);
	WRITE_ONCE(t->ppe_reason, (u8)QEL_PPE_REASON_NO_STACK);
}

#endif /* QEL_VYNA_H */
