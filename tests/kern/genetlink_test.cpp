// The generic netlink core as families rely on it, through real netlink
// bytes on host sockets: registration, the controller, dispatch rules,
// strict validation, acknowledgements, dumps over several reads, the one
// mutex of families without parallel operations, namespaces, and malformed
// input.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kern/genetlink.h"
#include "kern/host.h"
#include "kern/module.h"
#include "qtest.h"
#include "sim/netlink.h"

namespace {

using sim::nl::bytes;
using sim::nl::message;
using sim::nl::msg;

// --- the test family
enum {
  T_UNSPEC,
  T_U8,
  T_U16,
  T_U32,
  T_U64,
  T_NAME,   // NUL string, at most 15 characters
  T_MAC,    // binary, at most 6 bytes
  T_NOPOL,  // no policy entry: only sent
  T_NEST,   // nested, members of nest_policy
  T_STR,    // plain string, at most 4 characters
  __T_MAX,
};
constexpr int T_MAX = __T_MAX - 1;
enum { N_UNSPEC, N_U32, __N_MAX };

enum {
  C_UNSPEC,
  C_ECHO,   // doit: answers with the attributes it got
  C_ADMIN,  // doit, GENL_ADMIN_PERM
  C_LIST,   // dumpit only
  C_FAIL,   // doit returning -EIO
  // 5: no operation
  C_BOTH = 6,  // doit and dumpit
  C_ORPHAN,    // doit replying to a port nobody holds
};
constexpr u8 kVersion = 3;

struct nla_policy nest_policy[__N_MAX];
struct nla_policy policy[__T_MAX];

void fill_policies() {
  nest_policy[N_U32] = {NLA_U32, 0, 0, nullptr};
  policy[T_U8] = {NLA_U8, 0, 0, nullptr};
  policy[T_U16] = {NLA_U16, 0, 0, nullptr};
  policy[T_U32] = {NLA_U32, 0, 0, nullptr};
  policy[T_U64] = {NLA_U64, 0, 0, nullptr};
  policy[T_NAME] = {NLA_NUL_STRING, 0, 15, nullptr};
  policy[T_MAC] = {NLA_BINARY, 0, 6, nullptr};
  policy[T_NEST] = {NLA_NESTED, 0, N_U32, nest_policy};
  policy[T_STR] = {NLA_STRING, 0, 4, nullptr};
}

// What the handlers saw, for the test to check.
struct seen_t {
  int doit_calls = 0;
  int dumpit_calls = 0;
  int done_calls = 0;
  bool lock_held_in_doit = false;
  bool lock_held_in_dumpit = false;
  u32 portid = 0;
  u32 seq = 0;
  u32 dump_portid = 0;
  u32 dump_seq = 0;
  long args_at_first_call[6] = {};
  bool attrs_present[__T_MAX] = {};
  u32 u32_value = 0;
  std::string name;
  int records = 0;     // what C_LIST dumps
  int dump_error = 0;  // C_LIST returns this instead (when non-zero)
  int orphan_result = 1;
} seen;

struct genl_family *current_family;

int do_echo(struct sk_buff *, struct genl_info *info) {
  seen.doit_calls++;
  seen.lock_held_in_doit = lockdep_genl_is_held();
  seen.portid = info->snd_portid;
  seen.seq = info->snd_seq;
  for (int t = 0; t <= T_MAX; t++) seen.attrs_present[t] = info->attrs[t] != nullptr;
  if (info->attrs[T_U32]) seen.u32_value = nla_get_u32(info->attrs[T_U32]);
  if (info->attrs[T_NAME]) seen.name = (const char *)nla_data(info->attrs[T_NAME]);
  struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  void *hdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, current_family, 0, C_ECHO);
  if (!hdr || nla_put_u32(skb, T_U32, seen.u32_value + 1) || nla_put_string(skb, T_NAME, "reply")) {
    nlmsg_free(skb);
    return -EMSGSIZE;
  }
  genlmsg_end(skb, hdr);
  return genlmsg_reply(skb, info);
}

int do_admin(struct sk_buff *, struct genl_info *) {
  seen.doit_calls++;
  return 0;
}

int do_fail(struct sk_buff *, struct genl_info *) {
  seen.doit_calls++;
  return -EIO;
}

int do_orphan(struct sk_buff *, struct genl_info *info) {
  seen.doit_calls++;
  struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  void *hdr = genlmsg_put(skb, 4242, info->snd_seq, current_family, 0, C_ORPHAN);
  genlmsg_end(skb, hdr);
  seen.orphan_result = genlmsg_unicast(genl_info_net(info), skb, 4242);
  return 0;
}

// One message per record (its index as T_U32), resuming at cb->args[0];
// a record that does not fit is cancelled and sent first next time.
int dump_list(struct sk_buff *skb, struct netlink_callback *cb) {
  if (seen.dumpit_calls++ == 0) {
    memcpy(seen.args_at_first_call, cb->args, sizeof(cb->args));
    seen.dump_portid = NETLINK_CB(cb->skb).portid;
    seen.dump_seq = cb->nlh->nlmsg_seq;
  }
  seen.lock_held_in_dumpit = lockdep_genl_is_held();
  if (seen.dump_error) return seen.dump_error;
  long idx = cb->args[0];
  for (; idx < seen.records; idx++) {
    void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, current_family, NLM_F_MULTI, C_LIST);
    if (!hdr) break;
    if (nla_put_u32(skb, T_U32, (u32)idx) || nla_put_string(skb, T_NAME, "record")) {
      genlmsg_cancel(skb, hdr);
      break;
    }
    genlmsg_end(skb, hdr);
  }
  cb->args[0] = idx;
  return (int)skb->len;
}

int dump_done(struct netlink_callback *) {
  seen.done_calls++;
  return 0;
}

