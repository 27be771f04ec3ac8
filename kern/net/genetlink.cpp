// The generic netlink core: the family table, dispatch of requests with
// the kernel's rules, acknowledgements, dumps over several reads, the
// controller family, and the host's NETLINK_GENERIC sockets.
//
// Locks, outermost first: cb_lock (a reader per request being handled, the
// writer for family registration), a socket's cb_mutex (one dump step of
// that socket at a time), genl_mutex (callbacks of families without
// parallel_ops), then RTNL as handlers take it. sock_mu guards the socket
// table and each socket's queue; nothing is called under it.
#include <array>
#include <climits>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "kern/genetlink.h"
#include "kern/host.h"
#include "kern/module.h"
#include "kern/netdevice.h"
#include "kern/slab.h"

DEFINE_MUTEX(genl_mutex);

void genl_lock(void) { mutex_lock(&genl_mutex); }
void genl_unlock(void) { mutex_unlock(&genl_mutex); }
bool lockdep_genl_is_held(void) { return mutex_held_by_me(&genl_mutex); }

namespace {

// GENL_ID_CTRL and the two fixed ids after it are taken; ids are handed
// out cyclically above them.
constexpr int kStartAlloc = GENL_ID_PMCRAID + 1;
constexpr int kMaxId = 1023;

std::shared_mutex cb_lock;
const struct genl_family *families[kMaxId + 1];  // by id; writers hold cb_lock exclusively
int next_id = kStartAlloc;

// --- sockets
// What a socket's receive queue may hold, as the kernel bounds it: the
// charge of everything queued (rmem) against rcvbuf. A unicast from the
// kernel side (a reply, an acknowledgement) finds room while rmem is at most
// rcvbuf, else it is dropped and the socket overruns: ENOBUFS is set once and
// the socket stays congested, dropping every unicast, until a read empties
// the queue. Dump parts are queued whatever the room, but the next part is
// made only while rmem is at most half of rcvbuf.
struct nl_sock {
  u32 portid;
  struct net *net;
  bool net_admin;
  bool cap_ack;
  bool no_enobufs;
  unsigned int dump_size;
  size_t rcvbuf;
  std::deque<struct sk_buff *> queue;  // sock_mu
  size_t rmem = 0;                     // sock_mu: charge of the queue
  bool congested = false;              // sock_mu
  unsigned long drops = 0;             // sock_mu
  int sk_err = 0;                      // sock_mu

