// The steal table: rule set text, predicate, and its life in the host.
// See qel_linux/nft_steal.h.
#include "qel_linux/nft_steal.h"

#include <nftables/libnftables.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel_linux {
namespace {

// Turns a set of client devices, an upstream device and gateway addresses into nft rules that drop
// frames at ingress, and keeps those rules in the host through libnftables. The rule exists twice,
// as text from nft_steal_ruleset and as the predicate nft_steal_drops, and a change to one must be
// made to the other. A client device loses everything; the upstream loses only tunnel traffic and
// fragments sent by a gateway. The table object must be opened before apply, which rebuilds the
// whole rule set and compares its chains with those of the last successful apply.
constexpr std::uint16_t kTunnelPorts[] = {4789, 6081};  // VXLAN, GENEVE
constexpr std::uint8_t kProtoGre = 47, kProtoUdp = 17;
constexpr std::uint16_t kFragMask = 0x3fff;  // MF and the offset: any fragment
constexpr std::size_t kIfNameMax = 15;

// The name goes unquoted into nft commands, so this is an allow list: a space, brace or semicolon
// would change the command.
bool table_name_ok(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// What the kernel takes as a device name (no '/', ':' or white space),
// less what cannot sit in an nft quoted string or chain name.
bool dev_name_ok(std::string_view s) {
  if (s.empty() || s.size() > kIfNameMax || s == "." || s == "..") return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    // The cast keeps bytes above 0x7f, as in UTF-8 names, from comparing as negative and being
    // refused where char is signed.
    return c == '"' || c == '\\' || c == '/' || c == ':' || c == '\'' || (unsigned char)c <= ' ' || c == 0x7f;
  });
}

bool is_tunnel_port(std::uint16_t p) {
  return std::find(std::begin(kTunnelPorts), std::end(kTunnelPorts), p) != std::end(kTunnelPorts);
}

// The address is in host order, top byte first: 0x0a000001 gives 10.0.0.1.
std::string ip4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." + std::to_string(a >> 8 & 0xff) + "." +
         std::to_string(a & 0xff);
}

// Sorting and removing duplicates makes the text independent of the configured order and keeps
// repeated elements out of the nft set.
std::vector<std::uint32_t> sorted_gateways(const nft_steal_config &cfg) {
  std::vector<std::uint32_t> g = cfg.gateways;
  std::sort(g.begin(), g.end());
  g.erase(std::unique(g.begin(), g.end()), g.end());
  return g;
}

// The chains cfg makes, in order, each device once.
std::vector<nft_steal_dev> chain_devs(const nft_steal_config &cfg) {
  std::vector<nft_steal_dev> out;
  auto add = [&](const nft_steal_dev &d) {
    for (const auto &o : out)
      if (o.name == d.name) return;
    out.push_back(d);
  };
  // Clients go first, so a device that is also the upstream gets one chain, the client's.
  for (const auto &d : cfg.clients) add(d);
  // Without gateways the address set would be empty, which nft does not parse; the predicate
  // likewise drops nothing on the upstream then.
  if (!cfg.upstream.name.empty() && !cfg.gateways.empty()) add(cfg.upstream);
  return out;
}

bool is_client(const nft_steal_config &cfg, std::string_view dev) {
  return std::any_of(cfg.clients.begin(), cfg.clients.end(), [&](const nft_steal_dev &d) { return d.name == dev; });
}

std::string chain_head(std::string_view dev) {
  return "\tchain " + nft_steal_chain(dev) + " {\n\t\ttype filter hook ingress device \"" + std::string(dev) +
         "\" priority -500; policy accept;\n";
}

}  // namespace

std::string nft_steal_chain(std::string_view dev) { return "in_" + std::string(dev); }

// On a bad name *text is left empty; it is filled only on success.
int nft_steal_ruleset(const nft_steal_config &cfg, std::string *text) {
  text->clear();
  if (!table_name_ok(cfg.table)) return -EINVAL;
  for (const auto &d : cfg.clients)
    if (!dev_name_ok(d.name)) return -EINVAL;
  if (!cfg.upstream.name.empty() && !dev_name_ok(cfg.upstream.name)) return -EINVAL;

  std::string t = "table netdev " + cfg.table + " {\n\tflags owner\n";
  for (const auto &d : chain_devs(cfg)) {
    t += chain_head(d.name);
    if (is_client(cfg, d.name)) {
      t += "\t\tdrop\n";
    } else {
      std::string from = "\t\tip saddr {";
      const char *sep = " ";
      for (std::uint32_t g : sorted_gateways(cfg)) {
        from += sep + ip4_text(g);
        sep = ", ";
      }
      from += " } ";
      t += from + "ip protocol gre drop\n";
      // The ports here and the mask below are literals that must match kTunnelPorts and kFragMask.
      t += from + "udp dport { 4789, 6081 } drop\n";
      t += from + "udp sport { 4789, 6081 } drop\n";
      // Later fragments carry no UDP header for the port rules to match, so every fragment from a
      // gateway is dropped, the first included.
      t += from + "ip frag-off & 0x3fff != 0 drop\n";
    }
    t += "\t}\n";
  }
  t += "}\n";
  *text = std::move(t);
  return 0;
}

