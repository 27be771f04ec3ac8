// The scripted tunnel gateway (see sim/gateway.h). Plain C++ on the frame
// builder and decoder: nothing of the kernel services is used, so that its
// reassembly and decapsulation are an independent check of ours.
#include "sim/gateway.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace fr = sim::frame;

namespace {

// Aborts on wrong calls by the test. Faults found in received frames go to note() instead, and the
// gateway carries on.
[[noreturn]] void misuse(const char *what) {
  fprintf(stderr, "sim::gateway: %s\n", what);
  abort();
}

std::string ip_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." + std::to_string(a >> 8 & 0xff) + "." +
         std::to_string(a & 0xff);
}

// The group bit is the lowest bit of the first octet, so broadcast counts too. Reads f[0], hence
// the length check in receive() comes first.
bool multicast(fr::view f) { return f[0] & 1; }

// Rewrites the IPv4 header checksum at `off`.
void ip_send_check(fr::bytes &b, std::size_t off, std::size_t ihl) {
  // The field lies inside the summed range, so an old value left there would spoil the new sum.
  fr::put16(b, off + 10, 0);
  fr::put16(b, off + 10, fr::inet_csum(fr::view(b).subspan(off, ihl)));
}

// Offset of the network header: after the Ethernet header and any tags.
std::size_t l3_offset(fr::view f) {
  // `off` points at an EtherType and each tag moves it by 4: untagged returns 14, one tag 18. A
  // short frame can give an offset past its end, which the caller must check.
  std::size_t off = 12;
  while (off + 2 <= f.size()) {
    std::uint16_t t = fr::be16(f, off);
    if (t != 0x8100 && t != 0x88a8 && t != 0x9100) break;
    off += 4;
  }
  return off + 2;
}

}  // namespace

// The peer comes from set_peer(), which arp() and whole() call, so a test must receive something
// or set one before sending.
fr::mac_t gateway::peer_mac() const {
  if (!peer_) misuse("no peer: none learned and none set");
  return peer_->mac;
}

std::uint32_t gateway::peer_ip() const {
  if (!peer_) misuse("no peer: none learned and none set");
  return peer_->ip;
}

gateway::inner_frame gateway::pop() {
  if (decap_.empty()) misuse("pop: no decapsulated frame");
  inner_frame f = std::move(decap_.front());
  decap_.erase(decap_.begin());
  return f;
}

// Returns the frames to send back; only an ARP request for our address yields one. Expiry runs
// first, so that a late fragment cannot complete a datagram whose time is up.
std::vector<gateway::bytes> gateway::receive(fr::view f, unsigned long now) {
  expire(now);
  if (f.size() < 14) {
    note("runt frame of " + std::to_string(f.size()) + " bytes");
    return {};
  }
  std::uint16_t type = fr::be16(f, 12);
  if (type == 0x8100 || type == 0x88a8) {
    // Tagged on the link: what an 802.1Q trunk peer would get.
    if (f.size() < 18) {
      note("frame cut inside its 802.1Q tag");
      return {};
    }
    // The tag is cut out by joining the 12 address bytes to everything from byte 16, the inner
    // EtherType. The VLAN id is the low 12 bits of the tag: 0x6014 gives 20. This path returns
    // before the destination check below, so the MAC need not be ours, and it teaches no peer.
    inner_frame in;
    in.kind = encap::dot1q;
    in.vlan = fr::be16(f, 14) & 0x0fff;
    in.frame.assign(f.begin(), f.begin() + 12);
    in.frame.insert(in.frame.end(), f.begin() + 16, f.end());
    in.eth_dst = fr::mac_at(f, 0);
    in.eth_src = fr::mac_at(f, 6);
    in.at = now;
    decap_.push_back(std::move(in));
    return {};
  }
  if (!multicast(f) && fr::mac_at(f, 0) != o_.mac) {
    others_.emplace_back(f.begin(), f.end());
    return {};
  }
  if (type == 0x0806) return arp(f, 14);
  if (type == 0x0800) {
    ipv4(f, 14, now);
    return {};
  }
  others_.emplace_back(f.begin(), f.end());
  return {};
}

