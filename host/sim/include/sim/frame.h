// Frames for tests: a builder that lays out Ethernet / 802.1Q / IPv4 / IPv6 /
// UDP / TCP / ICMP / ARP / GRE / VXLAN / GENEVE headers with correct lengths
// and checksums, and a decoder that finds the headers of a frame again and
// verifies its checksums. Bytes in, bytes out: this header depends on the
// standard library only, so it can check the kernel services rather than
// share their code (no kern headers, no system network headers).
//
//   auto f = sim::frame::eth(mac("02:00:00:00:00:02"), mac("02:00:00:00:00:01"))
//                .vlan(20)
//                .ipv4(ip4("10.0.0.2"), ip4("10.0.0.1"), {.id = 7, .df = true})
//                .udp(1000, 2000)
//                .payload(100)
//                .build();
//
// Each layer's "next protocol" field (EtherType, IPv4 protocol, IPv6 next
// header, GRE protocol) is filled from the layer that follows unless given.
// At build() every length field and checksum is computed from the innermost
// layer outwards, so an outer UDP checksum covers finished inner headers.
// Every layer reaches to the end of the frame except the trailer(), which no
// length counts (Ethernet padding, bytes beyond an IPv4 total length).
// Addresses are numbers in host order (ip4("192.0.2.1") == 0xc0000201) and
// are written in network order.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sim::frame {

using bytes = std::vector<std::uint8_t>;
using mac_t = std::array<std::uint8_t, 6>;
using ip6_t = std::array<std::uint8_t, 16>;
using view = std::span<const std::uint8_t>;

namespace detail {
[[noreturn]] inline void bad_literal(const char *what, std::string_view s) {
  std::fprintf(stderr, "sim::frame: bad %s literal \"%.*s\"\n", what, static_cast<int>(s.size()), s.data());
  std::abort();
}
constexpr int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace detail

// "02:00:00:00:00:01" (colons or dashes). A malformed literal aborts.
constexpr mac_t mac(std::string_view s) {
  mac_t m{};
  if (s.size() != 17) detail::bad_literal("MAC", s);
  for (int i = 0; i < 6; i++) {
    int hi = detail::hexval(s[i * 3]), lo = detail::hexval(s[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && s[i * 3 + 2] != ':' && s[i * 3 + 2] != '-')) detail::bad_literal("MAC", s);
    m[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return m;
}

constexpr mac_t broadcast_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// "192.0.2.1" -> 0xc0000201 (host order).
constexpr std::uint32_t ip4(std::string_view s) {
  std::uint32_t addr = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::uint32_t v = 0;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
      v = v * 10 + static_cast<std::uint32_t>(s[i++] - '0');
    if (i == start || v > 255) detail::bad_literal("IPv4", s);
    addr = addr << 8 | v;
    parts++;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') detail::bad_literal("IPv4", s);
      i++;
    }
  }
  if (i != s.size()) detail::bad_literal("IPv4", s);
  return addr;
}

// "2001:db8::1" (with at most one "::"; no embedded IPv4 form).
constexpr ip6_t ip6(std::string_view s) {
  std::uint16_t head[8]{}, tail[8]{};
  int nhead = 0, ntail = 0;
  bool gap = false;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = true;
    i = 2;
  }
  while (i < s.size()) {
    std::uint32_t v = 0;
    std::size_t start = i;
    while (i < s.size() && detail::hexval(s[i]) >= 0 && i - start < 4)
      v = v << 4 | static_cast<std::uint32_t>(detail::hexval(s[i++]));
    if (i == start) detail::bad_literal("IPv6", s);
    if (gap) {
      if (ntail == 8) detail::bad_literal("IPv6", s);
      tail[ntail++] = static_cast<std::uint16_t>(v);
    } else {
      if (nhead == 8) detail::bad_literal("IPv6", s);
      head[nhead++] = static_cast<std::uint16_t>(v);
    }
    if (i == s.size()) break;
    if (s[i] != ':') detail::bad_literal("IPv6", s);
    i++;
    if (i < s.size() && s[i] == ':') {
      if (gap) detail::bad_literal("IPv6", s);
      gap = true;
      i++;
    } else if (i == s.size()) {
      detail::bad_literal("IPv6", s);
    }
  }
  if ((gap && nhead + ntail > 7) || (!gap && nhead != 8)) detail::bad_literal("IPv6", s);
  ip6_t a{};
  for (int k = 0; k < nhead; k++) {
    a[2 * k] = static_cast<std::uint8_t>(head[k] >> 8);
    a[2 * k + 1] = static_cast<std::uint8_t>(head[k]);
  }
  for (int k = 0; k < ntail; k++) {
    int pos = 8 - ntail + k;
    a[2 * pos] = static_cast<std::uint8_t>(tail[k] >> 8);
    a[2 * pos + 1] = static_cast<std::uint8_t>(tail[k]);
  }
  return a;
}

