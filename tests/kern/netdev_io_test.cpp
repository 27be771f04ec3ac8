// Device receive and transmit: eth_type_trans, the tag moved out of band,
// NF_NETDEV_INGRESS hooks (order, verdicts, one RCU section, unregistration
// waiting for running hooks), protocol handlers, the stack capture, and
// dev_queue_xmit writing an out-of-band tag into the frame.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/if_vlan.h"
#include "kern/interrupt.h"
#include "kern/netfilter.h"
#include "kern/rtnetlink.h"
#include "kern/skbuff.h"
#include "qtest.h"
#include "sim/frame.h"
#include "skb_of.h"

namespace {

namespace fr = sim::frame;
using bytes = fr::bytes;

const fr::mac_t kMacA = fr::mac("02:00:00:00:00:0a");
const fr::mac_t kPeer = fr::mac("02:00:00:00:00:99");
const fr::mac_t kBroadcast = fr::mac("ff:ff:ff:ff:ff:ff");

class netdev_io : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  struct net_device &a = h.add_dev("eth0", {.mac = kMacA});
  struct net_device &b = h.add_dev("eth1");
};

// A hook that records what it saw and answers a fixed verdict.
struct seen {
  std::string name;
  bool tag = false;
  u16 tci = 0;
  u16 protocol = 0;
  unsigned int len = 0;
  bool rcu = false;
  bool softirq = false;
  bool at_network = false;
};

struct recorder {
  std::vector<seen> log;
  struct hook {
    recorder *r;
    std::string name;
    unsigned int verdict;
    struct nf_hook_ops ops;
  };
  std::vector<std::unique_ptr<hook>> hooks;

  static unsigned int fn(void *priv, struct sk_buff *skb, const struct nf_hook_state *state) {
    auto *hk = static_cast<hook *>(priv);
    seen s;
    s.name = hk->name;
    s.tag = skb_vlan_tag_present(skb);
    s.tci = skb_vlan_tag_get(skb);
    s.protocol = ntohs(skb->protocol);
    s.len = skb->len;
    s.rcu = rcu_read_lock_held();
    s.softirq = in_serving_softirq();
    s.at_network = skb->data == skb_network_header(skb) && skb->data == skb_mac_header(skb) + ETH_HLEN &&
                   state->in == skb->dev && state->hook == NF_NETDEV_INGRESS && state->pf == NFPROTO_NETDEV;
    hk->r->log.push_back(s);
    if (hk->verdict == NF_STOLEN) kfree_skb(skb);  // a stealing hook owns the frame
    return hk->verdict;
  }

  struct nf_hook_ops *add(struct net_device &dev, const std::string &name, int prio, unsigned int verdict = NF_ACCEPT) {
    auto hk = std::make_unique<hook>();
    hk->r = this;
    hk->name = name;
    hk->verdict = verdict;
    hk->ops = {};
    hk->ops.hook = fn;
    hk->ops.dev = &dev;
    hk->ops.priv = hk.get();
    hk->ops.pf = NFPROTO_NETDEV;
    hk->ops.hooknum = NF_NETDEV_INGRESS;
    hk->ops.priority = prio;
    EXPECT_EQ(nf_register_net_hook(&init_net, &hk->ops), 0) << name;
    hooks.push_back(std::move(hk));
    return &hooks.back()->ops;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto &s : log) out.push_back(s.name);
    return out;
  }
  ~recorder() {
    for (auto &hk : hooks) nf_unregister_net_hook(&init_net, &hk->ops);
  }
};

// An IPv4/UDP frame to dst from kPeer; tci < 0: untagged, else one tag
// (TPID tpid) with that TCI.
bytes udp_frame(const fr::mac_t &dst, int tci = -1, std::uint16_t tpid = 0x8100, const fr::mac_t &src = kPeer) {
  fr::builder b = fr::eth(dst, src);
  if (tci >= 0)
    b.vlan((std::uint16_t)(tci & 0x0fff), {.pcp = (std::uint8_t)(tci >> 13), .dei = (tci & 0x1000) != 0, .tpid = tpid});
  return b.ipv4(fr::ip4("192.0.2.9"), fr::ip4("192.0.2.2")).udp(1000, 2000).payload(18).build();
}

