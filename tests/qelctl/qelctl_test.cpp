// qelctl without a daemon: command lines into request bytes, replies
// (as the module sends them, built here byte by byte) into JSON and text.
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "qel_host_uapi.h"
#include "qel_vyna_uapi.h"
#include "qelctl.h"

namespace {

using namespace qelctl;

std::vector<std::string> split(const std::string &s) { return split_line(s); }

// Hand-framed netlink (independent of the code under test): header,
// generic header, attributes, each padded to 4.
struct frame {
  // Holds one complete message that is valid after each call: `put` appends an attribute and
  // rewrites the total length. The methods return the frame itself, so that attributes can be
  // chained in the order they must have on the wire.
  bytes b;
  // The first 16 bytes are the netlink header, with length at 0, type at 4, flags at 6 and
  // sequence number at 8. The port id at 12 stays zero from the resize. The 4-byte generic header
  // follows, with command and version in its first two bytes.
  frame(uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd, uint8_t ver) {
    b.resize(20);
    uint32_t len = 20;
    memcpy(&b[0], &len, 4);
    memcpy(&b[4], &type, 2);
    memcpy(&b[6], &flags, 2);
    memcpy(&b[8], &seq, 4);
    b[16] = cmd;
    b[17] = ver;
  }
  // The attribute's own length leaves out the padding, while the message length includes it. A u16
  // has length 4 + 2 = 6 but takes 8 bytes, so a bare 20-byte frame grows to 28. The resize zeroes
  // the padding, which matters because the tests compare whole byte strings. The length field has
  // 16 bits, so `n` must stay below 65532.
  frame &put(uint16_t t, const void *p, size_t n) {
    uint16_t l = (uint16_t)(4 + n);
    size_t at = b.size();
    b.resize(at + ((l + 3u) & ~3u));
    memcpy(&b[at], &l, 2);
    memcpy(&b[at + 2], &t, 2);
    memcpy(&b[at + 4], p, n);
    uint32_t len = (uint32_t)b.size();
    memcpy(&b[0], &len, 4);
    return *this;
  }
  frame &u8(uint16_t t, uint8_t v) { return put(t, &v, 1); }
  frame &u16(uint16_t t, uint16_t v) { return put(t, &v, 2); }
  frame &u32(uint16_t t, uint32_t v) { return put(t, &v, 4); }
  frame &u64(uint16_t t, uint64_t v) { return put(t, &v, 8); }
  // The terminating NUL belongs to the value: "up0" is sent as 4 bytes, with an attribute length
  // of 8.
  frame &str(uint16_t t, const std::string &s) { return put(t, s.c_str(), s.size() + 1); }
};

// Family ids, which end up as the message type. encode gets the id as an argument, so a command
// sent to the wrong family shows up as a different type in the compared bytes.
constexpr uint16_t VYNA = 0x1c, HOST = 0x1d;
// Plain requests fetch a single answer, the ACK form is used for changes, and the DUMP form asks
// for a list that arrives as several messages.
constexpr uint16_t REQ = NLM_F_REQUEST, ACK = NLM_F_REQUEST | NLM_F_ACK, DUMP = NLM_F_REQUEST | NLM_F_DUMP;

// Takes a line through splitting, parsing and encoding. The sequence number 7 is the one the
// expected frames carry. A line that parse refuses throws out of here and fails the test.
bytes encoded(const std::string &line) {
  command c = parse(split(line));
  return encode(c.req, c.req.fam == family::host ? HOST : VYNA, 7);
}

struct line_case {
  const char *line;
  bytes want;
};

TEST(qelctl_parse, command_lines_become_these_requests) {
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0xab, 0x01};
  const line_case cases[] = {
      {"status", frame(VYNA, REQ, 7, QEL_CMD_GET_STATUS, QEL_GENL_VERSION).b},
      {"st", frame(VYNA, REQ, 7, QEL_CMD_GET_STATUS, QEL_GENL_VERSION).b},
      {"tunnel show", frame(VYNA, DUMP, 7, QEL_CMD_LIST_TUNNELS, QEL_GENL_VERSION).b},
      {"tun", frame(VYNA, DUMP, 7, QEL_CMD_LIST_TUNNELS, QEL_GENL_VERSION).b},
      {"tunnel add vlan 20 vxlan remote 192.0.2.1 vni 20", frame(VYNA, ACK, 7, QEL_CMD_ADD_TUNNEL, QEL_GENL_VERSION)
                                                               .u16(QEL_ATTR_VLAN_ID, 20)
                                                               .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VXLAN)
                                                               .u32(QEL_ATTR_REMOTE_IP, 0xc0000201)
                                                               .u32(QEL_ATTR_TUNNEL_KEY, 20)
                                                               .b},
      {"t a vl 30 softgre rem 10.1.2.3 key 0x1234 local 10.0.0.2 ls on",
       frame(VYNA, ACK, 7, QEL_CMD_ADD_TUNNEL, QEL_GENL_VERSION)
           .u16(QEL_ATTR_VLAN_ID, 30)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_SOFTGRE)
           .u32(QEL_ATTR_REMOTE_IP, 0x0a010203)
           .u32(QEL_ATTR_TUNNEL_KEY, 0x1234)
           .u32(QEL_ATTR_LOCAL_IP, 0x0a000002)
           .u8(QEL_ATTR_LOCAL_SWITCH, QEL_LS_ON)
           .b},
      {"tunnel add vlan 40 geneve remote 192.0.2.9 dstport 6081 ls off",
       frame(VYNA, ACK, 7, QEL_CMD_ADD_TUNNEL, QEL_GENL_VERSION)
           .u16(QEL_ATTR_VLAN_ID, 40)
           .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_GENEVE)
           .u32(QEL_ATTR_REMOTE_IP, 0xc0000209)
           .u16(QEL_ATTR_DST_PORT, 6081)
           .u8(QEL_ATTR_LOCAL_SWITCH, QEL_LS_OFF)
           .b},
      {"tunnel add vlan 50 vlan", frame(VYNA, ACK, 7, QEL_CMD_ADD_TUNNEL, QEL_GENL_VERSION)
                                      .u16(QEL_ATTR_VLAN_ID, 50)
                                      .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN)
                                      .b},
      {"tunnel add vlan 4094 none", frame(VYNA, ACK, 7, QEL_CMD_ADD_TUNNEL, QEL_GENL_VERSION)
                                        .u16(QEL_ATTR_VLAN_ID, 4094)
                                        .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_NONE)
                                        .b},
      {"tunnel del vlan 20", frame(VYNA, ACK, 7, QEL_CMD_DEL_TUNNEL, QEL_GENL_VERSION).u16(QEL_ATTR_VLAN_ID, 20).b},
      {"mac show vlan 20 dev wlan0-v20", frame(VYNA, DUMP, 7, QEL_CMD_DUMP_MACS, QEL_GENL_VERSION).b},
      {"mac flush", frame(VYNA, ACK, 7, QEL_CMD_FLUSH_MACS, QEL_GENL_VERSION).b},
      {"mac del 02:00:00:00:AB:01 dev wlan0-v20", frame(VYNA, ACK, 7, QEL_CMD_DEL_MAC, QEL_GENL_VERSION)
                                                      .put(QEL_ATTR_MAC_ADDR, mac, 6)
                                                      .str(QEL_ATTR_WLAN_IFNAME, "wlan0-v20")
                                                      .b},
      {"port add dev wlan2 vlan 20", frame(VYNA, ACK, 7, QEL_CMD_ADD_PORT, QEL_GENL_VERSION)
                                         .str(QEL_ATTR_PORT_IFNAME, "wlan2")
                                         .u16(QEL_ATTR_VLAN_ID, 20)
                                         .b},
      {"port del dev wlan2",
       frame(VYNA, ACK, 7, QEL_CMD_DEL_PORT, QEL_GENL_VERSION).str(QEL_ATTR_PORT_IFNAME, "wlan2").b},
      {"set upstream up0", frame(VYNA, ACK, 7, QEL_CMD_SET_ETH, QEL_GENL_VERSION).str(QEL_ATTR_ETH_IFNAME, "up0").b},
      {"set timeout 60", frame(VYNA, ACK, 7, QEL_CMD_SET_TIMEOUT, QEL_GENL_VERSION).u32(QEL_ATTR_MAC_TIMEOUT, 60).b},
      {"se mtu 1400", frame(VYNA, ACK, 7, QEL_CMD_SET_TUNNEL_MTU, QEL_GENL_VERSION).u32(QEL_ATTR_TUNNEL_MTU, 1400).b},
      {"set local-switch on max-age 120", frame(VYNA, ACK, 7, QEL_CMD_SET_LOCAL_SWITCH, QEL_GENL_VERSION)
                                              .u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 1)
                                              .u32(QEL_ATTR_LOCAL_SW_MAX_AGE, 120)
                                              .b},
      {"set l off",
       frame(VYNA, ACK, 7, QEL_CMD_SET_LOCAL_SWITCH, QEL_GENL_VERSION).u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 0).b},
      {"diag create 20", frame(VYNA, ACK, 7, QEL_CMD_CREATE_DIAG, QEL_GENL_VERSION).u16(QEL_ATTR_VLAN_ID, 20).b},
      {"diag destroy 20", frame(VYNA, ACK, 7, QEL_CMD_DESTROY_DIAG, QEL_GENL_VERSION).u16(QEL_ATTR_VLAN_ID, 20).b},
      {"proc",
       frame(HOST, DUMP, 7, QEL_HOST_CMD_PROC_READ, QEL_HOST_GENL_VERSION).str(QEL_HOST_A_PROC_PATH, "net/qel_vyna").b},
      {"proc net/qel_vynad", frame(HOST, DUMP, 7, QEL_HOST_CMD_PROC_READ, QEL_HOST_GENL_VERSION)
                                 .str(QEL_HOST_A_PROC_PATH, "net/qel_vynad")
                                 .b},
      {"param", frame(HOST, DUMP, 7, QEL_HOST_CMD_PARAM_LIST, QEL_HOST_GENL_VERSION).b},
      {"param get tunnel_mtu",
       frame(HOST, REQ, 7, QEL_HOST_CMD_PARAM_GET, QEL_HOST_GENL_VERSION).str(QEL_HOST_A_PARAM_NAME, "tunnel_mtu").b},
      {"pa set debug \"1 2\"", frame(HOST, ACK, 7, QEL_HOST_CMD_PARAM_SET, QEL_HOST_GENL_VERSION)
                                   .str(QEL_HOST_A_PARAM_NAME, "debug")
                                   .str(QEL_HOST_A_PARAM_VALUE, "1 2")
                                   .b},
      {"dmesg -w", frame(HOST, DUMP, 7, QEL_HOST_CMD_LOG_READ, QEL_HOST_GENL_VERSION).b},
  };
  // EXPECT rather than ASSERT, so one wrong line does not hide the cases after it.
  for (const line_case &c : cases) EXPECT_EQ(encoded(c.line), c.want) << c.line;
}

