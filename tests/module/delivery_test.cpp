// Delivery of whole Ethernet frames to a downstream interface (the MTU
// test, GSO passed through, software IPv4 fragmentation) and flooding to the
// interfaces of a VLAN.
#include "datapath_fixture.h"
#include "kern/skbuff.h"

namespace {

using namespace dp;

// bytes as a frame to send: data and MAC header at the Ethernet header.
// Call on a CPU.
struct sk_buff *frame_skb(const bytes &f) {
  struct sk_buff *skb = alloc_skb((unsigned int)f.size() + 64, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_put_data(skb, f.data(), (unsigned int)f.size());
  skb_reset_mac_header(skb);
  return skb;
}

class delivery : public world {
 protected:
  // Delivered on CPU 1.
  void deliver(struct net_device *dev, const bytes &f, u16 gso_size = 0, unsigned int gso_type = 0) {
    h.on_cpu(1, [&] {
      struct sk_buff *skb = frame_skb(f);
      ASSERT_NE(skb, nullptr);
      if (gso_size) {
        skb_shinfo(skb)->gso_size = gso_size;
        skb_shinfo(skb)->gso_type = gso_type;
        skb_shinfo(skb)->gso_segs = (u16)((f.size() + gso_size - 1) / gso_size);
        skb->encapsulation = 1;
      }
      kern::rcu_guard g;
      qel_deliver_skb(skb, dev);
    });
  }
};

// The fragment the sender must produce: the frame's L2 and IPv4 headers
// (with options) around `len` payload bytes from `off`, with the fragment
// field and total length of that piece.
bytes fragment_of(const bytes &f, size_t l2, size_t off, size_t len, u16 frag_field) {
  size_t ihl = (f[l2] & 0x0f) * 4u;
  bytes out(f.begin(), f.begin() + (long)(l2 + ihl));
  out.insert(out.end(), f.begin() + (long)(l2 + ihl + off), f.begin() + (long)(l2 + ihl + off + len));
  fr::put16(out, l2 + 2, (u16)(ihl + len));
  fr::put16(out, l2 + 6, frag_field);
  fr::put16(out, l2 + 10, 0);
  fr::put16(out, l2 + 10, fr::inet_csum(view(out).subspan(l2, ihl)));
  return out;
}

TEST_F(delivery, a_frame_within_the_mtu_leaves_whole_and_a_larger_one_is_fragmented_or_dropped) {
  fr::ip6_t s6 = fr::ip6("2001:db8::1"), d6 = fr::ip6("2001:db8::2");
  struct Case {
    const char *what;
    bytes f;
    size_t pieces;  // 1: whole; 0: dropped
  } cases[] = {
      {"IPv4 1514", udp_frame(B, A, 1514), 1},
      {"IPv4 1515", udp_frame(B, A, 1515), 2},
      {"IPv6 1514", fr::eth(B, A).ipv6(s6, d6).udp(1, 2).payload(1514 - 62).build(), 1},
      {"IPv6 1515", fr::eth(B, A).ipv6(s6, d6).udp(1, 2).payload(1515 - 62).build(), 0},
      {"ARP-sized other type 1515", fr::eth(B, A, 0x88b5).payload(1501).build(), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    deliver(w1, c.f);
    auto out = sent(w1);
    ASSERT_EQ(out.size(), c.pieces);
    if (c.pieces == 1) {
      EXPECT_EQ(out[0], c.f);
    }
  }
}

TEST_F(delivery, ipv4_is_fragmented_in_software) {
  struct Case {
    const char *what;
    bytes f;
    size_t l2;
    unsigned int mtu;
    std::vector<size_t> lens;  // payload bytes of each fragment
    std::vector<u16> fields;   // their fragment fields
  } cases[] = {
      {"2000 bytes: 1480 + 486", udp_frame(B, A, 2000, {.id = 0x1234}), 14, 1500, {1480, 486}, {0x2000, 185}},
      {"DF is not carried over",
       udp_frame(B, A, 2000, {.id = 0x1234, .df = true}),
       14,
       1500,
       {1480, 486},
       {0x2000, 185}},
      {"a non-last fragment keeps MF on every piece",
       udp_frame(B, A, 2000, {.id = 0x1234, .mf = true, .frag_off = 100}),
       14,
       1500,
       {1480, 486},
       {0x2000 | 100, 0x2000 | 285}},
      {"a last fragment: offsets follow its own",
       udp_frame(B, A, 2000, {.id = 0x1234, .frag_off = 100}),
       14,
       1500,
       {1480, 486},
       {0x2000 | 100, 285}},
      {"802.1Q in the data: the tag in every piece",
       tagged(udp_frame(B, A, 2000, {.id = 0x1234}), 7),
       18,
       1500,
       {1480, 486},
       {0x2000, 185}},
      {"options repeated; pieces a multiple of 8",
       udp_frame(B, A, 1996, {.id = 0x1234, .options = {0x94, 0x04, 0x00, 0x00}}),
       14,
       1500,
       {1472, 490},
       {0x2000, 184}},
      {"MTU 576: three pieces",
       udp_frame(B, A, 1200, {.id = 0x1234}),
       14,
       576,
       {552, 552, 62},
       {0x2000, 0x2000 | 69, 138}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(h.set_mtu(*w1, c.mtu), 0);
    deliver(w1, c.f);
    auto out = sent(w1);
    ASSERT_EQ(out.size(), c.lens.size());
    size_t off = 0;
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i], fragment_of(c.f, c.l2, off, c.lens[i], c.fields[i])) << "piece " << i;
      EXPECT_LE(out[i].size(), c.mtu + c.l2);
      off += c.lens[i];
    }
  }
}

TEST_F(delivery, bytes_after_the_ipv4_total_length_are_not_sent) {
  bytes f = fr::eth(B, A).ipv4(ip4("10.0.0.1"), ip4("10.0.0.2"), {.id = 9}).udp(1, 2).payload(1958).trailer(40).build();
  ASSERT_EQ(f.size(), 2040u);
  deliver(w1, f);
  auto out = sent(w1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], fragment_of(f, 14, 1480, 486, 185));
}