// --- byte access (network order)
inline std::uint16_t be16(view b, std::size_t off) { return static_cast<std::uint16_t>(b[off] << 8 | b[off + 1]); }
inline std::uint32_t be32(view b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) << 24 | static_cast<std::uint32_t>(b[off + 1]) << 16 |
         static_cast<std::uint32_t>(b[off + 2]) << 8 | b[off + 3];
}
inline void put16(bytes &b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v >> 8);
  b[off + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(bytes &b, std::size_t off, std::uint32_t v) {
  put16(b, off, static_cast<std::uint16_t>(v >> 16));
  put16(b, off + 2, static_cast<std::uint16_t>(v));
}
inline mac_t mac_at(view b, std::size_t off) {
  mac_t m{};
  for (int i = 0; i < 6; i++) m[i] = b[off + i];
  return m;
}

// --- the Internet checksum (RFC 1071)
// One's-complement sum of `b` (an odd last byte padded with zero) added to
// `sum`, not folded.
inline std::uint32_t csum_add(view b, std::uint32_t sum = 0) {
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
  if (i < b.size()) sum += static_cast<std::uint32_t>(b[i] << 8);
  return sum;
}
inline std::uint16_t csum_fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}
inline std::uint16_t inet_csum(view b, std::uint32_t sum = 0) { return csum_fold(csum_add(b, sum)); }

// --- header options
constexpr std::uint32_t auto_type = 0x10000;         // "take it from the next layer"
constexpr std::uint16_t default_ethertype = 0x88b5;  // local experimental: raw payload after Ethernet

struct vlan_opts {
  std::uint8_t pcp = 0;
  bool dei = false;
  std::uint16_t tpid = 0x8100;
  std::uint32_t type = auto_type;  // the EtherType after the tag
};

struct ipv4_opts {
  std::uint16_t id = 0;
  bool df = false;
  bool mf = false;
  std::uint16_t frag_off = 0;  // in 8-byte units
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;
  std::uint32_t proto = auto_type;
  bytes options{};                         // padded with zeros to a multiple of 4
  std::optional<std::uint16_t> tot_len{};  // default: to the end of the frame
  std::optional<std::uint16_t> csum{};     // default: computed
};

struct ipv6_opts {
  std::uint8_t tclass = 0;
  std::uint32_t flow = 0;
  std::uint8_t hop_limit = 64;
  std::uint32_t next = auto_type;
};

struct udp_opts {
  std::optional<std::uint16_t> len{};   // default: to the end of the frame
  std::optional<std::uint16_t> csum{};  // default: computed (0 written as 0xffff)
};

namespace tcpf {
constexpr std::uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10, urg = 0x20;
}

struct tcp_opts {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = tcpf::ack;
  std::uint16_t window = 65535;
  std::uint16_t urg = 0;
  bytes options{};  // padded with zeros (end of options) to a multiple of 4
  std::optional<std::uint16_t> csum{};
};

struct icmp_opts {
  std::optional<std::uint16_t> csum{};
};

struct gre_opts {
  std::optional<std::uint32_t> key{};  // key field present (RFC 2890) when set, even for 0
  bool csum = false;                   // checksum field present (and computed)
  std::optional<std::uint32_t> seq{};  // sequence field present when set
  std::uint32_t proto = auto_type;     // Ethernet next: 0x6558; IPv4: 0x0800
};

struct vxlan_opts {
  std::uint8_t flags = 0x08;  // I: VNI valid
};

struct geneve_opts {
  bytes options{};  // opaque, padded to a multiple of 4; the length field follows it
  std::uint16_t proto = 0x6558;
  bool oam = false;
  bool critical = false;
};

enum class kind : std::uint8_t { eth, vlan, arp, ipv4, ipv6, udp, tcp, icmp, icmp6, gre, vxlan, geneve, payload };