  std::mutex cb_mutex;  // the dump state below
  bool cb_running = false;
  int dump_done_errno = 0;
  struct netlink_callback cb {};
};

// The kernel's default receive buffer (net.core.rmem_default).
constexpr size_t kNetlinkRcvbufDefault = 212992;

std::mutex sock_mu;
std::vector<nl_sock *> socks;  // sock_mu
u32 next_portid = 1000;        // sock_mu

struct net *net_or_init(struct net *net) {
  return net ? net : &init_net;
}

nl_sock *find_sock_locked(struct net *net, u32 portid) {
  for (nl_sock *s : socks)
    if (s->portid == portid && net_eq(s->net, net)) return s;
  return nullptr;
}

// What a queued skb costs its receiver: its truesize, after the trim the
// kernel's unicast makes of a buffer that is mostly unused tailroom (the head
// shrunk to what the data needs, as netlink_trim does).
size_t rmem_charge(const struct sk_buff *skb) {
  size_t truesize = skb->truesize;
  size_t unused = skb->end - skb->tail;
  if (unused * 2 < truesize) return truesize;
  return truesize - skb->end + SKB_DATA_ALIGN((size_t)skb->tail);
}

void queue_locked(nl_sock *s, struct sk_buff *skb) {
  s->rmem += rmem_charge(skb);
  s->queue.push_back(skb);
}

// A part of a dump: queued whatever the room (consumed).
void deliver(nl_sock *s, struct sk_buff *skb) {
  std::lock_guard<std::mutex> g(sock_mu);
  queue_locked(s, skb);
}

// A unicast from the kernel side (consumed): queued while there is room,
// else dropped with -EAGAIN, the sender never waiting; the first drop of a
// congestion sets ENOBUFS on the receiver (unless it asked for none).
int unicast_locked(nl_sock *s, struct sk_buff *skb) {
  if (s->rmem > s->rcvbuf || s->congested) {
    if (!s->no_enobufs && !s->congested) {
      s->congested = true;
      s->sk_err = -ENOBUFS;
    }
    s->drops++;
    kfree_skb(skb);
    return -EAGAIN;
  }
  queue_locked(s, skb);
  return 0;
}

int unicast(nl_sock *s, struct sk_buff *skb) {
  std::lock_guard<std::mutex> g(sock_mu);
  return unicast_locked(s, skb);
}

size_t rmem_of(nl_sock *s) {
  std::lock_guard<std::mutex> g(sock_mu);
  return s->rmem;
}

void set_sock_err(nl_sock *s, int err) {
  std::lock_guard<std::mutex> g(sock_mu);
  s->sk_err = err;
}

// --- families
const struct genl_family *find_byid(int id) {
  if (id < GENL_ID_CTRL || id > kMaxId) return nullptr;
  return families[id];
}

const struct genl_family *find_byname(const char *name) {
  for (const struct genl_family *f : families)
    if (f && strncmp(f->name, name, GENL_NAMSIZ) == 0) return f;
  return nullptr;
}

const struct genl_ops *get_cmd(u8 cmd, const struct genl_family *family) {
  for (unsigned int i = 0; i < family->n_ops; i++)
    if (family->ops[i].cmd == cmd) return &family->ops[i];
  return nullptr;
}

int validate_ops(const struct genl_family *family) {
  if (family->n_ops && !family->ops) return -EINVAL;
  for (unsigned int i = 0; i < family->n_ops; i++) {
    const struct genl_ops *op = &family->ops[i];
    if (!op->doit && !op->dumpit) return -EINVAL;
    for (unsigned int j = i + 1; j < family->n_ops; j++)
      if (op->cmd == family->ops[j].cmd) return -EINVAL;
  }
  return 0;
}

// --- acknowledgements: an NLMSG_ERROR carrying err and the request's
// header (errors without cap_ack: the whole request).
void ack(nl_sock *s, const struct sk_buff *in_skb, const struct nlmsghdr *nlh, int err) {
  int payload = (int)sizeof(struct nlmsgerr);
  int flags = 0;
  if (err && !s->cap_ack) payload += nlmsg_len(nlh);
  else flags |= NLM_F_CAPPED;
  struct sk_buff *skb = nlmsg_new((size_t)payload, GFP_KERNEL);
  if (!skb) {
    set_sock_err(s, -ENOBUFS);
    return;
  }
  struct nlmsghdr *rep = nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, payload, flags);
  struct nlmsgerr *errmsg = (struct nlmsgerr *)nlmsg_data(rep);
  errmsg->error = err;
  memcpy(&errmsg->msg, nlh, payload > (int)sizeof(*errmsg) ? nlh->nlmsg_len : sizeof(*nlh));
  nlmsg_end(skb, rep);
  unicast(s, skb);
}

// --- dumps
struct dump_control {
  int (*start)(struct netlink_callback *cb);
  int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
  int (*done)(struct netlink_callback *cb);
  void *data;
  struct module *module;
};

// The callbacks of a family without parallel_ops run under genl_mutex.
int lock_start(struct netlink_callback *cb) {
  const struct genl_ops *ops = (const struct genl_ops *)cb->data;
  if (!ops->start) return 0;
  genl_lock();
  int rc = ops->start(cb);
  genl_unlock();
  return rc;
}
int lock_dumpit(struct sk_buff *skb, struct netlink_callback *cb) {
  const struct genl_ops *ops = (const struct genl_ops *)cb->data;
  genl_lock();
  int rc = ops->dumpit(skb, cb);
  genl_unlock();
  return rc;
}
int lock_done(struct netlink_callback *cb) {
  const struct genl_ops *ops = (const struct genl_ops *)cb->data;
  if (!ops->done) return 0;
  genl_lock();
  int rc = ops->done(cb);
  genl_unlock();
  return rc;
}
int plain_start(struct netlink_callback *cb) {
  const struct genl_ops *ops = (const struct genl_ops *)cb->data;
  return ops->start ? ops->start(cb) : 0;
}
int plain_dumpit(struct sk_buff *skb, struct netlink_callback *cb) {
  const struct genl_ops *ops = (const struct genl_ops *)cb->data;
  return ops->dumpit(skb, cb);
}
int plain_done(struct netlink_callback *cb) {
  const struct genl_ops *ops = (const struct genl_ops *)cb->data;
  return ops->done ? ops->done(cb) : 0;
}

