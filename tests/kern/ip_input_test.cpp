// IPv4 receive: what the host takes for itself (its addresses on any
// device, broadcasts, multicast; padding trimmed) is recorded per device in
// local(); bad headers, other hosts' packets and frames for another MAC are
// dropped.
#include <gtest/gtest.h>

#include "ipv4_env.h"

namespace {

using namespace ipv4_env;

class ip_input : public env {
 protected:
  const fr::mac_t peer = fr::mac("02:00:00:00:00:33");
  struct net_device &lan = h.add_dev("lan0");
  void SetUp() override {
    env::SetUp();
    ASSERT_EQ(h.add_addr(lan, "10.1.0.1/16"), 0);
  }
  bytes to(std::uint32_t daddr, fr::ipv4_opts o = {}, const fr::mac_t &dst = kOurMac) const {
    return fr::eth(dst, peer).ipv4(fr::ip4("192.0.2.33"), daddr, o).udp(7, 9).payload(20).build();
  }
};

TEST_F(ip_input, packets_for_this_host_are_delivered_on_their_device) {
  struct {
    const char *what;
    bytes frame;
    bool local;
  } cases[] = {
      {"our address", to(kOurIp), true},
      {"our address on another device (weak host)", to(fr::ip4("10.1.0.1")), true},
      {"the subnet broadcast", to(fr::ip4("192.0.2.255"), {}, kBroadcast), true},
      {"the limited broadcast", to(fr::ip4("255.255.255.255"), {}, kBroadcast), true},
      {"a multicast group", to(fr::ip4("224.0.0.1"), {}, fr::mac("01:00:5e:00:00:01")), true},
      {"another host: no forwarding", to(fr::ip4("192.0.2.44")), false},
      {"our address behind another MAC", to(kOurIp, {}, fr::mac("02:00:00:00:00:77")), false},
      {"a bad header checksum", to(kOurIp, {.csum = 0x1234}), false},
      {"a length beyond the frame", to(kOurIp, {.tot_len = 200}), false},
      {"a length short of the header", to(kOurIp, {.tot_len = 12}), false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(h.rx(up, c.frame), c.local ? NET_RX_SUCCESS : NET_RX_DROP);
    ASSERT_EQ(h.local(up).size(), c.local ? 1u : 0u);
    if (c.local) {
      EXPECT_EQ(h.local(up).pop().bytes, c.frame);
    }
    EXPECT_EQ(h.stack(up).size(), 1u) << "the stack saw it either way";
    h.stack(up).clear();
  }
  EXPECT_TRUE(h.local(lan).empty()) << "recorded on the device it came in on";
}

// There are no VLAN devices: a frame tagged for a VLAN is not this host's
// to take; one with a priority tag (VLAN 0) is, its tag taken out.
TEST_F(ip_input, of_tagged_frames_only_priority_tagged_ones_are_delivered) {
  struct {
    const char *what;
    std::uint16_t vid;
    bool local;
  } cases[] = {{"VLAN 20", 20, false}, {"priority tag", 0, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes tagged = fr::eth(kOurMac, peer)
                       .vlan(c.vid, {.pcp = 3})
                       .ipv4(fr::ip4("192.0.2.33"), kOurIp)
                       .udp(7, 9)
                       .payload(20)
                       .build();
    EXPECT_EQ(h.rx(up, tagged), c.local ? NET_RX_SUCCESS : NET_RX_DROP);
    ASSERT_EQ(h.local(up).size(), c.local ? 1u : 0u);
    if (c.local) {
      EXPECT_EQ(h.local(up).pop().bytes, to(kOurIp));
    }
  }
}

TEST_F(ip_input, link_padding_is_trimmed_and_runts_are_dropped) {
  // A short datagram padded to the Ethernet minimum.
  bytes padded = fr::eth(kOurMac, peer).ipv4(fr::ip4("192.0.2.33"), kOurIp).udp(7, 9).payload(2).pad_to(60).build();
  ASSERT_EQ(padded.size(), 60u);
  EXPECT_EQ(h.rx(up, padded), NET_RX_SUCCESS);
  ASSERT_EQ(h.local(up).size(), 1u);
  EXPECT_EQ(h.local(up).pop().bytes, bytes(padded.begin(), padded.begin() + 14 + 30));

  bytes runt = fr::eth(kOurMac, peer, 0x0800).payload(10).build();  // 10 bytes of "IPv4"
  EXPECT_EQ(h.rx(up, runt), NET_RX_DROP);
  bytes v6 = to(kOurIp);
  v6[14] = 0x65;  // version 6 in an IPv4 frame
  EXPECT_EQ(h.rx(up, v6), NET_RX_DROP);
  EXPECT_TRUE(h.local(up).empty());
}

}  // namespace