const struct genl_ops test_ops[] = {
    {.doit = do_echo, .cmd = C_ECHO},
    {.doit = do_admin, .cmd = C_ADMIN, .flags = GENL_ADMIN_PERM},
    {.dumpit = dump_list, .done = dump_done, .cmd = C_LIST},
    {.doit = do_fail, .cmd = C_FAIL},
    {.doit = do_admin, .dumpit = dump_list, .done = dump_done, .cmd = C_BOTH},
    {.doit = do_orphan, .cmd = C_ORPHAN},
};

struct genl_family make_family(const char *name, bool netnsok = false, bool parallel = false) {
  struct genl_family f {};
  strncpy(f.name, name, GENL_NAMSIZ - 1);
  f.version = kVersion;
  f.maxattr = T_MAX;
  f.policy = policy;
  f.netnsok = netnsok;
  f.parallel_ops = parallel;
  f.ops = test_ops;
  f.n_ops = ARRAY_SIZE(test_ops);
  return f;
}

// Everything a socket receives for one request, split into messages.
std::vector<message> ask(kern::host::netlink_socket &s, const bytes &req, int *send_result = nullptr) {
  int r = s.send(req);
  if (send_result) *send_result = r;
  bool whole = false;
  std::vector<message> all = sim::nl::parse_each(s.recv_all(), &whole);
  EXPECT_TRUE(whole) << "a reply that is no whole message";
  return all;
}

class genl : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  struct genl_family fam = make_family("qtest");
  void SetUp() override {
    seen = seen_t{};
    fill_policies();
    current_family = &fam;
    ASSERT_EQ(genl_register_family(&fam), 0);
  }
  void TearDown() override { EXPECT_EQ(genl_unregister_family(&fam), 0); }

  msg req(u8 cmd, u32 seq = 7) { return msg((u16)fam.id).seq(seq).genl(cmd); }
  // The single acknowledgement a request got; its error.
  int ack_error(kern::host::netlink_socket &s, const bytes &r) {
    auto replies = ask(s, r);
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1 || !replies[0].is_error()) return 1;
    return replies[0].error();
  }
};

TEST_F(genl, registration_hands_out_dynamic_ids_cyclically_and_refuses_bad_families) {
  EXPECT_GE(fam.id, GENL_ID_PMCRAID + 1);
  struct genl_family second = make_family("qtest2");
  ASSERT_EQ(genl_register_family(&second), 0);
  EXPECT_EQ(second.id, fam.id + 1);
  ASSERT_EQ(genl_unregister_family(&second), 0);
  EXPECT_EQ(genl_unregister_family(&second), -ENOENT);
  // Cyclic: the freed id is not handed out again at once.
  ASSERT_EQ(genl_register_family(&second), 0);
  EXPECT_EQ(second.id, fam.id + 2);
  ASSERT_EQ(genl_unregister_family(&second), 0);

  struct genl_family dup = make_family("qtest");
  EXPECT_EQ(genl_register_family(&dup), -EEXIST);

  struct genl_ops no_handler[] = {{.cmd = 1}};
  struct genl_family bad = make_family("qtest_bad");
  bad.ops = no_handler;
  bad.n_ops = 1;
  EXPECT_EQ(genl_register_family(&bad), -EINVAL);
  struct genl_ops twice[] = {test_ops[0], test_ops[0]};
  bad.ops = twice;
  bad.n_ops = 2;
  EXPECT_EQ(genl_register_family(&bad), -EINVAL);

  h.fail_next(sim::fault::alloc_kernel);
  struct genl_family nomem = make_family("qtest_nomem");
  EXPECT_EQ(genl_register_family(&nomem), -ENOMEM);
  EXPECT_EQ(kern::host::genl_families(), std::vector<std::string>{"qtest"});
}

// The controller's answer for the family, byte for byte.
TEST_F(genl, controller_resolves_the_family_by_name_and_by_id) {
  kern::host::netlink_socket s({.portid = 77});
  sim::nl::attrs ops;
  for (size_t i = 0; i < ARRAY_SIZE(test_ops); i++) {
    const struct genl_ops &op = test_ops[i];
    u32 flags = op.flags | GENL_CMD_CAP_HASPOL | (op.doit ? GENL_CMD_CAP_DO : 0) | (op.dumpit ? GENL_CMD_CAP_DUMP : 0);
    ops.nest((u16)(i + 1), sim::nl::attrs().u32(CTRL_ATTR_OP_ID, op.cmd).u32(CTRL_ATTR_OP_FLAGS, flags), false);
  }
  bytes expected = msg(GENL_ID_CTRL, 0)
                       .seq(9)
                       .pid(77)
                       .genl(CTRL_CMD_NEWFAMILY, 2)
                       .str(CTRL_ATTR_FAMILY_NAME, "qtest")
                       .u16(CTRL_ATTR_FAMILY_ID, (u16)fam.id)
                       .u32(CTRL_ATTR_VERSION, kVersion)
                       .u32(CTRL_ATTR_HDRSIZE, 0)
                       .u32(CTRL_ATTR_MAXATTR, T_MAX)
                       .nest(CTRL_ATTR_OPS, ops, false);

  auto by_name = ask(s, msg(GENL_ID_CTRL).seq(9).genl(CTRL_CMD_GETFAMILY).str(CTRL_ATTR_FAMILY_NAME, "qtest"));
  ASSERT_EQ(by_name.size(), 1u);
  EXPECT_EQ(by_name[0].raw, expected);

  auto by_id = ask(s, msg(GENL_ID_CTRL).seq(9).genl(CTRL_CMD_GETFAMILY).u16(CTRL_ATTR_FAMILY_ID, (u16)fam.id));
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_EQ(by_id[0].raw, expected);

  struct {
    const char *what;
    bytes request;
    int error;
  } refused[] = {
      {"unknown name", msg(GENL_ID_CTRL).seq(9).genl(CTRL_CMD_GETFAMILY).str(CTRL_ATTR_FAMILY_NAME, "nosuch"), -ENOENT},
      {"unknown id", msg(GENL_ID_CTRL).seq(9).genl(CTRL_CMD_GETFAMILY).u16(CTRL_ATTR_FAMILY_ID, 999), -ENOENT},
      {"neither", msg(GENL_ID_CTRL).seq(9).genl(CTRL_CMD_GETFAMILY), -EINVAL},
      {"name without its NUL", msg(GENL_ID_CTRL).seq(9).genl(CTRL_CMD_GETFAMILY).chars(CTRL_ATTR_FAMILY_NAME, "qtest"),
       -EINVAL},
  };
  for (auto &c : refused) {
    auto r = ask(s, c.request);
    ASSERT_EQ(r.size(), 1u) << c.what;
    EXPECT_TRUE(r[0].is_error()) << c.what;
    EXPECT_EQ(r[0].error(), c.error) << c.what;
    EXPECT_EQ(r[0].echoed(), c.request) << c.what;
  }
}