TEST_F(delivery, fragmentation_stops_at_the_first_fragment_that_cannot_be_had) {
  bytes f = udp_frame(B, A, 1200, {.id = 0x1234});
  ASSERT_EQ(h.set_mtu(*w1, 576), 0);
  // Three pieces: the first is built and sent, the second cannot be had,
  // the third is not tried.
  h.on_cpu(1, [&] {
    struct sk_buff *skb = frame_skb(f);
    ASSERT_NE(skb, nullptr);
    h.fail_nth(2);
    kern::rcu_guard g;
    qel_deliver_skb(skb, w1);
  });
  EXPECT_FALSE(h.fail_nth_pending());
  EXPECT_EQ(sent(w1), std::vector<bytes>{fragment_of(f, 14, 0, 552, 0x2000)});
}

TEST_F(delivery, an_identification_of_zero_is_chosen_once_for_every_piece) {
  deliver(w1, udp_frame(B, A, 2000, {.id = 0}));
  auto out = sent(w1);
  ASSERT_EQ(out.size(), 2u);
  u16 id = fr::be16(out[0], 14 + 4);
  EXPECT_NE(id, 0);
  EXPECT_EQ(fr::be16(out[1], 14 + 4), id);
  EXPECT_TRUE(fr::ipv4_csum_ok(out[0], 14));
  EXPECT_TRUE(fr::ipv4_csum_ok(out[1], 14));
}

TEST_F(delivery, inconsistent_or_roomless_ipv4_is_freed) {
  struct Case {
    const char *what;
    bytes f;
    unsigned int mtu;
  } cases[] = {
      {"header length below 20",
       [] {
         bytes f = udp_frame(B, A, 2000);
         f[14] = 0x44;
         return f;
       }(),
       1500},
      {"total length beyond the frame", udp_frame(B, A, 2000, {.tot_len = 2100}), 1500},
      {"total length below the header", udp_frame(B, A, 2000, {.tot_len = 16}), 1500},
      {"no room for payload: MTU 27 with a 20-byte header", udp_frame(B, A, 100), 27},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The MTU bypasses the device's limits: the delivery reads dev->mtu.
    WRITE_ONCE(w1->mtu, c.mtu);
    deliver(w1, c.f);
    EXPECT_TRUE(sent(w1).empty());
  }
  WRITE_ONCE(w1->mtu, 1500u);
}

