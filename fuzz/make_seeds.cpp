// Writes the seed corpora of the two ingress fuzz targets (format in
// dp_world.h): a valid frame of each kind, a few multi-frame inputs for the
// reassembly queue, and queues left to expire; and of the reassembly target
// (reasm_input.h): fragment sequences in order, out of order, overlapping,
// colliding, incomplete and late. Run once by hand:
//   build/asan/fuzz_make_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/frame.h"
#include "sim/gateway.h"

#include "reasm_input.h"

namespace {

namespace fr = sim::frame;
using fr::bytes;

// A to E repeat, in order, the client MACs of ifaces in dp_world.h, so the position of each is
// also the selector of its device. If the two lists part, the frames below no longer involve the
// learned clients.
const fr::mac_t A = fr::mac("02:00:00:00:01:0a");  // wlan0-v20 (SoftGRE)
const fr::mac_t B = fr::mac("02:00:00:00:01:0b");  // wlan0-v30 (VXLAN)
const fr::mac_t C = fr::mac("02:00:00:00:01:0c");  // wlan0-v40 (GENEVE)
const fr::mac_t D = fr::mac("02:00:00:00:01:0d");  // wlan0-v50 (VLAN mode)
const fr::mac_t E = fr::mac("02:00:00:00:01:0e");  // eth2 (port, VLAN 20)
const fr::mac_t X = fr::mac("02:00:00:00:01:ff");  // nowhere
const fr::mac_t UP_MAC = fr::mac("02:00:00:00:00:e0");

// The default gives a 100-byte frame: 14 Ethernet, 20 IPv4, 8 UDP and 58 payload. The IP addresses
// are the same whichever way the frame goes; only the MACs tell the direction.
bytes udp(fr::mac_t dst, fr::mac_t src, size_t payload = 58) {
  return fr::eth(dst, src).ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2")).udp(1000, 2000).payload(payload).build();
}

struct rec {
  unsigned char sel;
  bytes frame;
};

// Lays the records end to end as feed_records reads them; it takes at most 8 and skips frames
// under 14 bytes, so a seed gains nothing from more or shorter ones.
void write(const std::filesystem::path &dir, const std::string &name, const std::vector<rec> &recs) {
  std::filesystem::create_directories(dir);
  std::ofstream o(dir / name, std::ios::binary);
  for (const auto &r : recs) {
    // The length goes out high byte first: the 1642-byte frame of big_softgre_cpu1 gives 06 6a in
    // hex.
    o.put((char)r.sel).put((char)(r.frame.size() >> 8)).put((char)r.frame.size());
    o.write((const char *)r.frame.data(), (long)r.frame.size());
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::path root = argv[1];
  auto dn = root / "qel_ingress";
  write(dn, "softgre_up", {{0, udp(X, A)}});
  write(dn, "vxlan_up", {{1, udp(X, B)}});
  write(dn, "geneve_up", {{2, udp(X, C)}});
  write(dn, "vlan_mode_up", {{3, udp(X, D)}});
  write(dn, "port_up", {{4, udp(X, E)}});
  // wlan0-v20 and eth2 are both on VLAN 20, so A and E share a segment; the next seed goes the
  // other way.
  write(dn, "local_switch_to_port", {{0, udp(E, A)}});
  write(dn, "port_to_client", {{4, udp(A, E)}});
  write(dn, "broadcast_arp",
        {{0, fr::eth(fr::broadcast_mac, A).arp_request(A, fr::ip4("10.0.0.1"), fr::ip4("10.0.0.9")).build()}});
  // 0x08 is device 0 on CPU 1. The inner IP packet has 1628 bytes, over the devices' MTU of 1500
  // before any outer header; the VXLAN one below has 1508.
  write(dn, "big_softgre_cpu1", {{0x08, udp(X, A, 1600)}});
  write(dn, "big_vxlan", {{1, udp(X, B, 1480)}});
  write(dn, "tagged",
        {{0, fr::eth(X, A).vlan(20).ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2")).udp(1, 2).payload(40).build()}});
  // One source MAC enters by wlan0-v20, wlan0-v30 and eth2 in turn. Bit 7 counts only in the first
  // selector and moves the clock after the last frame.
  write(dn, "roam_then_late", {{0x80, udp(X, A)}, {1, udp(X, A)}, {4, udp(B, A)}});

  sim::gateway gw;
  gw.set_peer(UP_MAC, fr::ip4("192.0.2.2"));
  // The upstream target feeds eth0 whatever bits 0-2 say, so they stay 0 from here on.
  auto up = root / "qel_eth_ingress";
  write(up, "softgre_key", {{0, gw.softgre(udp(A, X), 20u)}});
  // Without a key, VLAN 20 is named only by the inner frame's tag; the seed above names it only by
  // the key.
  write(up, "softgre_inner_tag",
        {{0, gw.softgre(
                 fr::eth(A, X).vlan(20).ipv4(fr::ip4("10.0.0.2"), fr::ip4("10.0.0.1")).udp(2, 1).payload(40).build(),
                 std::nullopt)}});
  write(up, "softgre_flood", {{0x08, gw.softgre(udp(fr::broadcast_mac, X), 20u)}});
  write(up, "vxlan", {{0, gw.vxlan(udp(B, X), 30)}});
  write(up, "geneve", {{0, gw.geneve(udp(C, X), 40)}});
  write(up, "dot1q",
        {{0, fr::eth(D, X).vlan(50).ipv4(fr::ip4("10.0.0.2"), fr::ip4("10.0.0.1")).udp(2, 1).payload(40).build()}});
  write(up, "plain_to_ap",
        {{0, fr::eth(UP_MAC, fr::mac("02:00:00:00:0a:01"))
                 .ipv4(fr::ip4("192.0.2.1"), fr::ip4("192.0.2.2"))
                 .udp(53, 5353)
                 .payload(30)
                 .build()}});
  // The inner frame has 1442 bytes, so 800 splits the packet in two, and the seeds below use just
  // pieces 0 and 1. A size that made a third piece would leave their datagram incomplete.
  auto pieces = sim::gateway::fragment(gw.softgre(udp(A, X, 1400), 20u, {.id = 7}), 800);
  write(up, "softgre_fragments", {{0, pieces[0]}, {0x08, pieces[1]}});
  // 0x40 moves the clock by 1000 ticks before the second record, well short of the 3001 that
  // expire a queue.
  write(up, "softgre_fragments_reversed_late", {{0, pieces[1]}, {0x40, pieces[0]}});
  write(up, "softgre_first_fragment_expires", {{0x80, pieces[0]}});
  auto vpieces = sim::gateway::fragment(gw.vxlan(udp(B, X, 1400), 30, 49152, {.id = 9}), 600);
  std::vector<rec> v;
  for (auto &p : vpieces) v.push_back({0, p});
  write(up, "vxlan_fragments", v);

  // Byte 0: SoftGRE (0), VXLAN (1), GENEVE (2), to the AP (3); 1380 bytes
  // inner payload (n = 32) in pieces of 512 bytes (64 units).
  auto re = root / "qel_reassembly";
  using P = reasm::piece;
  auto put = [&](const std::string &name, std::uint8_t sel, const std::vector<P> &pieces) {
    std::filesystem::create_directories(re);
    std::ofstream o(re / name, std::ios::binary);
    auto b = reasm::encode(sel, pieces);
    o.write((const char *)b.data(), (long)b.size());
  };
  // The kind takes bits 0-1 and n the bits above, so 32 << 2 is 128 and big | 1 is 129.
  const std::uint8_t big = 32 << 2;
  put("softgre_in_order", big | 0, {{0, 64}, {64, 64}, {128, 0}});
  put("softgre_reversed", big | 0, {{128, 0}, {64, 64}, {0, 64}});
  put("vxlan_in_order_cpu1", big | 1, {{0, 64, 0x08}, {64, 64, 0x08}, {128, 0, 0x08}});
  put("geneve_two_pieces", big | 2, {{0, 100}, {100, 0}});
  put("to_ap_in_order", big | 3, {{0, 64}, {64, 0}});
  // The second piece starts at unit 64, 16 units (128 bytes) before the first one ends at 80.
  put("softgre_overlap", big | 0, {{0, 80}, {64, 0}});
  put("softgre_duplicate", big | 0, {{0, 64}, {0, 64}, {64, 0}});
  // Units 64 to 127 are never sent, so this datagram cannot be completed.
  put("softgre_missing_middle_expires", big | 0, {{0, 64}, {128, 0}, {0, 0, 0x60}});
  put("softgre_late_last", big | 0, {{0, 64}, {64, 0, 0x60}});
  put("softgre_slow_within_timeout", big | 0, {{0, 64}, {64, 64, 0x50}, {128, 0, 0x20}});
  put("two_ids_interleaved", big | 0, {{0, 64, 0}, {0, 64, 1}, {64, 0, 1}, {64, 0, 0}});
  put("last_without_mf_twice", big | 0, {{64, 0}, {64, 32}, {0, 64}});
  put("mf_on_last", big | 0, {{0, 64}, {64, 0, 0x04}});
  put("corrupt_inner_byte", big | 0, {{0, 64, 0x80, 60}, {64, 0}});
  // The shift binds tighter than the or: 16 | 1 is 17, VXLAN with n = 4.
  put("tiny_pieces", 4 << 2 | 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}});
  return 0;
}