TEST_F(genl, controller_dump_lists_every_family_across_reads) {
  struct genl_family more[3] = {make_family("qtest_a"), make_family("qtest_b"), make_family("qtest_c")};
  for (auto &f : more) ASSERT_EQ(genl_register_family(&f), 0);
  kern::host::netlink_socket s({.dump_size = 200});  // about one family per part
  ASSERT_GT(s.send(msg(GENL_ID_CTRL).seq(3).dump().genl(CTRL_CMD_GETFAMILY)), 0);
  std::vector<std::string> names;
  size_t parts = 0;
  bool done = false;
  for (const bytes &d : s.recv_all()) {
    parts++;
    for (const message &m : sim::nl::parse(d)) {
      if (m.is_done()) {
        done = true;
        continue;
      }
      EXPECT_EQ(m.hdr.nlmsg_flags, NLM_F_MULTI);
      names.push_back(m.find(CTRL_ATTR_FAMILY_NAME)->str());
    }
  }
  EXPECT_TRUE(done);
  EXPECT_GT(parts, 3u);
  EXPECT_EQ(names, (std::vector<std::string>{"nlctrl", "qtest", "qtest_a", "qtest_b", "qtest_c"}));
  for (auto &f : more) ASSERT_EQ(genl_unregister_family(&f), 0);
}

// Each refusal of the core comes before the handler, as an NLMSG_ERROR
// echoing the whole request.
TEST_F(genl, dispatch_refuses_with_the_kernels_codes_before_the_handler) {
  struct {
    const char *what;
    bool admin;
    bytes request;
    int error;
    int handler_calls;
  } cases[] = {
      {"command 0", true, req(0), -EOPNOTSUPP, 0},
      {"command without operation", true, req(5), -EOPNOTSUPP, 0},
      {"command above every operation", true, req(200), -EOPNOTSUPP, 0},
      {"dump of a doit-only command", true, req(C_ECHO).dump(), -EOPNOTSUPP, 0},
      {"plain request for a dump-only command", true, req(C_LIST), -EOPNOTSUPP, 0},
      {"admin command without CAP_NET_ADMIN", false, req(C_ADMIN), -EPERM, 0},
      {"admin command with CAP_NET_ADMIN", true, req(C_ADMIN), 0, 1},
      {"plain command without CAP_NET_ADMIN", false, req(C_FAIL), -EIO, 1},
      {"unknown family id", true, msg(999).seq(7).genl(C_ECHO), -ENOENT, 0},
      {"shorter than the generic header", true, msg((u16)fam.id).seq(7).u16(0, 0).len(NLMSG_HDRLEN + 2), -EINVAL, 0},
      {"handler error", true, req(C_FAIL), -EIO, 1},
      {"admin check before the dump check", false, req(C_ADMIN).dump(), -EPERM, 0},
  };
  for (auto &c : cases) {
    seen = seen_t{};
    kern::host::netlink_socket s({.net_admin = c.admin});
    auto r = ask(s, c.request);
    if (c.error == 0) {
      // Success without NLM_F_ACK: no answer at all.
      EXPECT_TRUE(r.empty()) << c.what;
    } else {
      ASSERT_EQ(r.size(), 1u) << c.what;
      EXPECT_TRUE(r[0].is_error()) << c.what;
      EXPECT_EQ(r[0].error(), c.error) << c.what;
      EXPECT_EQ(r[0].hdr.nlmsg_flags, 0) << c.what;
      EXPECT_EQ(r[0].hdr.nlmsg_seq, 7u) << c.what;
      EXPECT_EQ(r[0].hdr.nlmsg_pid, s.portid()) << c.what;
      // The request as far as its nlmsg_len reaches, padded to 4 bytes.
      u32 len;
      memcpy(&len, c.request.data(), 4);
      bytes echo(c.request.begin(), c.request.begin() + len);
      echo.resize(sim::nl::align4(len), 0);
      EXPECT_EQ(r[0].echoed(), echo) << c.what;
    }
    EXPECT_EQ(seen.doit_calls + seen.dumpit_calls, c.handler_calls) << c.what;
  }
}

