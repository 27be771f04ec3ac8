// libFuzzer target: the generic netlink core with a family registered
// (every policy kind, doit, dumpit, an admin operation), fed arbitrary
// datagrams from a privileged or an unprivileged sender. Checked: nothing
// crashes or reads out of bounds (the sanitizers), every answer is whole
// netlink, no dump is left running once the socket has been read dry, and
// no socket buffer outlives the input.
//
// Input: byte 0 chooses the sender (bit 0: CAP_NET_ADMIN; bit 1: capped
// acknowledgements; bit 2: address the first message to the family, so that
// random bytes reach it; bits 4-7: the room of each dump part); the rest is
// the datagram.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kern/genetlink.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "sim/host.h"
#include "sim/netlink.h"

#include "nl_exchange.h"

namespace {

enum { A_UNSPEC, A_U8, A_U16, A_U32, A_U64, A_NAME, A_MAC, A_NOPOL, A_NEST, A_STR, __A_MAX };
constexpr int A_MAX = __A_MAX - 1;
struct nla_policy nest_policy[3];
struct nla_policy policy[__A_MAX];
struct genl_family family;

// Reads every attribute it was given by its policy kind, and answers with
// them: a validator that let a short payload through shows up as an
// out-of-bounds read.
int do_echo(struct sk_buff *, struct genl_info *info) {
  struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  void *hdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &family, 0, 1);
  if (!hdr) goto full;
  if (info->attrs[A_U8] && nla_put_u8(skb, A_U8, nla_get_u8(info->attrs[A_U8]))) goto full;
  if (info->attrs[A_U16] && nla_put_u16(skb, A_U16, nla_get_u16(info->attrs[A_U16]))) goto full;
  if (info->attrs[A_U32] && nla_put_u32(skb, A_U32, nla_get_u32(info->attrs[A_U32]))) goto full;
  if (info->attrs[A_U64] && nla_put_u64_64bit(skb, A_U64, nla_get_u64(info->attrs[A_U64]), A_UNSPEC)) goto full;
  if (info->attrs[A_NAME] && nla_put_string(skb, A_NAME, (const char *)nla_data(info->attrs[A_NAME]))) goto full;
  if (info->attrs[A_MAC]) {
    u8 mac[6] = {};
    nla_memcpy(mac, info->attrs[A_MAC], sizeof(mac));
    if (nla_put(skb, A_MAC, 6, mac)) goto full;
  }
  if (info->attrs[A_STR]) {
    char buf[5];
    nla_strscpy(buf, info->attrs[A_STR], sizeof(buf));
    if (nla_put_string(skb, A_STR, buf)) goto full;
  }
  if (info->attrs[A_NEST]) {
    struct nlattr *inner[3];
    if (nla_parse_nested(inner, 2, info->attrs[A_NEST], nest_policy, nullptr) == 0 && inner[1] &&
        nla_put_u32(skb, A_U32, nla_get_u32(inner[1])))
      goto full;
  }
  genlmsg_end(skb, hdr);
  return genlmsg_reply(skb, info);
full:
  nlmsg_free(skb);
  return -EMSGSIZE;
}

int do_admin(struct sk_buff *, struct genl_info *) { return 0; }

int dump_records(struct sk_buff *skb, struct netlink_callback *cb) {
  long idx = cb->args[0];
  for (; idx < 40; idx++) {
    void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &family, NLM_F_MULTI, 3);
    if (!hdr) break;
    if (nla_put_u32(skb, A_U32, (u32)idx) || nla_put_string(skb, A_NAME, "wlan0-v20") ||
        nla_put_u64_64bit(skb, A_U64, (u64)idx << 32, A_UNSPEC)) {
      genlmsg_cancel(skb, hdr);
      break;
    }
    genlmsg_end(skb, hdr);
  }
  cb->args[0] = idx;
  return (int)skb->len;
}

const struct genl_ops ops[] = {
    {.doit = do_echo, .cmd = 1},
    {.doit = do_admin, .cmd = 2, .flags = GENL_ADMIN_PERM},
    {.dumpit = dump_records, .cmd = 3},
    {.doit = do_admin, .dumpit = dump_records, .cmd = 4, .flags = GENL_ADMIN_PERM},
};

sim::host *world;

[[noreturn]] void finding(const char *what) {
  fprintf(stderr, "genl_core_fuzz: %s\n", what);
  abort();
}

void setup() {
  world = new sim::host({.cpus = 2, .on_failure = [](const std::string &w) { finding(w.c_str()); }});
  nest_policy[1] = {NLA_U32, 0, 0, nullptr};
  policy[A_U8] = {NLA_U8, 0, 0, nullptr};
  policy[A_U16] = {NLA_U16, 0, 0, nullptr};
  policy[A_U32] = {NLA_U32, 0, 0, nullptr};
  policy[A_U64] = {NLA_U64, 0, 0, nullptr};
  policy[A_NAME] = {NLA_NUL_STRING, 0, 15, nullptr};
  policy[A_MAC] = {NLA_BINARY, 0, 6, nullptr};
  policy[A_NEST] = {NLA_NESTED, 0, 1, nest_policy};
  policy[A_STR] = {NLA_STRING, 0, 4, nullptr};
  strcpy(family.name, "fuzz");
  family.version = 5;
  family.maxattr = A_MAX;
  family.policy = policy;
  family.ops = ops;
  family.n_ops = sizeof(ops) / sizeof(ops[0]);
  if (genl_register_family(&family)) finding("family registration failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!world) setup();
  if (size < 1) return 0;
  uint8_t ctl = data[0];
  std::vector<unsigned char> datagram(data + 1, data + size);
  if ((ctl & 4) && datagram.size() >= NLMSG_HDRLEN) {
    u16 type = (u16)family.id;
    memcpy(datagram.data() + 4, &type, 2);
  }
  kern::host::netlink_opts o;
  o.net_admin = ctl & 1;
  o.cap_ack = ctl & 2;
  o.dump_size = 64 + 128u * (ctl >> 4);
  long skbs_before = kern::host::allocations().live_kmalloc;
  nl_exchange(o, datagram, 10000, finding);
  if (kern::host::allocations().live_kmalloc != skbs_before) finding("memory left allocated by a request");
  return 0;
}
