// Counted datagrams and capture waits for the interop cases that judge
// single frames (what reached whom, and what did not): a receiver that
// tells datagrams apart by a tag in their payload, a sender of tagged
// datagrams (unicast or broadcast), and a wait for a capture to show what
// was sent. Everything waits for conditions.
#pragma once
#include <algorithm>
#include <sstream>
#include <string>

#include "interop/peer.h"

namespace interop {

// A UDP receiver on addr:port in a namespace (broadcasts included); each
// datagram is one line "got N TAG" (TAG: its first 6 payload bytes).
class udp_sink {
 public:
  udp_sink(const netns &ns, const std::string &addr, int port)
      : p_(ns, {"/usr/bin/python3", "-c",
                "import socket\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4<<20)\n"
                "s.bind(('" +
                    addr + "'," + std::to_string(port) +
                    "))\n"
                    "print('bound',flush=True)\n"
                    "n=0\n"
                    "while True:\n"
                    "  d=s.recv(65535)\n"
                    "  n+=1\n"
                    "  print('got',n,d[:6].decode('ascii','replace'),flush=True)\n"}) {
    ready_ = e2e::wait_until([&] { return p_.output_has("bound"); });
  }
  bool ready() const { return ready_; }
  // Datagrams received whose tag starts with prefix ("": all of them).
  int count(const std::string &prefix = "") {
    std::istringstream in(p_.output());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string got, seq, tag;
      if (!(f >> got >> seq) || got != "got") continue;
      f >> tag;
      if (tag.rfind(prefix, 0) == 0) n++;
    }
    return n;
  }
  bool wait_count(const std::string &prefix, int n) {
    return e2e::wait_until([&] { return count(prefix) >= n; });
  }

 private:
  process p_;
  bool ready_ = false;
};

// `count` datagrams from a namespace to to:port, each carrying tag (6
// letters), its index and padding to `size` bytes. To 255.255.255.255 they
// leave as broadcasts out of the namespace's eth0.
inline bool udp_send(const netns &from, const std::string &to, int port, const std::string &tag, int count,
                     int size = 64) {
  bool bcast = to == "255.255.255.255";
  return from
      .run(
          "/usr/bin/python3 -c \"import socket,time\n"
          "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n" +
          std::string(bcast ? "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
                              "s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,b'eth0')\n"
                            : "") +
          "for i in range(" + std::to_string(count) +
          "):\n"
          "  p=b'" +
          tag + "'+str(i).encode()\n" + "  s.sendto(p+bytes(max(0," + std::to_string(size) + "-len(p))),('" + to +
          "'," + std::to_string(port) +
          "))\n"
          "  time.sleep(0.001)\n\"")
      .ok();
}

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
