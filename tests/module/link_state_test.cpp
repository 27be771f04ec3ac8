// Devices as the host kernel changes them under a running module: renames
// while up, a new MAC address, the upstream going down and coming back, as
// a host's mirror applies them (kern/host.h dev_force_*); frames as drivers
// hand them up, with their offload metadata (a partial checksum, one GSO
// frame for many segments, a tag the NIC took out of the frame); and the
// module's ingress hooks as the host's hook observer hears of them.
#include <optional>

#include "datapath_fixture.h"

namespace {

using namespace dp;
using strings = std::vector<std::string>;

constexpr mac_t SERVER = mac("02:00:00:00:99:01");  // behind the gateway
constexpr u32 CLIENT_IP = ip4("10.20.0.5");
constexpr u32 SERVER_IP = ip4("10.99.0.1");

bytes request(u16 id = 1) {
  return fr::eth(SERVER, A).ipv4(CLIENT_IP, SERVER_IP, {.id = id}).udp(40000, 9999).payload(64).build();
}

class links : public world {
 protected:
  // The inner frames the gateway took out of the tunnel since the last call.
  std::vector<bytes> tunnelled() {
    std::vector<bytes> out;
    for (const auto &in : gw.decapsulated()) out.push_back(in.frame);
    gw.decapsulated().clear();
    return out;
  }
};

// A rename the host kernel did cannot be refused, even while up; the module
// does not act on renames: the record keeps its VLAN and its tunnel, traffic
// keeps flowing through it, whatever the new name says by rule, and a device
// renamed into a hooked name is not hooked.
TEST_F(links, a_hooked_interface_renamed_while_up_keeps_its_hook_and_vlan) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  upstream();
  struct net_device &other = h.add_dev("eth7");
  const struct qel_iface_hook *rec = hooktest::live_record(w0);
  ASSERT_NE(rec, nullptr);
  const char *names[] = {"wlan7-v20", "guest0", "wlan0-v30", "wlan0-v20"};
  u16 id = 1;
  for (const char *name : names) {
    SCOPED_TRACE(name);
    mark();
    ASSERT_TRUE(netif_running(w0));
    ASSERT_EQ(kern::host::dev_force_name(w0, name), 0);
    EXPECT_STREQ(w0->name, name);
    EXPECT_EQ(since_mark(), strings{});
    EXPECT_EQ(hooktest::live_record(w0), rec);
    EXPECT_EQ(rec->vlan_id, VLAN);
    EXPECT_EQ(hooktest::nf_hooks_on(w0), 1u);
    rx(w0, request(id));
    EXPECT_EQ(tunnelled(), std::vector<bytes>{tagged(request(id), VLAN)});
    id++;
  }
  ASSERT_EQ(kern::host::dev_force_name(&other, "wlan5-v20"), 0);
  EXPECT_EQ(hooktest::live_record(&other), nullptr);
  EXPECT_EQ(hooktest::nf_hooks_on(&other), 0u);
}

// The module reads the upstream's address at set-eth only (the diagnostic
// anchor) and takes the tunnel's source address from the device per frame:
// after a change the tunnel leaves from the new address at once, the
// anchor follows at the next set-eth.
TEST_F(links, a_new_upstream_mac_is_the_tunnels_source_and_the_anchor_follows_at_set_eth) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  upstream();
  auto anchor = [] {
    const u8 *a = qel_ctx.diag_anchor;
    return mac_t{a[0], a[1], a[2], a[3], a[4], a[5]};
  };
  ASSERT_EQ(anchor(), UP_MAC);
  rx(w0, request(1));
  ASSERT_EQ(gw.pop().eth_src, UP_MAC);

  constexpr mac_t NEW_MAC = mac("02:00:00:00:00:e9");
  mark();
  ASSERT_EQ(kern::host::dev_force_addr(up, NEW_MAC.data(), NEW_MAC.size()), 0);
  EXPECT_EQ(since_mark(), strings{});
  rx(w0, request(2));
  ASSERT_EQ(gw.decapsulated().size(), 1u);
  sim::gateway::inner_frame in = gw.pop();
  EXPECT_EQ(in.eth_src, NEW_MAC);
  EXPECT_EQ(in.frame, tagged(request(2), VLAN));
  EXPECT_EQ(anchor(), UP_MAC) << "the anchor is read at set-eth only";
  ASSERT_EQ(hooktest::set_eth(*up), 0);
  EXPECT_EQ(anchor(), NEW_MAC);
}

