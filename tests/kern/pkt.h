// Small frame builders for the kern network tests: Ethernet (optionally
// 802.1Q-tagged), IPv4 with a valid header checksum, ARP. Addresses are
// host-order numbers (0xc0000201 is 192.0.2.1); bytes come out in wire order.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace pkt {

using bytes = std::vector<uint8_t>;
using mac = std::array<uint8_t, 6>;

inline void put16(bytes &b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
inline void put32(bytes &b, uint32_t v) {
  put16(b, (uint16_t)(v >> 16));
  put16(b, (uint16_t)v);
}
inline void put(bytes &b, const mac &m) { b.insert(b.end(), m.begin(), m.end()); }
inline void put(bytes &b, const bytes &p) { b.insert(b.end(), p.begin(), p.end()); }
inline uint16_t get16(const bytes &b, size_t at) { return (uint16_t)(b.at(at) << 8 | b.at(at + 1)); }
inline uint32_t get32(const bytes &b, size_t at) { return (uint32_t)get16(b, at) << 16 | get16(b, at + 2); }

// The Internet checksum of n bytes (folded, complemented, host order).
inline uint16_t csum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) s += (uint32_t)(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}

// tci < 0: untagged.
inline bytes eth(const mac &dst, const mac &src, uint16_t type, const bytes &payload, int tci = -1,
                 uint16_t tpid = 0x8100) {
  bytes b;
  put(b, dst);
  put(b, src);
  if (tci >= 0) {
    put16(b, tpid);
    put16(b, (uint16_t)tci);
  }
  put16(b, type);
  put(b, payload);
  return b;
}

struct ip_opts {
  uint16_t id = 0x1234;
  uint16_t frag = 0;  // flags and offset field
  uint8_t ttl = 64;
  uint8_t proto = 17;
};

inline bytes ipv4(uint32_t saddr, uint32_t daddr, const bytes &payload, ip_opts o = {}) {
  bytes b;
  b.push_back(0x45);
  b.push_back(0);
  put16(b, (uint16_t)(20 + payload.size()));
  put16(b, o.id);
  put16(b, o.frag);
  b.push_back(o.ttl);
  b.push_back(o.proto);
  put16(b, 0);
  put32(b, saddr);
  put32(b, daddr);
  uint16_t c = csum(b.data(), 20);
  b[10] = (uint8_t)(c >> 8);
  b[11] = (uint8_t)c;
  put(b, payload);
  return b;
}

inline bytes pattern(size_t n, uint8_t seed = 0) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7 + (i >> 8));
  return b;
}

// The 28-byte ARP message for Ethernet/IPv4.
inline bytes arp(uint16_t op, const mac &sha, uint32_t sip, const mac &tha, uint32_t tip) {
  bytes b;
  put16(b, 1);
  put16(b, 0x0800);
  b.push_back(6);
  b.push_back(4);
  put16(b, op);
  put(b, sha);
  put32(b, sip);
  put(b, tha);
  put32(b, tip);
  return b;
}

inline const mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline const mac kZero = {0, 0, 0, 0, 0, 0};

}  // namespace pkt