TEST_F(netdev_io, tagged_frame_reaches_hooks_and_stack_with_the_tag_out_of_band) {
  recorder r;
  r.add(a, "h", 0);
  bytes in = udp_frame(kMacA, 0x2014);  // priority 1, VLAN 20
  EXPECT_EQ(h.rx(a, in), NET_RX_DROP) << "no protocol handler takes a frame tagged for a VLAN";
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_TRUE(r.log[0].tag);
  EXPECT_EQ(r.log[0].tci, 0x2014);
  EXPECT_EQ(r.log[0].protocol, 0x0800);
  EXPECT_EQ(r.log[0].len, in.size() - 18) << "data at the network header, tag and Ethernet header off";
  EXPECT_TRUE(r.log[0].at_network) << "the MAC header moved up to sit right before the network header";

  ASSERT_EQ(h.stack(a).size(), 1u);
  sim::captured f = h.stack(a).pop();
  bytes untagged = udp_frame(kMacA);
  EXPECT_EQ(f.bytes, untagged) << "the stack sees the frame with its tag taken out";
  EXPECT_TRUE(f.vlan_present);
  EXPECT_EQ(f.vlan_proto, ETH_P_8021Q);
  EXPECT_EQ(f.vlan_tci, 0x2014);
  EXPECT_EQ(f.protocol, 0x0800);
  EXPECT_EQ(f.pkt_type, PACKET_HOST);

  // 802.1ad moves out the same way.
  EXPECT_EQ(h.rx(a, udp_frame(kMacA, 7, 0x88a8)), NET_RX_DROP);
  f = h.stack(a).pop();
  EXPECT_EQ(f.bytes, untagged);
  EXPECT_TRUE(f.vlan_present);
  EXPECT_EQ(f.vlan_proto, ETH_P_8021AD);
  EXPECT_EQ(f.vlan_tci, 7);
}

TEST_F(netdev_io, pkt_type_follows_the_destination) {
  struct {
    fr::mac_t dst;
    u8 want;
  } cases[] = {
      {kMacA, PACKET_HOST},
      {kBroadcast, PACKET_BROADCAST},
      {fr::mac("01:00:5e:00:00:01"), PACKET_MULTICAST},
      {fr::mac("02:00:00:00:00:77"), PACKET_OTHERHOST},
  };
  for (auto &c : cases) {
    h.rx(a, udp_frame(c.dst));
    ASSERT_EQ(h.stack(a).size(), 1u);
    EXPECT_EQ(h.stack(a).pop().pkt_type, c.want);
  }
  // Too short for an Ethernet header: dropped before anything looks at it.
  const bytes full = udp_frame(kMacA);
  for (std::size_t n : {3u, 13u}) {
    SCOPED_TRACE(n);
    long dropped = atomic64_read(&a.rx_dropped);
    EXPECT_EQ(h.rx(a, bytes(full.begin(), full.begin() + (long)n)), NET_RX_DROP);
    EXPECT_EQ(atomic64_read(&a.rx_dropped), dropped + 1);
  }
  EXPECT_TRUE(h.stack(a).empty());
}

TEST_F(netdev_io, hooks_run_in_priority_order_then_registration_order) {
  recorder r;
  r.add(a, "p10", 10);
  r.add(a, "m5", -5);
  r.add(a, "z0", 0);
  r.add(a, "z0b", 0);
  r.add(a, "min", INT_MIN_K);
  r.add(b, "other-dev", -100);
  h.rx(a, udp_frame(kMacA));
  EXPECT_EQ(r.names(), (std::vector<std::string>{"min", "m5", "z0", "z0b", "p10"}));
  for (auto &s : r.log) {
    EXPECT_TRUE(s.rcu) << s.name << " runs inside an RCU read section";
    EXPECT_TRUE(s.softirq) << s.name << " runs in softirq context";
  }
}

TEST_F(netdev_io, verdicts_stop_or_continue_the_frame) {
  struct {
    unsigned int first;
    bool second_runs;
    size_t in_stack;
    int result;
    long dropped;
  } cases[] = {
      {NF_ACCEPT, true, 1, NET_RX_DROP, 1},  // accepted; no handler takes its EtherType
      {NF_DROP, false, 0, NET_RX_DROP, 1},
      {NF_STOLEN, false, 0, NET_RX_SUCCESS, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.first);
    recorder r;
    r.add(a, "first", 0, c.first);
    r.add(a, "second", 1);
    long before = atomic64_read(&a.rx_dropped);
    EXPECT_EQ(h.rx(a, fr::eth(kMacA, kPeer).payload(46).build()), c.result);
    EXPECT_EQ(r.log.size(), c.second_runs ? 2u : 1u);
    EXPECT_EQ(h.stack(a).size(), c.in_stack);
    EXPECT_EQ(atomic64_read(&a.rx_dropped) - before, c.dropped);
    h.stack(a).clear();
  }
}