// The upstream goes down (the host kernel's `ip link set eth0 down`) and
// comes back. The module keeps it as its upstream and nothing reaches the
// wire while it is down: a VLAN-mode frame is counted by the hook and
// refused by the device (freed, tx_dropped); a tunnel frame is counted as
// attempted and finds no route (the link took its routes with it). Coming up gives
// back the link's connected route, not the default route via the gateway:
// a tunnel to the gateway's own address resumes at once, one beyond it
// once the host has added the default route again (as `ip` users and a
// host's mirror do), at once too: the bounce made the cached route stale,
// so no frame waits for the cache's lifetime behind the dead neighbour.
TEST_F(links, the_upstream_going_down_refuses_traffic_and_coming_up_resumes_it) {
  constexpr u32 FAR = ip4("198.51.100.7");  // beyond the gateway
  struct row {
    const char *what;
    u8 encap;
    u32 remote;
    counters while_down;  // what the module counts for one frame while the link is down
    long refused;         // frames the device itself refused
  };
  const row rows[] = {
      {"SoftGRE to the gateway", QEL_ENCAP_SOFTGRE, GW, {.sw_pkts = 1}, 0},
      {"SoftGRE beyond the gateway", QEL_ENCAP_SOFTGRE, FAR, {.sw_pkts = 1}, 0},
      {"VLAN mode", QEL_ENCAP_VLAN, 0, {.hook_pkts = 1, .hook_bytes = 106}, 1},
  };
  upstream();
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    const bool far = c.remote == FAR;
    if (far) {
      ASSERT_EQ(h.add_route("0.0.0.0/0", "192.0.2.1", *up), 0);
    }
    tunnel(VLAN, c.encap, QEL_LS_ON, c.encap == QEL_ENCAP_SOFTGRE ? 20 : 0, c.remote ? c.remote : GW);
    // What left on the wire: the tagged frame itself, or the one inside
    // the tunnel (the gateway's decapsulation, or for a remote beyond it,
    // the bytes behind the outer IPv4 and GRE headers of what it routed).
    auto out = [&] {
      std::vector<bytes> wire = sent(up);
      std::vector<bytes> inner = tunnelled();
      if (c.encap == QEL_ENCAP_VLAN) return wire;
      if (!far) return inner;
      std::vector<bytes> beyond;
      for (const bytes &p : wire) {
        EXPECT_EQ(fr::ipv4_at(p, 14).dst, FAR);
        beyond.emplace_back(p.begin() + 14 + 20 + 8, p.end());
      }
      gw.others().clear();
      return beyond;
    };
    rx(w0, request());
    ASSERT_EQ(out(), std::vector<bytes>{tagged(request(), VLAN)});

    mark();
    ASSERT_EQ(kern::host::dev_force_up(up, false), 0);
    EXPECT_EQ(since_mark(), strings{});
    EXPECT_EQ(READ_ONCE(qel_ctx.eth_dev), up) << "a link that is down is still the upstream";
    long dropped = atomic64_read(&up->tx_dropped);
    counters before = module_counters();
    EXPECT_EQ(rx(w0, request()), NET_RX_SUCCESS) << "the hook still takes the frame";
    EXPECT_TRUE(h.tx(*up).empty());
    EXPECT_TRUE(gw.decapsulated().empty());
    EXPECT_EQ(atomic64_read(&up->tx_dropped) - dropped, c.refused);
    counters after = module_counters();
    EXPECT_EQ(
        (counters{after.hook_pkts - before.hook_pkts, after.hook_bytes - before.hook_bytes,
                  after.tx_pkts - before.tx_pkts, after.tx_bytes - before.tx_bytes, after.sw_pkts - before.sw_pkts}),
        c.while_down);

    ASSERT_EQ(kern::host::dev_force_up(up, true), 0);
    if (far) {
      rx(w0, request());
      EXPECT_EQ(out(), std::vector<bytes>{}) << "the default route went with the link";
      ASSERT_EQ(h.add_route("0.0.0.0/0", "192.0.2.1", *up), 0);
    }
    rx(w0, request());
    EXPECT_EQ(out(), std::vector<bytes>{tagged(request(), VLAN)}) << "at once, not after the cache's lifetime";
    ASSERT_EQ(qel_tunnel_del(VLAN), 0);
    if (far) {
      ASSERT_EQ(h.del_route("0.0.0.0/0", "192.0.2.1", *up), 0);
    }
  }
}

