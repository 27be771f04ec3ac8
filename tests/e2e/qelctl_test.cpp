// qelctl against a running qel_vynad (the site of site.h): configured as an
// operator would, its JSON checked against the replies the test reads
// itself through the control socket, its errors and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "e2e/site.h"
#include "qel_vyna_uapi.h"

#ifndef QELCTL_PATH
// An empty path lets the tests compile without qelctl; SetUp looks at its first character and
// fails them.
#define QELCTL_PATH ""
#endif

namespace {

using namespace std::chrono_literals;
using e2e::message;
using e2e::msg;
using e2e::result;
using nlohmann::json;

// Renders a MAC as lower-case colon text to compare with the JSON. Six bytes need 6 * 2 digits, 5
// colons and the terminator, hence 18 chars; another length gives "".
std::string mac_text(const std::vector<uint8_t> &b) {
  char s[18];
  if (b.size() != 6) return "";
  snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return s;
}

// Gives each test two views of one daemon: q and qj run the qelctl program, while dump and the
// inherited status_u64 ask over the test's own connection c. The tests compare the two.
class qelctl : public e2e::with_site {
 protected:
  void SetUp() override {
    ASSERT_TRUE(*QELCTL_PATH) << "built without qelctl";
    e2e::with_site::SetUp();
  }
  // qelctl in the AP namespace on the site's socket; stdout and stderr.
  result q(const std::string &args, const std::string &prefix = "") {
    // The shell runs this line, so args may carry redirections. The prefix is joined directly to
    // the program's path and must end in a space.
    return s->ap.run(prefix + QELCTL_PATH + " -socket " + s->sock + " " + args);
  }
  // Its JSON (stdout only).
  json qj(const std::string &args) {
    // Dropping stderr keeps messages out of the text to be parsed.
    result r = q(args + " 2>/dev/null");
    // The streamed part is evaluated only on failure, when the command runs a second time with
    // stderr kept to show its message.
    EXPECT_EQ(r.status, 0) << args << ": " << q(args).out;
    // With exceptions off, malformed output becomes a discarded value, so the caller's comparisons
    // fail instead of the test being thrown out of.
    return json::parse(r.out, nullptr, false);
  }
  // Keeps the data messages only, so the size of the result is the number of entries.
  std::vector<message> dump(uint8_t cmd) {
    std::vector<message> out;
    for (message &m : c->ask(msg(fam).seq(c->next_seq()).dump().genl(cmd)))
      if (!m.is_done() && !m.is_error()) out.push_back(m);
    return out;
  }
  // The socket name holds the test process's pid, which keeps concurrent runs apart.
  std::string path(const std::string &name) { return "/tmp/qelctl_e2e_" + s->sock + "_" + name; }
  // The temporary stream closes at the end of the statement, so the text is on disk before qelctl
  // opens the file.
  void write_file(const std::string &name, const std::string &text) { std::ofstream(path(name)) << text; }
  void TearDown() override {
    // Lists the names the tests pass to path(); a new name has to be added here to be removed.
    for (const char *f : {"save", "bad"}) std::remove(path(f).c_str());
    e2e::with_site::TearDown();
  }
};

// Takes the address in host order, top byte first: 0xC0000201 gives 192.0.2.1. The shift binds
// tighter than the &, so each part is shifted and then masked.
std::string ip_text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
         std::to_string(v & 255);
}

