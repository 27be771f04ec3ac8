// Captures as pcap files, and the dissection check: every frame a test puts
// on a wire, written to a pcap and read back by tshark, must dissect without
// a malformed packet, an expert error or a bad checksum (at any nesting
// level: outer and inner IPv4, UDP, TCP, ICMP, ICMPv6).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim::pcap {

struct frame {
  std::vector<std::uint8_t> data;
  unsigned long at = 0;  // virtual jiffies; the file's time 0 is INITIAL_JIFFIES
};

// Writes a classic pcap file (microsecond timestamps, LINKTYPE_ETHERNET,
// snap length 65535; a longer frame is recorded whole). Returns "" on
// success, else what failed.
std::string write(const std::string &path, const std::vector<frame> &frames);

// The same bytes as write() would put in the file.
std::vector<std::uint8_t> serialize(const std::vector<frame> &frames);

// tshark on PATH and runnable.
bool have_tshark();

struct dissection {
  bool ran = false;      // tshark read the file (false: `problems` says why)
  int frames = 0;        // frames tshark read
  std::string problems;  // one "frame|expert messages" line per bad frame; empty when clean
  bool clean() const { return ran && problems.empty(); }
};

// Dissects the pcap file at `path` with tshark.
dissection check_file(const std::string &path);

// Writes `frames` to a temporary pcap and dissects it. The file is removed
// when clean and kept (its path added to `problems`) otherwise.
dissection check(const std::vector<frame> &frames);
dissection check(const std::vector<std::vector<std::uint8_t>> &frames);

}  // namespace sim::pcap
