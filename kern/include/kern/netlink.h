// Netlink messages in socket buffers: message headers and attributes with
// the kernel's names and contracts, the attribute policy and its validation,
// and the dump callback.
//
// Wire structures and constants (struct nlmsghdr, struct nlattr,
// struct nlmsgerr, NLM_F_*, NLMSG_*, NLA_*) are the system's UAPI.
//
// Building. A message is put at the tail of an sk_buff: nlmsg_put() reserves
// the header and the family header, the nla_put*() calls append attributes,
// nlmsg_end() writes the final length. Every put checks the tailroom first
// and fails with -EMSGSIZE (nlmsg_put: NULL) without touching the buffer
// when the whole item does not fit; a builder that gives up calls
// nlmsg_cancel(), which trims the buffer back to where the message began.
//
// Parsing. The nla_* readers trust what validation checked: nla_get_u32() on
// an attribute that passed an NLA_U32 policy reads exactly four bytes.
// Lengths come from the wire and are checked by nla_ok() before any use.
#pragma once
#include <linux/capability.h>
#include <linux/netlink.h>
#include <sys/types.h>

#include "kern/kernel.h"
#include "kern/skbuff.h"

struct net;

// --- sizes
// A buffer of this size fits in one page with its shared info, as the
// kernel sizes its netlink buffers.
#define NLMSG_GOODSIZE ((unsigned int)(PAGE_SIZE - SKB_DATA_ALIGN(sizeof(struct skb_shared_info))))
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

// --- the netlink part of an sk_buff's control block: who sent it.
struct netlink_skb_parms {
  u32 portid;  // the sender's port id
  u32 dst_group;
  u32 flags;
  struct net *net;  // the sending socket's network namespace
  bool net_admin;   // the sender holds CAP_NET_ADMIN
};
#define NETLINK_CB(skb) (*(struct netlink_skb_parms *)&((skb)->cb))
static_assert(sizeof(struct netlink_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb), "netlink cb");

// The sender of skb holds cap (only CAP_NET_ADMIN is modelled).
static inline bool netlink_capable(const struct sk_buff *skb, int cap) {
  return cap == CAP_NET_ADMIN && NETLINK_CB(skb).net_admin;
}

// --- extended acknowledgement: what validation says about a refusal. Kept
// for the caller; not sent on the wire.
struct netlink_ext_ack {
  const char *_msg;
  const struct nlattr *bad_attr;
};
#define NL_SET_ERR_MSG(extack, msg)     \
  do {                                  \
    if (extack) (extack)->_msg = (msg); \
  } while (0)
#define NL_SET_BAD_ATTR(extack, attr)        \
  do {                                       \
    if (extack) (extack)->bad_attr = (attr); \
  } while (0)
#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) \
  do {                                         \
    NL_SET_ERR_MSG(extack, msg);               \
    NL_SET_BAD_ATTR(extack, attr);             \
  } while (0)

// --- message headers
static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline int nlmsg_padlen(int payload) { return nlmsg_total_size(payload) - nlmsg_msg_size(payload); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb) { return (struct nlmsghdr *)skb->data; }
static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen) {
  return (struct nlattr *)((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen) { return nlmsg_len(nlh) - NLMSG_ALIGN(hdrlen); }
// A message header that lies wholly inside remaining bytes.
static inline bool nlmsg_ok(const struct nlmsghdr *nlh, int remaining) {
  return remaining >= (int)sizeof(struct nlmsghdr) && nlh->nlmsg_len >= sizeof(struct nlmsghdr) &&
         nlh->nlmsg_len <= (u32)remaining;
}

// A buffer for one message of payload bytes (NLMSG_DEFAULT_SIZE for "a
// page"). NULL when out of memory.
static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags) {
  return alloc_skb((unsigned int)nlmsg_total_size((int)payload), flags);
}
static inline void nlmsg_free(struct sk_buff *skb) { kfree_skb(skb); }

// Reserves a message header with payload bytes of family header (zeroed
// padding); NULL, buffer unchanged, when it does not fit.
struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags);
static inline void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh) {
  nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (unsigned char *)nlh);
}
// Trims the buffer back to mark (a position inside it, or its tail).
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark) {
  if (mark) skb_trim(skb, (unsigned int)((const unsigned char *)mark - skb->data));
}
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }

// --- attributes
static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
static inline bool nla_ok(const struct nlattr *nla, int remaining) {
  return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining) {
  unsigned int totlen = NLA_ALIGN(nla->nla_len);
  *remaining -= (int)totlen;
  return (struct nlattr *)((char *)nla + totlen);
}
#define nla_for_each_attr(pos, head, len, rem) \
  for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)