class builder {
 public:
  builder &eth(mac_t dst, mac_t src, std::uint32_t type = auto_type) {
    std::size_t o = add(kind::eth, 14, type == auto_type);
    std::copy(dst.begin(), dst.end(), b_.begin() + static_cast<long>(o));
    std::copy(src.begin(), src.end(), b_.begin() + static_cast<long>(o) + 6);
    put16(b_, o + 12, type == auto_type ? default_ethertype : static_cast<std::uint16_t>(type));
    return *this;
  }

  // An 802.1Q (or, with tpid 0x88a8, 802.1ad) tag; the TPID goes into the
  // field that precedes it (the Ethernet type or the previous tag's type).
  builder &vlan(std::uint16_t vid, vlan_opts o = {}) {
    set_prev(o.tpid, no_proto);
    std::size_t t = add(kind::vlan, 4, o.type == auto_type);
    put16(b_, t, static_cast<std::uint16_t>(o.pcp << 13 | (o.dei ? 0x1000 : 0) | (vid & 0x0fff)));
    put16(b_, t + 2, o.type == auto_type ? default_ethertype : static_cast<std::uint16_t>(o.type));
    return *this;
  }
  builder &qinq(std::uint16_t vid) { return vlan(vid, {.tpid = 0x88a8}); }

  builder &ipv4(std::uint32_t src, std::uint32_t dst, ipv4_opts o = {}) {
    set_prev(0x0800, 4);
    std::size_t olen = (o.options.size() + 3) / 4 * 4;
    std::size_t p = add(kind::ipv4, 20 + olen, o.proto == auto_type);
    b_[p] = static_cast<std::uint8_t>(0x40 | (20 + olen) / 4);
    b_[p + 1] = o.tos;
    put16(b_, p + 4, o.id);
    put16(b_, p + 6, static_cast<std::uint16_t>((o.df ? 0x4000 : 0) | (o.mf ? 0x2000 : 0) | (o.frag_off & 0x1fff)));
    b_[p + 8] = o.ttl;
    b_[p + 9] = o.proto == auto_type ? 0xfd : static_cast<std::uint8_t>(o.proto);  // 253: experimentation
    put32(b_, p + 12, src);
    put32(b_, p + 16, dst);
    std::copy(o.options.begin(), o.options.end(), b_.begin() + static_cast<long>(p) + 20);
    layers_.back().len16 = o.tot_len;
    layers_.back().csum = o.csum;
    return *this;
  }

  builder &ipv6(const ip6_t &src, const ip6_t &dst, ipv6_opts o = {}) {
    set_prev(0x86dd, 41);
    std::size_t p = add(kind::ipv6, 40, o.next == auto_type);
    put32(b_, p, 0x60000000u | static_cast<std::uint32_t>(o.tclass) << 20 | (o.flow & 0xfffff));
    b_[p + 6] = o.next == auto_type ? 59 : static_cast<std::uint8_t>(o.next);  // 59: no next header
    b_[p + 7] = o.hop_limit;
    std::copy(src.begin(), src.end(), b_.begin() + static_cast<long>(p) + 8);
    std::copy(dst.begin(), dst.end(), b_.begin() + static_cast<long>(p) + 24);
    return *this;
  }

  builder &udp(std::uint16_t sport, std::uint16_t dport, udp_opts o = {}) {
    set_prev(no_proto, 17);
    std::size_t u = add(kind::udp, 8, false);
    put16(b_, u, sport);
    put16(b_, u + 2, dport);
    layers_.back().len16 = o.len;
    layers_.back().csum = o.csum;
    return *this;
  }

  builder &tcp(std::uint16_t sport, std::uint16_t dport, tcp_opts o = {}) {
    set_prev(no_proto, 6);
    std::size_t olen = (o.options.size() + 3) / 4 * 4;
    std::size_t t = add(kind::tcp, 20 + olen, false);
    put16(b_, t, sport);
    put16(b_, t + 2, dport);
    put32(b_, t + 4, o.seq);
    put32(b_, t + 8, o.ack);
    b_[t + 12] = static_cast<std::uint8_t>((20 + olen) / 4 << 4);
    b_[t + 13] = o.flags;
    put16(b_, t + 14, o.window);
    put16(b_, t + 18, o.urg);
    std::copy(o.options.begin(), o.options.end(), b_.begin() + static_cast<long>(t) + 20);
    layers_.back().csum = o.csum;
    return *this;
  }

