// The reassembly target's input, shared by the target and the seed writer:
// the fragments of tunnel datagrams from the gateway (or of a datagram to
// the AP itself) in any order, sizes, overlaps and flags, with the clock
// stepping between them, so that random bytes become fragment sequences
// the reassembly queues must sort out rather than frames its first header
// check refuses.
//
// Byte 0 chooses the datagram: bits 0-1 its kind (SoftGRE keyed 20 to the
// client of wlan0-v20, VXLAN VNI 30, GENEVE VNI 40, plain UDP to the AP),
// bits 2-7 the inner payload, 100 + 40 * n bytes. Then 4-byte records, one
// fragment each, at most max_pieces (more add nothing a queue of that many
// does not show, and would only slow every input down):
//   [0] offset in 8-byte units (modulo what the datagram has, plus one
//       beyond its end)
//   [1] length in 8-byte units; 0: to the end
//   [2] bits 0-1: which of four IP ids (four datagrams alike but for the
//       id); bit 2: the MF flag inverted (set on the last piece, clear on
//       another); bit 3: received on CPU 1; bits 4-6: the clock step before
//       it (steps[] jiffies; 3001 and 6000 pass the 30 s timeout); bit 7:
//       one payload byte of the piece flipped
//   [3] which byte that is, and the bits flipped
// Each fragment carries a correct IPv4 header checksum.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/frame.h"
#include "sim/gateway.h"

namespace reasm {

namespace fr = sim::frame;

constexpr fr::mac_t UP_MAC = fr::mac("02:00:00:00:00:e0");
constexpr fr::mac_t GW_MAC = fr::mac("02:00:00:00:0a:01");
constexpr std::uint32_t GW = fr::ip4("192.0.2.1");
constexpr std::uint32_t AP_IP = fr::ip4("192.0.2.2");
constexpr size_t max_pieces = 16;
constexpr unsigned long steps[8] = {0, 1, 10, 100, 1000, 2900, 3001, 6000};

struct piece {
  std::uint8_t off8 = 0;
  std::uint8_t len8 = 0;
  std::uint8_t flags = 0;
  std::uint8_t extra = 0;
};

// The whole datagram byte 0 names, as an Ethernet frame toward the AP.
inline fr::bytes datagram(std::uint8_t sel) {
  static const fr::mac_t clients[3] = {fr::mac("02:00:00:00:01:0a"), fr::mac("02:00:00:00:01:0b"),
                                       fr::mac("02:00:00:00:01:0c")};
  const fr::mac_t x = fr::mac("02:00:00:00:01:ff");
  size_t n = 100 + 40 * (size_t)(sel >> 2);
  sim::gateway gw({.mac = GW_MAC, .ip = GW});
  gw.set_peer(UP_MAC, AP_IP);
  auto inner = [&](int c) {
    return fr::eth(clients[c], x).ipv4(fr::ip4("10.0.0.2"), fr::ip4("10.0.0.1")).udp(2000, 1000).payload(n).build();
  };
  switch (sel & 3) {
    case 0: return gw.softgre(inner(0), 20u);
    case 1: return gw.vxlan(inner(1), 30);
    case 2: return gw.geneve(inner(2), 40);
    default: return fr::eth(UP_MAC, GW_MAC).ipv4(GW, AP_IP).udp(53, 5353).payload(n).build();
  }
}

// One fragment of `whole` as the record describes it.
inline fr::bytes fragment(const fr::bytes &whole, const piece &p) {
  size_t ihl = (size_t)(whole[14] & 0xf) * 4;
  size_t head = 14 + ihl, payload = whole.size() - head;
  size_t off = (size_t)p.off8 % (payload / 8 + 2) * 8;
  size_t end = p.len8 ? off + (size_t)p.len8 * 8 : payload;
  if (off > payload) off = payload;
  if (end > payload) end = payload;
  bool mf = end < payload;
  if (p.flags & 4) mf = !mf;
  fr::bytes f(whole.begin(), whole.begin() + (long)head);
  f.insert(f.end(), whole.begin() + (long)(head + off), whole.begin() + (long)(head + end));
  if ((p.flags & 0x80) && end > off) f[head + p.extra % (end - off)] ^= (std::uint8_t)(p.extra | 1);
  size_t tot = ihl + (end - off);
  std::uint16_t id = (std::uint16_t)(0x4000 + (p.flags & 3));
  std::uint16_t frag = (std::uint16_t)((off / 8) | (mf ? 0x2000 : 0));
  f[16] = (std::uint8_t)(tot >> 8);
  f[17] = (std::uint8_t)tot;
  f[18] = (std::uint8_t)(id >> 8);
  f[19] = (std::uint8_t)id;
  f[20] = (std::uint8_t)(frag >> 8);
  f[21] = (std::uint8_t)frag;
  f[24] = f[25] = 0;
  std::uint16_t c = fr::inet_csum(fr::view(f.data() + 14, ihl));
  f[24] = (std::uint8_t)(c >> 8);
  f[25] = (std::uint8_t)c;
  return f;
}

inline std::vector<std::uint8_t> encode(std::uint8_t sel, const std::vector<piece> &pieces) {
  std::vector<std::uint8_t> out{sel};
  for (const piece &p : pieces) out.insert(out.end(), {p.off8, p.len8, p.flags, p.extra});
  return out;
}

}  // namespace reasm