TEST_F(delivery, gso_frames_pass_with_the_tunnel_segmentation_bits_cleared) {
  auto piece = [](size_t off, size_t len, u16 id) {
    return fr::eth(B, A)
        .ipv4(ip4("10.0.0.1"), ip4("10.0.0.2"), {.id = id})
        .tcp(1, 2, {.seq = (u32)off})
        .payload(len, (u8)off)
        .build();
  };
  bytes f = piece(0, 3000, 0);
  struct Case {
    const char *what;
    struct net_device *dev;
  } cases[] = {
      // Passed whole, to be segmented by its inner headers.
      {"a device that segments", w1},
      // Segmented on the way out, each segment checksummed.
      {"a device that does not", &h.add_dev("eth9", {.features = 0})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    deliver(c.dev, f, 1448,
            SKB_GSO_TCPV4 | SKB_GSO_UDP_TUNNEL | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_UDP_TUNNEL_CSUM);
    auto frames = h.tx(*c.dev).frames();
    h.tx(*c.dev).clear();
    if (c.dev->features & NETIF_F_TSO) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].bytes, f);
      EXPECT_EQ(frames[0].gso_size, 1448);
      EXPECT_EQ(frames[0].gso_type, (unsigned int)SKB_GSO_TCPV4);
      continue;
    }
    ASSERT_EQ(frames.size(), 3u);
    for (size_t k = 0; k < 3; k++) {
      EXPECT_EQ(frames[k].bytes, piece(k * 1448, std::min<size_t>(1448, 3000 - k * 1448), (u16)k)) << "segment " << k;
      EXPECT_EQ(frames[k].gso_size, 0);
    }
  }
}

TEST_F(delivery, a_checksum_left_to_the_device_is_completed_before_fragmenting) {
  // Clients on veth leave the transport checksum to the device; fragments
  // must carry the datagram's real checksum, not the pseudo-header seed.
  struct Case {
    const char *what;
    bytes f;  // the frame with its checksum complete
    size_t l2;
    std::vector<size_t> lens;
    std::vector<u16> fields;
  } cases[] = {
      {"UDP", udp_frame(B, A, 2000, {.id = 0x1234}), 14, {1480, 486}, {0x2000, 185}},
      {"TCP in 802.1Q",
       tagged(fr::eth(B, A).ipv4(ip4("10.0.0.1"), ip4("10.0.0.2"), {.id = 7}).tcp(1, 2).payload(1900).build(), 7),
       18,
       {1480, 440},
       {0x2000, 185}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    h.on_cpu(1, [&] {
      struct sk_buff *skb = frame_skb(fr::pseudo_seeded(c.f, c.l2));
      ASSERT_NE(skb, nullptr);
      skb->ip_summed = CHECKSUM_PARTIAL;
      skb->csum_start = (u16)(skb_headroom(skb) + c.l2 + 20);
      skb->csum_offset = (u16)(c.f[c.l2 + 9] == 6 ? 16 : 6);
      kern::rcu_guard g;
      qel_deliver_skb(skb, w1);
    });
    auto out = sent(w1);
    ASSERT_EQ(out.size(), c.lens.size());
    size_t off = 0;
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i], fragment_of(c.f, c.l2, off, c.lens[i], c.fields[i])) << "piece " << i;
      off += c.lens[i];
    }
  }
}

TEST_F(delivery, mtu_zero_falls_back_to_the_record_then_to_1500) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE);
  struct Case {
    const char *what;
    struct net_device *dev;
    unsigned int record_mtu;  // written into the hook record (0: none or zero)
    size_t whole_up_to;       // largest frame sent whole
  };
  struct net_device *unhooked = &h.add_dev("eth9");
  Case cases[] = {
      {"record MTU 1400", w1, 1400, 1414},
      {"record MTU 0", w1, 0, 1514},
      {"no record", unhooked, 0, 1514},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    spin_lock_bh(&qel_ctx.hooks_lock);
    if (struct qel_iface_hook *ih = qel_hook_find_dev(c.dev)) ih->mtu = c.record_mtu;
    spin_unlock_bh(&qel_ctx.hooks_lock);
    WRITE_ONCE(c.dev->mtu, 0u);
    deliver(c.dev, udp_frame(B, A, c.whole_up_to));
    EXPECT_EQ(sent(c.dev).size(), 1u);
    deliver(c.dev, udp_frame(B, A, c.whole_up_to + 1));
    EXPECT_EQ(sent(c.dev).size(), 2u);
    WRITE_ONCE(c.dev->mtu, 1500u);
  }
}