// Strict validation, attribute by attribute: a refusal is -EINVAL and the
// handler never runs; what passes reaches it in info->attrs.
TEST_F(genl, strict_validation_refuses_what_the_policy_does_not_allow) {
  auto with = [&](const sim::nl::attrs &a) -> bytes { return req(C_ECHO).add(a); };
  using A = sim::nl::attrs;
  std::string s15(15, 'a'), s16(16, 'a');
  u32 four = 4;
  struct {
    const char *what;
    bytes request;
    bool ok;
  } cases[] = {
      {"u8 of 1 byte", with(A().u8(T_U8, 1)), true},
      {"u8 of 2 bytes", with(A().u16(T_U8, 1)), false},
      {"u8 of no bytes", with(A().flag(T_U8)), false},
      {"u16 of 2 bytes", with(A().u16(T_U16, 1)), true},
      {"u16 of 4 bytes", with(A().u32(T_U16, 1)), false},
      {"u32 of 4 bytes", with(A().u32(T_U32, 1)), true},
      {"u32 of 2 bytes", with(A().u16(T_U32, 1)), false},
      {"u32 of 8 bytes", with(A().u64(T_U32, 1)), false},
      {"u64 of 8 bytes", with(A().u64(T_U64, 1)), true},
      {"u64 of 4 bytes", with(A().u32(T_U64, 1)), false},
      {"u32 in network byte order flag", with(A().raw(T_U32 | NLA_F_NET_BYTEORDER, &four, 4)), true},
      {"u32 flagged nested", with(A().raw(T_U32 | NLA_F_NESTED, &four, 4)), false},
      {"name of 15 characters", with(A().str(T_NAME, s15)), true},
      {"name of 16 characters", with(A().str(T_NAME, s16)), false},
      {"empty name", with(A().str(T_NAME, "")), true},
      {"name without NUL", with(A().chars(T_NAME, "wlan0")), false},
      {"name of no bytes", with(A().flag(T_NAME)), false},
      {"name with NUL inside, longer than the limit", with(A().chars(T_NAME, std::string("ab\0", 3) + s16)), false},
      {"name with NUL inside, within the limit", with(A().chars(T_NAME, std::string("ab\0cd", 5))), true},
      {"binary of 6 bytes", with(A().chars(T_MAC, "abcdef")), true},
      {"binary of 7 bytes", with(A().chars(T_MAC, "abcdefg")), false},
      {"binary of no bytes", with(A().flag(T_MAC)), true},
      {"plain string of 4 characters", with(A().chars(T_STR, "abcd")), true},
      {"plain string of 4 characters and a NUL", with(A().str(T_STR, "abcd")), true},
      {"plain string of 5 characters", with(A().chars(T_STR, "abcde")), false},
      {"attribute without policy entry", with(A().u32(T_NOPOL, 1)), false},
      {"attribute type 0", with(A().u32(T_UNSPEC, 1)), false},
      {"attribute type above maxattr", with(A().u32(T_MAX + 1, 1)), false},
      {"attribute type far above maxattr", with(A().u32(0x3fff, 1)), false},
      {"nested with a good member", with(A().nest(T_NEST, A().u32(N_U32, 5))), true},
      {"nested empty", with(A().nest(T_NEST, A())), true},
      {"nested without its flag", with(A().nest(T_NEST, A().u32(N_U32, 5), false)), false},
      {"nested member of the wrong length", with(A().nest(T_NEST, A().u16(N_U32, 5))), false},
      {"nested member above its maxattr", with(A().nest(T_NEST, A().u32(N_U32 + 1, 5))), false},
      {"nested garbage shorter than a header", with(A().raw(T_NEST | NLA_F_NESTED, "\x01\x02", 2)), false},
      {"nested member overrunning its container", with(A().raw(T_NEST | NLA_F_NESTED, "\x40\x00\x01\x00zzzz", 8)),
       false},
      {"attribute length below its header", with(A().append("\x02\x00\x03\x00", 4)), false},
      {"attribute length beyond the message", with(A().append("\x20\x00\x03\x00\x01\x00\x00\x00", 8)), false},
      {"two trailing bytes", with(A().u32(T_U32, 1).append("\x00\x00", 2)), false},
      {"every kind at once",
       with(A().u8(T_U8, 1).u16(T_U16, 2).u32(T_U32, 3).u64(T_U64, 4).str(T_NAME, "x").chars(T_MAC, "123456")), true},
  };
  kern::host::netlink_socket s;
  for (auto &c : cases) {
    seen = seen_t{};
    auto r = ask(s, c.request);
    if (c.ok) {
      EXPECT_EQ(seen.doit_calls, 1) << c.what;
      ASSERT_EQ(r.size(), 1u) << c.what;
      EXPECT_FALSE(r[0].is_error()) << c.what << ": " << r[0].error();
    } else {
      EXPECT_EQ(seen.doit_calls, 0) << c.what;
      ASSERT_EQ(r.size(), 1u) << c.what;
      EXPECT_TRUE(r[0].is_error()) << c.what;
      EXPECT_EQ(r[0].error(), -EINVAL) << c.what;
    }
  }
}

TEST_F(genl, the_handler_sees_the_sender_and_the_attributes_and_its_reply_carries_the_family_version) {
  kern::host::netlink_socket s({.portid = 555});
  auto r = ask(s, req(C_ECHO, 41).ack().u32(T_U32, 99).str(T_NAME, "wlan0-v20").u32(T_U32, 100));
  EXPECT_EQ(seen.portid, 555u);
  EXPECT_EQ(seen.seq, 41u);
  EXPECT_TRUE(seen.lock_held_in_doit);
  EXPECT_EQ(seen.u32_value, 100u) << "the last of a repeated attribute";
  EXPECT_EQ(seen.name, "wlan0-v20");
  EXPECT_TRUE(seen.attrs_present[T_U32] && seen.attrs_present[T_NAME]);
  EXPECT_FALSE(seen.attrs_present[T_U8] || seen.attrs_present[T_UNSPEC]);
  // The reply first, then the acknowledgement.
  ASSERT_EQ(r.size(), 2u);
  bytes expected = msg((u16)fam.id, 0).seq(41).pid(555).genl(C_ECHO, kVersion).u32(T_U32, 101).str(T_NAME, "reply");
  EXPECT_EQ(r[0].raw, expected);
  EXPECT_TRUE(r[1].is_error());
  EXPECT_EQ(r[1].error(), 0);
}

