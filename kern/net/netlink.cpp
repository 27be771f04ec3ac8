// Netlink attributes and message headers: building with room checks, and
// policy validation with the kernel's strict rules.
#include <atomic>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/netlink.h"

namespace {
// Builds netlink messages at the tail of an sk_buff and checks or indexes received attributes
// against a policy table. The put functions test the tailroom before they reserve space, so one
// that runs out of room leaves the buffer as it was. Parsing runs through validate_parse, which
// walks a run of attributes and hands each known one to validate_one; for a nested container that
// calls validate_parse again with a greater depth. The flag align_64bit is shared by all threads
// and read on each 64-bit put.
std::atomic<bool> align_64bit{false};

// Exact payload lengths of the integer kinds (strict validation refuses
// anything else), and the least a liberal parse accepts.
int exact_len(u8 type) {
  switch (type) {
    case NLA_U8:
    case NLA_S8: return 1;
    case NLA_U16:
    case NLA_S16: return 2;
    case NLA_U32:
    case NLA_S32: return 4;
    case NLA_U64:
    case NLA_S64:
    case NLA_MSECS: return 8;
    // Zero stands for "no fixed size" and turns off the exact comparison in validate_one.
    default: return 0;
  }
}
int min_len(u8 type) {
  switch (type) {
    case NLA_BITFIELD32: return 8;
    default: return exact_len(type);
  }
}

// Nesting deeper than this is refused rather than followed.
constexpr int kMaxDepth = 10;

int validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                   unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb, int depth);

// Returns 0 to accept or -EINVAL to refuse. The policy table is indexed by attribute type, so it
// must have maxtype + 1 entries.
int validate_one(const struct nlattr *nla, int maxtype, const struct nla_policy *policy, unsigned int validate,
                 struct netlink_ext_ack *extack, int depth) {
  int type = nla_type(nla);
  int attrlen = nla_len(nla);
  if (type <= 0 || type > maxtype) return 0;
  const struct nla_policy *pt = &policy[type];
  // A kind out of range is a mistake in the policy table, not in the message, hence no error
  // return.
  BUG_ON(pt->type > NLA_TYPE_MAX);

  int exact = exact_len(pt->type);
  // Without NL_VALIDATE_STRICT_ATTRS a wrong length passes here, and the default case below still
  // refuses a short one: for NLA_U32 with no len set, 6 bytes pass and 3 do not.
  if ((exact && attrlen != exact) || (pt->type == NLA_EXACT_LEN_WARN && attrlen != pt->len)) {
    if (validate & NL_VALIDATE_STRICT_ATTRS) {
      NL_SET_ERR_MSG_ATTR(extack, nla, "invalid attribute length");
      return -EINVAL;
    }
  }
  if (validate & NL_VALIDATE_NESTED) {
    bool nested_kind = pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY;
    if (nested_kind && !(nla->nla_type & NLA_F_NESTED)) {
      NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
      return -EINVAL;
    }
    // NLA_UNSPEC states no kind, so the flag cannot contradict it.
    if (!nested_kind && pt->type != NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
      NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED not expected");
      return -EINVAL;
    }
  }

  const char *data = (const char *)nla_data(nla);
  switch (pt->type) {
    case NLA_UNSPEC:
      if (validate & NL_VALIDATE_UNSPEC) {
        NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
        return -EINVAL;
      }
      break;
    case NLA_REJECT: NL_SET_ERR_MSG_ATTR(extack, nla, "Attribute rejected by policy"); return -EINVAL;
    case NLA_FLAG:
      if (attrlen > 0) goto refuse;
      break;
    case NLA_EXACT_LEN:
      if (attrlen != pt->len) goto refuse;
      break;
    case NLA_MIN_LEN:
      if (attrlen < pt->len) goto refuse;
      break;
    case NLA_NUL_STRING: {
      // The NUL must come within the limit plus one byte.
      int window = pt->len ? min_t(int, attrlen, pt->len + 1) : attrlen;
      // With len 4 the window is at most 5 bytes: "abcd" plus its NUL passes, "abcde" without one
      // is refused. An empty payload gives a window of 0 and is refused before the search.
      if (window <= 0 || !memchr(data, '\0', (size_t)window)) goto refuse;
    }
      [[fallthrough]];
    case NLA_STRING:
      if (attrlen < 1) goto refuse;
      if (pt->len) {
        int n = attrlen;
        // One trailing NUL is not counted against the limit, so len 4 admits 5 bytes if the last
        // is NUL.
        if (data[n - 1] == '\0') n--;
        if (n > pt->len) goto refuse;
      }
      break;
    case NLA_BINARY:
      if (pt->len && attrlen > pt->len) goto refuse;
      break;
    case NLA_NESTED:
    case NLA_NESTED_ARRAY:
      // An empty container is allowed; anything shorter than one attribute
      // header is garbage.
      if (attrlen == 0) break;
      if (attrlen < NLA_HDRLEN) goto refuse;
      // The top level is depth 0, so a non-empty container met at depth 9 is refused. This bounds
      // the recursion, whose depth the sender of the message chooses.
      if (depth + 1 >= kMaxDepth) {
        NL_SET_ERR_MSG_ATTR(extack, nla, "allowed nesting depth exceeded");
        return -EINVAL;
      }
      // For containers pt->len is the highest attribute type of nested_policy, not a byte count.
      // Without a nested_policy the contents are accepted unread.
      if (pt->type == NLA_NESTED && pt->nested_policy) {
        int err = validate_parse((const struct nlattr *)data, attrlen, pt->len, pt->nested_policy, validate, extack,
                                 nullptr, depth + 1);
        // Returned directly, since going to refuse would overwrite the more precise message set
        // further down.
        if (err) return err;
      } else if (pt->type == NLA_NESTED_ARRAY && pt->nested_policy) {
        // Each member is itself a container of attributes of nested_policy.
        const struct nlattr *member;
        int rem;
        nla_for_each_attr(member, (const struct nlattr *)data, attrlen, rem) {
          if (nla_len(member) == 0) continue;
          if (nla_len(member) < NLA_HDRLEN) goto refuse;
          // Depth grows by two because the array and its member are each a level of nesting.
          int err = validate_parse((const struct nlattr *)nla_data(member), nla_len(member), pt->len, pt->nested_policy,
                                   validate, extack, nullptr, depth + 2);
          if (err) return err;
        }
        if (rem > 0 && (validate & NL_VALIDATE_TRAILING)) goto refuse;
      }
      break;
    default: {
      // A len in the policy replaces the minimum of the kind; with neither, any length passes.
      int least = pt->len ? pt->len : min_len(pt->type);
      if (attrlen < least) goto refuse;
      break;
    }
  }
  return 0;

refuse:
  // Every policy refusal is -EINVAL here, also the over-long payloads
  // that the kernel's validator reports as -ERANGE: callers handle one code.
  NL_SET_ERR_MSG_ATTR(extack, nla, "Attribute failed policy validation");
  return -EINVAL;
}

int validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                   unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb, int depth) {
  // Cleared before the first return, so that types absent from the message read as NULL. The table
  // needs maxtype + 1 slots.
  if (tb) memset(tb, 0, sizeof(*tb) * (size_t)(maxtype + 1));
  if (len < 0) return -EINVAL;
  const struct nlattr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int type = nla_type(nla);
    if (type == 0 || type > maxtype) {
      if (validate & NL_VALIDATE_MAXTYPE) {
        NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
        return -EINVAL;
      }
      continue;
    }
    if (policy) {
      int err = validate_one(nla, maxtype, policy, validate, extack, depth);
      if (err < 0) return err;
    }
    // A repeated type overwrites the slot, so the last one wins. The slots point into the message,
    // which must outlive the table.
    if (tb) tb[type] = (struct nlattr *)nla;
  }
  if (rem > 0) {
    // Bytes that are no whole attribute: a length that overruns the
    // message, or a tail shorter than an attribute header.
    pr_warn_ratelimited("netlink: %d bytes leftover after parsing attributes.\n", rem);
    if (validate & NL_VALIDATE_TRAILING) {
      NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
      return -EINVAL;
    }
  }
  return 0;
}

// Reserves a whole attribute at the tail (the caller checked the room);
// padding zeroed.
struct nlattr *reserve(struct sk_buff *skb, int attrtype, int attrlen) {
  struct nlattr *nla = (struct nlattr *)skb_put(skb, (unsigned int)nla_total_size(attrlen));
  nla->nla_type = (u16)attrtype;
  // The length leaves out the padding: a 5-byte payload gives 9, while 12 bytes are taken from the
  // buffer and the last 3 are zeroed.
  nla->nla_len = (u16)nla_attr_size(attrlen);
  memset((unsigned char *)nla + nla->nla_len, 0, (size_t)nla_padlen(attrlen));
  return nla;
}
}  // namespace

namespace kern::host {
void set_nla_align_64bit(bool on) { align_64bit.store(on, std::memory_order_relaxed); }
}  // namespace kern::host