#define nlmsg_for_each_attr(pos, nlh, hdrlen, rem) \
  nla_for_each_attr(pos, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), rem)

static inline u8 nla_get_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) {
  u16 v;
  memcpy(&v, nla_data(nla), sizeof(v));
  return v;
}
static inline u32 nla_get_u32(const struct nlattr *nla) {
  u32 v;
  memcpy(&v, nla_data(nla), sizeof(v));
  return v;
}
static inline u64 nla_get_u64(const struct nlattr *nla) {
  u64 v;
  memcpy(&v, nla_data(nla), sizeof(v));
  return v;
}
static inline s8 nla_get_s8(const struct nlattr *nla) { return (s8)nla_get_u8(nla); }
static inline s16 nla_get_s16(const struct nlattr *nla) { return (s16)nla_get_u16(nla); }
static inline s32 nla_get_s32(const struct nlattr *nla) { return (s32)nla_get_u32(nla); }
static inline s64 nla_get_s64(const struct nlattr *nla) { return (s64)nla_get_u64(nla); }
static inline __be16 nla_get_be16(const struct nlattr *nla) { return (__be16)nla_get_u16(nla); }
static inline __be32 nla_get_be32(const struct nlattr *nla) { return (__be32)nla_get_u32(nla); }
static inline bool nla_get_flag(const struct nlattr *nla) { return nla != nullptr; }
// Copies at most count bytes of payload; returns how many.
int nla_memcpy(void *dest, const struct nlattr *src, int count);
// Copies the string payload (to its first NUL) into dst, always terminated;
// returns the length copied, or -E2BIG when it was truncated.
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize);
static inline size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize) {
  ssize_t n = nla_strscpy(dst, nla, dstsize);
  return n < 0 ? dstsize - 1 : (size_t)n;
}
int nla_strcmp(const struct nlattr *nla, const char *str);

// Append an attribute: -EMSGSIZE (buffer unchanged) when it does not fit.
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
static inline int nla_put_u8(struct sk_buff *skb, int attrtype, u8 value) { return nla_put(skb, attrtype, 1, &value); }
static inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value) {
  return nla_put(skb, attrtype, 2, &value);
}
static inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value) {
  return nla_put(skb, attrtype, 4, &value);
}
static inline int nla_put_s8(struct sk_buff *skb, int attrtype, s8 value) { return nla_put(skb, attrtype, 1, &value); }
static inline int nla_put_s16(struct sk_buff *skb, int attrtype, s16 value) {
  return nla_put(skb, attrtype, 2, &value);
}
static inline int nla_put_s32(struct sk_buff *skb, int attrtype, s32 value) {
  return nla_put(skb, attrtype, 4, &value);
}
static inline int nla_put_be16(struct sk_buff *skb, int attrtype, __be16 value) {
  return nla_put(skb, attrtype, 2, &value);
}
static inline int nla_put_be32(struct sk_buff *skb, int attrtype, __be32 value) {
  return nla_put(skb, attrtype, 4, &value);
}
static inline int nla_put_flag(struct sk_buff *skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }
// The payload is the string with its terminating NUL.
static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str) {
  return nla_put(skb, attrtype, (int)strlen(str) + 1, str);
}
// A 64-bit payload. Where the platform needs 64-bit payloads aligned, a
// 4-byte attribute of type padattr goes first when the payload would
// otherwise sit misaligned; the room check covers both. The target (64-bit
// Arm) reads unaligned words efficiently and pads nothing, which is the
// default here; kern::host::set_nla_align_64bit() switches the other
// platforms' behaviour on.
int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
static inline int nla_put_u64_64bit(struct sk_buff *skb, int attrtype, u64 value, int padattr) {
  return nla_put_64bit(skb, attrtype, 8, &value, padattr);
}
static inline int nla_put_s64(struct sk_buff *skb, int attrtype, s64 value, int padattr) {
  return nla_put_64bit(skb, attrtype, 8, &value, padattr);
}
namespace kern {
bool nla_need_padding_for_64bit(const struct sk_buff *skb);
}
static inline int nla_total_size_64bit(int payload) { return nla_total_size(payload) + nla_total_size(0); }