// Reads a packet that starts at its IPv4 header; on false, *out is untouched.
bool nft_steal_pkt_from_ipv4(const void *p, std::size_t len, nft_steal_pkt *out) {
  const auto *b = static_cast<const unsigned char *>(p);
  if (len < 20 || b[0] >> 4 != 4) return false;
  // The length field counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  std::size_t ihl = (b[0] & 0x0f) * 4u;
  if (ihl < 20 || len < ihl) return false;
  *out = {};
  out->ipv4 = true;
  out->frag_off = (std::uint16_t)(b[6] << 8 | b[7]);
  out->protocol = b[9];
  out->saddr = (std::uint32_t)b[12] << 24 | (std::uint32_t)b[13] << 16 | (std::uint32_t)b[14] << 8 | b[15];
  // Only the offset is tested, not MF: a first fragment (0x2000) still has its ports, a later one
  // does not.
  if (out->protocol == kProtoUdp && (out->frag_off & 0x1fff) == 0 && len >= ihl + 4) {
    out->sport = (std::uint16_t)(b[ihl] << 8 | b[ihl + 1]);
    out->dport = (std::uint16_t)(b[ihl + 2] << 8 | b[ihl + 3]);
  }
  return true;
}

bool nft_steal_drops(const nft_steal_config &cfg, std::string_view dev, const nft_steal_pkt &pkt) {
  // Comes before the IPv4 test because a client's chain drops every protocol.
  if (is_client(cfg, dev)) return true;
  if (cfg.upstream.name.empty() || dev != cfg.upstream.name || !pkt.ipv4) return false;
  if (std::find(cfg.gateways.begin(), cfg.gateways.end(), pkt.saddr) == cfg.gateways.end()) return false;
  if (pkt.protocol == kProtoGre || (pkt.frag_off & kFragMask)) return true;
  return pkt.protocol == kProtoUdp && (is_tunnel_port(pkt.dport) || is_tunnel_port(pkt.sport));
}

// --- the table in the host

nft_steal_table::~nft_steal_table() { close(); }

// The library reports only success or failure, so the errno is recovered from the message text;
// anything unrecognised becomes -EIO.
int nft_steal_table::run(const std::string &cmds) {
  last_ = cmds;
  error_.clear();
  if (nft_run_cmd_from_buffer(ctx_, cmds.c_str()) == 0) {
    nft_ctx_get_error_buffer(ctx_);  // drains warnings
    return 0;
  }
  const char *e = nft_ctx_get_error_buffer(ctx_);
  error_ = e ? e : "nft: failed";
  if (error_.find("Operation not permitted") != std::string::npos) return -EPERM;
  if (error_.find("No such device") != std::string::npos) return -ENODEV;
  if (error_.find("Device or resource busy") != std::string::npos) return -EBUSY;
  if (error_.find("syntax error") != std::string::npos) return -EINVAL;
  return -EIO;
}

int nft_steal_table::open(const std::string &table) {
  if (ctx_) return -EBUSY;
  if (!table_name_ok(table)) {
    error_ = "bad table name";
    return -EINVAL;
  }
  ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx_) return -ENOMEM;
  nft_ctx_buffer_output(ctx_);
  nft_ctx_buffer_error(ctx_);
  table_ = table;
  // A table of this name that still exists was not owned (an owned one went
  // with its daemon): adding it is a no-op then, and makes the delete safe
  // when there is none.
  int err = run("add table netdev " + table + "\ndelete table netdev " + table + "\n");
  // The owner flag ties the table to this context's netlink socket, so the same context must serve
  // every later apply.
  if (!err) err = run("add table netdev " + table + " { flags owner; }\n");
  if (err) {
    std::string e = error_;
    close();
    error_ = e;
  }
  return err;
}

int nft_steal_table::apply(const nft_steal_config &cfg) {
  if (!ctx_) return -EINVAL;
  if (cfg.table != table_) {
    error_ = "table " + cfg.table + " is not " + table_;
    return -EINVAL;
  }
  std::string text;
  if (nft_steal_ruleset(cfg, &text)) {
    error_ = "bad table or device name";
    return -EINVAL;
  }
  std::vector<nft_steal_dev> next = chain_devs(cfg);
  // Flushing removes rules but leaves chains; without it, each apply would append its rules to the
  // old ones.
  std::string cmds = "flush table netdev " + table_ + "\n";
  for (const auto &old : chains_) {
    auto it = std::find_if(next.begin(), next.end(), [&](const nft_steal_dev &d) { return d.name == old.name; });
    // A device recreated under its name: its chain's hook went with the old one.
    if (it == next.end() || it->ifindex != old.ifindex)
      cmds += "delete chain netdev " + table_ + " " + nft_steal_chain(old.name) + "\n";
  }
  // Flush, deletes and new rules go in one buffer, hence one transaction: a failure leaves the
  // previous rules in force.
  cmds += text;
  int err = run(cmds);
  // Updated only on success, since the next apply works out its deletes from what the kernel
  // really holds.
  if (!err) chains_ = std::move(next);
  return err;
}

// Can be called repeatedly. Freeing the context closes its socket, and the kernel then removes the
// owned table.
void nft_steal_table::close() {
  if (ctx_) nft_ctx_free(ctx_);
  ctx_ = nullptr;
  chains_.clear();
}

}  // namespace qel_linux