TEST_F(genl, acknowledgements_carry_the_request_header_or_on_error_the_request) {
  bytes ok = req(C_ADMIN, 5).ack().u32(T_U32, 1);
  bytes bad = req(C_FAIL, 6).u32(T_U32, 1);
  bytes nlh_ok(ok.begin(), ok.begin() + NLMSG_HDRLEN), nlh_bad(bad.begin(), bad.begin() + NLMSG_HDRLEN);
  struct {
    const char *what;
    bool cap_ack;
    bytes request;
    int error;
    u16 flags;
    bytes echoed;
  } cases[] = {
      {"success with NLM_F_ACK", false, ok, 0, NLM_F_CAPPED, nlh_ok},
      {"error", false, bad, -EIO, 0, bad},
      {"error, capped by the socket", true, bad, -EIO, NLM_F_CAPPED, nlh_bad},
      {"success with NLM_F_ACK, capped socket", true, ok, 0, NLM_F_CAPPED, nlh_ok},
  };
  for (auto &c : cases) {
    kern::host::netlink_socket s({.cap_ack = c.cap_ack});
    auto r = ask(s, c.request);
    ASSERT_EQ(r.size(), 1u) << c.what;
    bytes payload(sizeof(int), 0);
    memcpy(payload.data(), &c.error, sizeof(int));
    payload.insert(payload.end(), c.echoed.begin(), c.echoed.end());
    u32 seq = c.request == ok ? 5 : 6;
    bytes expected = msg(NLMSG_ERROR, c.flags).seq(seq).pid(s.portid()).append(payload.data(), payload.size());
    EXPECT_EQ(r[0].raw, expected) << c.what;
  }
  // Without NLM_F_ACK a success is silent; a message that is no request, and
  // a control message, are only acknowledged, never handled.
  kern::host::netlink_socket s;
  EXPECT_TRUE(ask(s, req(C_ADMIN)).empty());
  seen = seen_t{};
  auto not_request = ask(s, req(C_ADMIN).flags(NLM_F_ACK));
  auto control = ask(s, msg(NLMSG_NOOP).ack());
  EXPECT_EQ(seen.doit_calls, 0);
  ASSERT_EQ(not_request.size(), 1u);
  EXPECT_EQ(not_request[0].error(), 0);
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].error(), 0);
}

// Out of memory: a request that cannot be buffered fails the send; an
// acknowledgement that cannot be allocated is lost and the socket says so.
TEST_F(genl, lost_buffers_are_reported_to_the_sender) {
  kern::host::netlink_socket s;
  h.fail_next(sim::fault::alloc_skb);
  EXPECT_EQ(s.send(req(C_ADMIN).ack()), -ENOBUFS);
  EXPECT_EQ(seen.doit_calls, 0);
  h.fail_nth(2);  // the request's buffer, then the acknowledgement's
  EXPECT_GT(s.send(req(C_ADMIN).ack()), 0);
  EXPECT_EQ(seen.doit_calls, 1);
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_EQ(s.error(), -ENOBUFS);
  EXPECT_EQ(s.error(), 0);
  EXPECT_EQ(ack_error(s, req(C_ADMIN).ack()), 0);
}

TEST_F(genl, messages_of_one_datagram_are_handled_in_order) {
  kern::host::netlink_socket s;
  auto r = ask(s, sim::nl::concat({req(C_FAIL, 1), req(C_ADMIN, 2).ack(), req(5, 3)}));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].hdr.nlmsg_seq, 1u);
  EXPECT_EQ(r[0].error(), -EIO);
  EXPECT_EQ(r[1].hdr.nlmsg_seq, 2u);
  EXPECT_EQ(r[1].error(), 0);
  EXPECT_EQ(r[2].hdr.nlmsg_seq, 3u);
  EXPECT_EQ(r[2].error(), -EOPNOTSUPP);
}

// Bytes that are no whole message are dropped unanswered (the sender is
// told by the send result); what came before them is handled, and the
// socket keeps working.
TEST_F(genl, malformed_datagrams_are_dropped_without_harm) {
  bytes good = req(C_ADMIN, 1).ack();
  bytes truncated_header(good.begin(), good.begin() + 10);
  bytes len_too_long = req(C_ADMIN, 2).ack().len(200);
  bytes len_below_header = req(C_ADMIN, 3).ack().len(8);
  struct {
    const char *what;
    bytes datagram;
    size_t answers;
  } cases[] = {
      {"header cut short", truncated_header, 0},
      {"nlmsg_len beyond the datagram", len_too_long, 0},
      {"nlmsg_len below a header", len_below_header, 0},
      {"a good message, then a cut header", sim::nl::concat({good, truncated_header}), 1},
      {"a good message, then an overlong one", sim::nl::concat({good, len_too_long}), 1},
  };
  kern::host::netlink_socket s;
  for (auto &c : cases) {
    seen = seen_t{};
    int sent = 0;
    auto r = ask(s, c.datagram, &sent);
    EXPECT_EQ(sent, -EINVAL) << c.what;
    EXPECT_EQ(r.size(), c.answers) << c.what;
    EXPECT_EQ((size_t)seen.doit_calls, c.answers) << c.what;
    auto after = ask(s, good);
    ASSERT_EQ(after.size(), 1u) << c.what;
    EXPECT_EQ(after[0].error(), 0) << c.what;
  }
  int sent = 0;
  EXPECT_TRUE(ask(s, bytes{}, &sent).empty());
  EXPECT_EQ(sent, 0);
}