TEST_F(qelctl, configures_the_site_and_reads_back_what_the_replies_say) {
  for (const char *line : {"set upstream up0", "tunnel add vlan 20 vxlan remote 192.0.2.1 vni 20",
                           "tunnel add vlan 30 softgre remote 192.0.2.1 key 30 ls on", "set timeout 120"}) {
    result r = q(line);
    ASSERT_EQ(r.status, 0) << line << ": " << r.out;
    EXPECT_EQ(r.out, "") << line;
  }
  // The server is reached through the VXLAN tunnel and .11 is the other client, so these pings
  // produce the tunnel packet and the two learned MACs checked below.
  ASSERT_TRUE(e2e::wait_until([&] { return s->c0.run("ping -n -c1 -W1 198.51.100.1").ok(); }, 15s, 50ms));
  ASSERT_TRUE(e2e::wait_until([&] { return s->c0.run("ping -n -c1 -W1 198.51.100.11").ok(); }, 15s, 50ms));

  // The JSON has to be read before the dump: the counter check below expects the earlier reading
  // to be the smaller one.
  json tj = qj("-j -s tunnel show");
  auto tr = dump(QEL_CMD_LIST_TUNNELS);
  // The rows are compared by position, so a difference in length must end the test before tj is
  // indexed.
  ASSERT_EQ(tj.size(), tr.size()) << tj.dump();
  for (size_t i = 0; i < tr.size(); i++) {
    const message &m = tr[i];
    const json &t = tj[i];
    EXPECT_EQ(t["vlan"], m.find(QEL_ATTR_VLAN_ID)->u16());
    EXPECT_EQ(t["encap"], m.find(QEL_ATTR_ENCAP_TYPE)->u8() == QEL_ENCAP_VXLAN ? "vxlan" : "softgre");
    EXPECT_EQ(t["remote"], ip_text(m.find(QEL_ATTR_REMOTE_IP)->u32()));
    EXPECT_EQ(t["key"], m.find(QEL_ATTR_TUNNEL_KEY)->u32());
    EXPECT_EQ(t["local_switch_effective"], m.find(QEL_ATTR_LOCAL_SWITCH_EFF)->u8() != 0);
    // Counters only grow between the two readings.
    EXPECT_LE(t["stats"]["local_switch_pkts"].get<uint64_t>(), m.find(QEL_ATTR_LOCAL_SW_PKTS)->u64());
    if (m.find(QEL_ATTR_DST_PORT)) EXPECT_EQ(t["dstport"], m.find(QEL_ATTR_DST_PORT)->u16());
    else EXPECT_TRUE(t["dstport"].is_null());
  }
  // No dstport was given for VLAN 20, so this is the default VXLAN port.
  EXPECT_EQ(tj[0]["dstport"], 4789);
  EXPECT_EQ(tj[1]["local_switch"], "on");

  json mj = qj("-j mac show");
  std::set<std::pair<std::string, std::string>> from_ctl, from_json;
  for (const message &m : dump(QEL_CMD_DUMP_MACS))
    from_ctl.insert({mac_text(m.find(QEL_ATTR_MAC_ADDR)->payload), m.find(QEL_ATTR_WLAN_IFNAME)->str()});
  // Sets make the comparison independent of the order in which either side lists the entries.
  for (const json &m : mj) from_json.insert({m["mac"].get<std::string>(), m["dev"].get<std::string>()});
  EXPECT_EQ(from_json, from_ctl);
  EXPECT_GE(from_json.size(), 2u);
  json only = qj("-j mac show dev wlan1-v20");
  ASSERT_EQ(only.size(), 1u) << only.dump();
  EXPECT_EQ(only[0]["dev"], "wlan1-v20");
  EXPECT_EQ(only[0]["vlan"], 20);

  json sj = qj("-j -s status");
  EXPECT_EQ(sj["upstream"], "up0");
  EXPECT_EQ(sj["mac_timeout"], 120);
  EXPECT_EQ(sj["tunnels"], 2);
  // The status replies come after sj was read, so the counter below is compared with LE, while the
  // number of MACs must be equal.
  EXPECT_EQ(sj["macs"].get<uint64_t>(), status_u64(QEL_ATTR_NUM_MACS));
  EXPECT_LE(sj["stats"]["tunnel_tx_pkts"].get<uint64_t>(), status_u64(QEL_ATTR_TUNNEL_TX_PKTS));
  EXPECT_GE(sj["stats"]["tunnel_tx_pkts"].get<uint64_t>(), 1u);

  // The operator's text: aligned rows, names and addresses.
  result t = q("tunnel show");
  // The column widths follow the longest value, so this header depends on the two tunnels
  // configured above.
  EXPECT_EQ(t.out.substr(0, t.out.find('\n')), "VLAN  ENCAP    REMOTE     LOCAL  KEY  DSTPORT  LOCAL-SWITCH") << t.out;
  // VLAN 20 was added without local or ls, which show as "-" and "on (default)".
  EXPECT_NE(t.out.find("\n20    vxlan    192.0.2.1  -      20   4789     on (default)\n"), std::string::npos) << t.out;
  result st = q("st");
  EXPECT_NE(st.out.find("upstream:       up0\n"), std::string::npos) << st.out;
  result proc = q("proc");
  EXPECT_NE(proc.out.find("Ingress hooks:"), std::string::npos) << proc.out;
  result p = q("param get local_switch_max_age");
  EXPECT_EQ(p.status, 0) << p.out;
  EXPECT_EQ(p.out, std::to_string(status_u64(QEL_ATTR_LOCAL_SW_MAX_AGE)) + "\n");
}