TEST_F(netdev_io, registration_is_checked) {
  static auto fn = [](void *, struct sk_buff *, const struct nf_hook_state *) -> unsigned int { return NF_ACCEPT; };
  struct nf_hook_ops ops = {};
  ops.hook = fn;
  ops.dev = &a;
  ops.pf = NFPROTO_NETDEV;
  ops.hooknum = NF_NETDEV_INGRESS;

  struct nf_hook_ops bad = ops;
  bad.pf = NFPROTO_IPV4;
  EXPECT_EQ(nf_register_net_hook(&init_net, &bad), -EINVAL);
  bad = ops;
  bad.dev = nullptr;
  EXPECT_EQ(nf_register_net_hook(&init_net, &bad), -EINVAL);
  bad = ops;
  bad.hooknum = NF_NETDEV_EGRESS;
  EXPECT_EQ(nf_register_net_hook(&init_net, &bad), -EINVAL);
  bad = ops;
  bad.hook = nullptr;
  EXPECT_EQ(nf_register_net_hook(&init_net, &bad), -EINVAL);

  EXPECT_EQ(nf_register_net_hook(&init_net, &ops), 0);
  EXPECT_EQ(nf_register_net_hook(&init_net, &ops), -EEXIST);
  nf_unregister_net_hook(&init_net, &ops);
  h.log_clear();
  nf_unregister_net_hook(&init_net, &ops);
  EXPECT_EQ(h.log_count("hook not found on eth0"), 1u);

  // A hook left on a device that goes away is freed with it (no leak).
  EXPECT_EQ(nf_register_net_hook(&init_net, &ops), 0);
  h.del_dev(a);
}

// The hooks of one frame are read once, at its start, inside one read
// section: an unregistration that begins while the frame is in its first
// hook still lets the frame run the second, and returns only after the
// frame has left its hooks. The step at the grace period makes the order
// deterministic: the first hook returns only once the unregistration has
// unpublished the array and is about to wait.
TEST_F(netdev_io, unregistration_waits_for_a_frame_in_its_hooks) {
  static std::atomic<bool> unreg_done;
  static std::latch *unpublished;
  static std::thread *unreg_p;
  static struct nf_hook_ops first_ops, second_ops;
  static bool second_ran, second_saw_unreg, spawned;
  unreg_done = false;
  second_ran = second_saw_unreg = spawned = false;
  std::latch at_gp(1);
  unpublished = &at_gp;
  std::thread unreg;
  unreg_p = &unreg;

  first_ops = {};
  first_ops.hook = [](void *, struct sk_buff *, const struct nf_hook_state *) -> unsigned int {
    if (spawned) return NF_ACCEPT;
    spawned = true;
    kern::host::on_next_grace_period([] { unpublished->count_down(); });
    *unreg_p = std::thread([] {
      kern::host::thread_enter(-1);
      nf_unregister_net_hook(&init_net, &second_ops);
      unreg_done = true;
      kern::host::thread_exit();
    });
    unpublished->wait();
    return NF_ACCEPT;
  };
  first_ops.dev = &a;
  first_ops.pf = NFPROTO_NETDEV;
  first_ops.hooknum = NF_NETDEV_INGRESS;
  first_ops.priority = 0;
  second_ops = first_ops;
  second_ops.priority = 1;
  second_ops.hook = [](void *, struct sk_buff *, const struct nf_hook_state *) -> unsigned int {
    second_ran = true;
    second_saw_unreg = unreg_done;
    return NF_ACCEPT;
  };
  ASSERT_EQ(nf_register_net_hook(&init_net, &first_ops), 0);
  ASSERT_EQ(nf_register_net_hook(&init_net, &second_ops), 0);
  h.rx(a, udp_frame(kMacA));
  unreg.join();
  EXPECT_TRUE(second_ran) << "the frame's hooks were read once, at its start";
  EXPECT_FALSE(second_saw_unreg) << "unregistration returned while the frame was still in its hooks";
  EXPECT_TRUE(unreg_done);
  second_ran = false;
  h.rx(a, udp_frame(kMacA));
  EXPECT_FALSE(second_ran) << "an unregistered hook ran";
  nf_unregister_net_hook(&init_net, &first_ops);
}

struct handler {
  struct packet_type pt = {};
  std::vector<bytes> got;
  std::vector<bool> cloned;
  static int fn(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *) {
    auto *self = static_cast<handler *>(pt->af_packet_priv);
    // skb->data is at the network header; the MAC header is in front.
    self->got.emplace_back(skb_mac_header(skb), skb_tail_pointer(skb));
    self->cloned.push_back(skb_cloned(skb));
    consume_skb(skb);
    return NET_RX_SUCCESS;
  }
  handler(u16 type, struct net_device *dev) {
    pt.type = htons(type);
    pt.dev = dev;
    pt.func = fn;
    pt.af_packet_priv = this;
    dev_add_pack(&pt);
  }
  ~handler() { dev_remove_pack(&pt); }
};