std::vector<gateway::bytes> gateway::arp(fr::view f, std::size_t off) {
  if (f.size() < off + 28) {
    note("short ARP packet");
    return {};
  }
  if (fr::be16(f, off) != 1 || fr::be16(f, off + 2) != 0x0800 || f[off + 4] != 6 || f[off + 5] != 4) {
    note("ARP packet not for IPv4 over Ethernet");
    return {};
  }
  std::uint16_t op = fr::be16(f, off + 6);
  fr::mac_t sha = fr::mac_at(f, off + 8);
  std::uint32_t spa = fr::be32(f, off + 14);
  std::uint32_t tpa = fr::be32(f, off + 24);
  // A mismatch is only noted; the address inside the ARP packet is the one used from here on.
  if (fr::mac_at(f, 6) != sha) note("ARP sender address differs from the Ethernet source");
  bool for_us = tpa == o_.ip;
  // Requests and replies to us both teach the peer. A zero sender is an address probe with nothing
  // to learn, and our own address would make the gateway its own peer.
  if (for_us && spa != 0 && spa != o_.ip) set_peer(sha, spa);
  if (op == 1 && for_us) {
    arp_replies_++;
    // Ethernet and ARP headers make 42 bytes, so 18 zeros follow.
    return {fr::eth(sha, o_.mac).arp_reply(o_.mac, o_.ip, sha, spa).pad_to(60).build()};
  }
  if (!(op == 2 && for_us)) others_.emplace_back(f.begin(), f.end());
  return {};
}

void gateway::ipv4(fr::view f, std::size_t off, unsigned long now) {
  // Each check guards the reads after it: 20 bytes before the header fields, a valid header length
  // before the checksum, and the checksum before any length or address is believed.
  if (f.size() < off + 20 || (f[off] >> 4) != 4) {
    note("not an IPv4 header");
    return;
  }
  std::size_t ihl = static_cast<std::size_t>(f[off] & 0x0f) * 4;
  if (ihl < 20 || f.size() < off + ihl) {
    note("bad IPv4 header length");
    return;
  }
  if (!fr::ipv4_csum_ok(f, off)) {
    note("bad IPv4 header checksum");
    return;
  }
  fr::ipv4_view ip = fr::ipv4_at(f, off);
  // A total length below the header length must stop here, because later code subtracts the two as
  // unsigned numbers.
  if (ip.tot_len < ihl || f.size() < off + ip.tot_len) {
    note("IPv4 total length " + std::to_string(ip.tot_len) + " exceeds the frame");
    return;
  }
  // whole() takes the inner frame up to the end of its view, so padding left on would become part
  // of it.
  fr::view pkt = f.first(off + ip.tot_len);  // Ethernet padding dropped
  if (ip.dst != o_.ip) {
    others_.emplace_back(f.begin(), f.end());
    return;
  }
  if (!ip.mf && ip.frag_off == 0) {
    whole(pkt, off, {ip.tot_len}, now);
    return;
  }
  bytes full;
  std::vector<std::size_t> sizes;
  if (reassemble(pkt, off, now, full, sizes)) whole(full, off, std::move(sizes), now);
}

