// Generic netlink: families, their operations and the core that dispatches
// requests to them, with the kernel's names and rules.
//
// Dispatch of a request (a message addressed to a family id), in order:
//   family not found, or not netns-aware and the sender outside init_net: -ENOENT
//   message shorter than the generic header plus the family header: -EINVAL
//   no operation for the command: -EOPNOTSUPP
//   GENL_ADMIN_PERM and the sender without CAP_NET_ADMIN: -EPERM
//   NLM_F_DUMP: no dumpit -EOPNOTSUPP; else attributes validated, the dump starts
//   otherwise: no doit -EOPNOTSUPP; attributes validated into info->attrs; doit
// Validation is strict (netlink.h) unless the operation's `validate` relaxes
// it; a refusal is returned before the handler runs. The result goes back as
// an NLMSG_ERROR acknowledgement when it is an error or the request asked
// for NLM_F_ACK; a started dump is never acknowledged.
//
// Locking. A family without parallel_ops has every doit, start, dumpit and
// done callback run under genl_mutex: its handlers never overlap, they may
// sleep, and they take RTNL inside it (genl_mutex -> RTNL). Registration and
// unregistration take it too, so unregistering waits for a running handler.
// A dump holds a reference to the family's module from start to done.
#pragma once
#include <linux/genetlink.h>

#include "kern/mutex.h"
#include "kern/netlink.h"

struct genl_info;
struct module;

// --- operations
#define GENL_ADMIN_PERM 0x01
#define GENL_CMD_CAP_DO 0x02
#define GENL_CMD_CAP_DUMP 0x04
#define GENL_CMD_CAP_HASPOL 0x08
#define GENL_UNS_ADMIN_PERM 0x10

// What an operation relaxes of strict validation.
enum genl_validate_flags {
  GENL_DONT_VALIDATE_STRICT = 1 << 0,
  GENL_DONT_VALIDATE_DUMP = 1 << 1,
  GENL_DONT_VALIDATE_DUMP_STRICT = 1 << 2,
};

// Members default to zero, so that designated initializers name only what
// they set, as kernel code writes them.
struct genl_ops {
  int (*doit)(struct sk_buff *skb, struct genl_info *info) = nullptr;
  int (*start)(struct netlink_callback *cb) = nullptr;
  int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb) = nullptr;
  int (*done)(struct netlink_callback *cb) = nullptr;
  u8 cmd = 0;
  u8 internal_flags = 0;
  u8 flags = 0;     // GENL_ADMIN_PERM
  u8 validate = 0;  // enum genl_validate_flags
};

struct genl_multicast_group {
  char name[GENL_NAMSIZ];
};

struct genl_family {
  int id;  // set by genl_register_family
  unsigned int hdrsize;
  char name[GENL_NAMSIZ];
  unsigned int version;  // written into every message genlmsg_put builds
  unsigned int maxattr;
  bool netnsok;                     // false: the family exists only in init_net
  bool parallel_ops;                // false: callbacks run one at a time under genl_mutex
  const struct nla_policy *policy;  // maxattr + 1 entries
  int (*pre_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
  void (*post_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
  int (*mcast_bind)(struct net *net, int group);
  void (*mcast_unbind)(struct net *net, int group);
  struct nlattr **attrbuf;  // private: parsed attributes (shared under genl_mutex)
  const struct genl_ops *ops;
  const struct genl_multicast_group *mcgrps;
  unsigned int n_ops;
  unsigned int n_mcgrps;
  unsigned int mcgrp_offset;  // private
  struct module *module;
};

// A request as its doit handler sees it.
struct genl_info {
  u32 snd_seq;
  u32 snd_portid;
  struct nlmsghdr *nlhdr;
  struct genlmsghdr *genlhdr;
  void *userhdr;          // the family header
  struct nlattr **attrs;  // [0..maxattr], NULL where absent
  struct net *_net;
  void *user_ptr[2];
  struct netlink_ext_ack *extack;
};
static inline struct net *genl_info_net(const struct genl_info *info) { return info->_net; }

// Ids come from the dynamic range above the controller's fixed ids, handed
// out cyclically. -EEXIST: a family of that name exists; -EINVAL: an
// operation without doit and dumpit, a command twice, a name that does not
// fit; -ENOMEM; -ENOSPC: no id left.
int genl_register_family(struct genl_family *family);
// Waits for running handlers of the family (genl_mutex). -ENOENT when it is
// not registered.
int genl_unregister_family(const struct genl_family *family);

void genl_lock(void);
void genl_unlock(void);
bool lockdep_genl_is_held(void);

// --- messages
// Puts a message header addressed with portid/seq, the family's id as type,
// the generic header (cmd, the family's version) and the family header;
// returns the family header's position (what genlmsg_end/_cancel take), or
// NULL when it does not fit.
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags, u8 cmd);
static inline struct nlmsghdr *genlmsg_nlhdr(void *user_hdr) {
  return (struct nlmsghdr *)((char *)user_hdr - GENL_HDRLEN - NLMSG_HDRLEN);
}
static inline void *genlmsg_put_reply(struct sk_buff *skb, struct genl_info *info, const struct genl_family *family,
                                      int flags, u8 cmd) {
  return genlmsg_put(skb, info->snd_portid, info->snd_seq, family, flags, cmd);
}
static inline void genlmsg_end(struct sk_buff *skb, void *hdr) { nlmsg_end(skb, genlmsg_nlhdr(hdr)); }
static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr) {
  if (hdr) nlmsg_cancel(skb, genlmsg_nlhdr(hdr));
}
static inline void *genlmsg_data(const struct genlmsghdr *gnlh) { return (unsigned char *)gnlh + GENL_HDRLEN; }
static inline int genlmsg_len(const struct genlmsghdr *gnlh) {
  const struct nlmsghdr *nlh = (const struct nlmsghdr *)((const unsigned char *)gnlh - NLMSG_HDRLEN);
  return (int)nlh->nlmsg_len - GENL_HDRLEN - NLMSG_HDRLEN;
}
static inline int genlmsg_msg_size(int payload) { return GENL_HDRLEN + payload; }
static inline int genlmsg_total_size(int payload) { return NLMSG_ALIGN(genlmsg_msg_size(payload)); }
static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags) {
  return nlmsg_new((size_t)genlmsg_total_size((int)payload), flags);
}

// Sends skb to the socket portid of net (consumed in every case): 0, or
// -ECONNREFUSED when no such socket exists.
int genlmsg_unicast(struct net *net, struct sk_buff *skb, u32 portid);
static inline int genlmsg_reply(struct sk_buff *skb, struct genl_info *info) {
  return genlmsg_unicast(genl_info_net(info), skb, info->snd_portid);
}