namespace kern {
bool nla_need_padding_for_64bit(const struct sk_buff *skb) {
  // The payload follows a 4-byte header: it is misaligned exactly when the
  // header would start on an 8-byte boundary.
  return align_64bit.load(std::memory_order_relaxed) && ((unsigned long)skb_tail_pointer(skb) % 8) == 0;
}
}  // namespace kern

struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags) {
  if (payload < 0 || skb_tailroom(skb) < nlmsg_total_size(payload)) return nullptr;
  struct nlmsghdr *nlh = (struct nlmsghdr *)skb_put(skb, (unsigned int)nlmsg_total_size(payload));
  nlh->nlmsg_type = (u16)type;
  // Covers the header and this payload only; attributes put later are not counted until the length
  // is updated.
  nlh->nlmsg_len = (u32)nlmsg_msg_size(payload);
  nlh->nlmsg_flags = (u16)flags;
  nlh->nlmsg_pid = portid;
  nlh->nlmsg_seq = seq;
  memset((unsigned char *)nlmsg_data(nlh), 0, (size_t)NLMSG_ALIGN(payload));
  return nlh;
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data) {
  // nla_len has 16 bits and includes the 4-byte header, so the largest payload is 65531 bytes.
  if (attrlen < 0 || nla_attr_size(attrlen) > 0xffff) return -EINVAL;
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen))) return -EMSGSIZE;
  struct nlattr *nla = reserve(skb, attrtype, attrlen);
  if (attrlen) memcpy(nla_data(nla), data, (size_t)attrlen);
  return 0;
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr) {
  bool pad = kern::nla_need_padding_for_64bit(skb);
  // Room for both attributes is checked at once, so a pad is never left behind without its value.
  int need = nla_total_size(attrlen) + (pad ? nla_total_size(0) : 0);
  if (attrlen < 0) return -EINVAL;
  if (unlikely(skb_tailroom(skb) < need)) return -EMSGSIZE;
  // A pad is a bare 4-byte header: with the tail at offset 8, the payload moves from 12 to 16.
  if (pad) reserve(skb, padattr, 0);
  struct nlattr *nla = reserve(skb, attrtype, attrlen);
  if (attrlen) memcpy(nla_data(nla), data, (size_t)attrlen);
  return 0;
}

struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype) {
  // Taken before the put moves the tail, so it addresses the container's header. That header's
  // length covers only itself until the caller updates it through this pointer.
  struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);
  if (nla_put(skb, attrtype | NLA_F_NESTED, 0, nullptr)) return nullptr;
  return start;
}

int nla_memcpy(void *dest, const struct nlattr *src, int count) {
  int minlen = min_t(int, count, nla_len(src));
  if (minlen <= 0) return 0;
  memcpy(dest, nla_data(src), (size_t)minlen);
  // With count 8 and a 4-byte payload, 4 bytes are copied, 4 zeroed and 4 returned.
  if (count > minlen) memset((char *)dest + minlen, 0, (size_t)(count - minlen));
  return minlen;
}

ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize) {
  if (dstsize == 0) return -E2BIG;
  const char *src = (const char *)nla_data(nla);
  size_t srclen = (size_t)nla_len(nla);
  if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
  const char *nul = (const char *)memchr(src, '\0', srclen);
  if (nul) srclen = (size_t)(nul - src);
  ssize_t ret = (ssize_t)srclen;
  // One byte is kept for the NUL: with dstsize 4, "abc" returns 3, while "abcd" is cut to "abc"
  // and returns -E2BIG.
  if (srclen >= dstsize) {
    srclen = dstsize - 1;
    ret = -E2BIG;
  }
  memcpy(dst, src, srclen);
  dst[srclen] = '\0';
  return ret;
}

int nla_strcmp(const struct nlattr *nla, const char *str) {
  int len = (int)strlen(str);
  const char *buf = (const char *)nla_data(nla);
  int attrlen = nla_len(nla);
  if (attrlen > 0 && buf[attrlen - 1] == '\0') attrlen--;
  // Length decides before content, so the result tells equality but not alphabetical order: "b"
  // against "aa" gives -1.
  int d = attrlen - len;
  if (d == 0) d = memcmp(buf, str, (size_t)len);
  return d;
}

int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                   unsigned int validate, struct netlink_ext_ack *extack) {
  return validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len, const struct nla_policy *policy,
                unsigned int validate, struct netlink_ext_ack *extack) {
  return validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype) {
  const struct nlattr *nla;
  int rem;
  // Returns the first match at this level, where the parse table keeps the last; containers are
  // not searched.
  nla_for_each_attr(nla, head, len, rem) if (nla_type(nla) == attrtype) return (struct nlattr *)nla;
  return nullptr;
}
