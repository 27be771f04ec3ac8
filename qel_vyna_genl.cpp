/* qel_vyna: the control interface. The generic netlink family "qel_vyna"
 * with its policy and operations, the configuration handlers, the status
 * reply, the tunnel listing, the status file's text and the diagnostic veth
 * pairs.
 *
 * Locking: the family has no parallel operations, so the core runs every
 * handler and dump callback under its one mutex; handlers never overlap each
 * other but do overlap the packet path, the netdevice notifier, the aging
 * worker and parameter writes. Below the core's mutex the module's order
 * holds: RTNL (set-eth only) -> qel_mac_wlock -> tunnel_lock -> spinlocks.
 * hooks_lock is taken with bottom halves off and only around list reads;
 * nothing is registered, released or logged under it. */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include "kern/byteorder.h"
#include "kern/err.h"
#include "kern/etherdevice.h"
#include "kern/genetlink.h"
#include "kern/jiffies.h"
#include "kern/module.h"
#include "kern/netdevice.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/rtnetlink.h"
#include "kern/seq_file.h"
#include "kern/umh.h"
#include "qel_vyna.h"
#include "qel_vyna_build.h"

// Only the two standard ports can be configured, because qel_udp_tunnel_kind on the receive side
// recognises a tunnel packet by 4789 or 6081 alone. Allowing another port in qel_genl_add_tunnel
// needs a matching change there.
#define QEL_VXLAN_PORT 4789
#define QEL_GENEVE_PORT 6081
// The largest value of a 24-bit VNI, 16777215. The receive path reads the same field by shifting a
// 32-bit word right by 8.
#define QEL_VNI_MAX 0xffffffu
// 68 bytes is the smallest MTU an IPv4 link may have. Zero is accepted separately and means no
// cap.
#define QEL_TUNNEL_MTU_MIN 68
// A string because it goes straight into the argument vector of ip. The closing log line of
// qel_genl_create_diag spells 1400 out in its own text, so the two have to change together.
#define QEL_DIAG_MTU "1400"

/* ====================================================================
 * Policy, operations, family
 * ==================================================================== */

struct qel_policy_table {
	// The array sits in a struct because a function cannot return a bare array, and
	// qel_make_policy has to return the whole table. It is indexed by attribute number.
	struct nla_policy p[__QEL_ATTR_MAX];
};

/* Attributes the module only sends (MAC_ENTRY, the PPE bytes) have no entry:
 * strict validation refuses them in a request. */
static constexpr struct qel_policy_table qel_make_policy(void)
{
	// The empty initialiser zeroes all entries first. Attributes not assigned below therefore keep
	// type 0 (NLA_UNSPEC), which strict validation refuses.
	struct qel_policy_table t {
	};
	// For NLA_NUL_STRING the length excludes the terminator, so a name has at most 15 characters
	// and is certain to end in a NUL. The handlers depend on this when they use the attribute's
	// payload directly as a C string.
	const struct nla_policy ifname = {.type = NLA_NUL_STRING, .len = IFNAMSIZ - 1};

	t.p[QEL_ATTR_WLAN_IFNAME] = ifname;
	// For NLA_BINARY the length is only an upper bound, so a shorter payload passes the policy.
	// That is why qel_genl_del_mac compares the length with ETH_ALEN itself before reading six
	// bytes.
	t.p[QEL_ATTR_MAC_ADDR] = {.type = NLA_BINARY, .len = ETH_ALEN};
	t.p[QEL_ATTR_MAC_AGE] = {.type = NLA_U32};
	t.p[QEL_ATTR_MAC_TIMEOUT] = {.type = NLA_U32};
	t.p[QEL_ATTR_NUM_MACS] = {.type = NLA_U32};
	t.p[QEL_ATTR_PKT_COUNT] = {.type = NLA_U64};
	t.p[QEL_ATTR_BYTE_COUNT] = {.type = NLA_U64};
	t.p[QEL_ATTR_VLAN_ID] = {.type = NLA_U16};
	t.p[QEL_ATTR_ENCAP_TYPE] = {.type = NLA_U8};
	t.p[QEL_ATTR_REMOTE_IP] = {.type = NLA_U32};
	t.p[QEL_ATTR_LOCAL_IP] = {.type = NLA_U32};
	t.p[QEL_ATTR_TUNNEL_KEY] = {.type = NLA_U32};
	t.p[QEL_ATTR_DST_PORT] = {.type = NLA_U16};
	t.p[QEL_ATTR_ETH_IFNAME] = ifname;
	t.p[QEL_ATTR_BRIDGE_IFNAME] = ifname;
	t.p[QEL_ATTR_NUM_TUNNELS] = {.type = NLA_U32};
	t.p[QEL_ATTR_NUM_HOOKS] = {.type = NLA_U32};
	t.p[QEL_ATTR_TUNNEL_TX_PKTS] = {.type = NLA_U64};
	t.p[QEL_ATTR_TUNNEL_TX_BYTES] = {.type = NLA_U64};
	t.p[QEL_ATTR_PORT_IFNAME] = ifname;
	t.p[QEL_ATTR_ABI_VERSION] = {.type = NLA_U32};
	t.p[QEL_ATTR_LINK_MTU] = {.type = NLA_U32};
	t.p[QEL_ATTR_TUNNEL_MTU] = {.type = NLA_U32};
	t.p[QEL_ATTR_EFFECTIVE_MTU] = {.type = NLA_U32};
	t.p[QEL_ATTR_MODULE_VERSION] = {.type = NLA_NUL_STRING, .len = 63};
	t.p[QEL_ATTR_MODULE_GIT_HASH] = {.type = NLA_NUL_STRING, .len = 31};
	t.p[QEL_ATTR_LOCAL_SWITCH] = {.type = NLA_U8};
	t.p[QEL_ATTR_LOCAL_SWITCH_DEFAULT] = {.type = NLA_U8};
	t.p[QEL_ATTR_LOCAL_SWITCH_EFF] = {.type = NLA_U8};
	t.p[QEL_ATTR_LOCAL_SW_PKTS] = {.type = NLA_U64};
	t.p[QEL_ATTR_LOCAL_SW_BYTES] = {.type = NLA_U64};
	t.p[QEL_ATTR_LOCAL_SW_FLOOD_PKTS] = {.type = NLA_U64};
	t.p[QEL_ATTR_LOCAL_SW_MAX_AGE] = {.type = NLA_U32};
	t.p[QEL_ATTR_MAC_FLAPS] = {.type = NLA_U64};
	t.p[QEL_ATTR_PPE_HW_TX_PKTS] = {.type = NLA_U64};
	t.p[QEL_ATTR_MAC_HW_STATE] = {.type = NLA_U8};
	t.p[QEL_ATTR_PPE_CPU_SUBMIT_PKTS] = {.type = NLA_U64};
	t.p[QEL_ATTR_PPE_CPU_SUBMIT_BYTES] = {.type = NLA_U64};
	return t;
}