  // ICMP for IPv4: type, code and the 4-byte "rest of header".
  builder &icmp(std::uint8_t type, std::uint8_t code, std::uint32_t rest = 0, icmp_opts o = {}) {
    set_prev(no_proto, 1);
    std::size_t c = add(kind::icmp, 8, false);
    b_[c] = type;
    b_[c + 1] = code;
    put32(b_, c + 4, rest);
    layers_.back().csum = o.csum;
    return *this;
  }
  builder &icmp_echo(std::uint16_t id, std::uint16_t seq, bool reply = false) {
    return icmp(reply ? 0 : 8, 0, static_cast<std::uint32_t>(id) << 16 | seq);
  }
  // Destination unreachable, fragmentation needed, with the next-hop MTU.
  builder &icmp_frag_needed(std::uint16_t mtu) { return icmp(3, 4, mtu); }

  builder &icmp6(std::uint8_t type, std::uint8_t code, std::uint32_t rest = 0, icmp_opts o = {}) {
    set_prev(no_proto, 58);
    std::size_t c = add(kind::icmp6, 8, false);
    b_[c] = type;
    b_[c + 1] = code;
    put32(b_, c + 4, rest);
    layers_.back().csum = o.csum;
    return *this;
  }

  // ARP for IPv4 over Ethernet; op 1 request, 2 reply.
  builder &arp(std::uint16_t op, mac_t sha, std::uint32_t spa, mac_t tha, std::uint32_t tpa) {
    set_prev(0x0806, no_proto);
    std::size_t a = add(kind::arp, 28, false);
    put16(b_, a, 1);
    put16(b_, a + 2, 0x0800);
    b_[a + 4] = 6;
    b_[a + 5] = 4;
    put16(b_, a + 6, op);
    std::copy(sha.begin(), sha.end(), b_.begin() + static_cast<long>(a) + 8);
    put32(b_, a + 14, spa);
    std::copy(tha.begin(), tha.end(), b_.begin() + static_cast<long>(a) + 18);
    put32(b_, a + 24, tpa);
    return *this;
  }
  builder &arp_request(mac_t sha, std::uint32_t spa, std::uint32_t tpa) { return arp(1, sha, spa, mac_t{}, tpa); }
  builder &arp_reply(mac_t sha, std::uint32_t spa, mac_t tha, std::uint32_t tpa) { return arp(2, sha, spa, tha, tpa); }

  builder &gre(gre_opts o = {}) {
    set_prev(no_proto, 47);
    std::size_t len = 4 + (o.csum ? 4 : 0) + (o.key ? 4 : 0) + (o.seq ? 4 : 0);
    std::size_t g = add(kind::gre, len, o.proto == auto_type);
    put16(b_, g, static_cast<std::uint16_t>((o.csum ? 0x8000 : 0) | (o.key ? 0x2000 : 0) | (o.seq ? 0x1000 : 0)));
    put16(b_, g + 2, o.proto == auto_type ? 0x6558 : static_cast<std::uint16_t>(o.proto));
    std::size_t f = g + 4 + (o.csum ? 4 : 0);
    if (o.key) {
      put32(b_, f, *o.key);
      f += 4;
    }
    if (o.seq) put32(b_, f, *o.seq);
    return *this;
  }

  builder &vxlan(std::uint32_t vni, vxlan_opts o = {}) {
    std::size_t v = add(kind::vxlan, 8, false);
    b_[v] = o.flags;
    put32(b_, v + 4, vni << 8);
    return *this;
  }

  builder &geneve(std::uint32_t vni, geneve_opts o = {}) {
    std::size_t olen = (o.options.size() + 3) / 4 * 4;
    std::size_t g = add(kind::geneve, 8 + olen, false);
    b_[g] = static_cast<std::uint8_t>(olen / 4 & 0x3f);
    b_[g + 1] = static_cast<std::uint8_t>((o.oam ? 0x80 : 0) | (o.critical ? 0x40 : 0));
    put16(b_, g + 2, o.proto);
    put32(b_, g + 4, vni << 8);
    std::copy(o.options.begin(), o.options.end(), b_.begin() + static_cast<long>(g) + 8);
    return *this;
  }

