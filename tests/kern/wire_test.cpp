// Wires of the virtual host: frames between two devices (bytes as sent,
// tags in band on the wire and out of band again on receive), a device
// joined to the scripted gateway (ARP answered, queued frames leaving after
// the answer), what a departing device leaves behind, storms, and captures
// written as pcap.
#include <gtest/gtest.h>

#include <functional>

#include "ipv4_env.h"
#include "kern/etherdevice.h"
#include "kern/if_vlan.h"
#include "kern/rtnetlink.h"
#include "sim/gateway.h"
#include "sim/pcap.h"
#include "skb_of.h"

namespace {

using namespace ipv4_env;

const fr::mac_t kMacA = fr::mac("02:00:00:00:00:0a");
const fr::mac_t kMacB = fr::mac("02:00:00:00:00:0b");

class wire : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  struct net_device &a = h.add_dev("a0", {.mac = kMacA});
  struct net_device &b = h.add_dev("b0", {.mac = kMacB});
};

TEST_F(wire, frames_cross_in_both_directions_with_tags_in_band_on_the_wire) {
  h.connect(a, b);
  bytes plain = fr::eth(kMacB, kMacA).ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2")).udp(1, 2).payload(30).build();
  h.on_cpu(1, [&] {
    struct sk_buff *skb = skb_of(a, plain);
    __vlan_hwaccel_put_tag(skb, htons(ETH_P_8021Q), 0x6014);  // priority 3, VLAN 20
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
  });
  bytes tagged = fr::eth(kMacB, kMacA)
                     .vlan(20, {.pcp = 3})
                     .ipv4(fr::ip4("10.0.0.1"), fr::ip4("10.0.0.2"))
                     .udp(1, 2)
                     .payload(30)
                     .build();
  ASSERT_EQ(h.tx(a).size(), 1u) << "the sender's capture keeps what went on the wire";
  EXPECT_EQ(h.tx(a).pop().bytes, tagged);
  ASSERT_EQ(h.stack(b).size(), 1u);
  sim::captured got = h.stack(b).pop();
  EXPECT_EQ(got.bytes, plain) << "the receiver took the tag out of band";
  EXPECT_TRUE(got.vlan_present);
  EXPECT_EQ(got.vlan_tci, 0x6014);
  EXPECT_EQ(got.cpu, 1) << "received on the sender's CPU";
  EXPECT_EQ(got.pkt_type, PACKET_HOST);

  // The other way, sent from a control thread: arrives on CPU 0.
  bytes back = fr::eth(kMacA, kMacB).payload(50).build();
  EXPECT_EQ(dev_queue_xmit(skb_of(b, back)), NET_XMIT_SUCCESS);
  EXPECT_EQ(h.deliver(), 1u);
  ASSERT_EQ(h.stack(a).size(), 1u);
  got = h.stack(a).pop();
  EXPECT_EQ(got.bytes, back);
  EXPECT_EQ(got.cpu, 0);
  EXPECT_TRUE(h.stack(b).empty()) << "a device does not hear itself";

  // Disconnected: sent and captured, carried nowhere.
  h.disconnect(a);
  h.on_cpu(0, [&] { dev_queue_xmit(skb_of(a, plain)); });
  EXPECT_EQ(h.tx(a).size(), 1u);
  EXPECT_TRUE(h.stack(b).empty());
}

// A device that is down receives nothing, as its driver hands nothing up:
// neither a frame given to rx() nor one its wire carries to it reaches the
// receive path; each is counted in rx_dropped. Up again, it receives.
TEST_F(wire, a_device_that_is_down_receives_nothing_from_rx_or_its_wire) {
  h.connect(a, b);
  const bytes f = fr::eth(kMacB, kMacA).payload(46).build();
  struct path {
    const char *what;
    std::function<int()> send;  // the NET_RX_* result b's side gave, when there is one
  };
  const path paths[] = {
      {"rx", [&] { return h.rx(b, f); }},
      {"the wire",
       [&] {
         EXPECT_EQ(dev_queue_xmit(skb_of(a, f)), NET_XMIT_SUCCESS);
         EXPECT_EQ(h.deliver(), 1u);
         EXPECT_EQ(h.tx(a).pop().bytes, f);
         return NET_RX_DROP;
       }},
  };
  for (const path &p : paths) {
    SCOPED_TRACE(p.what);
    {
      kern::rtnl_guard g;
      dev_close(&b);
    }
    long dropped = atomic64_read(&b.rx_dropped);
    EXPECT_EQ(p.send(), NET_RX_DROP);
    EXPECT_TRUE(h.stack(b).empty()) << "nothing reached the receive path";
    EXPECT_EQ(atomic64_read(&b.rx_dropped) - dropped, 1);
    {
      kern::rtnl_guard g;
      ASSERT_EQ(dev_open(&b, nullptr), 0);
    }
    p.send();
    ASSERT_EQ(h.stack(b).size(), 1u);
    EXPECT_EQ(h.stack(b).pop().bytes, f);
  }
}