TEST_F(netdev_io, protocol_handlers_get_the_frames_of_their_type) {
  auto on_a = std::make_unique<handler>(0x88b5, &a);
  handler any(0x88b5, nullptr);
  handler tap(ETH_P_ALL, nullptr);
  handler ip(0x0800, &b);
  bytes f = fr::eth(kMacA, kPeer, 0x88b5).payload(46).build();
  EXPECT_EQ(h.rx(a, f), NET_RX_SUCCESS);
  EXPECT_EQ(on_a->got, std::vector<bytes>{f});
  EXPECT_EQ(any.got, std::vector<bytes>{f});
  EXPECT_EQ(tap.got, std::vector<bytes>{f});
  EXPECT_TRUE(ip.got.empty()) << "bound to another device and another type";
  EXPECT_EQ(h.stack(a).size(), 1u) << "the stack capture records accepted frames, taken or not";

  h.rx(b, f);
  EXPECT_EQ(on_a->got.size(), 1u);
  EXPECT_EQ(any.got.size(), 2u);

  on_a.reset();  // removal waits for a grace period
  h.rx(a, f);
  EXPECT_EQ(any.got.size(), 3u);
  EXPECT_EQ(tap.got.size(), 3u);
}

// --- transmit
TEST_F(netdev_io, transmit_writes_an_out_of_band_tag_into_the_frame) {
  struct {
    u16 proto;
    u16 tci;
  } cases[] = {{ETH_P_8021Q, 20}, {ETH_P_8021Q, 0xe00a}, {ETH_P_8021AD, 300}};
  for (auto &c : cases) {
    struct sk_buff *skb = skb_of(a, udp_frame(kPeer));
    __vlan_hwaccel_put_tag(skb, htons(c.proto), c.tci);
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    ASSERT_EQ(h.tx(a).size(), 1u);
    sim::captured f = h.tx(a).pop();
    EXPECT_EQ(f.bytes, udp_frame(kPeer, c.tci, c.proto));
    EXPECT_FALSE(f.vlan_present);
    EXPECT_EQ(f.protocol, c.proto);
  }
  // Without a tag the bytes go as they are, with their metadata.
  struct sk_buff *skb = skb_of(a, udp_frame(kPeer));
  skb_shinfo(skb)->gso_size = 1448;
  skb_shinfo(skb)->gso_segs = 3;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)(skb_headroom(skb) + 34);
  skb->csum_offset = 16;
  EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
  sim::captured f = h.tx(a).pop();
  EXPECT_EQ(f.bytes, udp_frame(kPeer));
  EXPECT_EQ(f.gso_size, 1448);
  EXPECT_EQ(f.gso_segs, 3);
  EXPECT_EQ(f.gso_type, (unsigned)SKB_GSO_TCPV4);
  EXPECT_EQ(f.ip_summed, CHECKSUM_PARTIAL);
  EXPECT_EQ(f.csum_start, 34);
  EXPECT_EQ(f.csum_offset, 16);
}

TEST_F(netdev_io, transmit_refusals_free_the_frame) {
  // A device without a transmit operation.
  struct net_device *bare = kern::host::alloc_host_netdev(0, "bare0", ether_setup);
  bare->needs_free_netdev = true;
  bare->flags |= IFF_UP;
  {
    kern::rtnl_guard g;
    ASSERT_EQ(register_netdevice(bare), 0);
  }
  EXPECT_EQ(dev_queue_xmit(skb_of(*bare, udp_frame(kPeer))), NET_XMIT_DROP);
  EXPECT_EQ(atomic64_read(&bare->tx_dropped), 1);

  // A device that is down.
  {
    kern::rtnl_guard g;
    dev_close(&b);
  }
  EXPECT_EQ(dev_queue_xmit(skb_of(b, udp_frame(kPeer))), -ENETDOWN);
  EXPECT_TRUE(h.tx(b).empty());

  // A tag to write into a head shared with a clone needs a private copy;
  // when that cannot be had the frame is dropped with -ENOMEM and the
  // clone's bytes stay as they were.
  bytes plain = udp_frame(kPeer);
  struct sk_buff *orig = skb_of(a, plain);
  struct sk_buff *c = skb_clone(orig, GFP_ATOMIC);
  ASSERT_NE(c, nullptr);
  __vlan_hwaccel_put_tag(c, htons(ETH_P_8021Q), 20);
  long dropped = atomic64_read(&a.tx_dropped);
  h.fail_next(sim::fault::alloc_skb, 1);
  EXPECT_EQ(dev_queue_xmit(c), -ENOMEM);
  EXPECT_EQ(atomic64_read(&a.tx_dropped) - dropped, 1);
  EXPECT_TRUE(h.tx(a).empty());
  EXPECT_EQ(bytes(orig->data, skb_tail_pointer(orig)), plain);
  kfree_skb(orig);
}