  // n bytes of a fixed pattern: byte i of the payload is (i + seed) & 0xff.
  builder &payload(std::size_t n, std::uint8_t seed = 0) {
    std::size_t p = add(kind::payload, n, false);
    for (std::size_t i = 0; i < n; i++) b_[p + i] = static_cast<std::uint8_t>(i + seed);
    return *this;
  }
  builder &payload(view data) {
    std::size_t p = add(kind::payload, data.size(), false);
    std::copy(data.begin(), data.end(), b_.begin() + static_cast<long>(p));
    return *this;
  }
  // Raw bytes as the next layer (an inner frame built separately, say).
  builder &raw(view data) { return payload(data); }
  builder &raw(const builder &inner) { return payload(view(inner.build())); }

  // Bytes at the very end that no length field counts (zeros).
  builder &trailer(std::size_t n) {
    trailer_ += n;
    return *this;
  }
  // Pads with a trailer to at least `min` bytes (60: the Ethernet minimum
  // without the frame check sequence).
  builder &pad_to(std::size_t min) {
    pad_to_ = min;
    return *this;
  }

  bytes build() const {
    bytes out = b_;
    std::size_t end = out.size();
    for (std::size_t i = layers_.size(); i-- > 0;) finish(out, i, end);
    out.resize(end + trailer_, 0);
    if (out.size() < pad_to_) out.resize(pad_to_, 0);
    return out;
  }
  operator bytes() const { return build(); }  // NOLINT: a builder reads as the frame it makes

 private:
  struct layer {
    kind k;
    std::size_t off;
    std::size_t hlen;
    bool auto_next;  // its next-protocol field still waits for the next layer
    std::optional<std::uint16_t> len16{};
    std::optional<std::uint16_t> csum{};
  };

  std::size_t add(kind k, std::size_t len, bool auto_next) {
    std::size_t off = b_.size();
    b_.resize(off + len, 0);
    layers_.push_back({k, off, len, auto_next});
    return off;
  }

  static constexpr std::uint32_t no_proto = auto_type;

  // Fills the previous layer's next-protocol field if it was left to us:
  // `ethertype` for Ethernet, tags and GRE, `ipproto` for IPv4/IPv6.
  void set_prev(std::uint32_t ethertype, std::uint32_t ipproto) {
    if (layers_.empty() || !layers_.back().auto_next) return;
    layer &p = layers_.back();
    bool l2 = p.k == kind::eth || p.k == kind::vlan || p.k == kind::gre;
    std::uint32_t value = l2 ? ethertype : ipproto;
    if (value == no_proto) return;
    p.auto_next = false;
    switch (p.k) {
      case kind::eth: put16(b_, p.off + 12, static_cast<std::uint16_t>(value)); break;
      case kind::vlan: put16(b_, p.off + 2, static_cast<std::uint16_t>(value)); break;
      case kind::ipv4: b_[p.off + 9] = static_cast<std::uint8_t>(value); break;
      case kind::ipv6: b_[p.off + 6] = static_cast<std::uint8_t>(value); break;
      // An inner Ethernet frame (0x6558) is the default already.
      case kind::gre: put16(b_, p.off + 2, static_cast<std::uint16_t>(value)); break;
      default: break;
    }
  }

  // The nearest IP layer before layer i, for the pseudo-header.
  const layer *ip_before(std::size_t i) const {
    while (i-- > 0)
      if (layers_[i].k == kind::ipv4 || layers_[i].k == kind::ipv6) return &layers_[i];
    return nullptr;
  }

  static std::uint32_t pseudo_sum(const bytes &out, const layer *ip, std::uint8_t proto, std::size_t l4len) {
    if (!ip) return 0;
    std::uint32_t sum = 0;
    if (ip->k == kind::ipv4) {
      sum = csum_add(view(out).subspan(ip->off + 12, 8));
    } else {
      sum = csum_add(view(out).subspan(ip->off + 8, 32));
      sum += static_cast<std::uint32_t>(l4len >> 16);
    }
    return sum + proto + static_cast<std::uint32_t>(l4len & 0xffff);
  }