// Some words never reach the request: "mac show vlan 20 dev wlan0-v20" encodes to a dump without
// attributes, and "dmesg -w" to a plain log read. They have to survive in the parsed command
// instead, or the filter and the follow mode would be lost without any error.
TEST(qelctl_parse, filters_and_verbs_are_kept) {
  command c = parse(split("mac show vlan 20 dev wlan0-v20"));
  EXPECT_EQ(c.what, op::macs);
  EXPECT_EQ(c.vlan, 20);
  EXPECT_EQ(c.dev, "wlan0-v20");
  EXPECT_TRUE(parse(split("dmesg -w")).follow);
  EXPECT_FALSE(parse(split("dmesg")).follow);
  EXPECT_EQ(parse(split("tunnel show vlan 30")).vlan, 30);
  EXPECT_EQ(parse(split("sa")).what, op::save);
  // Asking for help is a normal result with its text in the command, not a usage error, and it
  // works with the word "help" before or after the object.
  EXPECT_EQ(parse(split("tunnel help")).what, op::help);
  EXPECT_NE(parse(split("tunnel help")).text.find("qelctl tunnel add vlan N"), std::string::npos);
  EXPECT_NE(parse(split("help mac")).text.find("qelctl mac del MAC dev NAME"), std::string::npos);
  EXPECT_NE(parse(split("port help")).text.find("qelctl port add dev NAME vlan N"), std::string::npos);
}

