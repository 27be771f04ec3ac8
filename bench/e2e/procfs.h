// What the end-to-end programs read of /proc: a file whole, an interface's
// packet counters as the namespace held by a process counts them, and a
// process's resident memory.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace e2e_bench {

inline std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// rx/tx packets and drops of dev in /proc/net/dev of the namespace held by pid.
struct devstat {
  uint64_t rx = 0, rx_drop = 0, tx = 0, tx_drop = 0;
};
inline std::optional<devstat> dev_counters(pid_t holder, const std::string &dev) {
  std::istringstream in(read_file("/proc/" + std::to_string(holder) + "/net/dev"));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != dev) continue;
    // rx: bytes packets errs drop fifo frame compressed multicast; then tx: bytes packets errs drop ...
    std::istringstream f(line.substr(colon + 1));
    uint64_t v[16] = {};
    for (uint64_t &x : v)
      if (!(f >> x)) return std::nullopt;
    return devstat{v[1], v[3], v[9], v[11]};
  }
  return std::nullopt;
}

// VmRSS of pid in kB.
inline std::optional<long> vm_rss_kb(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return std::nullopt;
}

}  // namespace e2e_bench