// Ends the dump of s (cb_mutex held): done callback, module reference and
// request released.
void dump_finish(nl_sock *s) {
  if (s->cb.done) s->cb.done(&s->cb);
  s->cb_running = false;
  module_put(s->cb.module);
  consume_skb(s->cb.skb);
  memset(&s->cb, 0, sizeof(s->cb));
}

// One part of the running dump of s (cb_mutex held): a buffer with room for
// dump_size bytes, filled by the dumper while it reports progress; when it
// reports the end (0) or an error, NLMSG_DONE carrying that value follows
// in the same buffer if there is room, else in the next part.
// A full receiver gets no part (-ENOBUFS); the dump stays running and goes
// on when reads make room.
int dump_step(nl_sock *s) {
  if (!s->cb_running) return 0;
  if (rmem_of(s) >= s->rcvbuf) return -ENOBUFS;
  struct sk_buff *skb = alloc_skb(s->dump_size, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  skb_reserve(skb, skb_tailroom(skb) - (int)s->dump_size);
  if (s->dump_done_errno > 0) s->dump_done_errno = s->cb.dump(skb, &s->cb);
  if (s->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size(sizeof(s->dump_done_errno))) {
    deliver(s, skb);
    return 0;
  }
  struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(s->cb.skb).portid, s->cb.nlh->nlmsg_seq, NLMSG_DONE,
                                   sizeof(s->dump_done_errno), NLM_F_MULTI | s->cb.answer_flags);
  memcpy(nlmsg_data(nlh), &s->dump_done_errno, sizeof(s->dump_done_errno));
  deliver(s, skb);
  dump_finish(s);
  return 0;
}

// Starts a dump for the request nlh of skb: -EBUSY while one runs. Returns
// -EINTR when started (no acknowledgement follows), else the error.
int dump_start(nl_sock *s, struct sk_buff *skb, const struct nlmsghdr *nlh, const dump_control &c) {
  std::lock_guard<std::mutex> g(s->cb_mutex);
  if (s->cb_running) return -EBUSY;
  if (!try_module_get(c.module)) return -EPROTONOSUPPORT;
  memset(&s->cb, 0, sizeof(s->cb));
  s->cb.dump = c.dump;
  s->cb.done = c.done;
  s->cb.nlh = nlh;
  s->cb.data = c.data;
  s->cb.module = c.module;
  s->cb.skb = skb_get(skb);
  if (c.start) {
    int err = c.start(&s->cb);
    if (err) {
      module_put(c.module);
      kfree_skb(skb);
      memset(&s->cb, 0, sizeof(s->cb));
      return err;
    }
  }
  s->cb_running = true;
  s->dump_done_errno = INT_MAX;
  int err = dump_step(s);
  return err ? err : -EINTR;
}