TEST_F(delivery, an_mtu_change_is_used_by_the_next_delivery) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE);
  deliver(w1, udp_frame(B, A, 1500));
  EXPECT_EQ(sent(w1).size(), 1u);
  mark();
  ASSERT_EQ(h.set_mtu(*w1, 1400), 0);
  EXPECT_EQ(since_mark(), std::vector<std::string>{"qel_vyna: wlan1-v20 mtu changed 1500 -> 1400"});
  deliver(w1, udp_frame(B, A, 1500));
  EXPECT_EQ(sent(w1).size(), 2u);
}

class flood : public delivery {
 protected:
  // fail_copies: that many of the copies cannot be allocated.
  unsigned int flood_of(const bytes &f, u16 vlan, struct net_device *skip, bool deep, bool skip_ports,
                        int fail_copies = 0) {
    unsigned int n = 0;
    h.on_cpu(2, [&] {
      struct sk_buff *skb = frame_skb(f);
      ASSERT_NE(skb, nullptr);
      if (fail_copies) h.fail_next(sim::fault::alloc_skb, fail_copies);
      kern::rcu_guard g;
      n = qel_flood_to_wlan(skb, vlan, skip, deep, skip_ports);
      kfree_skb(skb);
    });
    return n;
  }
};

TEST_F(flood, copies_go_to_every_eligible_interface_of_the_vlan) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE);
  tunnel(VLAN10, QEL_ENCAP_SOFTGRE);
  ports();
  struct Case {
    const char *what;
    u16 vlan;
    struct net_device *skip;
    bool deep, skip_ports;
    std::vector<struct net_device *> reached;
  } cases[] = {
      {"every interface of VLAN 20", VLAN, nullptr, false, false, {w0, w1, p0, p1}},
      {"deep copies, skipping wlan0-v20", VLAN, w0, true, false, {w1, p0, p1}},
      {"ports skipped, whatever skip is", VLAN, p0, true, true, {w0, w1}},
      {"VLAN 10: only skip there", VLAN10, w10, false, false, {}},
      {"a VLAN nobody has", 30, nullptr, false, false, {}},
  };
  bytes f = udp_frame(BCAST, A, 1600, {.id = 77});  // beyond the MTU: each copy is fragmented on its own
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flood_of(f, c.vlan, c.skip, c.deep, c.skip_ports), c.reached.size());
    for (auto *d : {w0, w1, w10, p0, p1}) {
      bool reached = std::find(c.reached.begin(), c.reached.end(), d) != c.reached.end();
      auto out = sent(d);
      EXPECT_EQ(out.size(), reached ? 2u : 0u) << d->name;
      if (reached && out.size() == 2) {
        EXPECT_EQ(out[0], fragment_of(f, 14, 0, 1480, 0x2000)) << d->name;
      }
    }
  }
}

TEST_F(flood, an_interface_that_is_unregistering_gets_no_copy) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE);
  WRITE_ONCE(w0->reg_state, NETREG_UNREGISTERING);
  EXPECT_EQ(flood_of(udp_frame(BCAST, A), VLAN, nullptr, false, false), 1u);
  WRITE_ONCE(w0->reg_state, NETREG_REGISTERED);
  EXPECT_TRUE(sent(w0).empty());
  EXPECT_EQ(sent(w1).size(), 1u);
}

TEST_F(flood, a_failed_copy_only_reduces_the_count) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE);
  EXPECT_EQ(flood_of(udp_frame(BCAST, A), VLAN, nullptr, true, false, 1), 1u);
  EXPECT_EQ(sent(w0).size() + sent(w1).size(), 1u);
}

}  // namespace
