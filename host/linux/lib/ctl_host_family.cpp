// The qel_host family: kern genl handlers over the host's procfs,
// parameter and log services. Dumps keep their position in cb->args:
//   PROC_READ   args[0] offset sent so far, args[1] the file (std::string *,
//               read once in start, freed in done)
//   PARAM_LIST  args[0] index of the next parameter
//   LOG_READ    args[0] next sequence number
#include "qel_linux/ctl_host_family.h"

#include <cstring>
#include <mutex>

#include "kern/genetlink.h"
#include "kern/host.h"
#include "kern/moduleparam.h"
#include "qel_host_uapi.h"

namespace qel::ctl {
namespace {

// Serves procfs text, module parameters and log lines over generic netlink. Short exchanges
// (getting or setting one parameter) run in a doit handler, while longer answers are dumps: the
// core keeps calling dumpit with a new skb until it returns 0. Each dumpit therefore fills the
// skb, cancels the message that did not fit, saves where to resume and returns skb->len.
// Registration installs the policy, the log source and the family under one mutex, and the
// handlers read the log source without taking it.
constexpr size_t kProcChunk = 1024;  // file bytes per dump message
constexpr size_t kLogBatch = 64;     // lines asked of the source per dump part

log_source the_logs;  // written only while the family is unregistered

struct nla_policy host_policy[QEL_HOST_A_MAX + 1];

// For NLA_NUL_STRING the third value is the longest text accepted, not counting the NUL, and 0
// sets no limit. The handlers build strings straight from nla_data(), so they depend on this type
// having enforced the terminator.
void fill_policy() {
  host_policy[QEL_HOST_A_PROC_PATH] = {NLA_NUL_STRING, 0, 255, nullptr};
  host_policy[QEL_HOST_A_PROC_OFFSET] = {NLA_U32, 0, 0, nullptr};
  host_policy[QEL_HOST_A_PROC_DATA] = {NLA_BINARY, 0, 0, nullptr};
  host_policy[QEL_HOST_A_PARAM_NAME] = {NLA_NUL_STRING, 0, 63, nullptr};
  host_policy[QEL_HOST_A_PARAM_VALUE] = {NLA_NUL_STRING, 0, 4095, nullptr};
  host_policy[QEL_HOST_A_LOG_SEQ] = {NLA_U64, 0, 0, nullptr};
  host_policy[QEL_HOST_A_LOG_LEVEL] = {NLA_U32, 0, 0, nullptr};
  host_policy[QEL_HOST_A_LOG_TEXT] = {NLA_NUL_STRING, 0, 0, nullptr};
}

// Static because the core keeps using the family through this pointer after registration.
struct genl_family host_family_def;
bool registered = false;
std::mutex reg_mu;

// The attribute of a dump request (already validated by the core).
const struct nlattr *dump_attr(const struct netlink_callback *cb, int type) {
  return nla_find(nlmsg_attrdata(cb->nlh, GENL_HDRLEN), nlmsg_attrlen(cb->nlh, GENL_HDRLEN), type);
}

// Echoes the requester's port id and sequence number so the reader can match each part to its
// request. NULL means the skb has no room left, which the dumps treat as the end of this part.
void *dump_put(struct sk_buff *skb, struct netlink_callback *cb, u8 cmd) {
  return genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &host_family_def, NLM_F_MULTI, cmd);
}

// Removes one newline at most: "1\n" becomes "1", and "a\n\n" keeps its first newline.
std::string strip_newline(std::string v) {
  if (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// --- PROC_READ
int proc_start(struct netlink_callback *cb) {
  const struct nlattr *a = dump_attr(cb, QEL_HOST_A_PROC_PATH);
  if (!a) return -EINVAL;
  std::string path((const char *)nla_data(a));
  if (!host_proc_path_ok(path)) return -EINVAL;
  // Reading the whole file here makes every chunk come from one text, even if the procfs content
  // changes between dump parts. The pointer goes into args[1] only on success; on an error the
  // string is freed here.
  auto *text = new std::string;
  int err = kern::host::proc_read(path, text);
  if (err) {
    delete text;
    return err;
  }
  cb->args[1] = (long)text;
  return 0;
}

int proc_dump(struct sk_buff *skb, struct netlink_callback *cb) {
  const std::string &text = *(const std::string *)cb->args[1];
  size_t off = (size_t)cb->args[0];
  // A 2500-byte text goes out as offsets 0, 1024 and 2048 with 1024, 1024 and 452 bytes. An empty
  // text adds no message, so the dump ends at once.
  while (off < text.size()) {
    size_t n = std::min(kProcChunk, text.size() - off);
    void *hdr = dump_put(skb, cb, QEL_HOST_CMD_PROC_READ);
    if (!hdr) break;
    if (nla_put_u32(skb, QEL_HOST_A_PROC_OFFSET, (u32)off) ||
        nla_put(skb, QEL_HOST_A_PROC_DATA, (int)n, text.data() + off)) {
      // Cancelling trims the half-built message; off has not moved, so the next part sends this
      // chunk again.
      genlmsg_cancel(skb, hdr);
      break;
    }
    genlmsg_end(skb, hdr);
    off += n;
  }
  cb->args[0] = (long)off;
  return (int)skb->len;
}

int proc_done(struct netlink_callback *cb) {
  delete (std::string *)cb->args[1];
  cb->args[1] = 0;
  return 0;
}

// --- PARAM_GET / PARAM_SET / PARAM_LIST
int put_param(struct sk_buff *skb, const std::string &name, const std::string &value) {
  if (nla_put_string(skb, QEL_HOST_A_PARAM_NAME, name.c_str()) ||
      nla_put_string(skb, QEL_HOST_A_PARAM_VALUE, strip_newline(value).c_str()))
    return -EMSGSIZE;
  return 0;
}

int param_get_doit(struct sk_buff *, struct genl_info *info) {
  if (!info->attrs[QEL_HOST_A_PARAM_NAME]) return -EINVAL;
  std::string name((const char *)nla_data(info->attrs[QEL_HOST_A_PARAM_NAME]));
  std::string value;
  int n = kern::host::param_read(name, &value);
  if (n < 0) return n;
  // The 64 spare bytes cover both attribute headers, the two NULs and the alignment padding.
  struct sk_buff *msg = genlmsg_new(name.size() + value.size() + 64, GFP_KERNEL);
  if (!msg) return -ENOMEM;
  void *hdr = genlmsg_put_reply(msg, info, &host_family_def, 0, QEL_HOST_CMD_PARAM_GET);
  if (!hdr || put_param(msg, name, value)) {
    nlmsg_free(msg);
    return -EMSGSIZE;
  }
  genlmsg_end(msg, hdr);
  // genlmsg_reply takes over msg, so it must not be freed here even when sending fails.
  return genlmsg_reply(msg, info);
}

int param_set_doit(struct sk_buff *, struct genl_info *info) {
  if (!info->attrs[QEL_HOST_A_PARAM_NAME] || !info->attrs[QEL_HOST_A_PARAM_VALUE]) return -EINVAL;
  return kern::host::param_write((const char *)nla_data(info->attrs[QEL_HOST_A_PARAM_NAME]),
                                 (const char *)nla_data(info->attrs[QEL_HOST_A_PARAM_VALUE]));
}

int param_list_dump(struct sk_buff *skb, struct netlink_callback *cb) {
  // The list is fetched again for each part and args[0] is an index into it, so resuming relies on
  // the order staying the same between parts.
  std::vector<struct kernel_param *> all = kern::host::params();
  size_t i = (size_t)cb->args[0];
  for (; i < all.size(); i++) {
    std::string value;
    if (kern::host::param_read(all[i]->name, &value) < 0) continue;  // not readable: not listed
    void *hdr = dump_put(skb, cb, QEL_HOST_CMD_PARAM_LIST);
    if (!hdr) break;
    if (put_param(skb, all[i]->name, value)) {
      genlmsg_cancel(skb, hdr);
      break;
    }
    genlmsg_end(skb, hdr);
  }
  // After a break, i is the parameter that did not fit, so it comes first in the next part.
  // Unreadable ones were already stepped over.
  cb->args[0] = (long)i;
  return (int)skb->len;
}

// --- LOG_READ
int log_start(struct netlink_callback *cb) {
  const struct nlattr *a = dump_attr(cb, QEL_HOST_A_LOG_SEQ);
  // The requested sequence number is inclusive; without the attribute the dump starts from 0.
  cb->args[0] = a ? (long)nla_get_u64(a) : 0;
  return 0;
}

int log_dump(struct sk_buff *skb, struct netlink_callback *cb) {
  uint64_t next = (uint64_t)cb->args[0];
  std::vector<log_entry> lines = the_logs ? the_logs(next, kLogBatch) : std::vector<log_entry>{};
  for (const log_entry &l : lines) {
    if (l.seq < next) continue;  // a source must not go back; never repeat a line
    void *hdr = dump_put(skb, cb, QEL_HOST_CMD_LOG_READ);
    if (!hdr) break;
    if (nla_put_u64_64bit(skb, QEL_HOST_A_LOG_SEQ, l.seq, QEL_HOST_A_PAD) ||
        nla_put_u32(skb, QEL_HOST_A_LOG_LEVEL, (u32)l.level) ||
        nla_put_string(skb, QEL_HOST_A_LOG_TEXT, l.text.c_str())) {
      genlmsg_cancel(skb, hdr);
      break;
    }
    genlmsg_end(skb, hdr);
    // Following the last line sent, rather than counting, copes with gaps: if 10 and 11 fit but 13
    // does not, next is 12 and the next part gets 13 again. When the source has nothing newer, no
    // message is added and the dump ends instead of waiting.
    next = l.seq + 1;
  }
  cb->args[0] = (long)next;
  return (int)skb->len;
}

// GENL_ADMIN_PERM makes the core refuse PARAM_SET to a sender without CAP_NET_ADMIN before the
// handler runs; the read commands carry no such demand.
const struct genl_ops host_ops[] = {
    {.start = proc_start, .dumpit = proc_dump, .done = proc_done, .cmd = QEL_HOST_CMD_PROC_READ},
    {.doit = param_get_doit, .cmd = QEL_HOST_CMD_PARAM_GET},
    {.doit = param_set_doit, .cmd = QEL_HOST_CMD_PARAM_SET, .flags = GENL_ADMIN_PERM},
    {.dumpit = param_list_dump, .cmd = QEL_HOST_CMD_PARAM_LIST},
    {.start = log_start, .dumpit = log_dump, .cmd = QEL_HOST_CMD_LOG_READ},
};

}  // namespace

bool host_proc_path_ok(const std::string &path) {
  if (path.empty() || path[0] == '/') return false;
  size_t at = 0;
  // The <= lets a trailing slash yield a last empty part: "net/" is refused, as is "a//b", while
  // "net/dev" passes as "net" and "dev". Only a part that is exactly ".." is refused, so "..a"
  // passes.
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (part.empty() || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

// Sequence numbers are carried over unchanged because log_dump resumes from them.
log_source default_log_source() {
  return [](uint64_t from, size_t max) {
    kern::host::log_chunk chunk = kern::host::log_read(from, max);
    std::vector<log_entry> out;
    for (const kern::host::log_entry &l : chunk.lines) out.push_back({l.seq, l.level, l.text});
    return out;
  };
}

int host_family_register(log_source logs) {
  std::lock_guard<std::mutex> g(reg_mu);
  if (registered) return -EEXIST;
  fill_policy();
  // Must be set before genl_register_family, since requests can arrive as soon as that succeeds.
  the_logs = std::move(logs);
  // Clears what an earlier registration left, such as its id, and zeroes the name so that
  // strncpy's result stays terminated.
  host_family_def = {};
  strncpy(host_family_def.name, QEL_HOST_GENL_NAME, GENL_NAMSIZ - 1);
  host_family_def.version = QEL_HOST_GENL_VERSION;
  host_family_def.maxattr = QEL_HOST_A_MAX;
  host_family_def.policy = host_policy;
  host_family_def.ops = host_ops;
  host_family_def.n_ops = ARRAY_SIZE(host_ops);
  int err = genl_register_family(&host_family_def);
  if (err) {
    the_logs = nullptr;
    return err;
  }
  registered = true;
  return 0;
}

int host_family_unregister() {
  std::lock_guard<std::mutex> g(reg_mu);
  if (!registered) return -ENOENT;
  int err = genl_unregister_family(&host_family_def);
  registered = false;
  // Dropped only after the family is unregistered, because log_dump calls the source without
  // holding reg_mu.
  the_logs = nullptr;
  return err;
}

// The core assigns the id at registration; 0 is not a valid family id, so it can stand for "not
// registered".
int host_family_id() {
  std::lock_guard<std::mutex> g(reg_mu);
  return registered ? host_family_def.id : 0;
}

}  // namespace qel::ctl
