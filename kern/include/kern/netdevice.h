// Network devices: struct net_device, the namespace's device list and its
// lookups, registration and unregistration, reference counting, and the
// netdevice notifier chain.
//
// Locking. RTNL serialises every change to a device's registration, name,
// MTU and flags, to the device list and to the notifier chain; notifier
// callbacks always run under RTNL. Readers walk the list and look devices up
// either under RTNL or inside an RCU read section; a device found under RCU
// stays valid until rcu_read_unlock, or longer with dev_hold().
//
// Life cycle. alloc_netdev() -> register_netdevice() (RTNL) ->
// unregister_netdevice*() (RTNL; the device leaves the list, NETDEV_UNREGISTER
// is sent) -> rtnl_unlock() runs the unregistration todo outside the lock:
// it waits for every reference to be dropped, marks the device
// NETREG_UNREGISTERED and frees it when needs_free_netdev is set. Without
// needs_free_netdev the owner calls free_netdev() after the RTNL section that
// unregistered it (unregister_netdev(); free_netdev();).
//
// References. alloc_netdev() leaves the count at 1: the device's own
// reference, which never goes away. Registration takes none. dev_hold() and
// dev_put() move it; the todo's wait ends when the count is back at 1.
#pragma once
// UAPI first: MAX_ADDR_LEN, NET_NAME_*, and through <linux/if.h> IFF_* and
// IFALIASZ. A file that also needs glibc's <net/if.h> includes it before this.
#include <linux/if_arp.h>
#include <linux/netdevice.h>

#include "kern/atomic.h"
#include "kern/kernel.h"
#include "kern/list.h"
#include "kern/netdev_features.h"
#include "kern/notifier.h"
#include "kern/rcupdate.h"
#include "kern/rtnetlink.h"

struct net_device;
struct netlink_ext_ack;
struct net_device_ops;   // transmit side, below
struct nf_hook_entries;  // ingress hooks, defined by the netfilter core (kern/netfilter.h)
struct in_device;        // IPv4 state of a device (kern/inetdevice.h)
struct sk_buff;

// A node of an RCU-safe hash chain (the head is a plain pointer, NULL when
// empty, so a zero-filled table is valid). Writers hold RTNL.
struct netdev_hnode {
  struct netdev_hnode *next;
  struct netdev_hnode **pprev;
};

#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

// A network namespace: init_net, where every device lives; a host can
// make others (kern::host::net_create) for netlink senders.
struct net {
  struct list_head dev_base_head;  // registered devices in registration order
  struct netdev_hnode *dev_name_head[NETDEV_HASHENTRIES];
  struct netdev_hnode *dev_index_head[NETDEV_HASHENTRIES];
  int ifindex;                      // last index handed out
  unsigned int dev_base_seq;        // bumped on every change of the device list
  struct proc_dir_entry *proc_net;  // the namespace's /proc/net (kern/fs/proc.cpp)
};

extern struct net init_net;

#define for_each_net(VAR) for (VAR = &init_net; VAR; VAR = nullptr)
#define for_each_net_rcu(VAR) for_each_net(VAR)
static inline bool net_eq(const struct net *a, const struct net *b) { return a == b; }

// --- events (the kernel's order)
enum netdev_cmd {
  NETDEV_UP = 1,
  NETDEV_DOWN,
  NETDEV_REBOOT,
  NETDEV_CHANGE,
  NETDEV_REGISTER,
  NETDEV_UNREGISTER,
  NETDEV_CHANGEMTU,  // after the change; info is a netdev_notifier_info_ext with the old MTU
  NETDEV_CHANGEADDR,
  NETDEV_PRE_CHANGEADDR,
  NETDEV_GOING_DOWN,
  NETDEV_CHANGENAME,
  NETDEV_FEAT_CHANGE,
  NETDEV_BONDING_FAILOVER,
  NETDEV_PRE_UP,  // a callback may veto dev_open()
  NETDEV_PRE_TYPE_CHANGE,
  NETDEV_POST_TYPE_CHANGE,
  NETDEV_POST_INIT,
  NETDEV_PRE_UNINIT,
  NETDEV_RELEASE,
  NETDEV_NOTIFY_PEERS,
  NETDEV_JOIN,
  NETDEV_CHANGEUPPER,
  NETDEV_RESEND_IGMP,
  NETDEV_PRECHANGEMTU,  // before the change; a callback may veto it
};