// Arbitrary bytes, from a fixed seed: a valid header around random
// attributes, and random datagrams. Nothing crashes, every answer is whole
// netlink, and a handler only ever sees attributes that passed the policy.
TEST_F(genl, random_requests_never_break_the_core) {
  std::mt19937 rng(20261222);
  kern::host::netlink_socket admin, plain({.net_admin = false});
  for (int i = 0; i < 3000; i++) {
    bytes body(rng() % 64);
    for (auto &b : body) b = (u8)rng();
    // Bias toward plausible attribute headers now and then.
    if (body.size() >= 4 && rng() % 2) {
      body[0] = (u8)(4 + rng() % (body.size() - 3));
      body[1] = 0;
      body[2] = (u8)(rng() % (T_MAX + 2));
    }
    u8 cmd = (u8)(rng() % 9);
    u16 flags = (u16)(NLM_F_REQUEST | (rng() % 2 ? NLM_F_ACK : 0) | (rng() % 4 == 0 ? NLM_F_DUMP : 0));
    bytes request =
        rng() % 8 == 0 ? body : msg((u16)fam.id, flags).seq((u32)i).genl(cmd).append(body.data(), body.size());
    auto &s = rng() % 2 ? admin : plain;
    ask(s, request);
    EXPECT_FALSE(s.dump_running());
  }
}

TEST_F(genl, a_dump_runs_over_several_reads_and_resumes_where_it_stopped) {
  seen.records = 10;
  // Each record takes 40 bytes: room for three per part.
  kern::host::netlink_socket s({.portid = 321, .dump_size = 130});
  ASSERT_GT(s.send(req(C_LIST, 12).dump()), 0);
  EXPECT_EQ(seen.dump_portid, 321u);
  EXPECT_EQ(seen.dump_seq, 12u);
  EXPECT_TRUE(seen.lock_held_in_dumpit);
  for (long a : seen.args_at_first_call) EXPECT_EQ(a, 0);

  std::vector<u32> indices;
  std::vector<size_t> per_part;
  int done = 0;
  bytes d;
  while (s.recv(&d)) {
    EXPECT_LE(d.size(), 130u);
    auto part = sim::nl::parse(d);
    size_t records = 0;
    for (const message &m : part) {
      EXPECT_EQ(m.hdr.nlmsg_seq, 12u);
      EXPECT_EQ(m.hdr.nlmsg_pid, 321u);
      EXPECT_EQ(m.hdr.nlmsg_flags, NLM_F_MULTI);
      if (m.is_done()) {
        done++;
        EXPECT_EQ(m.raw, bytes(msg(NLMSG_DONE, NLM_F_MULTI).seq(12).pid(321).append("\0\0\0\0", 4)));
        continue;
      }
      EXPECT_EQ(m.hdr.nlmsg_type, fam.id);
      EXPECT_EQ(m.genl().version, kVersion);
      EXPECT_EQ(m.genl().cmd, C_LIST);
      indices.push_back(m.find(T_U32)->u32());
      records++;
    }
    per_part.push_back(records);
  }
  EXPECT_EQ(done, 1);
  std::vector<u32> want(10);
  for (u32 i = 0; i < 10; i++) want[i] = i;
  EXPECT_EQ(indices, want);
  EXPECT_EQ(per_part, (std::vector<size_t>{3, 3, 3, 1, 0}));
  EXPECT_EQ(seen.dumpit_calls, 5);  // the last call adds nothing and ends the dump
  EXPECT_EQ(seen.done_calls, 1);
  EXPECT_FALSE(s.dump_running());

  // A second dump on the same socket starts again from zeroed arguments.
  seen.dumpit_calls = 0;
  seen.args_at_first_call[0] = -1;
  ASSERT_GT(s.send(req(C_LIST, 13).dump()), 0);
  EXPECT_EQ(seen.args_at_first_call[0], 0);
  s.recv_all();
}

TEST_F(genl, dump_endings_and_refusals) {
  {
    // Nothing to dump: one part with NLMSG_DONE alone, byte for byte.
    kern::host::netlink_socket s({.portid = 9});
    auto r = ask(s, req(C_LIST, 4).dump());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].raw, bytes(msg(NLMSG_DONE, NLM_F_MULTI).seq(4).pid(9).append("\0\0\0\0", 4)));
    EXPECT_EQ(seen.done_calls, 1);
  }
  {
    // The dumper's error travels in NLMSG_DONE.
    seen = seen_t{};
    seen.dump_error = -EIO;
    kern::host::netlink_socket s;
    auto r = ask(s, req(C_LIST).dump());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].is_done());
    EXPECT_EQ(r[0].error(), -EIO);
  }
  {
    // A dump request with a bad attribute is refused before the dumper.
    seen = seen_t{};
    kern::host::netlink_socket s;
    auto r = ask(s, req(C_LIST).dump().u32(T_NOPOL, 1));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error(), -EINVAL);
    EXPECT_EQ(seen.dumpit_calls, 0);
  }
  {
    // A second dump while one runs: -EBUSY; the first goes on. A command
    // with both handlers dumps on NLM_F_DUMP and runs doit otherwise.
    seen = seen_t{};
    seen.records = 20;
    kern::host::netlink_socket s({.dump_size = 130});
    ASSERT_GT(s.send(req(C_BOTH, 1).dump()), 0);
    EXPECT_TRUE(s.dump_running());
    ASSERT_GT(s.send(req(C_BOTH, 2).dump()), 0);
    int busy = 0, records = 0;
    for (const bytes &d : s.recv_all())
      for (const message &m : sim::nl::parse(d)) {
        if (m.is_error()) {
          EXPECT_EQ(m.hdr.nlmsg_seq, 2u);
          busy += m.error() == -EBUSY;
        } else if (!m.is_done()) {
          records++;
        }
      }
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(records, 20);
    EXPECT_EQ(ack_error(s, req(C_BOTH).ack()), 0);
  }
  {
    // A running dump holds the family's module; a socket closed in the
    // middle of a dump ends it and lets the module go.
    seen = seen_t{};
    seen.records = 20;
    struct module owner = {"qtest_owner", 0, true};
    fam.module = &owner;
    auto s = std::make_unique<kern::host::netlink_socket>(kern::host::netlink_opts{.dump_size = 130});
    ASSERT_GT(s->send(req(C_LIST).dump()), 0);
    EXPECT_EQ(module_refcount(&owner), 1);
    bytes d;
    ASSERT_TRUE(s->recv(&d));
    EXPECT_EQ(seen.done_calls, 0);
    s.reset();
    EXPECT_EQ(seen.done_calls, 1);
    EXPECT_EQ(module_refcount(&owner), 0);
    // Read to its end, a dump lets it go as well.
    kern::host::netlink_socket t;
    ask(t, req(C_LIST).dump());
    EXPECT_EQ(module_refcount(&owner), 0);
    fam.module = nullptr;
  }
}