// --- dispatch of one request to its family
int family_rcv_msg(nl_sock *s, const struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh,
                   struct netlink_ext_ack *extack) {
  struct net *net = NETLINK_CB(skb).net;
  if (!family->netnsok && !net_eq(net, &init_net)) return -ENOENT;

  int hdrlen = GENL_HDRLEN + (int)family->hdrsize;
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) return -EINVAL;

  struct genlmsghdr *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
  const struct genl_ops *ops = get_cmd(hdr->cmd, family);
  if (!ops) return -EOPNOTSUPP;
  if ((ops->flags & (GENL_ADMIN_PERM | GENL_UNS_ADMIN_PERM)) && !netlink_capable(skb, CAP_NET_ADMIN)) return -EPERM;

  if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
    if (!ops->dumpit) return -EOPNOTSUPP;
    if (!(ops->validate & GENL_DONT_VALIDATE_DUMP) && family->maxattr) {
      unsigned int validate =
          (ops->validate & GENL_DONT_VALIDATE_DUMP_STRICT) ? NL_VALIDATE_LIBERAL : NL_VALIDATE_STRICT;
      int rc = __nla_validate(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), (int)family->maxattr,
                              family->policy, validate, extack);
      if (rc) return rc;
    }
    dump_control c{};
    c.data = (void *)ops;
    c.module = family->module;
    if (!family->parallel_ops) {
      c.start = lock_start;
      c.dump = lock_dumpit;
      c.done = lock_done;
      // The dump's callbacks take genl_mutex themselves.
      genl_unlock();
      int rc = dump_start(s, skb, nlh, c);
      genl_lock();
      return rc;
    }
    c.start = plain_start;
    c.dump = plain_dumpit;
    c.done = plain_done;
    return dump_start(s, skb, nlh, c);
  }

  if (!ops->doit) return -EOPNOTSUPP;

  struct nlattr **attrbuf = nullptr;
  if (family->maxattr && family->parallel_ops) {
    attrbuf = (struct nlattr **)kcalloc(family->maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL);
    if (!attrbuf) return -ENOMEM;
  } else {
    attrbuf = family->attrbuf;
  }
  int err = 0;
  if (attrbuf) {
    unsigned int validate = (ops->validate & GENL_DONT_VALIDATE_STRICT) ? NL_VALIDATE_LIBERAL : NL_VALIDATE_STRICT;
    err = __nlmsg_parse(nlh, hdrlen, attrbuf, (int)family->maxattr, family->policy, validate, extack);
  }
  if (!err) {
    struct genl_info info {};
    info.snd_seq = nlh->nlmsg_seq;
    info.snd_portid = NETLINK_CB(skb).portid;
    info.nlhdr = nlh;
    info.genlhdr = hdr;
    info.userhdr = (unsigned char *)hdr + GENL_HDRLEN;
    info.attrs = attrbuf;
    info.extack = extack;
    info._net = net;
    if (family->pre_doit) err = family->pre_doit(ops, skb, &info);
    if (!err) {
      err = ops->doit(skb, &info);
      if (family->post_doit) family->post_doit(ops, skb, &info);
    }
  }
  if (family->parallel_ops) kfree(attrbuf);
  return err;
}

int genl_rcv_msg(nl_sock *s, struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack) {
  const struct genl_family *family = find_byid(nlh->nlmsg_type);
  if (!family) return -ENOENT;
  if (!family->parallel_ops) genl_lock();
  int err = family_rcv_msg(s, family, skb, nlh, extack);
  if (!family->parallel_ops) genl_unlock();
  return err;
}

// Every whole message of skb in turn. Returns false when bytes remain that
// are no whole message (they are dropped unanswered).
bool rcv_skb(nl_sock *s, struct sk_buff *skb) {
  while (skb->len >= (unsigned int)nlmsg_total_size(0)) {
    struct nlmsghdr *nlh = nlmsg_hdr(skb);
    if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len) return false;
    int err = 0;
    bool started_dump = false;
    // Only requests are handled; control messages are only acknowledged.
    if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
      struct netlink_ext_ack extack {};
      err = genl_rcv_msg(s, skb, nlh, &extack);
      if (err == -EINTR) {
        started_dump = true;
        err = 0;
      }
    }
    if (!started_dump && ((nlh->nlmsg_flags & NLM_F_ACK) || err)) ack(s, skb, nlh, err);
    unsigned int msglen = NLMSG_ALIGN(nlh->nlmsg_len);
    if (msglen > skb->len) msglen = skb->len;
    skb_pull(skb, msglen);
  }
  return skb->len == 0;
}

// --- the controller
int ctrl_fill_info(const struct genl_family *family, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd);

int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info);
int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb);