TEST_F(wire, a_departing_device_leaves_its_wire_and_what_was_in_flight) {
  h.connect(a, b);
  bytes f = fr::eth(kMacB, kMacA).payload(40).build();
  dev_queue_xmit(skb_of(a, f));  // from a control thread: waits for deliver()
  h.del_dev(b);
  EXPECT_EQ(h.deliver(), 0u) << "the frame toward the departed device was dropped";
  h.on_cpu(0, [&] { EXPECT_EQ(dev_queue_xmit(skb_of(a, f)), NET_XMIT_SUCCESS); });
  EXPECT_EQ(h.tx(a).size(), 2u);
}

// Two devices that send back whatever they receive keep a frame going
// forever: the host stops it and says so.
TEST(wire_storm, an_endless_exchange_is_cut_and_reported) {
  std::vector<std::string> failures;
  sim::host h({.cpus = 2, .on_failure = [&](const std::string &w) { failures.push_back(w); }});
  struct net_device &a = h.add_dev("a0", {.capture = false});
  struct net_device &b = h.add_dev("b0", {.capture = false});
  struct packet_type echo = {};
  echo.type = htons(0x88b5);
  echo.func = [](struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *) {
    skb_push(skb, ETH_HLEN);
    skb->dev = dev;
    return dev_queue_xmit(skb);
  };
  dev_add_pack(&echo);
  h.connect(a, b);
  h.rx(a, fr::eth(kMacA, kMacB).payload(46).build());
  dev_remove_pack(&echo);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("frames still moving after 100000 deliveries"), std::string::npos) << failures[0];
  EXPECT_EQ(h.deliver(), 0u);
}

class gateway_link : public env {
 protected:
  sim::gateway gw{{.mac = kGwMac, .ip = kGwIp}};
  void SetUp() override {
    env::SetUp();
    h.connect(up, gw);
  }
  void TearDown() override { h.disconnect(up); }
};

TEST_F(gateway_link, frames_queued_while_arp_resolves_leave_once_the_gateway_answers) {
  std::vector<bytes> sent;
  h.on_cpu(0, [&] {
    for (std::uint16_t id = 1; id <= 3; id++) {
      sent.push_back(udp_packet(kFarIp, 100, {.id = id}));
      // Inside one CPU section nothing moves on the wire yet: all three wait.
      EXPECT_EQ(send(sent.back(), kFarIp), 0);
    }
    EXPECT_EQ(state(kGwIp), NUD_INCOMPLETE);
  });
  EXPECT_EQ(gw.arp_replies(), 1u);
  EXPECT_EQ(state(kGwIp), NUD_REACHABLE);
  ASSERT_EQ(gw.others().size(), 3u) << "the gateway got the queued frames";
  for (std::size_t i = 0; i < 3; i++) EXPECT_EQ(gw.others()[i], on_wire(kGwMac, sent[i])) << i;
  EXPECT_TRUE(gw.errors().empty());

  // What went on the wire: the request, then the three frames.
  std::vector<sim::captured> out = h.tx(up).frames();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].bytes, arp_request_for(kGwIp));
  for (std::size_t i = 0; i < 3; i++) EXPECT_EQ(out[i + 1].bytes, on_wire(kGwMac, sent[i]));

  if (!sim::pcap::have_tshark()) GTEST_SKIP() << "tshark not installed: dissection not checked";
  sim::pcap::dissection d = sim::pcap::check(h.tx(up).pcap());
  EXPECT_TRUE(d.clean()) << d.problems;
  EXPECT_EQ(d.frames, 4);
}

TEST_F(gateway_link, captures_carry_their_time_into_pcap_records) {
  h.advance(250);
  bytes ip = udp_packet(kFarIp, 10);
  ASSERT_EQ(send(ip, kFarIp), 0);  // queued; the gateway's answer releases it
  h.advance(3);
  ASSERT_EQ(send(ip, kFarIp), NET_XMIT_SUCCESS);
  std::vector<sim::pcap::frame> rec = h.tx(up).pcap();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0].data, arp_request_for(kGwIp));
  EXPECT_EQ(rec[1].data, on_wire(kGwMac, ip));
  EXPECT_EQ(rec[2].data, on_wire(kGwMac, ip));
  EXPECT_EQ(rec[0].at, INITIAL_JIFFIES + 250);
  EXPECT_EQ(rec[1].at, INITIAL_JIFFIES + 250);
  EXPECT_EQ(rec[2].at, INITIAL_JIFFIES + 253);
  std::vector<std::uint8_t> file = sim::pcap::serialize(rec);
  EXPECT_EQ(file.size(), 24 + 3 * 16 + rec[0].data.size() + 2 * rec[1].data.size());
}

}  // namespace
