// A scripted tunnel gateway: the peer at the far end of the access point's
// upstream link. It answers ARP for its address, reassembles outer IPv4
// fragments, takes SoftGRE (GRE 0x6558, any of the RFC 2890 fields), VXLAN
// (UDP 4789) and GENEVE (UDP 6081) packets addressed to it apart, and records
// each inner frame with its key / VNI / inner tag and the outer headers it
// came in; a frame tagged on the link itself is recorded as 802.1Q. Anything
// malformed it sees is noted in errors(). It builds encapsulated frames toward
// the AP with the test frame builder.
//
// Bytes in, bytes out: written in plain C++ on sim/frame.h only, so that it
// checks the kernel services (reassembly included) instead of reusing them.
// Time is whatever clock the caller passes (virtual jiffies in tests).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/frame.h"

namespace sim {

struct gateway_opts {
  frame::mac_t mac = frame::mac("02:00:00:00:0a:01");
  std::uint32_t ip = frame::ip4("192.0.2.1");
  // Incomplete datagrams are dropped (and noted) this long after their first
  // fragment arrived: 30 s at the virtual clock's 100 Hz.
  unsigned long frag_timeout = 3000;
};

// Outer headers of a frame the gateway sends.
struct gateway_send_opts {
  std::uint16_t id = 0;
  bool df = false;
  std::uint8_t ttl = 64;
  std::optional<std::uint32_t> src{};       // outer source; default the gateway's address
  std::optional<std::uint16_t> udp_csum{};  // VXLAN/GENEVE: default computed
};

class gateway {
 public:
  using bytes = frame::bytes;

  enum class encap { softgre, vxlan, geneve, dot1q };

  struct inner_frame {
    encap kind = encap::softgre;
    bytes frame;                          // the inner Ethernet frame as carried (a tag stays in it)
    std::optional<std::uint16_t> vlan{};  // its 802.1Q tag's VID; for dot1q the link tag's
    std::optional<std::uint32_t> key{};   // GRE key, when the key field is present
    std::uint32_t vni = 0;                // VXLAN / GENEVE
    std::uint16_t udp_sport = 0;
    std::uint16_t udp_dport = 0;
    std::uint16_t udp_csum = 0;
    frame::mac_t eth_src{}, eth_dst{};  // outer Ethernet addresses
    frame::ipv4_view outer{};           // outer IPv4 header (first fragment's; tot_len of the whole)
    std::vector<std::size_t>
        fragments{};       // IPv4 packet length of each outer fragment, in arrival order; one entry when whole
    unsigned long at = 0;  // when the datagram was complete
  };

  explicit gateway(gateway_opts o = {}) : o_(o) {}

  const gateway_opts &opts() const { return o_; }

  // A frame as it arrived on the link (bytes on the wire) at time `now`.
  // Returns the frames the gateway sends in answer (ARP replies).
  std::vector<bytes> receive(frame::view f, unsigned long now = 0);
  std::vector<bytes> receive(const bytes &f, unsigned long now = 0) { return receive(frame::view(f), now); }

  // Inner frames taken out of tunnel packets, oldest first.
  std::vector<inner_frame> &decapsulated() { return decap_; }
  // Removes and returns the oldest; aborts when there is none.
  inner_frame pop();
  // Frames that were neither ARP for us nor a tunnel packet for us.
  std::vector<bytes> &others() { return others_; }
  // Malformed or suspicious input, one line each ("bad IPv4 checksum", ...).
  std::vector<std::string> &errors() { return errors_; }
  std::size_t arp_replies() const { return arp_replies_; }
  // Datagrams waiting for fragments.
  std::size_t pending_datagrams() const { return frags_.size(); }

  // The AP: learned from ARP and from tunnel packets, or set here.
  void set_peer(frame::mac_t mac, std::uint32_t ip) { peer_ = peer{mac, ip}; }
  bool has_peer() const { return peer_.has_value(); }
  frame::mac_t peer_mac() const;
  std::uint32_t peer_ip() const;

  // Frames toward the AP (Ethernet + IPv4 + tunnel headers + `inner`).
  using send_opts = gateway_send_opts;
  bytes softgre(frame::view inner, std::optional<std::uint32_t> key, send_opts so = {}) const;
  bytes vxlan(frame::view inner, std::uint32_t vni, std::uint16_t sport = 49152, send_opts so = {}) const;
  bytes geneve(frame::view inner, std::uint32_t vni, std::uint16_t sport = 49152, send_opts so = {}) const;
  bytes arp_request(std::uint32_t target) const;

  // Splits an Ethernet + IPv4 frame into IPv4 fragments whose IP packets are
  // at most `mtu` bytes (offsets in 8-byte units, MF on all but the last, the
  // header copied with its options). A frame that fits comes back alone.
  static std::vector<bytes> fragment(frame::view f, std::size_t mtu);

 private:
  struct peer {
    frame::mac_t mac;
    std::uint32_t ip;
  };
  struct piece {
    std::size_t off;  // bytes
    bytes data;
  };
  struct datagram {
    unsigned long first_at = 0;
    bytes first_header;  // Ethernet + IPv4 header of the offset-0 fragment
    std::size_t eth_len = 14;
    std::optional<std::size_t> total{};  // payload length, once the last fragment is seen
    std::vector<piece> pieces;
    std::vector<std::size_t> sizes;
  };
  using frag_key = std::tuple<std::uint32_t, std::uint32_t, std::uint16_t, std::uint8_t>;

  void expire(unsigned long now);
  std::vector<bytes> arp(frame::view f, std::size_t off);
  void ipv4(frame::view f, std::size_t off, unsigned long now);
  void whole(frame::view f, std::size_t off, std::vector<std::size_t> sizes, unsigned long now);
  bool reassemble(frame::view f, std::size_t off, unsigned long now, bytes &out, std::vector<std::size_t> &sizes);
  void note(std::string what) { errors_.push_back(std::move(what)); }
  frame::builder outer(send_opts so) const;

  gateway_opts o_;
  std::optional<peer> peer_;
  std::vector<inner_frame> decap_;
  std::vector<bytes> others_;
  std::vector<std::string> errors_;
  std::map<frag_key, datagram> frags_;
  std::size_t arp_replies_ = 0;
};

}  // namespace sim
