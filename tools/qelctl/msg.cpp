// Requests into bytes and datagrams into replies, through libmnl.
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "qel_host_uapi.h"
#include "qel_vyna_uapi.h"
#include "qelctl.h"

namespace qelctl {

bytes encode(const request &r, uint16_t family_id, uint32_t seq) {
  bytes buf(MNL_SOCKET_BUFFER_SIZE);
  struct nlmsghdr *h = mnl_nlmsg_put_header(buf.data());
  h->nlmsg_type = family_id;
  h->nlmsg_flags = NLM_F_REQUEST | (r.dump ? NLM_F_DUMP : 0) | (r.ack ? NLM_F_ACK : 0);
  h->nlmsg_seq = seq;
  auto *g = (struct genlmsghdr *)mnl_nlmsg_put_extra_header(h, sizeof(struct genlmsghdr));
  g->cmd = r.cmd;
  g->version = r.fam == family::vyna ? QEL_GENL_VERSION : r.fam == family::host ? QEL_HOST_GENL_VERSION : 1;
  for (const attr &a : r.attrs) {
    switch (a.kind) {
      case attr::u8: mnl_attr_put_u8(h, a.type, (uint8_t)a.num); break;
      case attr::u16: mnl_attr_put_u16(h, a.type, (uint16_t)a.num); break;
      case attr::u32: mnl_attr_put_u32(h, a.type, (uint32_t)a.num); break;
      case attr::u64: mnl_attr_put_u64(h, a.type, a.num); break;
      case attr::strz: mnl_attr_put_strz(h, a.type, a.data.c_str()); break;
      // The length comes from the string object, so the bytes may include NULs.
      case attr::bin: mnl_attr_put(h, a.type, a.data.size(), a.data.data()); break;
    }
  }
  // nlmsg_len has grown with each header and attribute, padding included, so cutting the buffer to
  // it leaves just the message to send.
  buf.resize(h->nlmsg_len);
  return buf;
}

// Takes the lowest byte first: 10 27 (hex) is 0x10 | 0x27 << 8 = 10000. A length other than 1, 2,
// 4 or 8 gives 0, which a caller cannot tell from a real 0.
uint64_t rattr::num() const {
  uint64_t v = 0;
  switch (data.size()) {
    case 1: return data[0];
    case 2: return (uint64_t)data[0] | (uint64_t)data[1] << 8;
    case 4:
    case 8:
      // Goes from the last byte down, shifting the earlier ones up: 01 00 00 0a becomes
      // 0x0a000001.
      for (size_t i = data.size(); i-- > 0;) v = v << 8 | data[i];
      return v;
    default: return 0;
  }
}

std::string rattr::str() const {
  std::string s(data.begin(), data.end());
  size_t nul = s.find('\0');
  return nul == std::string::npos ? s : s.substr(0, nul);
}

// The first match wins when a type is repeated. The pointer reaches into attrs, so it is good only
// while the reply stays unchanged.
const rattr *reply::find(uint16_t t) const {
  for (const rattr &a : attrs)
    if (a.type == t) return &a;
  return nullptr;
}

namespace {
// Every attribute after the generic header; false when one runs past the
// message (libmnl's walk would stop there without a word).
bool collect(const struct nlmsghdr *h, std::vector<rattr> *out) {
  const char *tail = (const char *)mnl_nlmsg_get_payload_tail(h);
  auto *a = (const struct nlattr *)mnl_nlmsg_get_payload_offset(h, sizeof(struct genlmsghdr));
  while (mnl_attr_ok(a, (int)(tail - (const char *)a))) {
    const uint8_t *p = (const uint8_t *)mnl_attr_get_payload(a);
    out->push_back({mnl_attr_get_type(a), bytes(p, p + mnl_attr_get_payload_len(a))});
    a = mnl_attr_next(a);
  }
  // Each step moves by the attribute's length rounded up to 4 (6 counts as 8) and tail is rounded
  // too, so a whole list ends exactly on it.
  return (const char *)a == tail;
}
}  // namespace

// Appends to out, and on false the messages before the broken one are already in it. Zero bytes
// count as a whole datagram without messages.
bool decode(const uint8_t *p, size_t n, std::vector<reply> *out) {
  int left = (int)n;
  const struct nlmsghdr *h = (const struct nlmsghdr *)p;
  while (mnl_nlmsg_ok(h, left)) {
    reply r;
    r.type = h->nlmsg_type;
    r.flags = h->nlmsg_flags;
    r.seq = h->nlmsg_seq;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (mnl_nlmsg_get_payload_len(h) < sizeof(struct nlmsgerr)) return false;
      r.is_error = true;
      r.error = ((const struct nlmsgerr *)mnl_nlmsg_get_payload(h))->error;
    } else if (h->nlmsg_type == NLMSG_DONE) {
      r.is_done = true;
      // The status in a DONE message is optional here; without it error stays 0.
      if (mnl_nlmsg_get_payload_len(h) >= sizeof(int)) r.error = *(const int *)mnl_nlmsg_get_payload(h);
    } else if (h->nlmsg_type >= NLMSG_MIN_TYPE) {
      if (mnl_nlmsg_get_payload_len(h) < sizeof(struct genlmsghdr)) return false;
      r.cmd = ((const struct genlmsghdr *)mnl_nlmsg_get_payload(h))->cmd;
      if (!collect(h, &r.attrs)) return false;
    }
    // Control types other than the two above get here with only their header fields set.
    out->push_back(std::move(r));
    h = mnl_nlmsg_next(h, &left);
  }
  return left == 0;
}

}  // namespace qelctl