// ---------------------------------------------------------------- frames as drivers hand them up

// The ones' complement sum of the IPv4 pseudo-header, folded, not inverted:
// what a sender leaves in the checksum field of a CHECKSUM_PARTIAL frame.
u16 pseudo_seed(u32 saddr, u32 daddr, u8 proto, u16 len) {
  u32 s = (saddr >> 16) + (saddr & 0xffff) + (daddr >> 16) + (daddr & 0xffff) + proto + len;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (u16)s;
}

constexpr size_t L4 = 14 + 20;  // the transport header in an untagged IPv4 frame

bytes with_seed(bytes f, size_t field, u8 proto) {
  u16 seed = pseudo_seed(CLIENT_IP, SERVER_IP, proto, (u16)(f.size() - L4));
  f[field] = (u8)(seed >> 8);
  f[field + 1] = (u8)seed;
  return f;
}

// A client's stack left the UDP checksum to be completed (a veth peer does
// by default): the tunnel carries the frame with its checksum complete.
TEST_F(links, a_partial_checksum_client_frame_leaves_the_tunnel_complete) {
  struct row {
    const char *what;
    u8 encap;
    u32 key;
    bool tag_inside;
  };
  const row rows[] = {{"SoftGRE", QEL_ENCAP_SOFTGRE, 20, true}, {"VXLAN", QEL_ENCAP_VXLAN, 5020, false}};
  upstream();
  const bytes good = fr::eth(SERVER, A).ipv4(CLIENT_IP, SERVER_IP, {.id = 7}).udp(40000, 9999).payload(300).build();
  const bytes partial = with_seed(good, L4 + 6, IPPROTO_UDP);
  ASSERT_NE(partial, good);
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    tunnel(VLAN, c.encap, QEL_LS_ON, c.key);
    sim::rx_opts o;
    o.ip_summed = CHECKSUM_PARTIAL;
    o.csum_start = L4;
    o.csum_offset = 6;
    EXPECT_EQ(h.rx(*w0, partial, o), NET_RX_SUCCESS);
    EXPECT_EQ(tunnelled(), std::vector<bytes>{c.tag_inside ? tagged(good, VLAN) : good});
    sent(up);
    ASSERT_EQ(qel_tunnel_del(VLAN), 0);
  }
}

