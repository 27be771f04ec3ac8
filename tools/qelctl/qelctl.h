// qelctl: the agent of qel_vynad, in iproute2's habits. The pieces a test
// can drive without a daemon: the command line into requests (parse),
// requests into bytes and bytes into replies (encode, decode, libmnl), and
// replies into JSON and text (the *_json and render functions). main.cpp
// adds the control socket, the error path and batch files.
//
// The wire numbering comes from the two shared headers only
// (qel_vyna_uapi.h, qel_host_uapi.h); nothing else of the module.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qelctl {

using bytes = std::vector<uint8_t>;
using nlohmann::json;

// Which generic netlink family a request goes to.
enum class family { ctrl, vyna, host };

struct attr {
  enum kind_t { u8, u16, u32, u64, strz, bin } kind;
  uint16_t type;
  uint64_t num = 0;
  std::string data;  // strz: the string (the NUL is added); bin: the bytes
};

struct request {
  family fam = family::vyna;
  uint8_t cmd = 0;
  bool dump = false;
  bool ack = false;  // a change: asks for the acknowledgement
  std::vector<attr> attrs;
};

// One netlink message, the generic header added (version: the family's).
bytes encode(const request &r, uint16_t family_id, uint32_t seq);

struct rattr {
  uint16_t type;
  bytes data;
  uint64_t num() const;     // u8/u16/u32/u64 by length
  std::string str() const;  // up to the first NUL
};
struct reply {
  uint16_t type = 0, flags = 0;
  uint32_t seq = 0;
  bool is_error = false;  // NLMSG_ERROR: error (0 is an acknowledgement)
  bool is_done = false;   // NLMSG_DONE (error: the dump's own, if any)
  int error = 0;
  uint8_t cmd = 0;
  std::vector<rattr> attrs;
  const rattr *find(uint16_t t) const;
};
// Every message of one datagram; false when the datagram is not whole.
bool decode(const uint8_t *p, size_t n, std::vector<reply> *out);

// What a command line asks for.
enum class op { status, tunnels, macs, change, proc, params, param, dmesg, save, help };

struct command {
  op what = op::help;
  std::string name;  // the canonical verb, e.g. "tunnel add" (for messages)
  request req;
  std::optional<uint16_t> vlan;  // show filters
  std::string dev;
  bool follow = false;  // dmesg -w
  std::string path;     // proc: the file
  std::string text;     // op::help: what to print
};

struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct options {
  bool json = false, pretty = false, stats = false, force = false;
  std::string socket = "qel_vyna";
  std::string batch;  // -b FILE ("-": standard input)
};

// Global options (before the object); the rest of the words are the
// command. Throws usage_error.
std::vector<std::string> parse_options(const std::vector<std::string> &argv, options *o);
// One command. Throws usage_error with a one-line hint.
command parse(const std::vector<std::string> &words);
// The words of one batch line ("" comments and blank lines: none).
std::vector<std::string> split_line(const std::string &line);

// The usage text of everything, or of one object.
std::string help(const std::string &object = "");

// Replies into the documented JSON objects (README, "qelctl JSON").
json status_json(const reply &r, bool stats);
json tunnel_json(const reply &r, bool stats);
json mac_json(const reply &r);
json param_json(const reply &r);
json log_json(const reply &r);
// The objects as the operator reads them.
std::string status_text(const json &j);
std::string tunnels_text(const json &list);
std::string macs_text(const json &list);
std::string params_text(const json &list);
std::string log_text(const json &list);
// JSON as printed for -j (-p: pretty).
std::string dump(const json &j, bool pretty);

// The running configuration as commands: status (json), tunnels (json
// list), and the status file (its hook list names the ports).
std::string save_text(const json &status, const json &tunnels, const std::string &proc);

// Text forms shared by parser and printer.
std::string ip_text(uint32_t host_order);
std::string mac_text(const std::string &six);
const char *encap_name(unsigned e);

}  // namespace qelctl
