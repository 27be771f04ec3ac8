/* The hardware-offload seam. This build has no offload engine behind it:
 * every operation is a fixed answer meaning "no offload", and all traffic
 * takes the software path. Included by qel_vyna.h after the records it
 * touches are complete. */
#ifndef QEL_VYNA_PPE_H
#define QEL_VYNA_PPE_H

#include "kern/kernel.h"
#include "qel_vyna_uapi.h"

struct sk_buff;
struct net_device;
struct qel_tunnel;

/* Answer of qel_ppe_tx; only QEL_PPE_TX_SW occurs in this build. */
enum qel_ppe_tx_result {
	QEL_PPE_TX_SW = 0,	   /* not taken: encapsulate and send in software */
	QEL_PPE_TX_SW_SENT = 1,	   /* sent by the offload layer's software path */
	QEL_PPE_TX_SW_DROPPED = 2, /* dropped by the offload layer's software path */
	QEL_PPE_TX_SENT = 3,	   /* sent by the hardware */
	QEL_PPE_TX_DROPPED = 4,	   /* dropped by the hardware path */
};

/* Offload state of a tunnel (its ppe_state), with the names status prints. */
enum {
	QEL_PPE_STATE_OFF = 0,
	QEL_PPE_STATE_PENDING = 1,
	QEL_PPE_STATE_ACTIVE = 2,
	QEL_PPE_STATE_STALE = 3,
	QEL_PPE_STATE_WAIT = 4,
};

/* The offload's view of one client's traffic activity. Opaque to callers;
 * only the handle exists in this build. */
struct qel_ppe_activity {
	s32 handle;
};

static inline int qel_ppe_init(void)
{
	return 0;
}
static inline void qel_ppe_start(void)
{
}
static inline void qel_ppe_exit(void)
{
}
static inline void qel_ppe_release_stack(void)
{
}
static inline bool qel_ppe_available(void)
{
	return false;
}
static inline bool qel_ppe_offload_enabled(void)
{
	return false;
}
static inline u64 qel_ppe_hw_tx_count(void)
{
	return 0;
}
static inline void qel_ppe_policy_changed_all(void)
{
}
static inline void qel_ppe_policy_changed(u16 vlan_id)
{
	(void)vlan_id;
}

/* Needs the complete struct qel_tunnel (qel_vyna.h). */
static inline void qel_ppe_tunnel_setup(struct qel_tunnel *t);

static inline struct net_device *qel_ppe_tunnel_detach(struct qel_tunnel *t)
{
	(void)t;
	return nullptr;
}
static inline void qel_ppe_dev_destroy(struct net_device *nss_dev)
{
	(void)nss_dev;
}
static inline void qel_ppe_tunnel_quiesce_egress(struct qel_tunnel *t, const struct net_device *dev)
{
	(void)t;
	(void)dev;
}
static inline enum qel_ppe_tx_result qel_ppe_tx(struct sk_buff *skb, struct qel_tunnel *t)
{
	(void)skb;
	(void)t;
	return QEL_PPE_TX_SW;
}
static inline void qel_ppe_wlan_gone(struct net_device *dev)
{
	(void)dev;
}
static inline void qel_ppe_upstream_learn(struct qel_tunnel *t, const u8 *dst_mac, u16 vlan_id)
{
	(void)t;
	(void)dst_mac;
	(void)vlan_id;
}
static inline void qel_ppe_mac_event(const u8 *mac, struct net_device *dev, u16 vlan_id, bool add)
{
	(void)mac;
	(void)dev;
	(void)vlan_id;
	(void)add;
}
static inline bool qel_ppe_vlan_offloaded(u16 vlan_id)
{
	(void)vlan_id;
	return false;
}
static inline bool qel_ppe_vlan_hw_held(u16 vlan_id)
{
	(void)vlan_id;
	return false;
}
static inline u32 qel_ppe_activity_epoch(u16 vlan)
{
	(void)vlan;
	return 0;
}
static inline int qel_ppe_activity_begin(struct qel_ppe_activity *a, struct net_device *d, const u8 *m, u16 v,
					 bool downlink)
{
	(void)d;
	(void)m;
	(void)v;
	(void)downlink;
	a->handle = -1;
	return -EOPNOTSUPP;
}
static inline int qel_ppe_activity_read(struct qel_ppe_activity *a)
{
	(void)a;
	return -EOPNOTSUPP;
}
static inline bool qel_ppe_activity_end(struct qel_ppe_activity *a)
{
	(void)a;
	return false;
}

#endif /* QEL_VYNA_PPE_H */