// What a netdevice notifier receives as its data pointer. Events that carry
// more embed it first.
struct netdev_notifier_info {
  struct net_device *dev;
  struct netlink_ext_ack *extack;
};

struct netdev_notifier_info_ext {
  struct netdev_notifier_info info;
  union {
    u32 mtu;  // NETDEV_CHANGEMTU: the MTU before the change
  } ext;
};

struct netdev_notifier_change_info {
  struct netdev_notifier_info info;
  unsigned int flags_changed;  // NETDEV_CHANGE: the IFF_* bits that changed
};

static inline struct net_device *netdev_notifier_info_to_dev(const void *ptr) {
  return static_cast<const struct netdev_notifier_info *>(ptr)->dev;
}
static inline struct netlink_ext_ack *netdev_notifier_info_to_extack(const void *ptr) {
  return static_cast<const struct netdev_notifier_info *>(ptr)->extack;
}

// --- the device
enum netdev_reg_state : u8 {
  NETREG_UNINITIALIZED = 0,
  NETREG_REGISTERED,     // on the list, visible to lookups
  NETREG_UNREGISTERING,  // off the list, waiting for the todo
  NETREG_UNREGISTERED,   // the todo is done with it
};

// dev->priv_flags: what kind of device this is, beyond IFF_*.
enum netdev_priv_flags : unsigned int {
  IFF_802_1Q_VLAN = 1u << 0,
  IFF_EBRIDGE = 1u << 1,
  IFF_BONDING = 1u << 2,
  IFF_MACVLAN_PORT = 1u << 8,
  IFF_BRIDGE_PORT = 1u << 9,
  IFF_OVS_DATAPATH = 1u << 10,
  IFF_MACVLAN = 1u << 16,
  IFF_OPENVSWITCH = 1u << 20,
  IFF_TEAM = 1u << 22,
};

// Link type operations, as the link's creator (rtnetlink) offers them.
struct rtnl_link_ops {
  const char *kind;
  // Queues dev on head with unregister_netdevice_queue(); RTNL held.
  // NULL: the link type cannot be deleted.
  void (*dellink)(struct net_device *dev, struct list_head *head);
};

// The interface alias, replaced as a whole and freed after a grace period.
struct dev_ifalias {
  struct rcu_head rcuhead;
  char ifalias[];
};

struct net_device {
  char name[IFNAMSIZ];
  struct dev_ifalias __rcu *ifalias;  // NULL: no alias
  int ifindex;                        // > 0 once registered; set before registration to ask for one
  unsigned int flags;                 // IFF_* (UAPI); RTNL writers, READ_ONCE readers
  unsigned int priv_flags;            // enum netdev_priv_flags
  unsigned int mtu;                   // RTNL writers, READ_ONCE readers
  unsigned int min_mtu;
  unsigned int max_mtu;  // 0: no upper bound
  unsigned short type;   // ARPHRD_*
  // NETIF_F_*: what the driver offloads (dev_queue_xmit does the rest).
  netdev_features_t features;
  unsigned short hard_header_len;
  unsigned short needed_headroom;
  unsigned short needed_tailroom;
  unsigned char addr_len;
  unsigned char dev_addr[MAX_ADDR_LEN];
  unsigned char broadcast[MAX_ADDR_LEN];

  enum netdev_reg_state reg_state;
  bool needs_free_netdev;                           // the todo frees the device
  bool dismantle;                                   // unregistration has begun
  void (*priv_destructor)(struct net_device *dev);  // called by the todo before any free
  const struct rtnl_link_ops *rtnl_link_ops;        // may be NULL

  struct list_head dev_list;  // net->dev_base_head (RCU)
  struct netdev_hnode name_hlist;
  struct netdev_hnode index_hlist;
  struct list_head unreg_list;  // a kill list being unregistered
  struct list_head close_list;  // the devices of a kill list being closed
  struct list_head todo_list;   // the unregistration todo
  atomic_t dev_refcnt;
  struct net *nd_net;