// --- a socket's receive buffer
// The charge of one queued echo reply, measured on a socket of its own.
size_t echo_charge(u16 family) {
  kern::host::netlink_socket one;
  one.send(msg(family).seq(0).genl(C_ECHO));
  return one.queued_bytes();
}

// A client that sends and never reads holds no more than its receive buffer
// (plus the one answer that found it not yet over): the rest are lost and
// the socket says so once; it stays congested, losing every answer, until a
// read empties its queue, and then answers come again.
TEST_F(genl, a_client_that_never_reads_holds_a_bounded_queue_and_learns_of_the_loss_once) {
  constexpr u32 kRequests = 10000;
  const size_t charge = echo_charge((u16)fam.id);
  ASSERT_GT(charge, 0u);
  EXPECT_LT(charge, 1024u) << "a small reply is charged as the kernel trims it, not as its page";
  struct {
    const char *what;
    kern::host::netlink_opts opts;
    size_t rcvbuf;  // in force
    int error;      // what error() reports after the flood
  } cases[] = {
      {"the kernel's default buffer", {}, 212992, -ENOBUFS},
      {"a small buffer", {.rcvbuf = 4096}, 4096, -ENOBUFS},
      {"NETLINK_NO_ENOBUFS", {.rcvbuf = 4096, .no_enobufs = true}, 4096, 0},
      // Filled exactly: the answer that finds the charge at rcvbuf still goes in.
      {"a buffer of exactly 13 answers", {.rcvbuf = 13 * charge}, 13 * charge, -ENOBUFS},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    seen = seen_t{};
    kern::host::netlink_socket s(c.opts);
    for (u32 i = 0; i < kRequests; i++) ASSERT_GT(s.send(req(C_ECHO, i)), 0);
    EXPECT_EQ(seen.doit_calls, (int)kRequests) << "every request is handled, only answers are lost";
    size_t kept = s.queued();
    EXPECT_EQ(kept, c.rcvbuf / charge + 1) << "answers queue while the charge is at most rcvbuf";
    EXPECT_EQ(s.queued_bytes(), kept * charge);
    // Each lost reply fails its handler with -EAGAIN, whose error
    // acknowledgement is lost as well.
    EXPECT_EQ(s.drops(), 2 * (kRequests - kept));
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(s.error(), 0) << "reported once";

    // Reading part of the queue does not end the congestion (where the
    // kernel would still set ENOBUFS only once).
    bytes d;
    std::vector<u32> seqs;
    for (size_t i = 0; i < kept / 2; i++) {
      ASSERT_TRUE(s.recv(&d));
      seqs.push_back(sim::nl::parse(d).at(0).hdr.nlmsg_seq);
    }
    ASSERT_GT(s.send(req(C_ECHO, 77777)), 0);
    if (c.error) EXPECT_EQ(s.queued(), kept - kept / 2) << "a congested socket loses answers until it is empty";
    else EXPECT_EQ(s.queued(), kept - kept / 2 + 1) << "without ENOBUFS only a full queue loses answers";
    EXPECT_EQ(s.error(), 0) << "once for the whole congestion";
    while (s.recv(&d)) seqs.push_back(sim::nl::parse(d).at(0).hdr.nlmsg_seq);
    for (size_t i = 0; i < kept; i++) EXPECT_EQ(seqs.at(i), (u32)i) << "the first answers, in order";
    EXPECT_EQ(s.queued_bytes(), 0u);

    // Empty again: answers come, acknowledgements too.
    auto later = ask(s, req(C_ECHO, 88888).ack());
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].hdr.nlmsg_seq, 88888u);
    EXPECT_EQ(later[0].find(T_U32)->u32(), 1u);
    EXPECT_EQ(later[1].error(), 0);
    EXPECT_EQ(s.error(), 0);
  }
}