constexpr struct nla_policy make_ctrl_policy_entry(int type) {
  switch (type) {
    case CTRL_ATTR_FAMILY_ID: return {NLA_U16, 0, 0, nullptr};
    case CTRL_ATTR_FAMILY_NAME: return {NLA_NUL_STRING, 0, GENL_NAMSIZ - 1, nullptr};
    default: return {};
  }
}
template <size_t... I>
constexpr std::array<struct nla_policy, sizeof...(I)> make_ctrl_policy(std::index_sequence<I...>) {
  return {make_ctrl_policy_entry((int)I)...};
}
constexpr auto ctrl_policy = make_ctrl_policy(std::make_index_sequence<CTRL_ATTR_MAX + 1>{});

const struct genl_ops ctrl_ops[] = {
    {.doit = ctrl_getfamily,
     .dumpit = ctrl_dumpfamily,
     .cmd = CTRL_CMD_GETFAMILY,
     .validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
};

struct nlattr *ctrl_attrbuf[CTRL_ATTR_MAX + 1];

// Every member named: gcc's -Wmissing-field-initializers does not see the
// defaults of this record through designated initializers.
struct genl_family genl_ctrl = {
    .id = GENL_ID_CTRL,
    .hdrsize = 0,
    .name = "nlctrl",
    .version = 0x2,
    .maxattr = CTRL_ATTR_MAX,
    .netnsok = true,
    .parallel_ops = false,
    .policy = ctrl_policy.data(),
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .mcast_bind = nullptr,
    .mcast_unbind = nullptr,
    .attrbuf = ctrl_attrbuf,
    .ops = ctrl_ops,
    .mcgrps = nullptr,
    .n_ops = ARRAY_SIZE(ctrl_ops),
    .n_mcgrps = 0,
    .mcgrp_offset = 0,
    .module = nullptr,
};

// The controller is there from the start.
[[maybe_unused]] const bool ctrl_registered = (families[GENL_ID_CTRL] = &genl_ctrl, true);

int ctrl_fill_info(const struct genl_family *family, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd) {
  void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
  if (!hdr) return -EMSGSIZE;
  if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
      nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) || nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
      nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) || nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
    goto nla_put_failure;
  if (family->n_ops) {
    struct nlattr *nla_ops = nla_nest_start_noflag(skb, CTRL_ATTR_OPS);
    if (!nla_ops) goto nla_put_failure;
    for (unsigned int i = 0; i < family->n_ops; i++) {
      const struct genl_ops *op = &family->ops[i];
      u32 op_flags = op->flags;
      if (op->dumpit) op_flags |= GENL_CMD_CAP_DUMP;
      if (op->doit) op_flags |= GENL_CMD_CAP_DO;
      if (family->policy) op_flags |= GENL_CMD_CAP_HASPOL;
      struct nlattr *nest = nla_nest_start_noflag(skb, (int)i + 1);
      if (!nest) goto nla_put_failure;
      if (nla_put_u32(skb, CTRL_ATTR_OP_ID, op->cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
        goto nla_put_failure;
      nla_nest_end(skb, nest);
    }
    nla_nest_end(skb, nla_ops);
  }
  genlmsg_end(skb, hdr);
  return 0;

nla_put_failure:
  genlmsg_cancel(skb, hdr);
  return -EMSGSIZE;
}

int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info) {
  (void)skb;
  const struct genl_family *res = nullptr;
  int err = -EINVAL;
  if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
    res = find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
    err = -ENOENT;
  }
  if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
    const struct nlattr *name = info->attrs[CTRL_ATTR_FAMILY_NAME];
    char buf[GENL_NAMSIZ];
    // Liberal validation: the payload need not carry its NUL.
    if (nla_strscpy(buf, name, sizeof(buf)) < 0) return -ENOENT;
    res = find_byname(buf);
    err = -ENOENT;
  }
  if (!res) return err;
  if (!res->netnsok && !net_eq(genl_info_net(info), &init_net)) return -ENOENT;
  struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (!msg) return -ENOBUFS;
  if (ctrl_fill_info(res, info->snd_portid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY) < 0) {
    nlmsg_free(msg);
    return -ENOBUFS;
  }
  return genlmsg_reply(msg, info);
}