  // Packet side. The files that implement transmit, receive and the ingress
  // hooks own these; this file only keeps them NULL.
  const struct net_device_ops *netdev_ops;  // set by the driver before registration
  struct nf_hook_entries __rcu *nf_hooks_ingress;
  struct in_device __rcu *ip_ptr;  // from NETDEV_REGISTER to NETDEV_UNREGISTER (IPv4 layer)
  void *ml_priv;
  atomic_long_t rx_dropped;  // frames the receive path dropped (no handler took them, or a hook)
  atomic_long_t tx_dropped;  // frames dev_queue_xmit could not hand to the driver

  size_t priv_size;  // bytes of driver-private area after the struct
};

#define NETDEV_ALIGN 32

static inline void *netdev_priv(const struct net_device *dev) {
  return (char *)dev + ALIGN(sizeof(struct net_device), (size_t)NETDEV_ALIGN);
}

static inline struct net *dev_net(const struct net_device *dev) { return dev->nd_net; }
static inline void dev_net_set(struct net_device *dev, struct net *net) { dev->nd_net = net; }

static inline bool netif_running(const struct net_device *dev) { return READ_ONCE(dev->flags) & IFF_UP; }
static inline bool netif_is_bridge_master(const struct net_device *dev) { return dev->priv_flags & IFF_EBRIDGE; }
static inline bool netif_is_bridge_port(const struct net_device *dev) { return dev->priv_flags & IFF_BRIDGE_PORT; }
static inline bool netif_is_ovs_master(const struct net_device *dev) { return dev->priv_flags & IFF_OPENVSWITCH; }
static inline bool netif_is_macvlan(const struct net_device *dev) { return dev->priv_flags & IFF_MACVLAN; }
static inline bool is_vlan_dev(const struct net_device *dev) { return dev->priv_flags & IFF_802_1Q_VLAN; }

// --- allocation. The name may hold one "%d", replaced at registration by
// the lowest free unit number. sizeof_priv bytes of zeroed private area
// follow the device (netdev_priv). setup runs before return (ether_setup for
// Ethernet). Defaults before setup: nd_net = &init_net, count 1. Returns NULL
// when out of memory or when the name does not fit IFNAMSIZ.
struct net_device *alloc_netdev(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                void (*setup)(struct net_device *dev));
// Frees an unregistered (or never registered) device and its alias. On a
// device still being unregistered it only sets needs_free_netdev: the todo
// frees it. A registered device is a caller bug: reported, not freed.
void free_netdev(struct net_device *dev);

// --- registration (RTNL held unless the name says otherwise)
// -EINVAL: not NETREG_UNINITIALIZED, invalid name or format, addr_len too
// large, negative ifindex; -EEXIST: name taken; -ENFILE: no unit number
// left for "%d"; -EBUSY: the requested ifindex is taken; else the errno a
// NETDEV_REGISTER callback vetoed with (the device is then unregistered
// again and needs_free_netdev cleared: the caller frees it). On success the
// device is on the list and NETDEV_REGISTER (then NETDEV_UP if IFF_UP) went
// to every notifier.
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
// head NULL: unregister now; else move dev onto the kill list head.
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
// Unregisters every device on the kill list (left empty): NETDEV_GOING_DOWN
// and NETDEV_DOWN for those up, off the list, one grace period, then
// NETDEV_UNREGISTER for each, and onto the todo that rtnl_unlock() runs.
void unregister_netdevice_many(struct list_head *head);
static inline void unregister_netdevice(struct net_device *dev) { unregister_netdevice_queue(dev, nullptr); }
void unregister_netdev(struct net_device *dev);
// RTNL's release: snapshots the todo, drops the mutex and finishes the
// unregistrations. rtnl_unlock() is this; __rtnl_unlock() only drops it.
void netdev_run_todo(void);
void __rtnl_unlock(void);

static inline bool dev_valid_name(const char *name) {
  if (*name == '\0') return false;
  if (strnlen(name, IFNAMSIZ) == IFNAMSIZ) return false;
  if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
  for (; *name; name++)
    if (*name == '/' || *name == ':' || *name == ' ' || (*name >= '\t' && *name <= '\r')) return false;
  return true;
}

// --- references
namespace kern {
void netdev_refcnt_bad(struct net_device *dev);  // an unbalanced dev_put
}