// Built at compile time, so the policy is constant data and needs no setup before the family is
// registered.
static constexpr struct qel_policy_table qel_policy_table = qel_make_policy();
// A reference to the array inside the struct, which lets the family and other users see a plain
// policy array without a second copy.
const struct nla_policy (&qel_genl_policy)[__QEL_ATTR_MAX] = qel_policy_table.p;

// Declared ahead because the operations table below needs the handlers' addresses and the family
// needs the table, while the handlers themselves use the family to build replies.
static int qel_genl_get_status(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_flush_macs(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_set_timeout(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_add_tunnel(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_del_tunnel(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_list_tunnels(struct sk_buff *skb, struct netlink_callback *cb);
static int qel_genl_set_eth(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_create_diag(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_destroy_diag(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_add_port(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_del_port(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_set_tunnel_mtu(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_set_local_switch(struct sk_buff *skb, struct genl_info *info);
static int qel_genl_del_mac(struct sk_buff *skb, struct genl_info *info);

/* Ascending command order; 9 (SET_BRIDGE) is numbered but has none. */
static const struct genl_ops qel_genl_ops[] = {
	{.doit = qel_genl_get_status, .cmd = QEL_CMD_GET_STATUS},
	{.dumpit = qel_mac_dump, .cmd = QEL_CMD_DUMP_MACS},
	{.doit = qel_genl_flush_macs, .cmd = QEL_CMD_FLUSH_MACS, .flags = GENL_ADMIN_PERM},
	{.doit = qel_genl_set_timeout, .cmd = QEL_CMD_SET_TIMEOUT, .flags = GENL_ADMIN_PERM},
	{.doit = qel_genl_add_tunnel, .cmd = QEL_CMD_ADD_TUNNEL, .flags = GENL_ADMIN_PERM},
	{.doit = qel_genl_del_tunnel, .cmd = QEL_CMD_DEL_TUNNEL, .flags = GENL_ADMIN_PERM},
	{.dumpit = qel_genl_list_tunnels, .cmd = QEL_CMD_LIST_TUNNELS},
	{.doit = qel_genl_set_eth, .cmd = QEL_CMD_SET_ETH, .flags = GENL_ADMIN_PERM},
	{.doit = qel_genl_create_diag, .cmd = QEL_CMD_CREATE_DIAG, .flags = GENL_ADMIN_PERM},
	{.doit = qel_genl_destroy_diag, .cmd = QEL_CMD_DESTROY_DIAG, .flags = GENL_ADMIN_PERM},
	{.doit = qel_genl_add_port, .cmd = QEL_CMD_ADD_PORT, .flags = GENL_ADMIN_PERM},
	{.doit = qel_genl_del_port, .cmd = QEL_CMD_DEL_PORT, .flags = GENL_ADMIN_PERM},
	{.doit = qel_genl_set_tunnel_mtu, .cmd = QEL_CMD_SET_TUNNEL_MTU, .flags = GENL_ADMIN_PERM},
	{.doit = qel_genl_set_local_switch, .cmd = QEL_CMD_SET_LOCAL_SWITCH, .flags = GENL_ADMIN_PERM},
	{.doit = qel_genl_del_mac, .cmd = QEL_CMD_DEL_MAC, .flags = GENL_ADMIN_PERM},
};
// Commands 1 to 16 without 9 make 15 rows. The check catches a row lost or added, but not a wrong
// order or a missing GENL_ADMIN_PERM. The three rows without that flag (status, MAC dump, tunnel
// list) only read state.
static_assert(ARRAY_SIZE(qel_genl_ops) == 15, "one operation per command but 0 and 9");

// Not const, since registration writes the allocated id into it (id 0 asks for one). With netnsok
// false the family answers only in the initial network namespace, which agrees with the handlers
// looking devices up in init_net. Setting parallel_ops would remove the mutual exclusion between
// handlers that this code relies on.
struct genl_family qel_genl_family = {
	.id = 0,
	.hdrsize = 0,
	.name = QEL_GENL_NAME,
	.version = QEL_GENL_VERSION,
	.maxattr = QEL_ATTR_MAX,
	.netnsok = false,
	.parallel_ops = false,
	.policy = qel_genl_policy,
	.pre_doit = nullptr,
	.post_doit = nullptr,
	.mcast_bind = nullptr,
	.mcast_unbind = nullptr,
	.attrbuf = nullptr,
	.ops = qel_genl_ops,
	.mcgrps = nullptr,
	.n_ops = ARRAY_SIZE(qel_genl_ops),
	.n_mcgrps = 0,
	.mcgrp_offset = 0,
	.module = THIS_MODULE,
};

int qel_genl_init(void)
{
	// Requests can arrive as soon as this succeeds, even before it returns, so the lists, the MAC
	// table and the per-CPU counters the handlers use must be set up beforehand.
	return genl_register_family(&qel_genl_family);
}

void qel_genl_exit(void)
{
	// No new handler can start once this returns, so it has to come before the state the handlers
	// use is torn down.
	genl_unregister_family(&qel_genl_family);
}

/* ====================================================================
 * Configuration commands
 * ==================================================================== */

static int qel_genl_add_tunnel(struct sk_buff *skb, struct genl_info *info)
{
	// The request is validated completely before qel_tunnel_add is called, so a refused request
	// leaves the tunnels and the hooks untouched. Addresses and the port arrive in host byte order
	// and are stored in network order.
	struct nlattr **a = info->attrs;
	__be32 remote_ip = 0, local_ip = 0;
	// The starting value of local_switch tells qel_tunnel_add that the request carried no such
	// attribute, as distinct from a value the caller chose.
	u8 encap, local_switch = QEL_LS_ARG_UNSET;
	__be16 dst_port = 0;
	u16 vlan_id;
	u32 key = 0;
	int ret;

	(void)skb;
	if (!a[QEL_ATTR_VLAN_ID] || !a[QEL_ATTR_ENCAP_TYPE])
		return -EINVAL;
	vlan_id = nla_get_u16(a[QEL_ATTR_VLAN_ID]);
	encap = nla_get_u8(a[QEL_ATTR_ENCAP_TYPE]);
	if (encap > QEL_ENCAP_GENEVE)
		return -EINVAL;
	// This relies on the numbering of the encapsulations: VXLAN and the values after it need a
	// remote address, while none and VLAN come before it. For those two a remote address in the
	// request is ignored and 0 is passed on.
	if (encap >= QEL_ENCAP_VXLAN) {
		if (!a[QEL_ATTR_REMOTE_IP])
			return -EINVAL;
		remote_ip = htonl(nla_get_u32(a[QEL_ATTR_REMOTE_IP]));
	}
	if (a[QEL_ATTR_LOCAL_IP])
		local_ip = htonl(nla_get_u32(a[QEL_ATTR_LOCAL_IP]));
	if (a[QEL_ATTR_TUNNEL_KEY])
		key = nla_get_u32(a[QEL_ATTR_TUNNEL_KEY]);
	if (a[QEL_ATTR_DST_PORT])
		dst_port = htons(nla_get_u16(a[QEL_ATTR_DST_PORT]));
	if (a[QEL_ATTR_LOCAL_SWITCH]) {
		local_switch = nla_get_u8(a[QEL_ATTR_LOCAL_SWITCH]);
		if (local_switch > QEL_LS_ON)
			return -EINVAL;
	}

	// VXLAN and GENEVE get their defaults here: no key, or key 0, takes the VLAN id, and no port
	// takes the standard one. A VXLAN request for VLAN 100 with neither becomes VNI 100 on port
	// 4789. A key of 16777216 is one past the limit and is refused. For SoftGRE, key and port pass
	// through as given.
	if (encap == QEL_ENCAP_VXLAN || encap == QEL_ENCAP_GENEVE) {
		bool vxlan = encap == QEL_ENCAP_VXLAN;
		u16 std_port = vxlan ? QEL_VXLAN_PORT : QEL_GENEVE_PORT;

		if (!key) {
			key = vlan_id;
		} else if (key > QEL_VNI_MAX) {
			pr_warn("vlan %u: VNI %u does not fit in 24 bits\n", vlan_id, key);
			return -EINVAL;
		}
		if (!dst_port) {
			dst_port = htons(std_port);
		} else if (ntohs(dst_port) != std_port) {
			if (vxlan)
				pr_warn("vlan %u: VXLAN supports only UDP port %u\n", vlan_id, std_port);
			else
				pr_warn("vlan %u: GENEVE supports only UDP port %u\n", vlan_id, std_port);
			return -EINVAL;
		}
	} else if (encap == QEL_ENCAP_GRE_UDP) {
		// gre-udp lies inside the accepted number range, so the range check above lets it through
		// and it must be refused by name.
		pr_warn("vlan %u: gre-udp is not supported\n", vlan_id);
		return -EINVAL;
	}

	ret = qel_tunnel_add(vlan_id, encap, remote_ip, local_ip, key, dst_port, local_switch);
	// The interface hooks are told only about a tunnel that really exists; on failure they stay as
	// they were and the caller gets the error of qel_tunnel_add.
	if (!ret)
		qel_hook_apply_tunnel(vlan_id, encap);
	return ret;
}

static int qel_genl_del_tunnel(struct sk_buff *skb, struct genl_info *info)
{
	u16 vlan_id;

	(void)skb;
	if (!info->attrs[QEL_ATTR_VLAN_ID])
		return -EINVAL;
	vlan_id = nla_get_u16(info->attrs[QEL_ATTR_VLAN_ID]);
	// The hooks are detached before the tunnel goes, since a hook record holds a pointer to the
	// tunnel. This step runs even when the VLAN has no tunnel; the answer to the caller is that of
	// qel_tunnel_del alone.
	qel_hook_unapply_tunnel(vlan_id);
	return qel_tunnel_del(vlan_id);
}

/* Whether dev has a hook record, and if so whether it is a wired port. */
static bool qel_hooked_as(struct net_device *dev, bool *is_port)
{
	struct qel_iface_hook *ihook;
	bool hooked;

	// The lookup and the reading of the flag share one hold of the lock, because the record may be
	// gone once it is released. That is also why the flag is copied out and no record pointer is
	// returned.
	spin_lock_bh(&qel_ctx.hooks_lock);
	ihook = qel_hook_find_dev(dev);
	hooked = ihook != nullptr;
	// Left untouched when there is no record, so a caller may read the flag only after a true
	// answer.
	if (ihook)
		*is_port = ihook->is_port;
	spin_unlock_bh(&qel_ctx.hooks_lock);
	return hooked;
}

// The reference taken by the name lookup is the one the context keeps in eth_dev; each failure
// path gives it back instead. The swap itself is unregister the old hook, drop the old reference,
// publish the new device, register its hook.
static int qel_genl_set_eth(struct sk_buff *skb, struct genl_info *info)
{
	const char *name;
	struct net_device *dev, *old;
	bool is_port = false;

	(void)skb;
	if (!info->attrs[QEL_ATTR_ETH_IFNAME])
		return -EINVAL;
	name = (const char *)nla_data(info->attrs[QEL_ATTR_ETH_IFNAME]);
	dev = dev_get_by_name(&init_net, name);
	if (!dev) {
		pr_err("ethernet interface %s not found\n", name);
		return -ENODEV;
	}
	// An interface is either upstream or a wired downstream port. This check and the eth_dev
	// comparison in qel_genl_add_port refuse the clash from both sides.
	if (qel_hooked_as(dev, &is_port) && is_port) {
		dev_put(dev);
		pr_err("cannot set-eth on downstream port %s\n", name);
		return -EINVAL;
	}

	/* The event handler releases the context's reference under RTNL when
	 * the upstream interface unregisters; replacing it under RTNL keeps
	 * the two from releasing one reference twice. A device that began to
	 * unregister after the lookup would never be seen by that handler
	 * again, so it is not taken. */
	rtnl_lock();
	if (READ_ONCE(dev->reg_state) != NETREG_REGISTERED) {
		rtnl_unlock();
		dev_put(dev);
		return -ENODEV;
	}
	qel_eth_hook_unregister();
	// When the same device is set again, old equals dev. The lookup above took a second reference,
	// so dropping one here still leaves the context with its own.
	old = qel_ctx.eth_dev;
	if (old)
		dev_put(old);
	// The packet path loads this pointer without a lock, with READ_ONCE, so it is stored in one
	// piece.
	WRITE_ONCE(qel_ctx.eth_dev, dev);
	qel_eth_hook_register(dev); /* logs its own failures */
	rtnl_unlock();

	// Runs after the swap, so whatever is resolved afresh from here on finds the new device in the
	// context.
	qel_tunnel_invalidate_routes();
	pr_info("ethernet interface set to %s\n", name);
	return 0;
}

static int qel_genl_add_port(struct sk_buff *skb, struct genl_info *info)
{
	struct net_device *dev;
	const char *name;
	bool is_port;
	u16 vlan_id;
	int ret;

	(void)skb;
	if (!info->attrs[QEL_ATTR_PORT_IFNAME] || !info->attrs[QEL_ATTR_VLAN_ID])
		return -EINVAL;
	name = (const char *)nla_data(info->attrs[QEL_ATTR_PORT_IFNAME]);
	vlan_id = nla_get_u16(info->attrs[QEL_ATTR_VLAN_ID]);
	dev = dev_get_by_name(&init_net, name);
	if (!dev) {
		pr_err("port interface %s not found\n", name);
		return -ENODEV;
	}
	// Only the pointer is compared, never followed, so eth_dev can be read here without RTNL or an
	// RCU read section.
	if (dev == READ_ONCE(qel_ctx.eth_dev)) {
		dev_put(dev);
		pr_err("cannot add-port on upstream eth interface %s\n", name);
		return -EINVAL;
	}
	// Any existing record refuses the request, whether it is a port or not and whatever its VLAN.
	// To move a port to another VLAN it must be removed first. The flag is fetched only because
	// the helper wants somewhere to put it.
	if (qel_hooked_as(dev, &is_port)) {
		dev_put(dev);
		return -EEXIST;
	}
	ret = qel_hook_add_port(dev, vlan_id);
	// Ends the lookup's reference on success and on failure alike; it is not handed over to the
	// hook record.
	dev_put(dev);
	return ret;
}

static int qel_genl_del_port(struct sk_buff *skb, struct genl_info *info)
{
	struct net_device *dev;
	const char *name;

	(void)skb;
	if (!info->attrs[QEL_ATTR_PORT_IFNAME])
		return -EINVAL;
	name = (const char *)nla_data(info->attrs[QEL_ATTR_PORT_IFNAME]);
	dev = dev_get_by_name(&init_net, name);
	if (!dev)
		return -ENODEV;
	// The hook goes first, then the addresses. The ingress hook learns the source of the frames it
	// sees, so with the order reversed a frame arriving in between could put an entry for this
	// device back.
	qel_hook_remove_dev(dev);
	qel_mac_remove_by_dev(dev);
	dev_put(dev);
	pr_info("port removed: %s\n", name);
	return 0;
}

static int qel_genl_set_timeout(struct sk_buff *skb, struct genl_info *info)
{
	u32 secs;

	(void)skb;
	if (!info->attrs[QEL_ATTR_MAC_TIMEOUT])
		return -EINVAL;
	secs = nla_get_u32(info->attrs[QEL_ATTR_MAC_TIMEOUT]);
	if (!secs)
		return -EINVAL;
	// The product is formed in 64 bits: with HZ at 1000, 5000000 seconds are 5000000000 jiffies,
	// more than a u32 can hold.
	WRITE_ONCE(qel_ctx.mac_timeout, (unsigned long)((u64)secs * HZ));
	pr_info("MAC timeout set to %u seconds\n", secs);
	return 0;
}

static int qel_genl_set_tunnel_mtu(struct sk_buff *skb, struct genl_info *info)
{
	u32 mtu;

	(void)skb;
	if (!info->attrs[QEL_ATTR_TUNNEL_MTU])
		return -EINVAL;
	mtu = nla_get_u32(info->attrs[QEL_ATTR_TUNNEL_MTU]);
	// Zero lifts the cap and 1 to 67 are refused. No upper bound is needed, because a cap above
	// the link MTU has no effect on the effective value.
	if (mtu && mtu < QEL_TUNNEL_MTU_MIN)
		return -EINVAL;
	WRITE_ONCE(tunnel_mtu, mtu);
	pr_info("tunnel_mtu set to %u\n", mtu);
	return 0;
}

static int qel_genl_set_local_switch(struct sk_buff *skb, struct genl_info *info)
{
	// Both attributes are checked before either setting is written, so a bad age does not leave a
	// changed default behind. The default is mandatory even when only the age is to change.
	struct nlattr *age_attr = info->attrs[QEL_ATTR_LOCAL_SW_MAX_AGE];
	u32 age = 0;
	u8 on;

	(void)skb;
	if (!info->attrs[QEL_ATTR_LOCAL_SWITCH_DEFAULT])
		return -EINVAL;
	on = nla_get_u8(info->attrs[QEL_ATTR_LOCAL_SWITCH_DEFAULT]);
	if (on > 1)
		return -EINVAL;
	if (age_attr) {
		age = nla_get_u32(age_attr);
		if (age < 1 || age > QEL_LS_MAX_AGE_LIMIT)
			return -EINVAL;
	}
	// Only a real change of the default is announced, and the new value is stored first so that
	// the callee already sees it.
	if ((bool)on != READ_ONCE(local_switch_default)) {
		WRITE_ONCE(local_switch_default, (bool)on);
		qel_ppe_policy_changed_all();
	}
	pr_info("local_switch default set to %s\n", on ? "true" : "false");
	if (age_attr) {
		// Kept in seconds; the ingress hook converts it to jiffies for each unicast lookup, so a
		// new limit applies from the next frame on.
		WRITE_ONCE(local_switch_max_age, age);
		pr_info("local_switch_max_age set to %us\n", age);
	}
	return 0;
}

static int qel_genl_flush_macs(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	(void)info;
	qel_mac_flush();
	pr_info("MAC table flushed\n");
	return 0;
}

static int qel_genl_del_mac(struct sk_buff *skb, struct genl_info *info)
{
	struct nlattr *mac = info->attrs[QEL_ATTR_MAC_ADDR];
	struct nlattr *ifname = info->attrs[QEL_ATTR_WLAN_IFNAME];

	(void)skb;
	if (!mac || nla_len(mac) != ETH_ALEN || !ifname)
		return -EINVAL;
	// The address is forgotten for the named interface, so both attributes are required, and the
	// caller gets this function's result unchanged.
	return qel_mac_forget((const u8 *)nla_data(mac), (const char *)nla_data(ifname));
}

/* ====================================================================
 * Status
 * ==================================================================== */

u32 qel_count_tunnels(void)
{
	struct qel_tunnel *t;
	u32 n = 0;

	// A lock-free count: a tunnel added or removed meanwhile may or may not be included. Status
	// output can live with that; do not use the result to size a buffer for a later walk.
	rcu_read_lock();
	list_for_each_entry_rcu(t, &qel_ctx.tunnels, list)
		n++;
	rcu_read_unlock();
	return n;
}

u32 qel_count_hooks(void)
{
	struct qel_iface_hook *ihook;
	u32 n = 0;

	spin_lock_bh(&qel_ctx.hooks_lock);
	list_for_each_entry(ihook, &qel_ctx.hooks, list)
		n++;
	spin_unlock_bh(&qel_ctx.hooks_lock);
	return n;
}

/* The upstream device can unregister at any moment: its pointer is loaded
 * and its name copied inside one read section (the kernel frees a device
 * only after a grace period). */
static void qel_eth_name(char *buf)
{
	struct net_device *dev;

	rcu_read_lock();
	dev = READ_ONCE(qel_ctx.eth_dev);
	// The copy is bounded by IFNAMSIZ, so buf must have at least that much room.
	strscpy(buf, dev ? dev->name : "(none)", IFNAMSIZ);
	rcu_read_unlock();
}

static u32 qel_mac_count(void)
{
	// Reads the hash table's own element counter, so no walk and no lock are needed; the value may
	// be out of date at once.
	return (u32)atomic_read(&qel_ctx.mac_table.nelems);
}

static int qel_genl_get_status(struct sk_buff *skb, struct genl_info *info)
{
	u64 hook_pkts, hook_bytes, tx_pkts, tx_bytes, sub_pkts, sub_bytes;
	u64 ls_pkts, ls_bytes, ls_flood, flaps;
	unsigned int link_mtu, cap, eff;
	char eth[IFNAMSIZ];
	struct sk_buff *msg;
	void *hdr;

	(void)skb;
	// All attributes must fit into this one message, since a status reply is not split. An
	// attribute added below that overflows it turns the whole command into -EMSGSIZE.
	msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &qel_genl_family, 0, QEL_CMD_GET_STATUS);
	if (!hdr) {
		nlmsg_free(msg);
		return -EMSGSIZE;
	}

	/* One reading of each MTU; all three values derive from it. */
	link_mtu = READ_ONCE(qel_ctx.link_mtu);
	cap = READ_ONCE(tunnel_mtu);
	// Zero means no cap. With a link MTU of 1500, a cap of 1400 gives 1400, while a cap of 0 or
	// 9000 gives 1500.
	eff = (cap && cap < link_mtu) ? cap : link_mtu;
	qel_sum_stats(&hook_pkts, &hook_bytes, &tx_pkts, &tx_bytes);
	qel_sum_hw_submit(&sub_pkts, &sub_bytes);
	qel_sum_local_switch(&ls_pkts, &ls_bytes, &ls_flood, &flaps);
	qel_eth_name(eth);

	// The chain stops at the first attribute that does not fit, and the half-built message is then
	// thrown away as a whole. The last argument of the 64-bit puts names the padding attribute,
	// inserted where the architecture needs those values aligned.
	if (nla_put_u32(msg, QEL_ATTR_MAC_TIMEOUT, (u32)(READ_ONCE(qel_ctx.mac_timeout) / HZ)) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_PKT_COUNT, hook_pkts, QEL_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_BYTE_COUNT, hook_bytes, QEL_ATTR_UNSPEC) ||
	    nla_put_string(msg, QEL_ATTR_ETH_IFNAME, eth) || nla_put_u32(msg, QEL_ATTR_NUM_MACS, qel_mac_count()) ||
	    nla_put_u32(msg, QEL_ATTR_NUM_TUNNELS, qel_count_tunnels()) ||
	    nla_put_u32(msg, QEL_ATTR_NUM_HOOKS, qel_count_hooks()) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_TUNNEL_TX_PKTS, tx_pkts, QEL_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_TUNNEL_TX_BYTES, tx_bytes, QEL_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_PPE_HW_TX_PKTS, qel_ppe_hw_tx_count(), QEL_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_PPE_CPU_SUBMIT_PKTS, sub_pkts, QEL_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_PPE_CPU_SUBMIT_BYTES, sub_bytes, QEL_ATTR_UNSPEC) ||
	    nla_put_u32(msg, QEL_ATTR_LINK_MTU, link_mtu) || nla_put_u32(msg, QEL_ATTR_TUNNEL_MTU, cap) ||
	    nla_put_u32(msg, QEL_ATTR_EFFECTIVE_MTU, eff) ||
	    nla_put_string(msg, QEL_ATTR_MODULE_VERSION, QEL_BUILD_VERSION) ||
	    nla_put_string(msg, QEL_ATTR_MODULE_GIT_HASH, QEL_BUILD_GIT_HASH) ||
	    nla_put_u8(msg, QEL_ATTR_PPE_AVAILABLE, qel_ppe_available()) ||
	    nla_put_u8(msg, QEL_ATTR_PPE_OFFLOAD_ON, qel_ppe_offload_enabled()) ||
	    nla_put_u8(msg, QEL_ATTR_LOCAL_SWITCH_DEFAULT, READ_ONCE(local_switch_default)) ||
	    nla_put_u32(msg, QEL_ATTR_LOCAL_SW_MAX_AGE, READ_ONCE(local_switch_max_age)) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_LOCAL_SW_PKTS, ls_pkts, QEL_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_LOCAL_SW_BYTES, ls_bytes, QEL_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_LOCAL_SW_FLOOD_PKTS, ls_flood, QEL_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, QEL_ATTR_MAC_FLAPS, flaps, QEL_ATTR_UNSPEC) ||
	    nla_put_u32(msg, QEL_ATTR_ABI_VERSION, QEL_ABI_VERSION)) {
		genlmsg_cancel(msg, hdr);
		nlmsg_free(msg);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	// The reply takes the message over whether or not it can be sent, so it must not be freed here
	// after this call.
	return genlmsg_reply(msg, info);
}

static u8 qel_ls_effective(const struct qel_tunnel *t)
{
	u8 ls = READ_ONCE(t->local_switch);

	// A tunnel without a setting of its own follows the global default at the time of reading, so
	// a change of the default shows at once without touching the tunnel.
	if (ls == QEL_LS_UNSET)
		return READ_ONCE(local_switch_default) ? 1 : 0;
	return ls == QEL_LS_ON ? 1 : 0;
}

static int qel_put_tunnel(struct sk_buff *skb, const struct qel_tunnel *t)
{
	u64 ls_pkts, ls_bytes, ls_flood;

	// On -EMSGSIZE the attributes already written stay in the buffer; the caller has to cancel the
	// message. Remote and local address, key and port are left out when zero, so a reader must
	// take their absence as zero.
	qel_tunnel_sum_stats(t, &ls_pkts, &ls_bytes, &ls_flood);
	if (nla_put_u16(skb, QEL_ATTR_VLAN_ID, t->vlan_id) || nla_put_u8(skb, QEL_ATTR_ENCAP_TYPE, t->encap))
		return -EMSGSIZE;
	if (t->remote_ip && nla_put_u32(skb, QEL_ATTR_REMOTE_IP, ntohl(t->remote_ip)))
		return -EMSGSIZE;
	if (t->local_ip && nla_put_u32(skb, QEL_ATTR_LOCAL_IP, ntohl(t->local_ip)))
		return -EMSGSIZE;
	if (t->key && nla_put_u32(skb, QEL_ATTR_TUNNEL_KEY, t->key))
		return -EMSGSIZE;
	if (nla_put_u8(skb, QEL_ATTR_LOCAL_SWITCH, READ_ONCE(t->local_switch)) ||
	    nla_put_u8(skb, QEL_ATTR_LOCAL_SWITCH_EFF, qel_ls_effective(t)) ||
	    nla_put_u64_64bit(skb, QEL_ATTR_LOCAL_SW_PKTS, ls_pkts, QEL_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(skb, QEL_ATTR_LOCAL_SW_BYTES, ls_bytes, QEL_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(skb, QEL_ATTR_LOCAL_SW_FLOOD_PKTS, ls_flood, QEL_ATTR_UNSPEC))
		return -EMSGSIZE;
	if (t->dst_port && nla_put_u16(skb, QEL_ATTR_DST_PORT, ntohs(t->dst_port)))
		return -EMSGSIZE;
	if (nla_put_u8(skb, QEL_ATTR_PPE_STATE, READ_ONCE(t->ppe_state)) ||
	    nla_put_u8(skb, QEL_ATTR_PPE_REASON, READ_ONCE(t->ppe_reason)) ||
	    nla_put_u32(skb, QEL_ATTR_PPE_VP, (u32)READ_ONCE(t->ppe_vp)))
		return -EMSGSIZE;
	return 0;
}

/* cb->args[0]: tunnels sent by earlier calls. A tunnel whose message does
 * not fit is cancelled and sent first by the next call. */
static int qel_genl_list_tunnels(struct sk_buff *skb, struct netlink_callback *cb)
{
	// With five tunnels and room for three, the first call stores 3, the second skips three, sends
	// two and stores 5, and the third adds nothing and returns 0, which ends the dump. A positive
	// return makes netlink call again.
	long start = cb->args[0], idx = 0;
	bool full = false;
	struct qel_tunnel *t;
	void *hdr;

	rcu_read_lock();
	list_for_each_entry_rcu(t, &qel_ctx.tunnels, list) {
		if (idx < start) {
			idx++;
			continue;
		}
		hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &qel_genl_family, NLM_F_MULTI,
				  QEL_CMD_LIST_TUNNELS);
		// If not even the header fitted, hdr is null and the cancel does nothing. idx is not
		// advanced here, so the next call starts with this same tunnel.
		if (!hdr || qel_put_tunnel(skb, t)) {
			genlmsg_cancel(skb, hdr);
			full = true;
			break;
		}
		genlmsg_end(skb, hdr);
		idx++;
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	/* A record that does not fit even an empty buffer would end the dump
	 * as if complete: say so instead. */
	if (full && !skb->len)
		return -EMSGSIZE;
	return (int)skb->len;
}

/* ====================================================================
 * The status file
 * ==================================================================== */

static const char *qel_encap_name(u8 encap)
{
	// Indexed by encapsulation number, so the order must follow the QEL_ENCAP values; a new one
	// needs its name at the matching place. A number past the end prints as a question mark.
	static const char *const names[] = {"none", "vlan", "vxlan", "gre-udp", "softgre", "geneve"};

	return encap < ARRAY_SIZE(names) ? names[encap] : "?";
}

static const char *qel_ppe_state_name(u8 state)
{
	// Indexed by the tunnel's ppe_state, under the same rule: a new state needs its name at its
	// own position.
	static const char *const names[] = {"off", "pending", "active", "stale", "wait"};

	return state < ARRAY_SIZE(names) ? names[state] : "?";
}

static const char *qel_local_switch_desc(const struct qel_tunnel *t)
{
	// Loaded once, so that both comparisons judge the same value even if the setting is changed in
	// between.
	u8 ls = READ_ONCE(t->local_switch);

	if (ls == QEL_LS_OFF)
		return "false (explicit)";
	if (ls == QEL_LS_ON)
		return "true (explicit)";
	return READ_ONCE(local_switch_default) ? "true (inherited)" : "false (inherited)";
}

// Each section takes its own lock or read section, so the file is not one consistent snapshot and
// the counts in the head may differ from the lists below. Output that does not fit needs no
// handling here: seq_file discards it and runs the function again with a larger buffer.
int qel_proc_show(struct seq_file *m, void *v)
{
	u64 hook_pkts, hook_bytes, tx_pkts, tx_bytes, sub_pkts, sub_bytes;
	u64 ls_pkts, ls_bytes, ls_flood, flaps, hw_pkts = 0, sw_pkts = 0;
	unsigned int link_mtu, cap, eff;
	struct qel_iface_hook *ihook;
	struct rhashtable_iter iter;
	struct net_device *eth;
	struct qel_mac_entry *e;
	struct qel_tunnel *t;
	int cpu;

	(void)v;
	// Walks possible rather than online CPUs, so packets counted on a CPU that has since gone
	// offline stay in the totals.
	for_each_possible_cpu(cpu) {
		const struct qel_pcpu_stats *s = per_cpu_ptr(qel_ctx.stats, cpu);

		hw_pkts += READ_ONCE(s->hw_pkts);
		sw_pkts += READ_ONCE(s->sw_pkts);
	}
	qel_sum_stats(&hook_pkts, &hook_bytes, &tx_pkts, &tx_bytes);
	qel_sum_local_switch(&ls_pkts, &ls_bytes, &ls_flood, &flaps);

	seq_printf(m, "vlan_pkts: %llu  vlan_bytes: %llu  macs: %u  timeout: %lus\n", hook_pkts, hook_bytes,
		   qel_mac_count(), READ_ONCE(qel_ctx.mac_timeout) / HZ);
	seq_printf(m, "mac_table_max: %u  mac_table_full_drops: %llu\n", QEL_MAC_TABLE_MAX, qel_mac_full_count());
	seq_printf(m, "tunnel_tx_pkts: %llu  tunnel_tx_bytes: %llu\n", tx_pkts, tx_bytes);
	qel_sum_hw_submit(&sub_pkts, &sub_bytes);
	seq_printf(m, "ppe_cpu_submit_pkts: %llu  ppe_cpu_submit_bytes: %llu  ppe_hw_tx_pkts: %llu\n", sub_pkts,
		   sub_bytes, qel_ppe_hw_tx_count());
	seq_printf(m, "tunnel_hw_pkts: %llu  tunnel_sw_pkts: %llu\n", hw_pkts, sw_pkts);

	link_mtu = READ_ONCE(qel_ctx.link_mtu);
	cap = READ_ONCE(tunnel_mtu);
	eff = (cap && cap <= link_mtu) ? cap : link_mtu;
	rcu_read_lock();
	eth = READ_ONCE(qel_ctx.eth_dev);
	seq_printf(m, "eth: %s  link_mtu: %u  tunnel_mtu: %u  effective: %u\n", eth ? eth->name : "(none)", link_mtu,
		   cap, eff);
	rcu_read_unlock();
	seq_puts(m, "ppe: not built for this platform \u2014 software encap path\n");
	seq_printf(m, "local_switch: %s (global default)  max_age: %us\n",
		   READ_ONCE(local_switch_default) ? "true" : "false", READ_ONCE(local_switch_max_age));
	seq_printf(m, "local_sw_pkts: %llu  local_sw_bytes: %llu  local_sw_flood: %llu  mac_flaps: %llu\n", ls_pkts,
		   ls_bytes, ls_flood, flaps);

	seq_puts(m, "\nTunnels:\n");
	seq_puts(m, "  VLAN  Type      Remote           Key       Port   LocalSw           Pkts       Bytes      Flood"
		    "      PPE\n");
	rcu_read_lock();
	list_for_each_entry_rcu(t, &qel_ctx.tunnels, list) {
		u64 tp, tb, tf;

		qel_tunnel_sum_stats(t, &tp, &tb, &tf);
		seq_printf(m, "  %-5u %-9s %pI4  %-9u %-6u %-17s %-10llu %-10llu %-10llu %s/%d\n", t->vlan_id,
			   qel_encap_name(t->encap), &t->remote_ip, t->key, ntohs(t->dst_port),
			   qel_local_switch_desc(t), tp, tb, tf, qel_ppe_state_name(READ_ONCE(t->ppe_state)),
			   READ_ONCE(t->ppe_vp));
	}
	rcu_read_unlock();

	seq_puts(m, "\nIngress hooks:\n");
	// The lock keeps the records and their device pointers in place while the names are printed.
	// Bottom halves are off because the packet path takes the same lock in softirq context;
	// seq_printf only fills a buffer and does not sleep.
	spin_lock_bh(&qel_ctx.hooks_lock);
	list_for_each_entry(ihook, &qel_ctx.hooks, list)
		seq_printf(m, "  %s (vlan %u)%s\n", ihook->dev->name, ihook->vlan_id, ihook->is_port ? " [port]" : "");
	spin_unlock_bh(&qel_ctx.hooks_lock);

	seq_puts(m, "\nMAC                Interface      VLAN  Age(s)\n");
	rcu_read_lock();
	rhashtable_walk_enter(&qel_ctx.mac_table, &iter);
	rhashtable_walk_start_check(&iter);
	while ((e = (struct qel_mac_entry *)rhashtable_walk_next(&iter)) != nullptr) {
		// When the table is resized during the walk, the iterator returns an error pointer and
		// starts over. Skipping it keeps the walk going, at the price that some entries may be
		// printed twice.
		if (IS_ERR(e))
			continue;
		// The unsigned difference of jiffies stays right when the counter wraps. The age is
		// rounded down, so an entry seen 1999 ms ago shows as 1.
		seq_printf(m, "%pM   %-14s %-5u %lu\n", e->mac, e->dev->name, e->vlan,
			   (unsigned long)(jiffies_to_msecs(jiffies - READ_ONCE(e->last_seen)) / 1000));
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	rcu_read_unlock();
	return 0;
}

/* ====================================================================
 * Diagnostic veth pairs, made by the system's /sbin/ip
 * ==================================================================== */

/* A fixed, universally administered unicast OUI (bits 0 and 1 of its first
 * octet clear): every diagnostic peer carries it. IANA's own block, so the
 * peers are never taken for some maker's hardware. */
static constexpr u8 QEL_DIAG_OUI[3] = {0x00, 0x00, 0x5e};
static_assert((QEL_DIAG_OUI[0] & 0x03) == 0, "universally administered unicast");

/* The usermode helper takes writable vectors; it never writes them. */
static char *qel_arg(const char *s)
{
	return const_cast<char *>(s);
}

// Sleeps until the program has exited. The result is 0 on success, negative when the program could
// not be started, and otherwise its wait status, so exit code 2 is returned as 512; callers must
// test for non-zero, not for negative. RTNL must not be held here: ip needs it for link changes,
// and both sides would wait for ever.
int qel_run_ip_cmd(char **argv)
{
	char *envp[] = {qel_arg("HOME=/"), qel_arg("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr};

	return call_usermodehelper(argv[0], argv, envp, UMH_WAIT_PROC);
}

void qel_diag_compute_peer_mac(u16 vlan_id, u8 *mac)
{
	const u8 *a = qel_ctx.diag_anchor;

	// The VLAN id is XORed into the last two bytes of the anchor, which keeps addresses distinct
	// for distinct VLANs and the same each time for one VLAN. With an anchor ending in 11:22:33,
	// VLAN 300 (0x012c) gives 00:00:5e:11:23:1f.
	mac[0] = QEL_DIAG_OUI[0];
	mac[1] = QEL_DIAG_OUI[1];
	mac[2] = QEL_DIAG_OUI[2];
	mac[3] = a[3];
	mac[4] = a[4] ^ (u8)(vlan_id >> 8);
	mac[5] = a[5] ^ (u8)(vlan_id & 0xff);
}

static bool qel_dev_exists(const char *name)
{
	struct net_device *dev = dev_get_by_name(&init_net, name);

	if (!dev)
		return false;
	// The reference is dropped at once, so the answer holds only for the moment of the lookup.
	dev_put(dev);
	return true;
}

static void qel_diag_names(u16 vlan_id, char *host, char *peer)
{
	// Even for the largest u16 the longer name, qel-ns-v65535, has 13 characters and fits IFNAMSIZ
	// with its terminator, so neither name is cut short. Creation and removal both build the names
	// here and so find the same pair.
	scnprintf(host, IFNAMSIZ, "qel-v%u", vlan_id);
	scnprintf(peer, IFNAMSIZ, "qel-ns-v%u", vlan_id);
}

static int qel_genl_create_diag(struct sk_buff *skb, struct genl_info *info)
{
	char host[IFNAMSIZ], peer[IFNAMSIZ], mac_txt[18];
	u8 mac[ETH_ALEN];
	u16 vlan_id;
	int ret;

	(void)skb;
	if (!info->attrs[QEL_ATTR_VLAN_ID])
		return -EINVAL;
	vlan_id = nla_get_u16(info->attrs[QEL_ATTR_VLAN_ID]);
	qel_diag_names(vlan_id, host, peer);

	char *del_argv[] = {qel_arg("/sbin/ip"), qel_arg("link"), qel_arg("del"), host, nullptr};
	char *add_argv[] = {qel_arg("/sbin/ip"), qel_arg("link"), qel_arg("add"),  host, qel_arg("type"),
			    qel_arg("veth"),	 qel_arg("peer"), qel_arg("name"), peer, nullptr};
	// Holds a pointer to mac_txt, which is still unset at this point; the text has to be written
	// before this vector is run.
	char *mac_argv[] = {qel_arg("/sbin/ip"), qel_arg("link"), qel_arg("set"), peer,
			    qel_arg("address"),	 mac_txt,	  nullptr};
	char *host_mtu_argv[] = {qel_arg("/sbin/ip"), qel_arg("link"),	     qel_arg("set"), host,
				 qel_arg("mtu"),      qel_arg(QEL_DIAG_MTU), nullptr};
	char *peer_mtu_argv[] = {qel_arg("/sbin/ip"), qel_arg("link"),	     qel_arg("set"), peer,
				 qel_arg("mtu"),      qel_arg(QEL_DIAG_MTU), nullptr};
	char *up_argv[] = {qel_arg("/sbin/ip"), qel_arg("link"), qel_arg("set"), host, qel_arg("up"), nullptr};

	// Only the host end is tested. A peer name already in use shows up as a failure of the add
	// command instead.
	if (qel_dev_exists(host)) {
		pr_info("diag interface %s already exists\n", host);
		return -EEXIST;
	}
	ret = qel_run_ip_cmd(add_argv);
	if (ret) {
		pr_err("failed to create veth pair %s/%s (err=%d)\n", host, peer, ret);
		return -EIO;
	}
	// A zero exit status is not taken as proof: both ends must be found by name. Deleting the host
	// end is enough to roll back, because a veth pair is removed together.
	if (!qel_dev_exists(host)) {
		pr_err("%s not visible after create, rolling back\n", host);
		qel_run_ip_cmd(del_argv);
		return -EIO;
	}
	if (!qel_dev_exists(peer)) {
		pr_err("%s not visible after create, rolling back\n", peer);
		qel_run_ip_cmd(del_argv);
		return -EIO;
	}

	qel_diag_compute_peer_mac(vlan_id, mac);
	// Six two-digit bytes and five colons make 17 characters, which with the terminator fill the
	// 18 bytes of mac_txt exactly.
	scnprintf(mac_txt, sizeof(mac_txt), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
		  mac[5]);
	// From here on the pair exists, and a failing step is logged but neither undone nor reported:
	// the command still returns 0. Only the host end is brought up; the peer gets its address and
	// MTU but stays down.
	ret = qel_run_ip_cmd(mac_argv);
	if (ret)
		pr_warn("%s mac set failed (err=%d)\n", peer, ret);
	else
		pr_info("%s assigned %s\n", peer, mac_txt);
	ret = qel_run_ip_cmd(host_mtu_argv);
	if (ret)
		pr_warn("%s mtu set failed (err=%d)\n", host, ret);
	ret = qel_run_ip_cmd(peer_mtu_argv);
	if (ret)
		pr_warn("%s mtu set failed (err=%d)\n", peer, ret);
	ret = qel_run_ip_cmd(up_argv);
	if (ret)
		pr_warn("%s link up failed (err=%d)\n", host, ret);
	pr_info("diag veth created: %s + %s (vlan %u, mtu 1400)\n", host, peer, vlan_id);
	return 0;
}

static int qel_genl_destroy_diag(struct sk_buff *skb, struct genl_info *info)
{
	char host[IFNAMSIZ], peer[IFNAMSIZ];
	u16 vlan_id;
	int ret;

	(void)skb;
	if (!info->attrs[QEL_ATTR_VLAN_ID])
		return -EINVAL;
	vlan_id = nla_get_u16(info->attrs[QEL_ATTR_VLAN_ID]);
	qel_diag_names(vlan_id, host, peer);
	char *del_argv[] = {qel_arg("/sbin/ip"), qel_arg("link"), qel_arg("del"), host, nullptr};

	// A missing host end counts as success, so the command can be repeated without an error.
	if (!qel_dev_exists(host)) {
		pr_info("%s already gone (idempotent destroy)\n", host);
		return 0;
	}
	// Naming the host end is enough, since its peer disappears with it. Whatever goes wrong in ip,
	// the caller sees -ENODEV; the actual status is only in the log.
	ret = qel_run_ip_cmd(del_argv);
	if (ret) {
		pr_err("failed to delete %s (err=%d)\n", host, ret);
		return -ENODEV;
	}
	pr_info("diag veth destroyed: %s (vlan %u)\n", host, vlan_id);
	return 0;
}
