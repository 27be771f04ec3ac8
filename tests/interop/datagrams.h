// Capture waits and MAC-table lookups for the interop cases that judge
// single frames (what reached whom, and what did not); the tagged datagram
// sender and receiver they use are peer.h's udp_send and udp_sink.
// Everything waits for conditions.
#pragma once
#include <algorithm>
#include <sstream>
#include <string>

#include "interop/peer.h"

namespace interop {

inline int lines(const std::string &s) { return (int)std::count(s.begin(), s.end(), '\n'); }

// tcpdump hands frames over when its buffer's timeout passes, not at once:
// waits until the capture shows at least n frames matching filter, and
// returns tshark's lines for them. A capture's "none of these" is read
// after a later frame of its own was seen.
inline std::string seen(const capture &cap, const std::string &filter, int n) {
  std::string out;
  e2e::wait_until([&] { return lines(out = cap.show(filter)) >= n; }, std::chrono::seconds(10),
                  std::chrono::milliseconds(100));
  return out;
}

// Whether a MAC table as `qelctl -j mac show` prints it holds mac behind dev
// in VLAN vlan.
inline bool learned(const json &macs, const std::string &mac, const std::string &dev, int vlan) {
  for (const json &m : macs)
    if (m.value("mac", "") == mac && m.value("dev", "") == dev && m.value("vlan", 0) == vlan) return true;
  return false;
}

}  // namespace interop