TEST(qelctl_parse, bad_lines_are_usage_errors_with_a_hint) {
  // Pairs of a line and a part of the message it must cause. Ranges are tried just outside their
  // ends: VLAN 0 and 4095, max-age 3601, port 0. The long interface name has 16 characters, one
  // more than fits in Linux's 16-byte name field with its NUL. An empty quoted word counts as a
  // word and is reported as unknown.
  const std::pair<const char *, const char *> cases[] = {
      {"frobnicate", "unknown object \"frobnicate\""},
      {"\"\"", "unknown object \"\""},
      {"tunnel \"\"", "unknown action \"\""},
      {"tunnel show vlan 4095", "\"4095\" is not a valid VLAN id (1..4094)"},
      {"tunnel add vlan 20 vxlan", "vxlan needs \"remote ADDRESS\""},
      {"tunnel add vlan 20 softgre key 5", "softgre needs \"remote ADDRESS\""},
      {"tunnel add vlan 0 none", "\"0\" is not a valid VLAN id (1..4094)"},
      {"tunnel add vlan 4095 none", "\"4095\" is not a valid VLAN id (1..4094)"},
      {"tunnel add vlan 20 vxlan remote 300.1.1.1", "\"300.1.1.1\" is not an IPv4 address"},
      {"tunnel add vlan 20 vxlan remote 192.0.2.1 dstport 0", "\"0\" is not a valid UDP port (1..65535)"},
      {"tunnel add vlan 20 vxlan remote 192.0.2.1 ls maybe", "ls takes on or off"},
      {"tunnel add vlan 20 gre remote 192.0.2.1", "unknown encapsulation \"gre\""},
      {"tunnel add vlan 20 vxlan remote 192.0.2.1 vni -1", "\"-1\" is not a valid key"},
      {"tunnel add vlan x none", "\"x\" is not a valid VLAN id"},
      {"tunnel add vlan", "missing VLAN id"},
      {"tunnel del vlan 20 extra", "unexpected \"extra\""},
      {"tunnel zap", "unknown action \"zap\""},
      {"mac del 02:00:00:00:00 dev w", "is not a MAC address"},
      {"mac del 02:00:00:00:00:01", "expected \"dev NAME\""},
      {"mac del 02:00:00:00:00:01x dev w", "is not a MAC address"},
      {"port add dev wlan2", "needs \"vlan N\""},
      {"port add vlan 2", "needs \"dev NAME\""},
      {"port add dev a/b vlan 2", "is not an interface name"},
      {"port add dev abcdefghijklmnop vlan 2", "is not an interface name"},
      {"set timeout 0", "\"0\" is not a valid timeout in seconds"},
      {"set mtu", "missing MTU"},
      {"set local-switch on max-age 3601", "is not a valid max-age in seconds (1..3600)"},
      {"set speed 5", "unknown setting \"speed\""},
      {"diag create", "missing VLAN id"},
      {"status now", "unexpected \"now\""},
      {"dmesg -x", "unexpected \"-x\""},
      {"param set debug", "missing value"},
  };
  for (const auto &[line, hint] : cases) {
    try {
      parse(split(line));
      // Reached only when parse returns normally, which means a bad line was accepted.
      ADD_FAILURE() << line << ": accepted";
    } catch (const usage_error &e) {
      std::string m = e.what();
      // Besides the specific hint, the message must point to a qelctl command to try and must stay
      // on one line.
      EXPECT_NE(m.find(hint), std::string::npos) << line << ": " << m;
      EXPECT_NE(m.find("(try \"qelctl "), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
}

TEST(qelctl_parse, options_and_batch_lines) {
  options o;
  // Options are read up to the first plain word, and what remains is returned as the command. Long
  // names work with one dash or two: "-socket" here, "--batch" below. The word after "-socket" is
  // its value, so "other" does not end up in the command.
  auto rest = parse_options({"-j", "-p", "-s", "-socket", "other", "tunnel", "show"}, &o);
  EXPECT_TRUE(o.json && o.pretty && o.stats);
  EXPECT_EQ(o.socket, "other");
  EXPECT_EQ(rest, (std::vector<std::string>{"tunnel", "show"}));
  // A second object, so that the flags set by the first call cannot make these checks pass.
  options b;
  parse_options({"--batch", "f.conf", "-force"}, &b);
  EXPECT_EQ(b.batch, "f.conf");
  EXPECT_TRUE(b.force);
  // "-b" needs a file name after it, and "-q" is not an option. Both are refused with an exception
  // instead of being passed on as command words.
  EXPECT_THROW(parse_options({"-b"}, &b), usage_error);
  EXPECT_THROW(parse_options({"-q"}, &b), usage_error);
  // A comment line gives no words, not one empty word. The round trip at the end of the tests
  // relies on this to skip the header that save writes.
  EXPECT_EQ(split_line("  # a comment"), std::vector<std::string>{});
  EXPECT_EQ(split_line("set timeout 60   # trailing"), (std::vector<std::string>{"set", "timeout", "60"}));
  // Quotes keep "a b" together as one word, and the carriage return of a file with CRLF line ends
  // is dropped rather than added to the last word.
  EXPECT_EQ(split_line("param set x \"a b\"\r"), (std::vector<std::string>{"param", "set", "x", "a b"}));
  // A # starts a comment only at the beginning of a word, so one in the middle stays part of it.
  EXPECT_EQ(split_line("mac#x"), std::vector<std::string>{"mac#x"});
  EXPECT_THROW(split_line("param set x \"open"), usage_error);
}

// Replies as the module builds them.
reply one(const bytes &b) {
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. If
  // decoding yields nothing, the empty reply returned below avoids reading rs[0] from an empty
  // vector.
  std::vector<reply> rs;
  EXPECT_TRUE(decode(b.data(), b.size(), &rs));
  EXPECT_EQ(rs.size(), 1u);
  return rs.empty() ? reply{} : rs[0];
}

// A full status answer. The traffic counters differ from one another (11 and 1100, 9 and 900, 4
// and 400), so a value printed under the wrong name would show in the expected text.
frame status_frame() {
  frame f(VYNA, 0, 7, QEL_CMD_GET_STATUS, QEL_GENL_VERSION);
  f.u32(QEL_ATTR_MAC_TIMEOUT, 300)
      .u64(QEL_ATTR_PKT_COUNT, 11)
      .u64(QEL_ATTR_BYTE_COUNT, 1100)
      .str(QEL_ATTR_ETH_IFNAME, "up0")
      .u32(QEL_ATTR_NUM_MACS, 2)
      .u32(QEL_ATTR_NUM_TUNNELS, 1)
      .u32(QEL_ATTR_NUM_HOOKS, 3)
      .u64(QEL_ATTR_TUNNEL_TX_PKTS, 9)
      .u64(QEL_ATTR_TUNNEL_TX_BYTES, 900)
      .u32(QEL_ATTR_LINK_MTU, 1500)
      .u32(QEL_ATTR_TUNNEL_MTU, 1400)
      .u32(QEL_ATTR_EFFECTIVE_MTU, 1400)
      .str(QEL_ATTR_MODULE_VERSION, "5.1")
      .str(QEL_ATTR_MODULE_GIT_HASH, "abc123")
      .u8(QEL_ATTR_PPE_AVAILABLE, 0)
      .u8(QEL_ATTR_PPE_OFFLOAD_ON, 0)
      .u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 1)
      .u32(QEL_ATTR_LOCAL_SW_MAX_AGE, 120)
      .u64(QEL_ATTR_LOCAL_SW_PKTS, 4)
      .u64(QEL_ATTR_LOCAL_SW_BYTES, 400)
      .u64(QEL_ATTR_LOCAL_SW_FLOOD_PKTS, 1)
      .u64(QEL_ATTR_MAC_FLAPS, 0)
      .u64(QEL_ATTR_PPE_HW_TX_PKTS, 0)
      .u64(QEL_ATTR_PPE_CPU_SUBMIT_PKTS, 0)
      .u64(QEL_ATTR_PPE_CPU_SUBMIT_BYTES, 0)
      .u32(QEL_ATTR_ABI_VERSION, 5);
  return f;
}

frame tunnel_frame(uint16_t vlan, uint8_t encap, uint32_t remote, uint32_t key, uint16_t port, uint8_t ls,
                   uint8_t eff) {
  frame f(VYNA, NLM_F_MULTI, 7, QEL_CMD_LIST_TUNNELS, QEL_GENL_VERSION);
  f.u16(QEL_ATTR_VLAN_ID, vlan).u8(QEL_ATTR_ENCAP_TYPE, encap);
  // A zero remote, key or port leaves its attribute out instead of sending a zero. The JSON must
  // then hold null and the table a dash. No local address is ever added, so that column shows the
  // dash throughout.
  if (remote) f.u32(QEL_ATTR_REMOTE_IP, remote);
  if (key) f.u32(QEL_ATTR_TUNNEL_KEY, key);
  // Two separate values: the tunnel's own setting, where 0 means it follows the default, and the
  // state that results from it. The table needs both to print "off (default)" as opposed to a
  // plain "off".
  f.u8(QEL_ATTR_LOCAL_SWITCH, ls)
      .u8(QEL_ATTR_LOCAL_SWITCH_EFF, eff)
      .u64(QEL_ATTR_LOCAL_SW_PKTS, 12)
      .u64(QEL_ATTR_LOCAL_SW_BYTES, 1234567)
      .u64(QEL_ATTR_LOCAL_SW_FLOOD_PKTS, 3);
  if (port) f.u16(QEL_ATTR_DST_PORT, port);
  f.u8(QEL_ATTR_PPE_STATE, 0).u8(QEL_ATTR_PPE_REASON, QEL_PPE_REASON_NO_STACK).u32(QEL_ATTR_PPE_VP, 0);
  return f;
}

// Taking the address as a reference to an array of 6 lets the compiler refuse any other length,
// which the fixed size passed to `put` depends on.
frame mac_frame(const uint8_t (&m)[6], const char *dev, uint32_t age, uint16_t vlan) {
  frame f(VYNA, NLM_F_MULTI, 7, QEL_CMD_DUMP_MACS, QEL_GENL_VERSION);
  f.put(QEL_ATTR_MAC_ADDR, m, 6).str(QEL_ATTR_WLAN_IFNAME, dev).u32(QEL_ATTR_MAC_AGE, age).u16(QEL_ATTR_VLAN_ID, vlan);
  f.u8(QEL_ATTR_MAC_HW_STATE, QEL_MAC_HW_NONE);
  return f;
}

// The two steps are kept apart: `to_json` decodes a reply, and `to_text` gets that JSON and
// nothing else. The text output can therefore show only what the JSON holds.
struct show_case {
  const char *name;
  std::function<json()> to_json;
  std::function<std::string(const json &)> to_text;
  const char *want_json;
  const char *want_text;
};

// Output is compared character by character. JSON keys are expected in alphabetical order without
// spaces. Table columns are as wide as their longest cell plus two spaces, so the same column
// changes width from case to case: ENCAP takes 9 characters with "softgre" in it and 8 with
// "geneve".
TEST(qelctl_show, replies_become_this_json_and_text) {
  const uint8_t m1[6] = {0x02, 0xaa, 0, 0, 0, 0x01}, m2[6] = {0x0e, 0xbb, 0x10, 0x20, 0x30, 0xff};
  const show_case cases[] = {
      {"status", [] { return status_json(one(status_frame().b), false); }, status_text,
       R"({"abi_version":5,"effective_mtu":1400,"git_hash":"abc123","hooks":3,"link_mtu":1500,"local_switch":true,)"
       R"("local_switch_max_age":120,"mac_timeout":300,"macs":2,"ppe_available":false,"ppe_offload":false,)"
       R"("tunnel_mtu":1400,"tunnels":1,"upstream":"up0","version":"5.1"})",
       "upstream:       up0\n"
       "version:        5.1 (abc123, abi 5)\n"
       "tunnels:        1\n"
       "hooks:          3\n"
       "macs:           2\n"
       "mac timeout:    300 s\n"
       "link mtu:       1500\n"
       "tunnel mtu:     1400\n"
       "effective mtu:  1400\n"
       "local switch:   on (default)  max-age 120 s\n"
       "offload:        unavailable\n"},
      {"status -s", [] { return status_json(one(status_frame().b), true)["stats"]; },
       [](const json &) {
         // The case's JSON is only the "stats" part, which is not enough for status_text, so the
         // argument is ignored and the full status is built again. The text is cut at the first
         // counter line. If that line were missing, substr would throw and the test would fail.
         std::string t = status_text(status_json(one(status_frame().b), true));
         return t.substr(t.find("vlan rx:"));
       },
       R"({"local_switch_bytes":400,"local_switch_flood_pkts":1,"local_switch_pkts":4,"mac_flaps":0,)"
       R"("ppe_cpu_submit_bytes":0,"ppe_cpu_submit_pkts":0,"ppe_hw_tx_pkts":0,"tunnel_tx_bytes":900,)"
       R"("tunnel_tx_pkts":9,"vlan_bytes":1100,"vlan_pkts":11})",
       "vlan rx:         11 pkts  1100 bytes\n"
       "tunnel tx:       9 pkts  900 bytes\n"
       "local switched:  4 pkts  400 bytes  1 flooded\n"
       "mac flaps:       0\n"
       "offload tx:      0 pkts\n"
       "offload submit:  0 pkts  0 bytes\n"},
      {"status without upstream",
       [] {
         // The reply carries the interface name "(none)" and no other attribute. It must become
         // null, not a string that could be taken for a device, and status_json has to cope with
         // the absent fields.
         frame f(VYNA, 0, 7, QEL_CMD_GET_STATUS, QEL_GENL_VERSION);
         f.str(QEL_ATTR_ETH_IFNAME, "(none)");
         return json{{"upstream", status_json(one(f.b), false)["upstream"]}};
       },
       [](const json &j) { return j.dump(); }, R"({"upstream":null})", R"({"upstream":null})"},
      {"tunnels",
       [] {
         json l = json::array();
         // The three rows cover the three settings: following the default, forced on and forced
         // off. The last one also has no remote, key or port, so its cells show dashes.
         l.push_back(tunnel_json(one(tunnel_frame(20, QEL_ENCAP_VXLAN, 0xc0000201, 20, 4789, 0, 0).b), false));
         l.push_back(tunnel_json(one(tunnel_frame(300, QEL_ENCAP_SOFTGRE, 0x0a010203, 77, 0, QEL_LS_ON, 1).b), false));
         l.push_back(tunnel_json(one(tunnel_frame(5, QEL_ENCAP_NONE, 0, 0, 0, QEL_LS_OFF, 0).b), false));
         return l;
       },
       tunnels_text,
       R"([{"dstport":4789,"encap":"vxlan","key":20,"local":null,"local_switch":"default",)"
       R"("local_switch_effective":false,"ppe_reason":"no-stack","ppe_state":0,"remote":"192.0.2.1","vlan":20},)"
       R"({"dstport":null,"encap":"softgre","key":77,"local":null,"local_switch":"on","local_switch_effective":true,)"
       R"("ppe_reason":"no-stack","ppe_state":0,"remote":"10.1.2.3","vlan":300},)"
       R"({"dstport":null,"encap":"none","key":null,"local":null,"local_switch":"off","local_switch_effective":false,)"
       R"("ppe_reason":"no-stack","ppe_state":0,"remote":null,"vlan":5}])",
       "VLAN  ENCAP    REMOTE     LOCAL  KEY  DSTPORT  LOCAL-SWITCH\n"
       "20    vxlan    192.0.2.1  -      20   4789     off (default)\n"
       "300   softgre  10.1.2.3   -      77   -        on\n"
       "5     none     -          -      -    -        off\n"},
      {"tunnels -s",
       [] {
         // Here the setting follows the default and the resulting state is on, which gives "on
         // (default)". With statistics requested, the JSON gains a "stats" object and the table
         // three more columns.
         return json::array({tunnel_json(one(tunnel_frame(20, QEL_ENCAP_GENEVE, 0xc0000201, 20, 6081, 0, 1).b), true)});
       },
       tunnels_text,
       R"([{"dstport":6081,"encap":"geneve","key":20,"local":null,"local_switch":"default",)"
       R"("local_switch_effective":true,"ppe_reason":"no-stack","ppe_state":0,"remote":"192.0.2.1",)"
       R"("stats":{"local_switch_bytes":1234567,"local_switch_flood_pkts":3,"local_switch_pkts":12},"vlan":20}])",
       "VLAN  ENCAP   REMOTE     LOCAL  KEY  DSTPORT  LOCAL-SWITCH  LS-PKTS  LS-BYTES   LS-FLOOD\n"
       "20    geneve  192.0.2.1  -      20   6081     on (default)  12 pkts  1234567 B  3 pkts\n"},
      {"macs",
       [&] {
         // The second address, device name and age are chosen longer or with hex letters, to show
         // column alignment and lower-case digits. The case after this one passes an empty list
         // and still expects the header line.
         return json::array({mac_json(one(mac_frame(m1, "wlan0-v20", 3, 20).b)),
                             mac_json(one(mac_frame(m2, "wlan12-v300", 1234, 300).b))});
       },
       macs_text,
       R"([{"age":3,"dev":"wlan0-v20","hw_state":"none","mac":"02:aa:00:00:00:01","vlan":20},)"
       R"({"age":1234,"dev":"wlan12-v300","hw_state":"none","mac":"0e:bb:10:20:30:ff","vlan":300}])",
       "MAC                DEV          VLAN  AGE\n"
       "02:aa:00:00:00:01  wlan0-v20    20    3 s\n"
       "0e:bb:10:20:30:ff  wlan12-v300  300   1234 s\n"},
      {"no macs", [] { return json::array(); }, macs_text, "[]", "MAC  DEV  VLAN  AGE\n"},
      {"params",
       [] {
         // Two names of different length show the alignment: "debug" is padded to the 20
         // characters of the longer name plus two spaces.
         frame a(HOST, NLM_F_MULTI, 7, QEL_HOST_CMD_PARAM_LIST, 1), b(HOST, NLM_F_MULTI, 7, QEL_HOST_CMD_PARAM_LIST, 1);
         a.str(QEL_HOST_A_PARAM_NAME, "debug").str(QEL_HOST_A_PARAM_VALUE, "0");
         b.str(QEL_HOST_A_PARAM_NAME, "local_switch_max_age").str(QEL_HOST_A_PARAM_VALUE, "300");
         return json::array({param_json(one(a.b)), param_json(one(b.b))});
       },
       params_text, R"([{"name":"debug","value":"0"},{"name":"local_switch_max_age","value":"300"}])",
       "debug                 0\n"
       "local_switch_max_age  300\n"},
      {"log",
       [] {
         // The level appears in the text as "<4>", while the sequence number appears only in the
         // JSON.
         frame a(HOST, NLM_F_MULTI, 7, QEL_HOST_CMD_LOG_READ, 1);
         a.u64(QEL_HOST_A_LOG_SEQ, 41).u32(QEL_HOST_A_LOG_LEVEL, 4).str(QEL_HOST_A_LOG_TEXT, "vlan 20: nope");
         return json::array({log_json(one(a.b))});
       },
       log_text, R"([{"level":4,"seq":41,"text":"vlan 20: nope"}])", "<4> vlan 20: nope\n"},
  };
  for (const show_case &c : cases) {
    json j = c.to_json();
    EXPECT_EQ(j.dump(), c.want_json) << c.name;
    EXPECT_EQ(c.to_text(j), c.want_text) << c.name;
  }
}

TEST(qelctl_show, decode_reads_acks_dumps_and_refuses_torn_datagrams) {
  bytes d = tunnel_frame(20, QEL_ENCAP_VXLAN, 1, 20, 4789, 0, 0).b;
  frame done(NLMSG_DONE, NLM_F_MULTI, 7, 0, 0);
  // Puts the end-of-dump message into the same datagram as the tunnel, so decode has to walk from
  // one message to the next. It is 20 bytes long: the header and four zero bytes.
  d.insert(d.end(), done.b.begin(), done.b.begin() + 20);
  std::vector<reply> rs;
  ASSERT_TRUE(decode(d.data(), d.size(), &rs));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].cmd, QEL_CMD_LIST_TUNNELS);
  EXPECT_EQ(rs[0].find(QEL_ATTR_VLAN_ID)->num(), 20u);
  EXPECT_TRUE(rs[1].is_done);
  // An error acknowledgement: -EPERM and the request's header.
  bytes e(36);
  // 36 bytes are the 16-byte header, the 4-byte error code at offset 16 and the 16-byte header of
  // the request it answers, left as zeros here.
  uint32_t len = 36;
  uint16_t type = NLMSG_ERROR;
  int32_t err = -EPERM;
  memcpy(&e[0], &len, 4);
  memcpy(&e[4], &type, 2);
  memcpy(&e[16], &err, 4);
  rs.clear();
  ASSERT_TRUE(decode(e.data(), e.size(), &rs));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].is_error);
  EXPECT_EQ(rs[0].error, -EPERM);
  // A message longer than the datagram, or an attribute running past its message.
  rs.clear();
  // Cuts the second message short: its header says 20 bytes but only 16 are left. The datagram is
  // refused even though the first message is whole.
  EXPECT_FALSE(decode(d.data(), d.size() - 4, &rs));
  bytes bad = frame(VYNA, 0, 7, 1, 5).u32(QEL_ATTR_NUM_MACS, 1).b;
  // Byte 20 belongs to the length of the first attribute, which was 8. With 40 there the attribute
  // runs past the end of its 28-byte message. On a big-endian host the changed length would be
  // 10248, which is too long as well.
  bad[20] = 40;
  rs.clear();
  EXPECT_FALSE(decode(bad.data(), bad.size(), &rs));
}