// Adds one fragment and returns true when it completes the datagram. `out` then holds the link
// header, IPv4 header and full payload, and `sizes` the total length of each fragment in order of
// arrival. False means more is needed, or that the fragment was a duplicate or the datagram was
// dropped.
bool gateway::reassemble(fr::view f, std::size_t off, unsigned long now, bytes &out, std::vector<std::size_t> &sizes) {
  fr::ipv4_view ip = fr::ipv4_at(f, off);
  frag_key key{ip.src, ip.dst, ip.id, ip.proto};
  auto emplaced = frags_.try_emplace(key);
  auto it = emplaced.first;  // a plain variable: lambdas below capture it
  bool fresh = emplaced.second;
  datagram &dg = it->second;
  // Set once per datagram, so later fragments do not extend the timeout.
  if (fresh) dg.first_at = now;
  std::size_t foff = static_cast<std::size_t>(ip.frag_off) * 8;
  std::size_t len = ip.tot_len - ip.ihl;
  std::string what = "fragment id " + std::to_string(ip.id) + " at " + std::to_string(foff) + ": ";
  // Discards the whole datagram, not just this fragment. `it` and `dg` are dead afterwards, so
  // callers return at once.
  auto drop = [&](const std::string &why) {
    note(what + why);
    frags_.erase(it);
    return false;
  };
  // Offsets count 8-byte units, so nothing could follow directly after a piece of another length.
  if (ip.mf && len % 8) return drop("length " + std::to_string(len) + " not a multiple of 8");
  if (ip.mf && len == 0) return drop("empty");
  if (foff + len + ip.ihl > 65535) return drop("datagram beyond 65535 bytes");
  // The last fragment fixes the payload length: 520 bytes at offset 1480 give 2000.
  if (!ip.mf) {
    if (dg.total && *dg.total != foff + len) return drop("a second, different last fragment");
    dg.total = foff + len;
  }
  if (dg.total && foff + len > *dg.total) return drop("beyond the last fragment");
  fr::view data = f.subspan(off + ip.ihl, len);
  bool duplicate = false;
  for (const piece &p : dg.pieces) {
    // [lo, hi) is the range shared with an earlier piece. With 0..1480 stored and 1472..2952
    // arriving, it is the 8 bytes 1472..1480, which must match.
    std::size_t lo = std::max(p.off, foff), hi = std::min(p.off + p.data.size(), foff + len);
    if (lo >= hi) continue;
    if (!std::equal(data.begin() + static_cast<long>(lo - foff), data.begin() + static_cast<long>(hi - foff),
                    p.data.begin() + static_cast<long>(lo - p.off)))
      return drop("overlaps an earlier fragment with different bytes");
    // Lying wholly inside one earlier piece is enough; the bounds need not be equal.
    if (lo == foff && hi == foff + len) duplicate = true;
  }
  // Recorded before the duplicate check, so duplicates appear in the sizes too.
  dg.sizes.push_back(ip.tot_len);
  if (duplicate) {
    note(what + "duplicate");
    return false;
  }
  if (foff == 0) {
    dg.first_header.assign(f.begin(), f.begin() + static_cast<long>(off + ip.ihl));
    dg.eth_len = off;
  }
  dg.pieces.push_back({foff, bytes(data.begin(), data.end())});
  if (!dg.total || dg.first_header.empty()) return false;
  std::sort(dg.pieces.begin(), dg.pieces.end(), [](const piece &a, const piece &b) { return a.off < b.off; });
  // Walks the sorted pieces looking for a hole: with 0..1480 and 2960..4000 held, 2960 is past the
  // covered 1480, so the wait goes on.
  std::size_t covered = 0;
  for (const piece &p : dg.pieces) {
    if (p.off > covered) return false;
    covered = std::max(covered, p.off + p.data.size());
  }
  if (covered < *dg.total) return false;

  out = dg.first_header;
  std::size_t hdr = out.size();
  std::size_t ihl = hdr - dg.eth_len;
  out.resize(hdr + *dg.total);
  for (const piece &p : dg.pieces)
    std::copy(p.data.begin(), p.data.end(), out.begin() + static_cast<long>(hdr + p.off));
  fr::put16(out, dg.eth_len + 2, static_cast<std::uint16_t>(ihl + *dg.total));
  // Only DF survives. With MF or an offset left in, l4_csum_ok() would refuse the packet as a
  // fragment. The header checksum is written last, after both edits.
  fr::put16(out, dg.eth_len + 6, static_cast<std::uint16_t>(fr::be16(out, dg.eth_len + 6) & 0x4000));
  ip_send_check(out, dg.eth_len, ihl);
  sizes = std::move(dg.sizes);
  frags_.erase(it);
  return true;
}

