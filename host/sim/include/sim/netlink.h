// Netlink bytes for tests: a small builder of messages and attributes and a
// parser of what comes back, on the UAPI wire structures only (no kern
// headers), so that a test states requests and expected replies as bytes
// without spelling every header by hand.
#pragma once
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace sim::nl {

using bytes = std::vector<uint8_t>;

inline size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// A list of attributes, each padded to 4 bytes.
class attrs {
 public:
  attrs &raw(uint16_t type, const void *data, size_t len) {
    uint16_t nla_len = (uint16_t)(NLA_HDRLEN + len);
    put16(nla_len);
    put16(type);
    append(data, len);
    pad();
    return *this;
  }
  attrs &raw(uint16_t type, const bytes &b) { return raw(type, b.data(), b.size()); }
  attrs &u8(uint16_t type, uint8_t v) { return raw(type, &v, 1); }
  attrs &u16(uint16_t type, uint16_t v) { return raw(type, &v, 2); }
  attrs &u32(uint16_t type, uint32_t v) { return raw(type, &v, 4); }
  attrs &u64(uint16_t type, uint64_t v) { return raw(type, &v, 8); }
  attrs &flag(uint16_t type) { return raw(type, nullptr, 0); }
  // The string with its terminating NUL.
  attrs &str(uint16_t type, const std::string &s) { return raw(type, s.c_str(), s.size() + 1); }
  // The string without a NUL.
  attrs &chars(uint16_t type, const std::string &s) { return raw(type, s.data(), s.size()); }
  // A container (NLA_F_NESTED unless flagged is false).
  attrs &nest(uint16_t type, const attrs &inner, bool flagged = true) {
    return raw(flagged ? (uint16_t)(type | NLA_F_NESTED) : type, inner.data_);
  }
  // Bytes as they are (broken attributes).
  attrs &append(const void *data, size_t len) {
    const uint8_t *p = (const uint8_t *)data;
    if (len) data_.insert(data_.end(), p, p + len);
    return *this;
  }
  const bytes &data() const { return data_; }

 protected:
  void put16(uint16_t v) { append(&v, 2); }
  void pad() { data_.resize(align4(data_.size()), 0); }
  bytes data_;
};

// One netlink message: header, optional generic header, attributes.
class msg : public attrs {
 public:
  explicit msg(uint16_t type, uint16_t flags = NLM_F_REQUEST) : type_(type), flags_(flags) {}
  msg &seq(uint32_t s) {
    seq_ = s;
    return *this;
  }
  msg &pid(uint32_t p) {
    pid_ = p;
    return *this;
  }
  msg &flags(uint16_t f) {
    flags_ = f;
    return *this;
  }
  msg &ack() {
    flags_ |= NLM_F_ACK;
    return *this;
  }
  msg &dump() {
    flags_ |= NLM_F_DUMP;
    return *this;
  }
  // nlmsg_len as given instead of the real length.
  msg &len(uint32_t l) {
    len_ = l;
    return *this;
  }
  msg &genl(uint8_t cmd, uint8_t version = 1) {
    struct genlmsghdr g {};
    g.cmd = cmd;
    g.version = version;
    append(&g, sizeof(g));
    return *this;
  }
  msg &add(const attrs &a) {
    append(a.data().data(), a.data().size());
    return *this;
  }
  // The attrs builders, returning msg&.
  msg &raw(uint16_t t, const void *d, size_t l) {
    attrs::raw(t, d, l);
    return *this;
  }
  msg &raw(uint16_t t, const bytes &b) {
    attrs::raw(t, b);
    return *this;
  }
  msg &u8(uint16_t t, uint8_t v) {
    attrs::u8(t, v);
    return *this;
  }
  msg &u16(uint16_t t, uint16_t v) {
    attrs::u16(t, v);
    return *this;
  }
  msg &u32(uint16_t t, uint32_t v) {
    attrs::u32(t, v);
    return *this;
  }
  msg &u64(uint16_t t, uint64_t v) {
    attrs::u64(t, v);
    return *this;
  }
  msg &flag(uint16_t t) {
    attrs::flag(t);
    return *this;
  }
  msg &str(uint16_t t, const std::string &s) {
    attrs::str(t, s);
    return *this;
  }
  msg &chars(uint16_t t, const std::string &s) {
    attrs::chars(t, s);
    return *this;
  }
  msg &nest(uint16_t t, const attrs &a, bool flagged = true) {
    attrs::nest(t, a, flagged);
    return *this;
  }
  msg &append(const void *d, size_t l) {
    attrs::append(d, l);
    return *this;
  }

  bytes build() const {
    struct nlmsghdr h {};
    h.nlmsg_len = len_ ? *len_ : (uint32_t)(NLMSG_HDRLEN + data_.size());
    h.nlmsg_type = type_;
    h.nlmsg_flags = flags_;
    h.nlmsg_seq = seq_;
    h.nlmsg_pid = pid_;
    bytes out((const uint8_t *)&h, (const uint8_t *)&h + sizeof(h));
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }
  operator bytes() const { return build(); }

 private:
  uint16_t type_;
  uint16_t flags_;
  uint32_t seq_ = 0;
  uint32_t pid_ = 0;
  std::optional<uint32_t> len_;
};

// Several messages in one datagram, each at its aligned place.
inline bytes concat(const std::vector<bytes> &parts) {
  bytes out;
  for (const bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
    out.resize(align4(out.size()), 0);
  }
  return out;
}

// --- parsing
struct attr {
  uint16_t type = 0;  // without the flags
  bool nested_flag = false;
  bytes payload;

  uint8_t u8() const { return get<uint8_t>(); }
  uint16_t u16() const { return get<uint16_t>(); }
  uint32_t u32() const { return get<uint32_t>(); }
  uint64_t u64() const { return get<uint64_t>(); }
  // The payload up to its first NUL.
  std::string str() const {
    std::string s(payload.begin(), payload.end());
    size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
  }
  template <class T>
  T get() const {
    T v{};
    memcpy(&v, payload.data(), payload.size() < sizeof(T) ? payload.size() : sizeof(T));
    return v;
  }
};

// Attributes of len bytes at p; `whole` false when bytes are left that are no
// whole attribute.
inline std::vector<attr> parse_attrs(const uint8_t *p, size_t len, bool *whole = nullptr) {
  std::vector<attr> out;
  size_t off = 0;
  while (len - off >= NLA_HDRLEN) {
    struct nlattr a;
    memcpy(&a, p + off, sizeof(a));
    if (a.nla_len < NLA_HDRLEN || a.nla_len > len - off) break;
    attr x;
    x.type = a.nla_type & NLA_TYPE_MASK;
    x.nested_flag = a.nla_type & NLA_F_NESTED;
    x.payload.assign(p + off + NLA_HDRLEN, p + off + a.nla_len);
    out.push_back(std::move(x));
    off += align4(a.nla_len);
    if (off > len) off = len;
  }
  if (whole) *whole = off == len;
  return out;
}
inline std::vector<attr> parse_attrs(const bytes &b, bool *whole = nullptr) {
  return parse_attrs(b.data(), b.size(), whole);
}

struct message {
  struct nlmsghdr hdr {};
  bytes raw;      // the whole message, nlmsg_len bytes
  bytes payload;  // after the netlink header

  bool is_error() const { return hdr.nlmsg_type == NLMSG_ERROR; }
  bool is_done() const { return hdr.nlmsg_type == NLMSG_DONE; }
  // NLMSG_ERROR: the error field; NLMSG_DONE: its 4-byte value.
  int error() const {
    int e = 0;
    if (payload.size() >= sizeof(e)) memcpy(&e, payload.data(), sizeof(e));
    return e;
  }
  // NLMSG_ERROR: what follows the error field (the request's header, or the
  // whole request).
  bytes echoed() const {
    return payload.size() > sizeof(int) ? bytes(payload.begin() + sizeof(int), payload.end()) : bytes{};
  }
  struct genlmsghdr genl() const {
    struct genlmsghdr g {};
    if (payload.size() >= sizeof(g)) memcpy(&g, payload.data(), sizeof(g));
    return g;
  }
  // Attributes after the generic header and hdrsize bytes of family header.
  std::vector<attr> attrs(size_t hdrsize = 0, bool *whole = nullptr) const {
    size_t at = align4(GENL_HDRLEN + hdrsize);
    if (payload.size() < at) return {};
    return parse_attrs(payload.data() + at, payload.size() - at, whole);
  }
  std::optional<attr> find(uint16_t type, size_t hdrsize = 0) const {
    for (const attr &a : attrs(hdrsize))
      if (a.type == type) return a;
    return std::nullopt;
  }
};

// The messages of one datagram; `whole` false when it ends in bytes that
// are no whole message.
inline std::vector<message> parse(const bytes &d, bool *whole = nullptr) {
  std::vector<message> out;
  size_t off = 0;
  while (d.size() - off >= NLMSG_HDRLEN) {
    message m;
    memcpy(&m.hdr, d.data() + off, sizeof(m.hdr));
    if (m.hdr.nlmsg_len < NLMSG_HDRLEN || m.hdr.nlmsg_len > d.size() - off) break;
    m.raw.assign(d.begin() + (long)off, d.begin() + (long)(off + m.hdr.nlmsg_len));
    m.payload.assign(m.raw.begin() + NLMSG_HDRLEN, m.raw.end());
    size_t len = m.hdr.nlmsg_len;
    out.push_back(std::move(m));
    off += align4(len);
    if (off > d.size()) off = d.size();
  }
  if (whole) *whole = off == d.size();
  return out;
}

// Every message of every datagram, in order; *all_whole is false when a
// datagram did not hold whole messages only.
inline std::vector<message> parse_each(const std::vector<bytes> &datagrams, bool *all_whole) {
  std::vector<message> all;
  *all_whole = true;
  for (const bytes &d : datagrams) {
    bool whole = false;
    auto part = parse(d, &whole);
    *all_whole = *all_whole && whole;
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

}  // namespace sim::nl