TEST(qelctl_show, save_lists_the_configuration_as_commands) {
  json st = status_json(one(status_frame().b), false);
  json tunnels =
      json::array({tunnel_json(one(tunnel_frame(20, QEL_ENCAP_VXLAN, 0xc0000201, 20, 4789, 0, 0).b), false),
                   tunnel_json(one(tunnel_frame(30, QEL_ENCAP_SOFTGRE, 0xc0000201, 7, 0, QEL_LS_ON, 1).b), false),
                   tunnel_json(one(tunnel_frame(40, QEL_ENCAP_VLAN, 0, 0, 0, QEL_LS_OFF, 0).b), false)});
  // Only the hooks marked [port] become "port add" lines, so wlan0-v20 must not appear. The blank
  // line ends the hook list: the "fake" entry after it has the right form but must be ignored.
  std::string proc =
      "eth: up0\n\nIngress hooks:\n  wlan0-v20 (vlan 20)\n  lan1 (vlan 30) [port]\n  lan2 (vlan 40) [port]\n\nMAC  x\n"
      "  fake (vlan 9) [port]\n";
  // Settings come first, then tunnels, then ports. The words follow the encapsulation: vxlan
  // writes "vni", softgre writes "key", and a vlan tunnel has no remote. "ls" is left out for VLAN
  // 20 because that tunnel follows the default, and writing it would turn the default into a fixed
  // setting.
  EXPECT_EQ(save_text(st, tunnels, proc),
            "# qelctl save: the running configuration of qel_vyna 5.1\n"
            "set upstream up0\n"
            "set timeout 300\n"
            "set mtu 1400\n"
            "set local-switch on max-age 120\n"
            "tunnel add vlan 20 vxlan remote 192.0.2.1 vni 20 dstport 4789\n"
            "tunnel add vlan 30 softgre remote 192.0.2.1 key 7 ls on\n"
            "tunnel add vlan 40 vlan ls off\n"
            "port add dev lan1 vlan 30\n"
            "port add dev lan2 vlan 40\n");
  // Every line it writes parses back.
  std::istringstream in(save_text(st, tunnels, proc));
  std::string line;
  while (std::getline(in, line))
    if (!split_line(line).empty()) {
      // Ties save to the parser: a renamed keyword or a changed range on one side only would make
      // the saved configuration unreadable. The comment line at the top splits into no words and
      // is skipped by the condition above.
      EXPECT_NO_THROW(parse(split_line(line))) << line;
    }
}

}  // namespace
