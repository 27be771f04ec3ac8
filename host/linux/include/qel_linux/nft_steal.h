// The steal table: an nftables netdev ingress table that keeps the host
// kernel from also processing what the module takes for itself, while the
// daemon's AF_PACKET sockets (bound with ETH_P_ALL) still see every frame.
//
// It drops
// * on a hooked client interface whose VLAN has a tunnel with an
//   encapsulation other than NONE: everything;
// * on the upstream interface, from the configured gateways' IPv4
//   addresses: GRE (IPv4 protocol 47), UDP to or from 4789 or 6081, and
//   IPv4 fragments, first ones included (`udp dport` cannot match a
//   non-first fragment, and a datagram must not reach the host in part);
//   nothing from other sources.
// nft_steal_drops() is the same rule as a predicate: the daemon hands to the
// host's stack what the module accepts although the table dropped it.
//
// The table carries the owner flag: it lives exactly as long as the
// nft_steal_table that made it (its netlink socket), so a daemon that dies
// leaves nothing behind.
//
// Standard library and libnftables only (no kern headers).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct nft_ctx;

namespace qel_linux {

struct nft_steal_dev {
  std::string name;
  int ifindex = 0;  // a device recreated under the same name gets its chain anew
};

struct nft_steal_config {
  std::string table = "qel_vyna";
  // Hooked client interfaces whose VLAN has a tunnel with an encapsulation
  // other than NONE. Only existing devices: a netdev chain names its
  // device, and a missing one fails the whole transaction.
  std::vector<nft_steal_dev> clients;
  nft_steal_dev upstream;               // name empty: no upstream yet
  std::vector<std::uint32_t> gateways;  // IPv4 addresses, host order (192.0.2.1 is 0xc0000201)
};

// The chain of device `dev`.
std::string nft_steal_chain(std::string_view dev);

// The rule set text of cfg: one `table netdev NAME` block with the owner
// flag and one ingress chain per stolen device (clients in the order given,
// duplicates once, then the upstream when it has gateways; gateways in
// ascending order, duplicates once). 0, or -EINVAL (text empty) for a table
// or device name nft cannot take (empty, longer than IFNAMSIZ - 1 for a
// device, a character outside [A-Za-z0-9_.-] for a table, a quote, a
// backslash or white space in a device name).
int nft_steal_ruleset(const nft_steal_config &cfg, std::string *text);

// The fields of a frame the rule reads.
struct nft_steal_pkt {
  bool ipv4 = false;           // EtherType IPv4 (beneath an out-of-band tag)
  std::uint32_t saddr = 0;     // host order
  std::uint8_t protocol = 0;   // IPv4 protocol
  std::uint16_t frag_off = 0;  // the header's flags and fragment offset, host order
  std::uint16_t sport = 0;     // UDP ports (host order) of a first fragment or whole datagram
  std::uint16_t dport = 0;
};

// The fields of the IPv4 header at p (len bytes available: the header and,
// for UDP, its ports). False when it is not a whole IPv4 header. For a
// datagram the module reassembled, give the fields of its fragments (any
// fragment of a gateway's datagram was dropped).
bool nft_steal_pkt_from_ipv4(const void *p, std::size_t len, nft_steal_pkt *out);

// Whether the table built from cfg drops pkt arriving on device dev.
bool nft_steal_drops(const nft_steal_config &cfg, std::string_view dev, const nft_steal_pkt &pkt);

// The table in the host: one libnftables context for the daemon's life.
class nft_steal_table {
 public:
  nft_steal_table() = default;
  ~nft_steal_table();  // close()
  nft_steal_table(const nft_steal_table &) = delete;
  nft_steal_table &operator=(const nft_steal_table &) = delete;

  // Makes the context, deletes a stale `table netdev NAME` (one left by a
  // daemon that was not the owner of it) and adds the owned, empty table.
  // 0 or a negative errno (-EPERM: another live process owns a table of that
  // name; -EINVAL: a bad name; -ENOMEM), error() says more. Once only.
  int open(const std::string &table);
  // Replaces the rule set with cfg's in one transaction (flush, chains of
  // devices gone or recreated deleted, the new chains and rules): either all
  // of it applies or nothing changes. cfg.table must be open()'s name.
  // 0 or a negative errno (-ENODEV: a device named does not exist; -EINVAL;
  // -EIO: another refusal), error() says more.
  int apply(const nft_steal_config &cfg);
  // Frees the context: the table goes with it.
  void close();

  const std::string &error() const { return error_; }
  // The text of the last transaction run (for logs and tests).
  const std::string &last_commands() const { return last_; }

 private:
  int run(const std::string &cmds);

  struct nft_ctx *ctx_ = nullptr;
  std::string table_;
  std::vector<nft_steal_dev> chains_;  // what the table holds now
  std::string error_;
  std::string last_;
};

}  // namespace qel_linux