  void finish(bytes &out, std::size_t i, std::size_t end) const {
    const layer &l = layers_[i];
    std::size_t len = end - l.off;
    view all(out);
    switch (l.k) {
      case kind::ipv4: {
        put16(out, l.off + 2, l.len16 ? *l.len16 : static_cast<std::uint16_t>(len));
        put16(out, l.off + 10, 0);
        put16(out, l.off + 10, l.csum ? *l.csum : inet_csum(all.subspan(l.off, l.hlen)));
        break;
      }
      case kind::ipv6: put16(out, l.off + 4, static_cast<std::uint16_t>(len - 40)); break;
      case kind::udp: {
        put16(out, l.off + 4, l.len16 ? *l.len16 : static_cast<std::uint16_t>(len));
        put16(out, l.off + 6, 0);
        std::uint16_t c = inet_csum(all.subspan(l.off, len), pseudo_sum(out, ip_before(i), 17, len));
        put16(out, l.off + 6, l.csum ? *l.csum : (c == 0 ? 0xffff : c));
        break;
      }
      case kind::tcp: {
        put16(out, l.off + 16, 0);
        std::uint16_t c = inet_csum(all.subspan(l.off, len), pseudo_sum(out, ip_before(i), 6, len));
        put16(out, l.off + 16, l.csum ? *l.csum : c);
        break;
      }
      case kind::icmp: {
        put16(out, l.off + 2, 0);
        put16(out, l.off + 2, l.csum ? *l.csum : inet_csum(all.subspan(l.off, len)));
        break;
      }
      case kind::icmp6: {
        put16(out, l.off + 2, 0);
        std::uint16_t c = inet_csum(all.subspan(l.off, len), pseudo_sum(out, ip_before(i), 58, len));
        put16(out, l.off + 2, l.csum ? *l.csum : c);
        break;
      }
      case kind::gre: {
        if (out[l.off] & 0x80) {
          put16(out, l.off + 4, 0);
          put16(out, l.off + 4, inet_csum(all.subspan(l.off, len)));
        }
        break;
      }
      default: break;
    }
  }

  bytes b_;
  std::vector<layer> layers_;
  std::size_t trailer_ = 0;
  std::size_t pad_to_ = 0;
};

inline builder eth(mac_t dst, mac_t src, std::uint32_t type = auto_type) { return builder().eth(dst, src, type); }

// --- decoding

struct layer_at {
  kind k;
  std::size_t off;
  std::size_t hlen;  // header length (payload: the rest of the frame)
};

struct parsed {
  std::vector<layer_at> layers;
  bool truncated = false;  // a header did not fit in the bytes

  // The nth layer of kind k (0 = outermost), or nullptr.
  const layer_at *find(kind k, int nth = 0) const {
    for (const auto &l : layers)
      if (l.k == k && nth-- == 0) return &l;
    return nullptr;
  }
  // Its offset; aborts when absent so that a test reads no wrong bytes.
  std::size_t off(kind k, int nth = 0) const {
    const layer_at *l = find(k, nth);
    if (!l) {
      std::fprintf(stderr, "sim::frame: no layer %d #%d in the frame\n", static_cast<int>(k), nth);
      std::abort();
    }
    return l->off;
  }
  int count(kind k) const {
    int n = 0;
    for (const auto &l : layers) n += l.k == k;
    return n;
  }
};

