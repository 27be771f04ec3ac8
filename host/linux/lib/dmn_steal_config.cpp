// The steal table's configuration from the module's status file: the text
// a person reads is also the module's public account of its upstream, its
// tunnels and its hooked interfaces, so the daemon reads nothing private.
#include <sstream>

#include "qel_linux/dmn.h"

namespace qel_linux {

namespace {

bool parse_ipv4(const std::string &s, uint32_t *out) {
  unsigned int a[4];
  char tail;
  if (sscanf(s.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) return false;
  for (unsigned int v : a)
    if (v > 255) return false;
  *out = a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3];
  return true;
}

}  // namespace

nft_steal_config steal_config_from_status(const std::string &text, const std::string &table) {
  nft_steal_config cfg;
  cfg.table = table;
  std::istringstream in(text);
  std::string line;
  enum { head, tunnels, hooks, macs } part = head;
  std::vector<unsigned int> stolen_vlans;  // VLANs with a tunnel that encapsulates
  std::vector<std::pair<std::string, unsigned int>> hooked;
  while (std::getline(in, line)) {
    if (line == "Tunnels:") {
      part = tunnels;
      continue;
    }
    if (line == "Ingress hooks:") {
      part = hooks;
      continue;
    }
    if (line.rfind("MAC ", 0) == 0) {
      part = macs;
      continue;
    }
    std::istringstream words(line);
    if (part == head && line.rfind("eth: ", 0) == 0) {
      std::string key, name;
      words >> key >> name;
      if (name != "(none)") cfg.upstream.name = name;
    } else if (part == tunnels) {
      std::string vlan, type, remote;
      if (!(words >> vlan >> type >> remote) || vlan == "VLAN") continue;
      unsigned int v = (unsigned int)strtoul(vlan.c_str(), nullptr, 10);
      if (type != "none") stolen_vlans.push_back(v);
      uint32_t ip;
      if (type != "none" && type != "vlan" && parse_ipv4(remote, &ip) && ip) cfg.gateways.push_back(ip);
    } else if (part == hooks) {
      // "  NAME (vlan N)" or "  NAME (vlan N) [port]"
      std::string name, vlan_word, num;
      if (!(words >> name >> vlan_word >> num) || vlan_word != "(vlan") continue;
      hooked.push_back({name, (unsigned int)strtoul(num.c_str(), nullptr, 10)});
    }
  }
  for (const auto &[name, vlan] : hooked) {
    if (name == cfg.upstream.name) continue;
    for (unsigned int v : stolen_vlans)
      if (v == vlan) {
        cfg.clients.push_back({name, 0});
        break;
      }
  }
  return cfg;
}

}  // namespace qel_linux