TEST_F(qelctl, save_applied_to_a_fresh_daemon_gives_the_same_tunnels) {
  // lan2 has to exist in the AP namespace before the port add line names it.
  ASSERT_TRUE(
      s->ap.run("ip link add lan2 type veth peer name lan2p && ip link set lan2 up && ip link set lan2p up").ok());
  // The lines differ in encapsulation and options, so that a setting lost by save shows up in the
  // comparison.
  for (const char *line : {"set upstream up0", "tunnel add vlan 20 vxlan remote 192.0.2.1 vni 20 ls off",
                           "tunnel add vlan 30 geneve remote 192.0.2.1 local 192.0.2.2",
                           "tunnel add vlan 40 softgre remote 192.0.2.7 key 99", "set mtu 1400",
                           "set local-switch on max-age 60", "port add dev lan2 vlan 40"})
    ASSERT_EQ(q(line).status, 0) << line << ": " << q(line).out;
  json before = qj("-j tunnel show");
  json status_before = qj("-j status");
  result saved = q("save 2>/dev/null >" + path("save"));
  ASSERT_EQ(saved.status, 0) << saved.out;
  EXPECT_NE(s->ap.run("cat " + path("save")).out.find("port add dev lan2 vlan 40\n"), std::string::npos);

  // The connection belongs to the daemon about to stop; a new one is made once its successor is
  // ready on the same socket name.
  c.reset();
  ASSERT_EQ(s->daemon->stop(20s), 0);
  ASSERT_EQ(s->start_daemon(), "");
  c = s->connect();
  // The new daemon must start empty, or the equality below would not prove that the batch file
  // restored the tunnels.
  ASSERT_EQ(qj("-j tunnel show"), json::array());
  result applied = q("-b " + path("save"));
  ASSERT_EQ(applied.status, 0) << applied.out;
  EXPECT_EQ(qj("-j tunnel show"), before);
  json status_after = qj("-j status");
  for (const char *k : {"upstream", "mac_timeout", "tunnel_mtu", "local_switch", "local_switch_max_age", "hooks"})
    EXPECT_EQ(status_after[k], status_before[k]) << k;
}

TEST_F(qelctl, errors_say_the_errno_and_the_module_words_and_exit_1) {
  struct error_case {
    const char *line;
    // module_line is null where only the errno line is checked.
    const char *errno_text, *module_line;
  };
  // 16777216 is 2^24, one more than the largest 24-bit VNI, 16777215.
  const error_case cases[] = {
      {"tunnel add vlan 20 vxlan remote 192.0.2.1 vni 16777216", "tunnel add: Invalid argument",
       "vlan 20: VNI 16777216 does not fit in 24 bits"},
      {"tunnel add vlan 20 geneve remote 192.0.2.1 dstport 9999", "tunnel add: Invalid argument",
       "vlan 20: GENEVE supports only UDP port 6081"},
      {"set upstream nosuch0", "set upstream: No such device", "ethernet interface nosuch0 not found"},
      {"port add dev up0 vlan 20", "port add: Invalid argument", "cannot add-port on upstream eth interface up0"},
      {"port del dev nosuch0", "port del: No such device", nullptr},
      {"param get nosuch", "param get: No such file or directory", nullptr},
  };
  // Makes up0 the upstream, which the port add case needs, and leaves an earlier message that must
  // not appear in later errors.
  ASSERT_EQ(q("set upstream up0").status, 0);
  for (const error_case &e : cases) {
    // The order matters: stderr first takes over the captured output, then stdout alone is
    // discarded.
    result r = q(e.line + std::string(" 2>&1 >/dev/null"));
    EXPECT_EQ(r.status, 1) << e.line << ": " << r.out;
    EXPECT_NE(r.out.find(std::string("qelctl: ") + e.errno_text + "\n"), std::string::npos) << e.line << ": " << r.out;
    if (e.module_line) {
      EXPECT_NE(r.out.find(std::string("\nqel_vyna: ") + e.module_line + "\n"), std::string::npos)
          << e.line << ": " << r.out;
      // Only the lines of this request: none of an earlier one.
      EXPECT_EQ(r.out.find("ethernet interface set to"), std::string::npos) << r.out;
    }
  }
  // A refused add must leave no tunnel behind.
  EXPECT_EQ(dump(QEL_CMD_LIST_TUNNELS).size(), 0u);

  // Usage errors: exit 2, one line, before any daemon is asked.
  for (const char *line : {"tunnel add vlan 20 vxlan", "frob", "set timeout x", "-q status"}) {
    // No daemon has this socket name, so a command that tried to connect would exit with 1 instead
    // of 2.
    result r = s->ap.run(std::string(QELCTL_PATH) + " -socket nosuch " + line);
    EXPECT_EQ(r.status, 2) << line << ": " << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find("(try \"qelctl "), std::string::npos) << r.out;
  }
}