int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb) {
  struct net *net = NETLINK_CB(cb->skb).net;
  long skip = cb->args[0];
  long n = 0;
  for (const struct genl_family *f : families) {
    if (!f) continue;
    if (!f->netnsok && !net_eq(net, &init_net)) continue;
    if (n++ < skip) continue;
    if (ctrl_fill_info(f, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb, CTRL_CMD_NEWFAMILY) < 0) {
      n--;
      break;
    }
  }
  cb->args[0] = n;
  return (int)skb->len;
}

}  // namespace

// --- families
int genl_register_family(struct genl_family *family) {
  int err = validate_ops(family);
  if (err) return err;
  if (strnlen(family->name, GENL_NAMSIZ) == GENL_NAMSIZ || !family->name[0]) return -EINVAL;
  std::unique_lock<std::shared_mutex> all(cb_lock);
  genl_lock();
  if (find_byname(family->name)) {
    err = -EEXIST;
    goto out;
  }
  if (family->maxattr && !family->parallel_ops) {
    family->attrbuf = (struct nlattr **)kcalloc(family->maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL);
    if (!family->attrbuf) {
      err = -ENOMEM;
      goto out;
    }
  } else {
    family->attrbuf = nullptr;
  }
  {
    int id = 0;
    for (int i = 0; i <= kMaxId - kStartAlloc; i++) {
      int cand = kStartAlloc + (next_id - kStartAlloc + i) % (kMaxId - kStartAlloc + 1);
      if (!families[cand]) {
        id = cand;
        break;
      }
    }
    if (!id) {
      kfree(family->attrbuf);
      family->attrbuf = nullptr;
      err = -ENOSPC;
      goto out;
    }
    next_id = id + 1 > kMaxId ? kStartAlloc : id + 1;
    family->id = id;
    family->mcgrp_offset = 0;
    families[id] = family;
  }
out:
  genl_unlock();
  return err;
}

int genl_unregister_family(const struct genl_family *family) {
  std::unique_lock<std::shared_mutex> all(cb_lock);
  genl_lock();
  if (family == &genl_ctrl || !family || find_byid(family->id) != family) {
    genl_unlock();
    return -ENOENT;
  }
  families[family->id] = nullptr;
  genl_unlock();
  struct genl_family *f = const_cast<struct genl_family *>(family);
  kfree(f->attrbuf);
  f->attrbuf = nullptr;
  return 0;
}

void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags, u8 cmd) {
  struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id, GENL_HDRLEN + (int)family->hdrsize, flags);
  if (!nlh) return nullptr;
  struct genlmsghdr *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
  hdr->cmd = cmd;
  hdr->version = (u8)family->version;
  hdr->reserved = 0;
  return (char *)hdr + GENL_HDRLEN;
}

int genlmsg_unicast(struct net *net, struct sk_buff *skb, u32 portid) {
  std::lock_guard<std::mutex> g(sock_mu);
  nl_sock *s = find_sock_locked(net_or_init(net), portid);
  if (!s) {
    kfree_skb(skb);
    return -ECONNREFUSED;
  }
  return unicast_locked(s, skb);
}