// What a driver hands up besides the bytes reaches the stack as it gave it:
// the checksum state and range, the GSO size, type and segment count, a tag
// the NIC took out of the frame (priority bits included).
TEST_F(netdev_io, received_frames_carry_the_drivers_metadata) {
  const bytes f = fr::eth(kMacA, kPeer).ipv4(0x0a000001, 0x0a000002).udp(1000, 2000).payload(400).build();
  auto with = [](auto set) {
    sim::rx_opts o;
    set(o);
    return o;
  };
  struct row {
    const char *what;
    sim::rx_opts o;
  };
  const row rows[] = {
      {"plain", {}},
      {"checksum verified", with([](sim::rx_opts &o) { o.ip_summed = CHECKSUM_UNNECESSARY; })},
      {"partial checksum", with([](sim::rx_opts &o) {
         o.ip_summed = CHECKSUM_PARTIAL;
         o.csum_start = 34;
         o.csum_offset = 6;
       })},
      {"GSO", with([](sim::rx_opts &o) {
         o.ip_summed = CHECKSUM_PARTIAL;
         o.csum_start = 34;
         o.csum_offset = 6;
         o.gso_size = 100;
         o.gso_type = SKB_GSO_UDP_L4 | SKB_GSO_DODGY;
         o.gso_segs = 4;
       })},
      {"tag out of band", with([](sim::rx_opts &o) {
         o.vlan = true;
         o.vlan_tci = 0xa014;
       })},
      {"802.1ad tag out of band", with([](sim::rx_opts &o) {
         o.vlan = true;
         o.vlan_proto = ETH_P_8021AD;
         o.vlan_tci = 7;
       })},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    h.rx(a, f, c.o);
    ASSERT_EQ(h.stack(a).size(), 1u);
    sim::captured got = h.stack(a).pop();
    EXPECT_EQ(got.bytes, f);
    EXPECT_EQ(got.ip_summed, c.o.ip_summed);
    EXPECT_EQ(got.csum_start, c.o.csum_start);
    EXPECT_EQ(got.csum_offset, c.o.csum_offset);
    EXPECT_EQ(got.gso_size, c.o.gso_size);
    EXPECT_EQ(got.gso_type, c.o.gso_type);
    EXPECT_EQ(got.gso_segs, c.o.gso_segs);
    EXPECT_EQ(got.vlan_present, c.o.vlan);
    EXPECT_EQ(got.vlan_proto, c.o.vlan ? c.o.vlan_proto : 0);
    EXPECT_EQ(got.vlan_tci, c.o.vlan ? c.o.vlan_tci : 0);
  }
}

// A partial checksum whose field would lie outside the frame is no frame a
// driver could give: reported, and nothing is received.
TEST(netdev_io_rx, a_partial_checksum_outside_the_frame_is_reported) {
  std::vector<std::string> failures;
  sim::host_opts ho;
  ho.on_failure = [&](const std::string &what) { failures.push_back(what); };
  sim::host h{ho};
  struct net_device &a = h.add_dev("eth0");
  const bytes f = fr::eth(kMacA, kPeer).ipv4(0x0a000001, 0x0a000002).udp(1000, 2000).payload(10).build();
  struct row {
    u16 start, offset;
    bool ok;
  };
  for (const row &c : {row{34, 6, true}, row{50, 0, true}, row{51, 0, false}, row{34, 17, false}, row{12, 6, false}}) {
    SCOPED_TRACE(c.start + c.offset);
    failures.clear();
    sim::rx_opts o;
    o.ip_summed = CHECKSUM_PARTIAL;
    o.csum_start = c.start;
    o.csum_offset = c.offset;
    int rc = h.rx(a, f, o);
    EXPECT_EQ(failures.empty(), c.ok);
    EXPECT_EQ(h.stack(a).size(), c.ok ? 1u : 0u);
    if (!c.ok) {
      EXPECT_EQ(rc, -ENOMEM) << "nothing was received";
    }
    h.stack(a).clear();
  }
}

}  // namespace