// Nesting: nla_nest_start() opens a container (NLA_F_NESTED set), NULL when
// it does not fit; nla_nest_end() closes it and returns the buffer's length;
// nla_nest_cancel() trims it away.
struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype);
static inline struct nlattr *nla_nest_start_noflag(struct sk_buff *skb, int attrtype) {
  struct nlattr *nla = nla_nest_start(skb, attrtype);
  if (nla) nla->nla_type &= (u16)~NLA_F_NESTED;
  return nla;
}
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start) {
  start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
  return (int)skb->len;
}
static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start) { nlmsg_trim(skb, start); }

// --- policies
enum {
  NLA_UNSPEC,  // no policy entry: refused by strict validation
  NLA_U8,
  NLA_U16,
  NLA_U32,
  NLA_U64,
  NLA_STRING,  // len: longest string accepted (a trailing NUL not counted)
  NLA_FLAG,    // no payload
  NLA_MSECS,
  NLA_NESTED,  // nested_policy with len as its maximum type, or only the shape checked
  NLA_NESTED_ARRAY,
  NLA_NUL_STRING,  // len: longest string accepted, its NUL must come within len + 1 bytes
  NLA_BINARY,      // len: longest payload accepted (0: any)
  NLA_S8,
  NLA_S16,
  NLA_S32,
  NLA_S64,
  NLA_BITFIELD32,
  NLA_REJECT,
  NLA_EXACT_LEN,
  NLA_EXACT_LEN_WARN,
  NLA_MIN_LEN,
  __NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

struct nla_policy {
  u8 type = NLA_UNSPEC;
  u8 validation_type = 0;
  u16 len = 0;
  const struct nla_policy *nested_policy = nullptr;  // NLA_NESTED / NLA_NESTED_ARRAY
};
#define NLA_POLICY_NESTED(policy) \
  { .type = NLA_NESTED, .validation_type = 0, .len = ARRAY_SIZE(policy) - 1, .nested_policy = policy }

// How strictly attributes are checked. Strict (what generic netlink applies
// to every request unless an operation relaxes it) refuses trailing bytes,
// types above maxtype and type 0, attributes without a policy entry,
// integer payloads of the wrong length and a nested flag on a non-nested
// attribute.
enum netlink_validation {
  NL_VALIDATE_LIBERAL = 0,
  NL_VALIDATE_TRAILING = 1 << 0,
  NL_VALIDATE_MAXTYPE = 1 << 1,
  NL_VALIDATE_UNSPEC = 1 << 2,
  NL_VALIDATE_STRICT_ATTRS = 1 << 3,
  NL_VALIDATE_NESTED = 1 << 4,
};
#define NL_VALIDATE_DEPRECATED_STRICT (NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE)
#define NL_VALIDATE_STRICT \
  (NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE | NL_VALIDATE_UNSPEC | NL_VALIDATE_STRICT_ATTRS | NL_VALIDATE_NESTED)

// Validates len bytes of attributes at head against policy (entries 0 to
// maxtype) and, when tb is given, fills tb[0..maxtype] (zeroed first) with
// the attributes found (the last of a repeated type wins). 0 or -EINVAL.
int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                   unsigned int validate, struct netlink_ext_ack *extack);
int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len, const struct nla_policy *policy,
                unsigned int validate, struct netlink_ext_ack *extack);
static inline int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
                            const struct nla_policy *policy, struct netlink_ext_ack *extack) {
  return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_STRICT, extack);
}
static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
                                   const struct nla_policy *policy, struct netlink_ext_ack *extack) {
  if (!(nla->nla_type & NLA_F_NESTED)) {
    NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
    return -EINVAL;
  }
  return __nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy, NL_VALIDATE_STRICT,
                     extack);
}
static inline int __nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr **tb, int maxtype,
                                const struct nla_policy *policy, unsigned int validate,
                                struct netlink_ext_ack *extack) {
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) {
    NL_SET_ERR_MSG(extack, "Invalid header length");
    return -EINVAL;
  }
  return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy, validate, extack);
}
// The first attribute of type attrtype, or NULL.
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);

// --- dumps
struct module;
struct netlink_callback {
  struct sk_buff *skb;         // the dump request (NETLINK_CB(skb).portid: the requester)
  const struct nlmsghdr *nlh;  // its message
  int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
  int (*done)(struct netlink_callback *cb);
  void *data;
  struct module *module;
  struct netlink_ext_ack *extack;
  u16 family;
  u16 min_dump_alloc;
  bool strict_check;
  u16 answer_flags;
  unsigned int prev_seq, seq;
  long args[6];  // the dumper's position; zeroed when the dump starts
};