TEST_F(qelctl, no_daemon_or_another_name_is_a_clear_error_not_a_hang) {
  // The second name extends the real one by a character: abstract socket names match in full, not
  // by prefix.
  for (const std::string &name : {"nosuch_" + s->sock, s->sock + "x"}) {
    // The time limit turns a hang into a failure.
    result r = s->ap.run(std::string(QELCTL_PATH) + " -socket " + name + " status", 20s);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("qelctl: cannot reach qel_vynad at @" + name + ": Connection refused"), std::string::npos)
        << r.out;
  }
  // Outside the daemon's namespace the abstract name does not exist either.
  result r = s->c0.run(std::string(QELCTL_PATH) + " -socket " + s->sock + " tunnel show", 20s);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("cannot reach qel_vynad"), std::string::npos) << r.out;
}

TEST_F(qelctl, a_user_without_cap_net_admin_reads_but_cannot_change) {
  // Switches to an unprivileged uid and gid and empties the capability sets; the trailing space
  // separates it from the program's path.
  const std::string user = "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all ";
  result st = q("status", user);
  EXPECT_EQ(st.status, 0) << st.out;
  EXPECT_NE(st.out.find("upstream:"), std::string::npos) << st.out;
  for (const char *line : {"set timeout 60", "tunnel add vlan 20 none", "param set debug 1", "mac flush"}) {
    result r = q(line, user);
    EXPECT_EQ(r.status, 1) << line << ": " << r.out;
    EXPECT_NE(r.out.find(": Operation not permitted\n"), std::string::npos) << line << ": " << r.out;
  }
  // The refused "set timeout 60" must leave the 300 seconds the daemon started with.
  EXPECT_EQ(status_u64(QEL_ATTR_MAC_TIMEOUT), 300u);
  EXPECT_EQ(dump(QEL_CMD_LIST_TUNNELS).size(), 0u);
}

TEST_F(qelctl, batch_stops_at_the_first_error_unless_forced) {
  write_file("bad",
             "# a site\n"
             "set upstream up0\n"
             "\n"
             "tunnel add vlan 20 vxlan remote 192.0.2.1 vni 99999999   # too wide\n"
             "tunnel add vlan 30 none\n"
             "frobnicate\n"
             "tunnel add vlan 40 none\n");
  result r = q("-b " + path("bad"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("qelctl: command failed " + path("bad") + ":4\n"), std::string::npos) << r.out;
  EXPECT_EQ(qj("-j tunnel show"), json::array());
  EXPECT_EQ(qj("-j status")["upstream"], "up0");

  // The same file runs again from the top. Forced, it reports both bad lines and still exits with
  // 1, but the valid lines after them take effect.
  r = q("-force -b " + path("bad"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(":4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unknown object \"frobnicate\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(":6\n"), std::string::npos) << r.out;
  json t = qj("-j tunnel show");
  ASSERT_EQ(t.size(), 2u) << t.dump();
  EXPECT_EQ(t[0]["vlan"], 30);
  EXPECT_EQ(t[1]["vlan"], 40);
}

}  // namespace