// Walks the headers of an Ethernet frame: tags (0x8100, 0x88a8, 0x9100),
// ARP, IPv4 (a fragment other than the first ends the walk, a first fragment
// is walked into), IPv6, UDP, TCP, ICMP, and, when `tunnels`, GRE
// (0x6558 -> Ethernet, 0x0800 -> IPv4), VXLAN (UDP port 4789) and GENEVE
// (6081) into their inner frames. Whatever follows the last header is a
// payload layer.
inline parsed parse(view b, bool tunnels = true) {
  parsed r;
  std::size_t off = 0;
  enum class nx { eth, type, ip4, ip6, l4, done } state = nx::eth;
  std::uint16_t type = 0;
  std::uint8_t proto = 0;
  auto need = [&](std::size_t n) {
    if (off + n > b.size()) {
      r.truncated = true;
      return false;
    }
    return true;
  };
  auto push = [&](kind k, std::size_t hlen) {
    r.layers.push_back({k, off, hlen});
    off += hlen;
  };
  while (state != nx::done) {
    switch (state) {
      case nx::eth:
        if (!need(14)) return r;
        type = be16(b, off + 12);
        push(kind::eth, 14);
        state = nx::type;
        break;
      case nx::type:
        if (type == 0x8100 || type == 0x88a8 || type == 0x9100) {
          if (!need(4)) return r;
          type = be16(b, off + 2);
          push(kind::vlan, 4);
        } else if (type == 0x0800) {
          state = nx::ip4;
        } else if (type == 0x86dd) {
          state = nx::ip6;
        } else if (type == 0x0806) {
          if (!need(28)) return r;
          push(kind::arp, 28);
          state = nx::done;
        } else {
          state = nx::done;
        }
        break;
      case nx::ip4: {
        if (!need(20)) return r;
        std::size_t ihl = static_cast<std::size_t>(b[off] & 0x0f) * 4;
        if (ihl < 20 || !need(ihl)) {
          r.truncated = true;
          return r;
        }
        proto = b[off + 9];
        bool later_frag = (be16(b, off + 6) & 0x1fff) != 0;
        push(kind::ipv4, ihl);
        state = later_frag ? nx::done : nx::l4;
        break;
      }
      case nx::ip6:
        if (!need(40)) return r;
        proto = b[off + 6];
        push(kind::ipv6, 40);
        state = nx::l4;
        break;
      case nx::l4:
        state = nx::done;
        if (proto == 17) {
          if (!need(8)) return r;
          std::uint16_t sport = be16(b, off), dport = be16(b, off + 2);
          push(kind::udp, 8);
          if (!tunnels) break;
          if (dport == 4789 || (dport != 6081 && sport == 4789)) {
            if (!need(8)) return r;
            push(kind::vxlan, 8);
            state = nx::eth;
          } else if (dport == 6081 || sport == 6081) {
            if (!need(8)) return r;
            std::size_t hlen = 8 + static_cast<std::size_t>(b[off] & 0x3f) * 4;
            std::uint16_t gproto = be16(b, off + 2);
            if (!need(hlen)) return r;
            push(kind::geneve, hlen);
            if (gproto == 0x6558) state = nx::eth;
          }
        } else if (proto == 6) {
          if (!need(20)) return r;
          std::size_t doff = static_cast<std::size_t>(b[off + 12] >> 4) * 4;
          if (doff < 20 || !need(doff)) {
            r.truncated = true;
            return r;
          }
          push(kind::tcp, doff);
        } else if (proto == 1 || proto == 58) {
          if (!need(8)) return r;
          push(proto == 1 ? kind::icmp : kind::icmp6, 8);
        } else if (proto == 47 && tunnels) {
          if (!need(4)) return r;
          std::uint16_t flags = be16(b, off);
          std::uint16_t gproto = be16(b, off + 2);
          std::size_t hlen = 4 + (flags & 0x8000 ? 4 : 0) + (flags & 0x2000 ? 4 : 0) + (flags & 0x1000 ? 4 : 0);
          if (!need(hlen)) return r;
          push(kind::gre, hlen);
          if (gproto == 0x6558) {
            state = nx::eth;
          } else if (gproto == 0x0800) {
            state = nx::ip4;
          }
        }
        break;
      case nx::done: break;
    }
  }
  if (off < b.size()) r.layers.push_back({kind::payload, off, b.size() - off});
  return r;
}

// Decoded GRE header at `off`.
struct gre_view {
  std::uint16_t flags = 0;
  std::uint16_t proto = 0;
  std::optional<std::uint32_t> key{};
  std::optional<std::uint32_t> seq{};
  std::size_t hlen = 4;
};
inline gre_view gre_at(view b, std::size_t off) {
  gre_view g;
  g.flags = be16(b, off);
  g.proto = be16(b, off + 2);
  std::size_t f = off + 4 + (g.flags & 0x8000 ? 4 : 0);
  if (g.flags & 0x2000) {
    g.key = be32(b, f);
    f += 4;
  }
  if (g.flags & 0x1000) {
    g.seq = be32(b, f);
    f += 4;
  }
  g.hlen = f - off;
  return g;
}

// Decoded IPv4 header at `off`.
struct ipv4_view {
  std::size_t ihl = 0;
  std::uint8_t tos = 0;
  std::uint16_t tot_len = 0;
  std::uint16_t id = 0;
  bool df = false;
  bool mf = false;
  std::uint16_t frag_off = 0;  // 8-byte units
  std::uint8_t ttl = 0;
  std::uint8_t proto = 0;
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
};
inline ipv4_view ipv4_at(view b, std::size_t off) {
  ipv4_view v;
  v.ihl = static_cast<std::size_t>(b[off] & 0x0f) * 4;
  v.tos = b[off + 1];
  v.tot_len = be16(b, off + 2);
  v.id = be16(b, off + 4);
  std::uint16_t fo = be16(b, off + 6);
  v.df = fo & 0x4000;
  v.mf = fo & 0x2000;
  v.frag_off = fo & 0x1fff;
  v.ttl = b[off + 8];
  v.proto = b[off + 9];
  v.src = be32(b, off + 12);
  v.dst = be32(b, off + 16);
  return v;
}

