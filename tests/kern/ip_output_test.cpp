// ip_local_out: a packet larger than the route's MTU leaves in fragments
// when DF is clear (bytes compared: offsets, MF, one id, checksums) and is
// refused when DF is set; __ip_select_ident reserves consecutive ids.
#include <gtest/gtest.h>

#include "ipv4_env.h"
#include "kern/rcupdate.h"
#include "sim/pcap.h"

namespace {

using namespace ipv4_env;

class ip_output : public env {
 protected:
  void SetUp() override {
    env::SetUp();
    ASSERT_EQ(h.add_route("203.0.113.0/24", "192.0.2.1", up, {.mtu = 1006}), 0);
    resolve_gateway();
  }
};

// The fragments the kernel makes of `ip` for `mtu`: each carries the
// header with MF and its offset, DF cleared, and a multiple of 8 payload
// bytes except the last. `ip` may itself be a fragment: the pieces start at
// its offset, and the last keeps its MF.
std::vector<bytes> expected_fragments(const bytes &ip, std::size_t mtu) {
  fr::ipv4_view v = fr::ipv4_at(ip, 0);
  std::size_t hlen = 20, room = (mtu - hlen) & ~std::size_t{7};
  std::vector<bytes> out;
  for (std::size_t off = 0; off < ip.size() - hlen; off += room) {
    std::size_t len = std::min(room, ip.size() - hlen - off);
    bool last = off + len == ip.size() - hlen;
    out.push_back(fr::eth(kGwMac, kOurMac)
                      .ipv4(v.src, v.dst,
                            {.id = v.id,
                             .mf = !last || v.mf,
                             .frag_off = (std::uint16_t)(v.frag_off + off / 8),
                             .ttl = v.ttl,
                             .tos = v.tos,
                             .proto = v.proto})
                      .payload(fr::view(ip).subspan(hlen + off, len))
                      .build());
  }
  return out;
}

TEST_F(ip_output, datagrams_larger_than_the_route_mtu_leave_in_fragments) {
  struct {
    const char *what;
    std::uint32_t to;
    std::size_t payload;  // UDP payload bytes
    std::size_t mtu;
    std::vector<std::size_t> lens;  // IPv4 length of each piece on the wire
    bool mf = false;                // the packet is itself a fragment: MF,
    std::uint16_t frag_off = 0;     // and its offset in 8-byte units
  } cases[] = {
      {"device MTU 1500", kFarIp, 1972, 1500, {1500, 520}},
      {"route MTU 1006", fr::ip4("203.0.113.7"), 2972, 1006, {1004, 1004, 1004, 48}},
      {"one byte over", kFarIp, 1473, 1500, {1500, 21}},
      {"exactly the MTU", kFarIp, 1472, 1500, {1500}},
      // A fragment fragmented again: offsets go on from its own, and every
      // piece of a middle fragment says more follow.
      {"a middle fragment", kFarIp, 1972, 1500, {1500, 520}, true, 100},
      {"the last fragment", kFarIp, 1972, 1500, {1500, 520}, false, 100},
  };
  std::uint16_t id = 0x4000;
  std::vector<bytes> all;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes ip =
        udp_packet(c.to, c.payload, {.id = ++id, .mf = c.mf, .frag_off = c.frag_off, .tos = 0x10}, (std::uint8_t)id);
    ASSERT_EQ(send(ip, c.to), 0);
    std::size_t pieces = c.lens.size();
    std::vector<bytes> want = pieces == 1 ? std::vector<bytes>{on_wire(kGwMac, ip)} : expected_fragments(ip, c.mtu);
    ASSERT_EQ(want.size(), pieces);
    ASSERT_EQ(h.tx(up).size(), pieces);
    for (std::size_t i = 0; i < pieces; i++) {
      bytes got = h.tx(up).pop().bytes;
      EXPECT_EQ(got, want[i]) << "fragment " << i;
      EXPECT_EQ(got.size() - 14, c.lens[i]) << "fragment " << i;
      EXPECT_TRUE(fr::ipv4_csum_ok(got, 14)) << "fragment " << i;
      all.push_back(got);
    }
  }
  // Every piece dissects clean in tshark, which also reassembles them.
  if (!sim::pcap::have_tshark()) GTEST_SKIP() << "tshark not installed: dissection not checked";
  sim::pcap::dissection d = sim::pcap::check(all);
  EXPECT_TRUE(d.clean()) << d.problems;
}

