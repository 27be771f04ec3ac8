// Replies into JSON (the stable form, README "qelctl JSON") and JSON into
// the text an operator reads: the text is always rendered from the JSON,
// so the two never tell different stories.
#include <arpa/inet.h>

#include <cstdio>
#include <sstream>

#include "qel_host_uapi.h"
#include "qel_vyna_uapi.h"
#include "qelctl.h"

namespace qelctl {

std::string ip_text(uint32_t host_order) {
  struct in_addr a = {htonl(host_order)};
  char s[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, s, sizeof s) ? s : "?";
}

// Any other length gives "?", which also keeps the six reads below within the string.
std::string mac_text(const std::string &six) {
  if (six.size() != 6) return "?";
  char s[18];
  // Unsigned, because a plain char of ff could be sign-extended and printed as ffffffff.
  const auto *b = (const unsigned char *)six.data();
  snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return s;
}

// The position in the list is the number on the wire: 2 is "vxlan", and 6 is past the end and so
// "unknown". save_text writes these words into its commands, so renaming one changes saved files
// as well.
const char *encap_name(unsigned e) {
  static const char *const names[] = {"none", "vlan", "vxlan", "gre-udp", "softgre", "geneve"};
  return e < sizeof names / sizeof names[0] ? names[e] : "unknown";
}

namespace {

// The list lives only for the call, but the pointer returned is to a string literal and outlives
// it. The order of the names at each call is the numbering of the attribute.
const char *name_of(unsigned v, std::initializer_list<const char *> names) {
  return v < names.size() ? names.begin()[v] : "unknown";
}

// A missing attribute reads as 0. Where that must differ from a sent 0, the caller checks find
// first, as tunnel_json does.
uint64_t num(const reply &r, uint16_t t) {
  const rattr *a = r.find(t);
  return a ? a->num() : 0;
}
std::string str(const reply &r, uint16_t t) {
  const rattr *a = r.find(t);
  return a ? a->str() : "";
}

// Rows under a header, each column as wide as its widest cell, two spaces
// between; the last column is not padded.
std::string table(const std::vector<std::vector<std::string>> &rows) {
  // Two passes: the widths must be known from all rows before the first is padded. In a column 4
  // wide the cell "7" is followed by 4 - 1 + 2 = 5 spaces. No rows give an empty string.
  std::vector<size_t> width;
  for (const auto &r : rows)
    for (size_t i = 0; i < r.size(); i++) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  std::string out;
  for (const auto &r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// One cell or value as text, with null as "-" and a boolean as on or off. Anything else must be an
// unsigned number; an array or object would make get throw.
std::string n(const json &j) {
  if (j.is_null()) return "-";
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>() ? "on" : "off";
  return std::to_string(j.get<uint64_t>());
}

// Lines the values up behind the longest key: with "effective mtu" (13) as the longest, "macs:" is
// followed by 13 - 4 + 2 = 11 spaces.
std::string facts(const std::vector<std::pair<std::string, std::string>> &lines) {
  size_t w = 0;
  for (const auto &[k, v] : lines) w = std::max(w, k.size());
  std::string out;
  for (const auto &[k, v] : lines) out += k + ":" + std::string(w - k.size() + 2, ' ') + v + "\n";
  return out;
}

std::string pkts_bytes(const json &p, const json &b) { return n(p) + " pkts  " + n(b) + " bytes"; }

}  // namespace

json status_json(const reply &r, bool stats) {
  // Both "(none)" and a missing or empty name become null, which status_text shows as "-" and
  // save_text leaves out.
  std::string up = str(r, QEL_ATTR_ETH_IFNAME);
  json j = {
      {"upstream", up == "(none)" || up.empty() ? json() : json(up)},
      {"version", str(r, QEL_ATTR_MODULE_VERSION)},
      {"git_hash", str(r, QEL_ATTR_MODULE_GIT_HASH)},
      {"abi_version", num(r, QEL_ATTR_ABI_VERSION)},
      {"mac_timeout", num(r, QEL_ATTR_MAC_TIMEOUT)},
      {"macs", num(r, QEL_ATTR_NUM_MACS)},
      {"tunnels", num(r, QEL_ATTR_NUM_TUNNELS)},
      {"hooks", num(r, QEL_ATTR_NUM_HOOKS)},
      {"link_mtu", num(r, QEL_ATTR_LINK_MTU)},
      {"tunnel_mtu", num(r, QEL_ATTR_TUNNEL_MTU)},
      {"effective_mtu", num(r, QEL_ATTR_EFFECTIVE_MTU)},
      {"local_switch", num(r, QEL_ATTR_LOCAL_SWITCH_DEFAULT) != 0},
      {"local_switch_max_age", num(r, QEL_ATTR_LOCAL_SW_MAX_AGE)},
      {"ppe_available", num(r, QEL_ATTR_PPE_AVAILABLE) != 0},
      {"ppe_offload", num(r, QEL_ATTR_PPE_OFFLOAD_ON) != 0},
  };
  // The key is there only when asked for, and status_text goes by its presence, so it needs no
  // option of its own.
  if (stats)
    j["stats"] = {
        {"vlan_pkts", num(r, QEL_ATTR_PKT_COUNT)},
        {"vlan_bytes", num(r, QEL_ATTR_BYTE_COUNT)},
        {"tunnel_tx_pkts", num(r, QEL_ATTR_TUNNEL_TX_PKTS)},
        {"tunnel_tx_bytes", num(r, QEL_ATTR_TUNNEL_TX_BYTES)},
        {"local_switch_pkts", num(r, QEL_ATTR_LOCAL_SW_PKTS)},
        {"local_switch_bytes", num(r, QEL_ATTR_LOCAL_SW_BYTES)},
        {"local_switch_flood_pkts", num(r, QEL_ATTR_LOCAL_SW_FLOOD_PKTS)},
        {"mac_flaps", num(r, QEL_ATTR_MAC_FLAPS)},
        {"ppe_hw_tx_pkts", num(r, QEL_ATTR_PPE_HW_TX_PKTS)},
        {"ppe_cpu_submit_pkts", num(r, QEL_ATTR_PPE_CPU_SUBMIT_PKTS)},
        {"ppe_cpu_submit_bytes", num(r, QEL_ATTR_PPE_CPU_SUBMIT_BYTES)},
    };
  return j;
}

json tunnel_json(const reply &r, bool stats) {
  auto ip = [&](uint16_t t) { return r.find(t) ? json(ip_text((uint32_t)num(r, t))) : json(); };
  auto opt = [&](uint16_t t) { return r.find(t) ? json(num(r, t)) : json(); };
  json j = {
      {"vlan", num(r, QEL_ATTR_VLAN_ID)},
      {"encap", encap_name((unsigned)num(r, QEL_ATTR_ENCAP_TYPE))},
      {"remote", ip(QEL_ATTR_REMOTE_IP)},
      {"local", ip(QEL_ATTR_LOCAL_IP)},
      {"key", opt(QEL_ATTR_TUNNEL_KEY)},
      {"dstport", opt(QEL_ATTR_DST_PORT)},
      {"local_switch", name_of((unsigned)num(r, QEL_ATTR_LOCAL_SWITCH), {"default", "off", "on"})},
      {"local_switch_effective", num(r, QEL_ATTR_LOCAL_SWITCH_EFF) != 0},
      {"ppe_state", num(r, QEL_ATTR_PPE_STATE)},
      {"ppe_reason",
       name_of((unsigned)num(r, QEL_ATTR_PPE_REASON), {"none", "no-stack", "disabled", "encap", "no-bridge", "no-route",
                                                       "no-neigh", "no-port", "hw", "foreign-bridge", "cleanup"})},
  };
  if (stats)
    j["stats"] = {{"local_switch_pkts", num(r, QEL_ATTR_LOCAL_SW_PKTS)},
                  {"local_switch_bytes", num(r, QEL_ATTR_LOCAL_SW_BYTES)},
                  {"local_switch_flood_pkts", num(r, QEL_ATTR_LOCAL_SW_FLOOD_PKTS)}};
  return j;
}

json mac_json(const reply &r) {
  // The address is raw bytes, so it is copied whole; str() would cut 02:00:00:00:00:01 after its
  // first byte. A missing one becomes the empty string and so "?".
  const rattr *m = r.find(QEL_ATTR_MAC_ADDR);
  return {
      {"mac", mac_text(m ? std::string(m->data.begin(), m->data.end()) : "")},
      {"dev", str(r, QEL_ATTR_WLAN_IFNAME)},
      {"vlan", num(r, QEL_ATTR_VLAN_ID)},
      {"age", num(r, QEL_ATTR_MAC_AGE)},
      {"hw_state", name_of((unsigned)num(r, QEL_ATTR_MAC_HW_STATE),
                           {"none", "active", "no-port", "bridged", "isolated", "full", "failed"})},
  };
}

json param_json(const reply &r) {
  return {{"name", str(r, QEL_HOST_A_PARAM_NAME)}, {"value", str(r, QEL_HOST_A_PARAM_VALUE)}};
}

json log_json(const reply &r) {
  return {{"seq", num(r, QEL_HOST_A_LOG_SEQ)},
          {"level", num(r, QEL_HOST_A_LOG_LEVEL)},
          {"text", str(r, QEL_HOST_A_LOG_TEXT)}};
}

// j must have the keys status_json writes, since reading a missing key of a const json with [] is
// undefined. A tunnel mtu of 0 is shown as "none", and the offload switch is looked at only when
// offload is available.
std::string status_text(const json &j) {
  std::string ls = std::string(j["local_switch"].get<bool>() ? "on" : "off") + " (default)  max-age " +
                   n(j["local_switch_max_age"]) + " s";
  std::vector<std::pair<std::string, std::string>> f = {
      {"upstream", n(j["upstream"])},
      {"version", n(j["version"]) + " (" + n(j["git_hash"]) + ", abi " + n(j["abi_version"]) + ")"},
      {"tunnels", n(j["tunnels"])},
      {"hooks", n(j["hooks"])},
      {"macs", n(j["macs"])},
      {"mac timeout", n(j["mac_timeout"]) + " s"},
      {"link mtu", n(j["link_mtu"])},
      {"tunnel mtu", j["tunnel_mtu"].get<uint64_t>() ? n(j["tunnel_mtu"]) : "none"},
      {"effective mtu", n(j["effective_mtu"])},
      {"local switch", ls},
      {"offload", j["ppe_available"].get<bool>() ? (j["ppe_offload"].get<bool>() ? "on" : "off") : "unavailable"},
  };
  if (j.contains("stats")) {
    const json &s = j["stats"];
    f.push_back({"vlan rx", pkts_bytes(s["vlan_pkts"], s["vlan_bytes"])});
    f.push_back({"tunnel tx", pkts_bytes(s["tunnel_tx_pkts"], s["tunnel_tx_bytes"])});
    f.push_back({"local switched", pkts_bytes(s["local_switch_pkts"], s["local_switch_bytes"]) + "  " +
                                       n(s["local_switch_flood_pkts"]) + " flooded"});
    f.push_back({"mac flaps", n(s["mac_flaps"])});
    f.push_back({"offload tx", n(s["ppe_hw_tx_pkts"]) + " pkts"});
    f.push_back({"offload submit", pkts_bytes(s["ppe_cpu_submit_pkts"], s["ppe_cpu_submit_bytes"])});
  }
  return facts(f);
}

std::string tunnels_text(const json &list) {
  // The first entry decides for the whole table, so the list must have stats in all entries or in
  // none. tunnel_json sees to that when one flag is used for the whole list.
  bool stats = !list.empty() && list[0].contains("stats");
  std::vector<std::vector<std::string>> rows = {{"VLAN", "ENCAP", "REMOTE", "LOCAL", "KEY", "DSTPORT", "LOCAL-SWITCH"}};
  if (stats) rows[0].insert(rows[0].end(), {"LS-PKTS", "LS-BYTES", "LS-FLOOD"});
  for (const json &t : list) {
    // Shows the setting in effect and marks it when it comes from the default: a tunnel set to
    // "default" with switching in effect reads "on (default)".
    std::string ls = t["local_switch_effective"].get<bool>() ? "on" : "off";
    if (t["local_switch"] == "default") ls += " (default)";
    std::vector<std::string> r = {
        n(t["vlan"]), n(t["encap"]), n(t["remote"]), n(t["local"]), n(t["key"]), n(t["dstport"]), ls};
    if (stats) {
      const json &s = t["stats"];
      r.insert(r.end(), {n(s["local_switch_pkts"]) + " pkts", n(s["local_switch_bytes"]) + " B",
                         n(s["local_switch_flood_pkts"]) + " pkts"});
    }
    rows.push_back(r);
  }
  return table(rows);
}

std::string macs_text(const json &list) {
  std::vector<std::vector<std::string>> rows = {{"MAC", "DEV", "VLAN", "AGE"}};
  for (const json &m : list) rows.push_back({n(m["mac"]), n(m["dev"]), n(m["vlan"]), n(m["age"]) + " s"});
  return table(rows);
}

// Has no header row, unlike the other tables, so an empty list prints nothing.
std::string params_text(const json &list) {
  std::vector<std::vector<std::string>> rows;
  for (const json &p : list) rows.push_back({n(p["name"]), n(p["value"])});
  return table(rows);
}

std::string log_text(const json &list) {
  std::string out;
  for (const json &l : list) out += "<" + n(l["level"]) + "> " + n(l["text"]) + "\n";
  return out;
}

// An indent of -1 puts the whole value on one line, which lets a log follower print one object per
// line.
std::string dump(const json &j, bool pretty) { return j.dump(pretty ? 2 : -1) + "\n"; }

// Writes the global settings first, then the tunnels, then the ports. Values that are not set (a
// null upstream, a tunnel mtu of 0) get no line. Both JSON arguments must have the keys that
// status_json and tunnel_json write.
std::string save_text(const json &status, const json &tunnels, const std::string &proc) {
  std::string out = "# qelctl save: the running configuration of qel_vyna " + n(status["version"]) + "\n";
  if (!status["upstream"].is_null()) out += "set upstream " + n(status["upstream"]) + "\n";
  out += "set timeout " + n(status["mac_timeout"]) + "\n";
  if (status["tunnel_mtu"].get<uint64_t>()) out += "set mtu " + n(status["tunnel_mtu"]) + "\n";
  out += std::string("set local-switch ") + (status["local_switch"].get<bool>() ? "on" : "off") + " max-age " +
         n(status["local_switch_max_age"]) + "\n";
  for (const json &t : tunnels) {
    std::string e = n(t["encap"]);
    out += "tunnel add vlan " + n(t["vlan"]) + " " + e;
    if (!t["remote"].is_null()) out += " remote " + n(t["remote"]);
    if (!t["local"].is_null()) out += " local " + n(t["local"]);
    // The same JSON field is written as vni for vxlan and geneve and as key for the other
    // encapsulations.
    if (!t["key"].is_null()) out += (e == "vxlan" || e == "geneve" ? " vni " : " key ") + n(t["key"]);
    if (!t["dstport"].is_null()) out += " dstport " + n(t["dstport"]);
    // A tunnel on "default" gets no word, so that it goes on following the global setting written
    // above.
    if (t["local_switch"] != "default") out += " ls " + n(t["local_switch"]);
    out += "\n";
  }
  // The status file's hook list: "  NAME (vlan N) [port]" for each port.
  std::istringstream in(proc);
  std::string line;
  bool hooks = false;
  // Lines before the heading are skipped and the first empty line after it ends the list, so text
  // elsewhere in the file cannot pass for a port. Without the heading no ports are written.
  while (std::getline(in, line)) {
    if (line == "Ingress hooks:") {
      hooks = true;
      continue;
    }
    if (!hooks) continue;
    if (line.empty()) break;
    char dev[64];
    unsigned vlan;
    // The length check comes first because compare throws on a start beyond the string, and the
    // subtraction would wrap for a short line. " [port]" is 7 characters. The width 63 leaves room
    // for the NUL in dev, and both fields must be read: "  eth0 (vlan 10) [port]" becomes "port
    // add dev eth0 vlan 10", while a hook without the mark is passed over.
    if (line.size() > 7 && line.compare(line.size() - 7, 7, " [port]") == 0 &&
        sscanf(line.c_str(), " %63s (vlan %u)", dev, &vlan) == 2)
      out += "port add dev " + std::string(dev) + " vlan " + std::to_string(vlan) + "\n";
  }
  return out;
}

}  // namespace qelctl