// The IPv4 header at `off` is complete and its checksum verifies.
inline bool ipv4_csum_ok(view b, std::size_t off) {
  if (off + 20 > b.size()) return false;
  std::size_t ihl = static_cast<std::size_t>(b[off] & 0x0f) * 4;
  if (ihl < 20 || off + ihl > b.size()) return false;
  return csum_fold(csum_add(b.subspan(off, ihl))) == 0;
}

// The UDP/TCP/ICMP/ICMPv6 checksum of the packet whose IPv4 or IPv6 header
// is at `ip_off` verifies over the length that header gives (UDP checksum 0
// over IPv4 counts as "not computed", which verifies). False when the bytes
// are short, the protocol is none of these, or the IPv4 packet is a fragment
// (its transport checksum covers the whole datagram: reassemble first).
inline bool l4_csum_ok(view b, std::size_t ip_off) {
  if (ip_off + 20 > b.size()) return false;
  std::uint32_t sum = 0;
  std::size_t l4 = 0, l4len = 0;
  std::uint8_t proto = 0;
  bool v4 = (b[ip_off] >> 4) == 4;
  if (v4) {
    ipv4_view ip = ipv4_at(b, ip_off);
    if (ip.ihl < 20 || ip.tot_len < ip.ihl || ip_off + ip.tot_len > b.size() || ip.mf || ip.frag_off) return false;
    l4 = ip_off + ip.ihl;
    l4len = ip.tot_len - ip.ihl;
    proto = ip.proto;
    if (proto != 1) sum = csum_add(b.subspan(ip_off + 12, 8));
  } else if ((b[ip_off] >> 4) == 6) {
    if (ip_off + 40 > b.size()) return false;
    l4 = ip_off + 40;
    l4len = be16(b, ip_off + 4);
    proto = b[ip_off + 6];
    if (l4 + l4len > b.size()) return false;
    sum = csum_add(b.subspan(ip_off + 8, 32)) + static_cast<std::uint32_t>(l4len >> 16);
  } else {
    return false;
  }
  if (proto == 17) {
    if (l4len < 8) return false;
    if (v4 && be16(b, l4 + 6) == 0) return true;
  } else if (proto == 6) {
    if (l4len < 20) return false;
  } else if (proto == 1 || proto == 58) {
    if (l4len < 8 || (proto == 1) != v4) return false;
  } else {
    return false;
  }
  if (proto != 1) sum += proto + static_cast<std::uint32_t>(l4len & 0xffff);
  return csum_fold(csum_add(b.subspan(l4, l4len), sum)) == 0;
}

// The frame as a sender that leaves its transport checksum to the device
// hands it (CHECKSUM_PARTIAL): the UDP or TCP checksum field of the packet
// whose IPv4 or IPv6 header (no extension headers) is at ip_off holds the
// folded pseudo-header sum, which a device completes by summing from the
// transport header on. The frame must hold that header whole.
inline bytes pseudo_seeded(bytes f, std::size_t ip_off) {
  std::size_t l4, l4len;
  std::uint8_t proto;
  std::uint32_t sum;
  if ((f.at(ip_off) >> 4) == 4) {
    std::size_t ihl = (f[ip_off] & 0x0f) * 4u;
    l4 = ip_off + ihl;
    l4len = be16(f, ip_off + 2) - ihl;
    proto = f.at(ip_off + 9);
    sum = csum_add(view(f).subspan(ip_off + 12, 8));
  } else {
    l4 = ip_off + 40;
    l4len = be16(f, ip_off + 4);
    proto = f.at(ip_off + 6);
    sum = csum_add(view(f).subspan(ip_off + 8, 32)) + static_cast<std::uint32_t>(l4len >> 16);
  }
  sum += proto + static_cast<std::uint32_t>(l4len & 0xffff);
  put16(f, l4 + (proto == 6 ? 16 : 6), static_cast<std::uint16_t>(~csum_fold(sum)));
  return f;
}

}  // namespace sim::frame