static inline void dev_hold(struct net_device *dev) {
  if (dev) __atomic_fetch_add(&dev->dev_refcnt.counter, 1, __ATOMIC_RELAXED);
}
// Release order: what the holder did with the device happens before the
// todo (which reads the count with acquire) frees it.
static inline void dev_put(struct net_device *dev) {
  if (dev && unlikely(__atomic_fetch_sub(&dev->dev_refcnt.counter, 1, __ATOMIC_RELEASE) <= 1))
    kern::netdev_refcnt_bad(dev);
}
static inline int netdev_refcnt_read(const struct net_device *dev) {
  return __atomic_load_n(&dev->dev_refcnt.counter, __ATOMIC_ACQUIRE);
}
// The kernel's tracked forms; references are not tracked individually here.
struct netdevice_tracker {};
static inline void netdev_hold(struct net_device *dev, netdevice_tracker *, gfp_t) { dev_hold(dev); }
static inline void netdev_put(struct net_device *dev, netdevice_tracker *) { dev_put(dev); }

// --- walks. for_each_netdev/_safe: RTNL held (the _safe form allows
// queueing the current device on a kill list or unregistering it).
// for_each_netdev_rcu: inside rcu_read_lock.
#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_safe(net, d, n) list_for_each_entry_safe(d, n, &(net)->dev_base_head, dev_list)
#define for_each_netdev_rcu(net, d) list_for_each_entry_rcu(d, &(net)->dev_base_head, dev_list)

// --- lookups. Names compare over at most IFNAMSIZ bytes. The __ forms need
// RTNL, the _rcu forms a read section; the plain forms take a reference the
// caller drops with dev_put. All return NULL when there is no such device.
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);

// --- configuration (RTNL held)
// -EINVAL outside [min_mtu, max_mtu] (max_mtu 0: unbounded); a
// NETDEV_PRECHANGEMTU veto returns its errno; same MTU: 0, no event. Sends
// NETDEV_CHANGEMTU; a CHANGEMTU veto restores the old MTU (announced again)
// and returns the errno.
int dev_set_mtu(struct net_device *dev, int new_mtu);
// RTNL. Renames a registered device that is down (NETDEV_CHANGENAME; a
// notifier's veto puts the old name back). 0 when the name is its own
// already; -EBUSY when the device is up, -EINVAL for an invalid name, -EEXIST
// when another device has it, -ENODEV when the device is not registered. Readers of dev->name outside RTNL may see the
// change at any point, as in the kernel without its rename sequence.
int dev_change_name(struct net_device *dev, const char *newname);
int dev_validate_mtu(struct net_device *dev, int mtu, struct netlink_ext_ack *extack);
// Replaces the alias (len 0 removes it); readers see the old or the new one
// whole. Returns len, -EINVAL for len >= IFALIASZ, -ENOMEM. Needs no RTNL.
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
// Copies the alias into name (NUL-terminated); returns its length, 0 if none.
int dev_get_alias(const struct net_device *dev, char *name, size_t len);
// Up and down. dev_open: NETDEV_PRE_UP (may veto), IFF_UP, NETDEV_UP.
// dev_close: NETDEV_GOING_DOWN, IFF_UP cleared, NETDEV_DOWN. Both are no-ops
// when the device is already in that state, and need a registered device
// (-ENODEV for dev_open otherwise).
int dev_open(struct net_device *dev, struct netlink_ext_ack *extack);
void dev_close(struct net_device *dev);
// Sets the user-changeable IFF_* bits (IFF_UP through dev_open/dev_close);
// other changes go out as NETDEV_CHANGE while the device is up.
int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
unsigned int dev_get_flags(const struct net_device *dev);
// Carrier: IFF_LOWER_UP (and IFF_RUNNING with it) in dev->flags. A change
// sends NETDEV_CHANGE (flags_changed 0) while the device is registered and
// up, as the kernel's link watch does; RTNL held here, since kern sends it
// at once rather than from a later work item.
static inline bool netif_carrier_ok(const struct net_device *dev) { return READ_ONCE(dev->flags) & IFF_LOWER_UP; }
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);