// A dump to a reader that is slow and busy with other requests: no part is
// made while the queue holds more than half the buffer (none at all when the
// dump starts on a full socket, whose refusal is itself lost), every record
// comes exactly once, and the queue never holds more than the buffer and
// one message.
TEST_F(genl, a_dump_waits_for_its_slow_reader_and_yields_every_record_once) {
  constexpr size_t kRcvbuf = 8192;
  constexpr int kRecords = 200;
  const size_t charge = echo_charge((u16)fam.id);
  seen.records = kRecords;
  kern::host::netlink_socket s({.dump_size = 300, .rcvbuf = kRcvbuf});
  u32 next_seq = 1000;
  while (s.drops() == 0) ASSERT_GT(s.send(req(C_ECHO, next_seq++)), 0);
  ASSERT_EQ(s.drops(), 2u);  // a reply and the -EAGAIN acknowledgement its loss brings
  ASSERT_GT(s.send(req(C_LIST, 5).dump()), 0);
  EXPECT_TRUE(s.dump_running());
  EXPECT_EQ(seen.dumpit_calls, 0) << "no part for a full socket";
  EXPECT_EQ(s.drops(), 3u) << "the dump's -ENOBUFS acknowledgement is lost as well";

  std::vector<int> got(kRecords);
  std::vector<u32> echoes;
  int done = 0;
  size_t most = 0;
  int stepped = 0, waited = 0;  // reads of an echo reply that made the next part, or not
  bytes d;
  for (int reads = 0; reads < 10000; reads++) {
    size_t before = s.queued_bytes();
    int calls = seen.dumpit_calls;
    bool front_is_echo = false;
    if (!s.recv(&d)) break;
    auto part = sim::nl::parse(d);
    for (const message &m : part) {
      if (m.is_done()) {
        done++;
      } else if (m.genl().cmd == C_LIST) {
        got.at(m.find(T_U32)->u32())++;
      } else {
        ASSERT_EQ(m.genl().cmd, C_ECHO);
        echoes.push_back(m.hdr.nlmsg_seq);
        front_is_echo = true;
      }
    }
    // The next part comes exactly when this read left the queue at most
    // half full (echo replies have a known charge).
    if (front_is_echo && done == 0) {
      bool room = before - charge <= kRcvbuf / 2;
      EXPECT_EQ(seen.dumpit_calls > calls, room) << "read " << reads << " left " << before - charge;
      (room ? stepped : waited)++;
    }
    most = std::max(most, s.queued_bytes());
    // The reader keeps asking: two requests every third read.
    if (reads % 3 == 0)
      for (int k = 0; k < 2; k++) s.send(req(C_ECHO, next_seq++));
  }
  EXPECT_EQ(done, 1);
  EXPECT_GT(stepped, 0);
  EXPECT_GT(waited, 0);
  for (int i = 0; i < kRecords; i++) EXPECT_EQ(got[i], 1) << "record " << i;
  EXPECT_FALSE(s.dump_running());
  EXPECT_LE(most, kRcvbuf + 2 * NLMSG_GOODSIZE);
  for (size_t i = 1; i < echoes.size(); i++) EXPECT_LT(echoes[i - 1], echoes[i]);
  EXPECT_EQ(seen.done_calls, 1);
  EXPECT_EQ(s.error(), -ENOBUFS);
}

TEST_F(genl, a_reply_to_a_port_nobody_holds_is_refused) {
  kern::host::netlink_socket s;
  EXPECT_EQ(ack_error(s, req(C_ORPHAN).ack()), 0);
  EXPECT_EQ(seen.orphan_result, -ECONNREFUSED);
}

TEST_F(genl, a_family_that_is_not_netns_aware_is_invisible_outside_the_initial_namespace) {
  struct genl_family aware = make_family("qtest_ns", true);
  ASSERT_EQ(genl_register_family(&aware), 0);
  kern::host::netlink_socket outside({.net = h.add_netns()});
  // Requests do not find it; the controller does not know it there.
  EXPECT_EQ(ack_error(outside, req(C_ADMIN).ack()), -ENOENT);
  EXPECT_EQ(ack_error(outside, msg(GENL_ID_CTRL).genl(CTRL_CMD_GETFAMILY).str(CTRL_ATTR_FAMILY_NAME, "qtest")),
            -ENOENT);
  EXPECT_EQ(ack_error(outside, msg(GENL_ID_CTRL).genl(CTRL_CMD_GETFAMILY).u16(CTRL_ATTR_FAMILY_ID, (u16)fam.id)),
            -ENOENT);
  EXPECT_EQ(seen.doit_calls, 0);
  ASSERT_GT(outside.send(msg(GENL_ID_CTRL).dump().genl(CTRL_CMD_GETFAMILY)), 0);
  std::vector<std::string> names;
  for (const bytes &d : outside.recv_all())
    for (const message &m : sim::nl::parse(d))
      if (!m.is_done()) names.push_back(m.find(CTRL_ATTR_FAMILY_NAME)->str());
  EXPECT_EQ(names, (std::vector<std::string>{"nlctrl", "qtest_ns"}));
  // A netns-aware family answers there.
  EXPECT_EQ(ack_error(outside, msg((u16)aware.id).genl(C_ADMIN).ack()), 0);
  EXPECT_EQ(seen.doit_calls, 1);
  ASSERT_EQ(genl_unregister_family(&aware), 0);
}

// Callbacks of a family without parallel operations run under genl_mutex,
// those of a family with them do not; requests from two threads never
// overlap in the first (ThreadSanitizer sees the handler's plain counter).
int plain_counter;
std::atomic<int> inside;
std::atomic<int> overlaps;
int do_count(struct sk_buff *, struct genl_info *) {
  if (inside.fetch_add(1) != 0) overlaps++;
  plain_counter++;
  inside.fetch_sub(1);
  seen.lock_held_in_doit = lockdep_genl_is_held();
  return 0;
}

TEST_F(genl, callbacks_without_parallel_ops_run_one_at_a_time_under_genl_mutex) {
  const struct genl_ops count_ops[] = {{.doit = do_count, .cmd = 1}};
  struct genl_family serial = make_family("qtest_serial");
  serial.ops = count_ops;
  serial.n_ops = 1;
  ASSERT_EQ(genl_register_family(&serial), 0);
  plain_counter = 0;
  constexpr int kPerThread = 300;
  auto client = [&] {
    kern::host::thread_scope control;
    kern::host::netlink_socket s;
    for (int i = 0; i < kPerThread; i++) s.send(msg((u16)serial.id).genl(1));
  };
  std::thread a(client), b(client);
  a.join();
  b.join();
  EXPECT_EQ(plain_counter, 2 * kPerThread);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(seen.lock_held_in_doit);

  struct genl_family parallel = make_family("qtest_par", false, true);
  parallel.ops = count_ops;
  parallel.n_ops = 1;
  ASSERT_EQ(genl_register_family(&parallel), 0);
  kern::host::netlink_socket s;
  s.send(msg((u16)parallel.id).genl(1));
  EXPECT_FALSE(seen.lock_held_in_doit);
  ASSERT_EQ(genl_unregister_family(&parallel), 0);
  ASSERT_EQ(genl_unregister_family(&serial), 0);
}

}  // namespace