// --- the host's sockets
namespace kern::host {

struct netlink_socket::impl : nl_sock {};

netlink_socket::netlink_socket(netlink_opts opts) : p_(new impl) {
  p_->net = net_or_init(opts.net);
  p_->net_admin = opts.net_admin;
  p_->cap_ack = opts.cap_ack;
  p_->dump_size = opts.dump_size ? opts.dump_size : NLMSG_GOODSIZE;
  p_->rcvbuf = opts.rcvbuf ? opts.rcvbuf : kNetlinkRcvbufDefault;
  p_->no_enobufs = opts.no_enobufs;
  std::lock_guard<std::mutex> g(sock_mu);
  u32 portid = opts.portid;
  if (!portid) {
    while (find_sock_locked(p_->net, next_portid)) next_portid++;
    portid = next_portid++;
  } else if (find_sock_locked(p_->net, portid)) {
    report_failure("netlink socket: port id " + std::to_string(portid) + " already bound");
  }
  p_->portid = portid;
  socks.push_back(p_);
}

netlink_socket::~netlink_socket() {
  {
    std::lock_guard<std::mutex> g(sock_mu);
    for (size_t i = 0; i < socks.size(); i++)
      if (socks[i] == p_) {
        socks.erase(socks.begin() + (long)i);
        break;
      }
  }
  {
    std::lock_guard<std::mutex> g(p_->cb_mutex);
    if (p_->cb_running) dump_finish(p_);
  }
  for (struct sk_buff *skb : p_->queue) kfree_skb(skb);
  delete p_;
}

unsigned int netlink_socket::portid() const { return p_->portid; }

int netlink_socket::send(const std::vector<unsigned char> &bytes) {
  struct sk_buff *skb = alloc_skb((unsigned int)bytes.size(), GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  if (!bytes.empty()) skb_put_data(skb, bytes.data(), (unsigned int)bytes.size());
  NETLINK_CB(skb).portid = p_->portid;
  NETLINK_CB(skb).net = p_->net;
  NETLINK_CB(skb).net_admin = p_->net_admin;
  bool whole;
  {
    std::shared_lock<std::shared_mutex> rd(cb_lock);
    whole = rcv_skb(p_, skb);
  }
  consume_skb(skb);
  return whole ? (int)bytes.size() : -EINVAL;
}

bool netlink_socket::recv(std::vector<unsigned char> *out) {
  auto pop = [this]() -> struct sk_buff * {
    std::lock_guard<std::mutex> g(sock_mu);
    if (p_->queue.empty()) return nullptr;
    struct sk_buff *skb = p_->queue.front();
    p_->queue.pop_front();
    p_->rmem -= rmem_charge(skb);
    return skb;
  };
  // The next part of a running dump once the queue has drained to half of
  // rcvbuf; then, as the kernel's receive path ends, an empty queue ends a
  // congestion.
  auto step_if_room = [this]() {
    {
      std::shared_lock<std::shared_mutex> rd(cb_lock);
      std::lock_guard<std::mutex> g(p_->cb_mutex);
      if (p_->cb_running && rmem_of(p_) <= p_->rcvbuf / 2) {
        int err = dump_step(p_);
        if (err) set_sock_err(p_, err);
      }
    }
    std::lock_guard<std::mutex> g(sock_mu);
    if (p_->queue.empty()) p_->congested = false;
  };
  struct sk_buff *skb = pop();
  if (!skb) {
    // Nothing queued while a dump runs (its last step failed): step it
    // here, where the kernel's reader would wait for ever.
    step_if_room();
    skb = pop();
    if (!skb) return false;
  }
  out->assign(skb->data, skb->data + skb->len);
  consume_skb(skb);
  step_if_room();
  return true;
}

std::vector<std::vector<unsigned char>> netlink_socket::recv_all() {
  std::vector<std::vector<unsigned char>> all;
  std::vector<unsigned char> one;
  while (recv(&one)) all.push_back(one);
  return all;
}

bool netlink_socket::dump_running() const {
  std::lock_guard<std::mutex> g(p_->cb_mutex);
  return p_->cb_running;
}

size_t netlink_socket::queued() const {
  std::lock_guard<std::mutex> g(sock_mu);
  return p_->queue.size();
}

size_t netlink_socket::queued_bytes() const { return rmem_of(p_); }

unsigned long netlink_socket::drops() const {
  std::lock_guard<std::mutex> g(sock_mu);
  return p_->drops;
}

int netlink_socket::error() {
  std::lock_guard<std::mutex> g(sock_mu);
  int err = p_->sk_err;
  p_->sk_err = 0;
  return err;
}

std::vector<std::string> genl_families() {
  std::shared_lock<std::shared_mutex> rd(cb_lock);
  std::vector<std::string> names;
  for (const struct genl_family *f : families)
    if (f && f != &genl_ctrl) names.push_back(f->name);
  return names;
}

}  // namespace kern::host