void gateway::expire(unsigned long now) {
  for (auto it = frags_.begin(); it != frags_.end();) {
    // The signed difference keeps working when the tick counter wraps. With a timeout of 30, a
    // datagram begun at 100 is kept at 130 and dropped at 131.
    if (static_cast<long>(now - it->second.first_at - o_.frag_timeout) > 0) {
      note("reassembly timeout for id " + std::to_string(std::get<2>(it->first)) + " from " +
           ip_text(std::get<0>(it->first)));
      it = frags_.erase(it);
    } else {
      ++it;
    }
  }
}

// Decapsulates one complete IPv4 packet that ends exactly at its total length. Packets that are
// not a tunnel handled here go to others_, while headers cut short are only noted.
void gateway::whole(fr::view f, std::size_t off, std::vector<std::size_t> sizes, unsigned long now) {
  fr::ipv4_view ip = fr::ipv4_at(f, off);
  std::size_t l4 = off + ip.ihl;
  inner_frame in;
  in.eth_dst = fr::mac_at(f, 0);
  in.eth_src = fr::mac_at(f, 6);
  in.outer = ip;
  in.fragments = std::move(sizes);
  in.at = now;
  std::size_t inner_off = 0;
  auto other = [&] { others_.emplace_back(f.begin(), f.end()); };

  if (ip.proto == 47) {
    if (f.size() < l4 + 4) {
      note("GRE header cut short");
      return;
    }
    fr::gre_view g = fr::gre_at(f, l4);
    if (f.size() < l4 + g.hlen) {
      note("GRE header cut short");
      return;
    }
    if (g.flags & 0x0007) note("GRE version " + std::to_string(g.flags & 7));
    if (g.flags & 0x4000) note("GRE routing present");
    // Summing with the checksum field in place gives 0 when it is right. A bad one is noted, yet
    // the frame is still decapsulated, as with the version and routing notes.
    if ((g.flags & 0x8000) && fr::inet_csum(f.subspan(l4)) != 0) note("bad GRE checksum");
    if (g.proto != 0x6558) return other();
    in.kind = encap::softgre;
    in.key = g.key;
    inner_off = l4 + g.hlen;
  } else if (ip.proto == 17) {
    if (f.size() < l4 + 8) {
      note("UDP header cut short");
      return;
    }
    in.udp_sport = fr::be16(f, l4);
    in.udp_dport = fr::be16(f, l4 + 2);
    in.udp_csum = fr::be16(f, l4 + 6);
    // The checksum is tested only when the UDP length agrees with the IPv4 payload; neither fault
    // stops decapsulation.
    if (fr::be16(f, l4 + 4) != ip.tot_len - ip.ihl)
      note("UDP length " + std::to_string(fr::be16(f, l4 + 4)) + " for " + std::to_string(ip.tot_len - ip.ihl) +
           " bytes");
    else if (!fr::l4_csum_ok(f, off)) note("bad UDP checksum");
    if (in.udp_dport != 4789 && in.udp_dport != 6081) return other();
    if (f.size() < l4 + 16) {
      note("tunnel header cut short");
      return;
    }
    std::size_t t = l4 + 8;
    // In both tunnel headers the VNI is the upper 24 bits of the second word: 0x00123400 gives
    // 0x1234.
    in.vni = fr::be32(f, t + 4) >> 8;
    if (in.udp_dport == 4789) {
      if (!(f[t] & 0x08)) {
        note("VXLAN without the I flag");
        return other();
      }
      if ((f[t] & ~0x08) || f[t + 1] || f[t + 2] || f[t + 3] || f[t + 7]) note("VXLAN reserved bits set");
      in.kind = encap::vxlan;
      inner_off = t + 8;
    } else {
      // Option length is in 4-byte units: a first byte of 0x02 means 8 bytes, so the inner frame
      // starts at t + 16.
      std::size_t opt = static_cast<std::size_t>(f[t] & 0x3f) * 4;
      if (f[t] >> 6) {
        note("GENEVE version " + std::to_string(f[t] >> 6));
        return other();
      }
      if (fr::be16(f, t + 2) != 0x6558) return other();
      if (f.size() < t + 8 + opt) {
        note("GENEVE options cut short");
        return;
      }
      in.kind = encap::geneve;
      inner_off = t + 8 + opt;
    }
  } else {
    return other();
  }
  if (f.size() < inner_off + 14) {
    note("inner frame shorter than an Ethernet header");
    return;
  }
  in.frame.assign(f.begin() + static_cast<long>(inner_off), f.end());
  // Unlike a tag on the link, an inner tag is read but stays in the frame.
  if (fr::be16(in.frame, 12) == 0x8100) {
    if (in.frame.size() < 18) {
      note("inner frame cut inside its tag");
      return;
    }
    in.vlan = fr::be16(in.frame, 14) & 0x0fff;
  }
  // Reached only after decapsulation has succeeded, so packets rejected above teach no peer.
  set_peer(in.eth_src, ip.src);
  decap_.push_back(std::move(in));
}