// One GSO frame as a virtio or tap driver hands it up (gso_segs 0, DODGY,
// the TCP checksum partial): the tunnel carries its segments, each a whole
// TCP segment with its own IPv4 identification, sequence number and
// checksums; PSH only on the last.
TEST_F(links, a_gso_client_frame_leaves_the_tunnel_as_segments) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  upstream();
  constexpr u16 MSS = 500;
  constexpr u32 SEQ = 1000;
  const bytes data = fr::eth(SERVER, A).payload(1300, 3).build();
  const bytes payload(data.begin() + 14, data.end());
  auto segment = [&](size_t from, size_t n, u16 id, u8 flags) {
    return fr::eth(SERVER, A)
        .ipv4(CLIENT_IP, SERVER_IP, {.id = id, .df = true})
        .tcp(40000, 80, {.seq = SEQ + (u32)from, .ack = 1, .flags = flags})
        .payload(fr::view(payload.data() + from, n))
        .build();
  };
  const bytes whole = with_seed(segment(0, payload.size(), 100, fr::tcpf::ack | fr::tcpf::psh), L4 + 16, IPPROTO_TCP);
  sim::rx_opts o;
  o.ip_summed = CHECKSUM_PARTIAL;
  o.csum_start = L4;
  o.csum_offset = 16;
  o.gso_size = MSS;
  o.gso_type = SKB_GSO_TCPV4 | SKB_GSO_DODGY;
  o.gso_segs = 0;
  EXPECT_EQ(h.rx(*w0, whole, o), NET_RX_SUCCESS);
  std::vector<bytes> want = {
      tagged(segment(0, MSS, 100, fr::tcpf::ack), VLAN),
      tagged(segment(MSS, MSS, 101, fr::tcpf::ack), VLAN),
      tagged(segment(2 * MSS, 300, 102, fr::tcpf::ack | fr::tcpf::psh), VLAN),
  };
  EXPECT_EQ(tunnelled(), want);
}

// A NIC that strips tags hands the tag up out of band: the module treats it
// as the same frame with the tag in its bytes, on the upstream in VLAN mode
// (delivered to the client untagged) and on a client port (its own tag
// kept inside the VLAN's).
TEST_F(links, a_tag_taken_out_of_band_by_the_nic_is_the_tag_in_the_frame) {
  tunnel(VLAN, QEL_ENCAP_VLAN);
  ports();
  upstream();
  learn(w0, A);
  const bytes to_a = udp_frame(A, SERVER, 120);
  const bytes from_c = udp_frame(X, C, 100);
  struct row {
    const char *what;
    bool oob;
    u16 tci;
  };
  const row rows[] = {
      {"in band", false, VLAN}, {"out of band", true, VLAN}, {"out of band, priority 5", true, 0xa000 | VLAN}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    sim::rx_opts o;
    o.vlan = c.oob;
    o.vlan_tci = c.tci;
    bytes down = c.oob ? to_a : tagged(to_a, VLAN);
    if (!c.oob) down[14] = (u8)(c.tci >> 8);
    EXPECT_EQ(h.rx(*up, down, o), NET_RX_SUCCESS);
    EXPECT_EQ(sent(w0), std::vector<bytes>{to_a});

    sim::rx_opts p = o;
    p.vlan_tci = 5;
    EXPECT_EQ(h.rx(*p0, c.oob ? from_c : tagged(from_c, 5), p), NET_RX_SUCCESS);
    EXPECT_EQ(sent(up), std::vector<bytes>{tagged(tagged(from_c, 5), VLAN)});
    drain();
  }
}

// ---------------------------------------------------------------- the host's view of the hooks

// What a host opens packet sockets for: every ingress hook the module
// registers and removes, on the client interfaces and the upstream.
TEST_F(links, the_host_hears_of_every_hook_the_module_registers_and_removes) {
  std::vector<std::pair<std::string, bool>> heard;
  kern::host::set_hook_observer(
      [&](struct net_device *dev, bool registered) { heard.emplace_back(dev->name, registered); });
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  upstream();
  h.add_dev("wlan4-v20");  // hooked from the module's netdevice notifier, under RTNL
  h.del_dev("wlan4-v20");
  qel_hook_unapply_tunnel(VLAN);
  ASSERT_EQ(h.unload(), 0);
  kern::host::set_hook_observer({});
  using ev = std::pair<std::string, bool>;
  EXPECT_EQ(heard, (std::vector<ev>{{"wlan0-v20", true},
                                    {"wlan1-v20", true},
                                    {"eth0", true},
                                    {"wlan4-v20", true},
                                    {"wlan4-v20", false},
                                    {"wlan0-v20", false},
                                    {"wlan1-v20", false},
                                    {"eth0", false}}));
}

}  // namespace
