/* qel_vyna: hooked downstream interfaces. One qel_iface_hook per hooked
 * device on qel_ctx.hooks (under hooks_lock), and the two interface-name
 * rules that say what is a WLAN interface and which VLAN a name carries. */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include "kern/kernel.h"
#include "kern/netdevice.h"
#include "kern/ctype.h"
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