// The link and IPv4 headers shared by the three tunnel senders. Aborts through peer_mac() when no
// peer is known.
fr::builder gateway::outer(send_opts so) const {
  return fr::eth(peer_mac(), o_.mac).ipv4(so.src.value_or(o_.ip), peer_ip(), {.id = so.id, .df = so.df, .ttl = so.ttl});
}

gateway::bytes gateway::softgre(fr::view inner, std::optional<std::uint32_t> key, send_opts so) const {
  // No key leaves the field out of the header, while key 0 still writes one.
  fr::gre_opts g;
  g.key = key;
  return outer(so).gre(g).raw(inner).build();
}

gateway::bytes gateway::vxlan(fr::view inner, std::uint32_t vni, std::uint16_t sport, send_opts so) const {
  return outer(so).udp(sport, 4789, {.csum = so.udp_csum}).vxlan(vni).raw(inner).build();
}

gateway::bytes gateway::geneve(fr::view inner, std::uint32_t vni, std::uint16_t sport, send_opts so) const {
  return outer(so).udp(sport, 6081, {.csum = so.udp_csum}).geneve(vni).raw(inner).build();
}

gateway::bytes gateway::arp_request(std::uint32_t target) const {
  return fr::eth(fr::broadcast_mac, o_.mac).arp_request(o_.mac, o_.ip, target).pad_to(60).build();
}

std::vector<gateway::bytes> gateway::fragment(fr::view f, std::size_t mtu) {
  std::size_t off = l3_offset(f);
  if (f.size() < off + 20) misuse("fragment: not an IPv4 frame");
  fr::ipv4_view ip = fr::ipv4_at(f, off);
  if (ip.tot_len <= mtu) return {bytes(f.begin(), f.end())};
  // Guarantees that `max` is at least 8, without which the loop below would not advance.
  if (mtu < ip.ihl + 8) misuse("fragment: MTU below header + 8");
  // Rounded down to whole 8-byte units: MTU 1400 with a 20-byte header gives 1376. A payload of
  // 3000 then splits into 1376, 1376 and 248 bytes at offsets 0, 172 and 344 units.
  std::size_t max = (mtu - ip.ihl) / 8 * 8;
  std::size_t plen = ip.tot_len - ip.ihl;
  std::vector<bytes> out;
  for (std::size_t p = 0; p < plen; p += max) {
    std::size_t len = std::min(max, plen - p);
    bytes b(f.begin(), f.begin() + static_cast<long>(off + ip.ihl));
    b.insert(b.end(), f.begin() + static_cast<long>(off + ip.ihl + p),
             f.begin() + static_cast<long>(off + ip.ihl + p + len));
    // The input may itself be a fragment: its MF then stays on the final piece, and its own offset
    // is added to each piece's.
    bool mf = ip.mf || p + len < plen;
    fr::put16(b, off + 2, static_cast<std::uint16_t>(ip.ihl + len));
    fr::put16(b, off + 6, static_cast<std::uint16_t>((ip.df ? 0x4000 : 0) | (mf ? 0x2000 : 0) | (ip.frag_off + p / 8)));
    ip_send_check(b, off, ip.ihl);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace sim