// --- the netdevice notifier chain
// Take RTNL. Registering replays NETDEV_REGISTER (and NETDEV_UP for devices
// that are up) for every existing device to nb alone; a veto during the
// replay rolls it back (NETDEV_UNREGISTER for the devices already seen) and
// returns the errno. Unregistering replays NETDEV_GOING_DOWN + NETDEV_DOWN
// (devices up) and NETDEV_UNREGISTER to nb alone. -EEXIST / -ENOENT for a
// block already / not on the chain.
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
// RTNL held. Returns the chain's last value (see notifier_to_errno).
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info);

// === packet side (kern/net/dev_io.cpp) =====================================
// Transmit. A driver's ndo_start_xmit answers NETDEV_TX_OK when it took
// the frame (sent or freed), or NETDEV_TX_BUSY when it did not (the frame
// is still the caller's). These devices have no queue to hold a frame back
// for later: a pushed-back frame is dropped and counted in tx_dropped.
typedef enum netdev_tx {
  NETDEV_TX_OK = 0x00,
  NETDEV_TX_BUSY = 0x10,
} netdev_tx_t;

#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01  // the frame was dropped
#define NET_XMIT_CN 0x02    // congestion notification
#define NET_XMIT_MASK 0x0f
#define net_xmit_eval(e) ((e) == NET_XMIT_CN ? 0 : (e))
#define net_xmit_errno(e) ((e) != NET_XMIT_CN ? -ENOBUFS : 0)

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

struct net_device_ops {
  netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
};

// Queues a frame for transmission on skb->dev (skb->data at the MAC header).
// The device never offloads VLAN insertion: an out-of-band tag is written
// into the frame first (__vlan_hwaccel_push_inside). Then the frame is
// made fit for what dev->features offload, as the kernel's validate_xmit
// step does: a GSO frame whose type the device cannot segment (or whose
// protocol it cannot checksum) is segmented in software (skb_gso_segment,
// each segment handed to the driver in order); a CHECKSUM_PARTIAL frame
// whose protocol the device cannot checksum is completed (skb_checksum_help).
// Consumes the frame on every path; every frame that does not reach the
// driver (every remaining segment, when it pushes back) counts in
// tx_dropped. Returns NET_XMIT_SUCCESS when the driver took everything;
// NET_XMIT_DROP when the device has no transmit operation or the frame
// could not be segmented or checksummed; -ENETDOWN when the device is not
// up or the driver pushed back; -ENOMEM when the tag could not be written
// (no private headroom).
// Any context; runs the driver with bottom halves disabled under RCU.
int dev_queue_xmit(struct sk_buff *skb);

// Receive. A protocol handler, registered for one EtherType (network order)
// or for every frame (htons(ETH_P_ALL): a tap, given a clone), on one device
// or on all (dev NULL). func owns the frame it is given: it frees or keeps
// it. Handlers run in softirq context inside the receive path's RCU read
// section, skb->data at the network header.
struct packet_type {
  __be16 type;
  struct net_device *dev;
  int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
  void *af_packet_priv;
  struct list_head list;
};
// Process context. dev_remove_pack waits for a grace period: no CPU runs the
// handler once it returns.
void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);

// The receive path for a frame a device received (skb->dev set). A driver
// has normally called eth_type_trans already (data at the network header);
// a frame whose MAC header was never set (data at the Ethernet header) gets
// it here. Then, with bottom halves disabled and inside one RCU read
// section, as the kernel does: an in-band 802.1Q/802.1ad tag moves out of
// band (skb_vlan_untag), the device's NF_NETDEV_INGRESS hooks run in
// priority order, and an accepted frame goes on to the host's observer
// (kern/host.h set_rx_sink), every ETH_P_ALL tap, and the handlers of its
// EtherType (each but the last given a clone); a frame no handler takes is
// freed and counted in rx_dropped. Consumes the frame. NET_RX_SUCCESS when a
// handler took it or a hook stole it, NET_RX_DROP otherwise.
int netif_receive_skb(struct sk_buff *skb);

// Builds the link-layer header in front of skb->data for an Ethernet device
// (type in host order; saddr NULL: the device's own address). Returns the
// header length, or a negative length when daddr is not known yet (the
// header is still pushed with a zero destination), as eth_header does.
int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                    const void *saddr, unsigned int len);