// A transport checksum left to the device: a packet that fits leaves it so
// (the device completes it); one that is fragmented has it completed first,
// since no device completes a checksum spread over fragments.
TEST_F(ip_output, a_checksum_left_to_the_device_is_completed_before_fragmenting) {
  struct {
    const char *what;
    bytes ip;  // checksum complete
    std::size_t pieces;
  } cases[] = {
      {"UDP that fits", udp_packet(kFarIp, 400, {.id = 0x51}), 1},
      {"UDP in two fragments", udp_packet(kFarIp, 1972, {.id = 0x52}, 3), 2},
      {"TCP in three fragments",
       ip_part(fr::eth(kGwMac, kOurMac).ipv4(kOurIp, kFarIp, {.id = 0x53}).tcp(80, 1000).payload(3500).build()), 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes seeded = fr::pseudo_seeded(c.ip, 0);
    ASSERT_EQ(send(seeded, kFarIp, false, true), 0);
    ASSERT_EQ(h.tx(up).size(), c.pieces);
    std::vector<bytes> want =
        c.pieces == 1 ? std::vector<bytes>{on_wire(kGwMac, seeded)} : expected_fragments(c.ip, 1500);
    for (std::size_t i = 0; i < c.pieces; i++) EXPECT_EQ(h.tx(up).pop().bytes, want[i]) << "fragment " << i;
  }
}

// Options: every fragment carries those with the "copied" flag; the others
// (record route here) stay in the first and become NOPs in the rest.
TEST_F(ip_output, fragments_after_the_first_keep_only_copied_options) {
  const bytes router_alert = {0x94, 4, 0, 0};           // copied
  const bytes record_route = {0x07, 7, 4, 0, 0, 0, 0};  // not copied
  bytes opts = router_alert;
  opts.insert(opts.end(), record_route.begin(), record_route.end());
  bytes ip = ip_part(
      fr::eth(kGwMac, kOurMac).ipv4(kOurIp, kFarIp, {.id = 0x77, .proto = 17, .options = opts}).payload(2000).build());
  ASSERT_EQ(ip.size(), 32u + 2000u);  // 12 bytes of options (one byte of padding)
  ASSERT_EQ(send(ip, kFarIp), 0);
  bytes later_opts = router_alert;
  later_opts.insert(later_opts.end(), record_route.size(), 0x01);
  const std::size_t room = (1500 - 32) & ~7u;  // 1464
  struct {
    std::size_t off, len;
    bool mf;
    const bytes &options;
  } want[] = {{0, room, true, opts}, {room, 2000 - room, false, later_opts}};
  ASSERT_EQ(h.tx(up).size(), 2u);
  for (auto &w : want) {
    bytes expect =
        fr::eth(kGwMac, kOurMac)
            .ipv4(kOurIp, kFarIp,
                  {.id = 0x77, .mf = w.mf, .frag_off = (std::uint16_t)(w.off / 8), .proto = 17, .options = w.options})
            .payload(fr::view(ip).subspan(32 + w.off, w.len))
            .build();
    EXPECT_EQ(h.tx(up).pop().bytes, expect) << "fragment at " << w.off;
  }
}

TEST_F(ip_output, df_refuses_what_does_not_fit_and_ignore_df_overrides_it) {
  rcu_barrier();
  long live = h.allocations().live_kmalloc;
  bytes big = udp_packet(kFarIp, 1473, {.id = 5, .df = true});
  EXPECT_EQ(send(big, kFarIp), -EMSGSIZE);
  EXPECT_TRUE(h.tx(up).empty());
  rcu_barrier();
  EXPECT_EQ(h.allocations().live_kmalloc, live) << "the refused packet and its route were freed";

  bytes fits = udp_packet(kFarIp, 1472, {.id = 6, .df = true});
  EXPECT_EQ(send(fits, kFarIp), NET_XMIT_SUCCESS);
  ASSERT_EQ(h.tx(up).size(), 1u);
  EXPECT_EQ(h.tx(up).pop().bytes, on_wire(kGwMac, fits)) << "DF stays on a packet that fits";

  // ignore_df: fragmented anyway, and the fragments carry no DF.
  EXPECT_EQ(send(big, kFarIp, true), 0);
  bytes clear = udp_packet(kFarIp, 1473, {.id = 5});
  std::vector<bytes> want = expected_fragments(clear, 1500);
  ASSERT_EQ(h.tx(up).size(), want.size());
  for (auto &w : want) EXPECT_EQ(h.tx(up).pop().bytes, w);
}

TEST_F(ip_output, local_out_fills_length_and_checksum) {
  bytes ip = udp_packet(kFarIp, 30, {.id = 9});
  bytes sloppy = ip;
  fr::put16(sloppy, 2, 0);  // tot_len
  fr::put16(sloppy, 10, 0xdead);
  EXPECT_EQ(send(sloppy, kFarIp), NET_XMIT_SUCCESS);
  ASSERT_EQ(h.tx(up).size(), 1u);
  sim::captured f = h.tx(up).pop();
  EXPECT_EQ(f.bytes, on_wire(kGwMac, ip));
  EXPECT_EQ(f.protocol, ETH_P_IP);
}

TEST_F(ip_output, ident_reserves_consecutive_ids_per_destination) {
  h.on_cpu(0, [&] {
    struct iphdr a = {}, b = {}, other = {};
    a.saddr = b.saddr = other.saddr = be(kOurIp);
    a.daddr = b.daddr = be(kFarIp);
    other.daddr = be(fr::ip4("192.0.2.99"));
    a.protocol = b.protocol = other.protocol = IPPROTO_UDP;
    __ip_select_ident(&init_net, &a, 3);  // three segments: ids a, a+1, a+2
    __ip_select_ident(&init_net, &other, 1);
    __ip_select_ident(&init_net, &b, 1);
    EXPECT_EQ((std::uint16_t)(ntohs(b.id) - ntohs(a.id)), 3)
        << "within one jiffy the next id follows the reserved ones";
  });
}

}  // namespace
