// AF_PACKET ports on a real veth pair in a private network namespace (root;
// skipped otherwise): frames written on the peer arrive as sk_buffs with
// their bytes, tags out of band and the host's checksum verdict, whether
// they fit a ring slot or come through the socket's queue; a lone frame is
// ready the moment the kernel has it; slot and queue frames keep their order
// and a full queue cuts (and counts) only the large frame it refuses; a GSO
// frame (tagged or not) leaves and arrives whole; fixed-id GSO is segmented here; a partial UDP
// checksum is completed by the host at the position the vnet header gives;
// truncated frames are counted; a full socket drops and counts instead of
// blocking; the fanout group keeps a flow on one worker and delivers each
// frame once; our own transmissions do not come back.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/if_vlan.h"
#include "kern/netdevice.h"
#include "kern/skbuff.h"
#include "pkt_netns.h"
#include "qel_linux/pkt_io.h"
#include "sim/frame.h"

namespace {

namespace fr = sim::frame;
using fr::bytes;
using qel_linux::pkt_port;

constexpr fr::mac_t kMacA = fr::mac("02:00:00:00:00:0a");
constexpr fr::mac_t kMacB = fr::mac("02:00:00:00:00:0b");
constexpr fr::mac_t kOther = fr::mac("02:00:00:00:00:99");
constexpr std::uint32_t kIpA = fr::ip4("192.0.2.10");
constexpr std::uint32_t kIpB = fr::ip4("192.0.2.11");

// What a receive step handed over, copied out of the sk_buff.
struct seen {
  unsigned int worker = 0;
  struct net_device *dev = nullptr;
  bytes frame;      // from the MAC header
  bytes completed;  // frame after skb_checksum_help (a partial checksum finished)
  u16 protocol = 0;
  u8 pkt_type = 0;
  bool tag = false;
  u16 tpid = 0, tci = 0;
  u8 ip_summed = 0;
  int csum_start = -1;  // from the MAC header, for CHECKSUM_PARTIAL
  u16 csum_offset = 0;
  unsigned int gso_size = 0, gso_type = 0, gso_segs = 0;
};

struct collector {
  std::vector<seen> got;
  unsigned int worker = 0;
};

void collect(void *ctx, struct sk_buff *skb) {
  auto *c = static_cast<collector *>(ctx);
  seen s;
  s.worker = c->worker;
  s.dev = skb->dev;
  unsigned char *mac = skb_mac_header(skb);
  s.frame.assign(mac, skb_tail_pointer(skb));
  s.protocol = ntohs(skb->protocol);
  s.pkt_type = skb->pkt_type;
  s.tag = skb_vlan_tag_present(skb);
  s.tpid = ntohs(skb->vlan_proto);
  s.tci = skb_vlan_tag_get(skb);
  s.ip_summed = skb->ip_summed;
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    s.csum_start = (int)(skb->head + skb->csum_start - mac);
    s.csum_offset = skb->csum_offset;
  }
  s.gso_size = skb_shinfo(skb)->gso_size;
  s.gso_type = skb_shinfo(skb)->gso_type;
  s.gso_segs = skb_shinfo(skb)->gso_segs;
  // Finish a partial checksum on a copy (the stack refuses it on GSO frames).
  struct sk_buff *copy = skb_copy(skb, GFP_ATOMIC);
  skb_gso_reset(copy);
  EXPECT_EQ(skb_checksum_help(copy), 0);
  s.completed.assign(skb_mac_header(copy), skb_tail_pointer(copy));
  kfree_skb(copy);
  c->got.push_back(std::move(s));
  kfree_skb(skb);
}

// The pseudo-header sum a sender leaves in the checksum field of a
// CHECKSUM_PARTIAL IPv4 frame (folded, not complemented).
u16 pseudo_sum(const bytes &f, size_t ip_off) {
  size_t ihl = (f[ip_off] & 0x0f) * 4u;
  u32 l4len = (u32)(f[ip_off + 2] << 8 | f[ip_off + 3]) - (u32)ihl;
  u32 sum = fr::csum_add(fr::view(f).subspan(ip_off + 12, 8)) + f[ip_off + 9] + l4len;
  return (u16)~fr::csum_fold(sum);
}

struct ports {
  std::vector<pkt_port *> open;
  ~ports() {
    for (auto *p : open) qel_linux::pkt_port_close(p);
  }
};

class afp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = pkt_test::private_netns();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(pkt_test::sh("ip link add qa address 02:00:00:00:00:0a type veth peer name qb address "
                           "02:00:00:00:00:0b && ip link set qa up && ip link set qb up"),
              0);
    ASSERT_TRUE(pkt_test::wait_for([] {
      return pkt_test::sh("ip -o link show qa | grep -q 'state UP' && ip -o link show qb | grep -q 'state UP'") == 0;
    }));
    ifa_ = pkt_test::ifindex("qa");
    ifb_ = pkt_test::ifindex("qb");
    ASSERT_GT(ifa_, 0);
    ASSERT_GT(ifb_, 0);
    dev_a_ = make_dev(ifa_, kMacA);
    dev_b_ = make_dev(ifb_, kMacB);
  }
  void TearDown() override {
    if (dev_a_) free_netdev(dev_a_);
    if (dev_b_) free_netdev(dev_b_);
    if (raw_ >= 0) close(raw_);
  }

  static struct net_device *make_dev(int ifindex, fr::mac_t mac) {
    struct net_device *d = alloc_etherdev(0);
    d->ifindex = ifindex;
    std::memcpy(d->dev_addr, mac.data(), ETH_ALEN);
    return d;
  }

  pkt_port *open(int ifindex, unsigned int workers = 1, qel_linux::pkt_ring_opts o = {}) {
    pkt_port *p = nullptr;
    int err = qel_linux::pkt_port_open(ifindex, workers, (u16)ifindex, o, &p);
    EXPECT_EQ(err, 0) << strerror(-err);
    if (p) ports_.open.push_back(p);
    return p;
  }

  // Writes a frame on qb with a plain AF_PACKET socket (the peer's side).
  void write_on_b(const bytes &f) {
    if (raw_ < 0) raw_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = ifb_;
    sll.sll_halen = ETH_ALEN;
    ASSERT_EQ(sendto(raw_, f.data(), f.size(), 0, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)),
              (ssize_t)f.size())
        << strerror(errno);
  }

  // Runs receive steps on every worker of p until cond holds.
  template <class F>
  bool pump(pkt_port *p, struct net_device *dev, std::vector<collector> &c, F cond) {
    c.resize(qel_linux::pkt_port_workers(p));
    return pkt_test::wait_for([&] {
      std::vector<struct pollfd> fds;
      for (unsigned int w = 0; w < c.size(); w++) fds.push_back({qel_linux::pkt_port_fd(p, w), POLLIN, 0});
      poll(fds.data(), fds.size(), 10);
      for (unsigned int w = 0; w < c.size(); w++) {
        c[w].worker = w;
        qel_linux::pkt_port_rx(p, w, dev, collect, &c[w]);
      }
      return cond();
    });
  }
  bool pump1(pkt_port *p, struct net_device *dev, collector &c, size_t n) {
    std::vector<collector> v(1);
    bool ok = pump(p, dev, v, [&] { return v[0].got.size() >= n; });
    c = std::move(v[0]);
    return ok;
  }

  // Writes f on qb and expects it, alone, from p's next receive steps.
  void expect_through(pkt_port *p, const bytes &f) {
    write_on_b(f);
    collector got;
    ASSERT_TRUE(pump1(p, dev_a_, got, 1));
    ASSERT_EQ(got.got.size(), 1u);
    EXPECT_EQ(got.got[0].frame, f);
  }
  // Closes the last port opened, now: the next case's port must not share
  // its fanout group.
  void close_last(pkt_port *p) {
    ports_.open.pop_back();
    qel_linux::pkt_port_close(p);
  }

  // An sk_buff to transmit: data at the MAC header, 64 bytes of headroom.
  static struct sk_buff *skb_of(const bytes &f, struct net_device *dev) {
    struct sk_buff *skb = alloc_skb((unsigned int)f.size() + 64, GFP_ATOMIC);
    skb_reserve(skb, 64);
    skb_put_data(skb, f.data(), (unsigned int)f.size());
    skb->dev = dev;
    skb->protocol = htons((u16)(f[12] << 8 | f[13]));
    skb_reset_mac_header(skb);
    return skb;
  }

  // A plain packet socket on qa, bound before any port: the kernel hands
  // each received frame to it after the ports' fanout groups (a device's
  // taps are walked newest first), so once it has a frame the ports have
  // it too.
  int witness_on_a() {
    int w = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (w < 0) return -1;
    struct timeval guard = {30, 0};  // against a hang only: a frame comes or the test fails
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifa_;
    if (setsockopt(w, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard) ||
        bind(w, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll)) {
      close(w);
      return -1;
    }
    return w;
  }
  // Reads the witness until f has come (its last 20 bytes: the witness
  // reads a tag out of band, the rest as sent); false on the guard.
  static bool witness_saw(int witness, const bytes &f) {
    unsigned char buf[2048];
    for (;;) {
      ssize_t n = recv(witness, buf, sizeof buf, 0);
      if (n <= 20) return false;
      if (std::memcmp(buf + n - 20, f.data() + f.size() - 20, 20) == 0) return true;
    }
  }

  kern::host::thread_scope control_;
  ports ports_;
  int ifa_ = 0, ifb_ = 0, raw_ = -1;
  struct net_device *dev_a_ = nullptr, *dev_b_ = nullptr;
};

TEST_F(afp, frames_written_on_the_peer_arrive_with_their_bytes) {
  struct rx_case {
    const char *name;
    bytes sent;
    bytes bytes_in_skb;  // what the skb holds from its MAC header
    u16 protocol;
    u8 pkt_type;
    bool tag;
    u16 tpid, tci;
  };
  auto udp = [](fr::mac_t dst) { return fr::eth(dst, kMacB).ipv4(kIpB, kIpA).udp(1000, 2000).payload(64).build(); };
  bytes tagged = fr::eth(kMacA, kMacB).vlan(20, {.pcp = 3}).ipv4(kIpB, kIpA).udp(1, 2).payload(64).build();
  bytes qinq = fr::eth(kMacA, kMacB).qinq(100).vlan(20).ipv4(kIpB, kIpA).udp(1, 2).payload(64).build();
  auto untag = [](bytes f) {
    f.erase(f.begin() + 12, f.begin() + 16);
    return f;
  };
  bytes arp = fr::eth(fr::mac("ff:ff:ff:ff:ff:ff"), kMacB, 0x0806).payload(28).pad_to(60).build();
  bytes big = fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(3, 4).payload(1472).build();
  // Larger than a ring slot: these come whole through the socket's queue.
  bytes jumbo = fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(5, 6).payload(4000).build();
  bytes jumbo_tagged = fr::eth(kMacA, kMacB).vlan(30, {.pcp = 5}).ipv4(kIpB, kIpA).udp(5, 6).payload(4000).build();
  bytes jumbo_qinq = fr::eth(kMacA, kMacB).qinq(200).vlan(30).ipv4(kIpB, kIpA).udp(5, 6).payload(4000).build();
  bytes jumbo_other = fr::eth(kOther, kMacB).ipv4(kIpB, kIpA).udp(5, 6).payload(4000).build();
  std::vector<rx_case> cases = {
      {"udp", udp(kMacA), udp(kMacA), 0x0800, PACKET_HOST, false, 0, 0},
      {"other_host", udp(kOther), udp(kOther), 0x0800, PACKET_OTHERHOST, false, 0, 0},
      {"tag", tagged, untag(tagged), 0x0800, PACKET_HOST, true, 0x8100, 0x6014},
      {"qinq_outer_tag", qinq, untag(qinq), 0x8100, PACKET_HOST, true, 0x88a8, 100},
      {"arp_broadcast", arp, arp, 0x0806, PACKET_BROADCAST, false, 0, 0},
      {"mtu_sized", big, big, 0x0800, PACKET_HOST, false, 0, 0},
      {"jumbo", jumbo, jumbo, 0x0800, PACKET_HOST, false, 0, 0},
      {"jumbo_tag", jumbo_tagged, untag(jumbo_tagged), 0x0800, PACKET_HOST, true, 0x8100, 0xa01e},
      {"jumbo_qinq_outer_tag", jumbo_qinq, untag(jumbo_qinq), 0x8100, PACKET_HOST, true, 0x88a8, 200},
      {"jumbo_other_host", jumbo_other, jumbo_other, 0x0800, PACKET_OTHERHOST, false, 0, 0},
  };
  constexpr size_t kQueued = 4;
  ASSERT_EQ(pkt_test::sh("ip link set qa mtu 9000 && ip link set qb mtu 9000"), 0);
  pkt_port *pa = open(ifa_);
  ASSERT_NE(pa, nullptr);
  std::optional<u8> first_summed;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_on_b(c.sent);
    collector got;
    ASSERT_TRUE(pump1(pa, dev_a_, got, 1));
    ASSERT_EQ(got.got.size(), 1u);
    const seen &s = got.got[0];
    EXPECT_EQ(s.frame, c.bytes_in_skb);
    EXPECT_EQ(s.dev, dev_a_);
    EXPECT_EQ(s.protocol, c.protocol);
    EXPECT_EQ(s.pkt_type, c.pkt_type);
    ASSERT_EQ(s.tag, c.tag);
    if (c.tag) {
      EXPECT_EQ(s.tpid, c.tpid);
      EXPECT_EQ(s.tci, c.tci);
    }
    EXPECT_NE(s.ip_summed, CHECKSUM_PARTIAL);
    // The host's checksum verdict is the same whichever way the frame came.
    EXPECT_EQ(s.ip_summed, first_summed.value_or(s.ip_summed));
    if (!first_summed) first_summed = s.ip_summed;
  }
  EXPECT_EQ(qel_linux::pkt_port_counters(pa).rx_frames.load(), cases.size());
  EXPECT_EQ(qel_linux::pkt_port_counters(pa).rx_queued.load(), kQueued);
  EXPECT_EQ(qel_linux::pkt_port_counters(pa).rx_truncated.load(), 0u);
}

// A frame the kernel has put into the ring is ready at once: poll reports
// it and a receive step takes it, with nothing else (no timer, no further
// frame) having to happen first. "The kernel has it" is seen through the
// witness (witness_on_a).
TEST_F(afp, a_lone_frame_is_ready_the_moment_the_kernel_has_it) {
  int witness = witness_on_a();
  ASSERT_GE(witness, 0);
  pkt_port *pa = open(ifa_);
  ASSERT_NE(pa, nullptr);
  int fd = qel_linux::pkt_port_fd(pa, 0);
  // One at a time, each alone in the ring; a tagged one too (its tag is
  // in the slot's header).
  const bytes frames[] = {fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(40, 41).payload(18).build(),
                          fr::eth(kMacA, kMacB).vlan(20).ipv4(kIpB, kIpA).udp(42, 43).payload(18).build(),
                          fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(44, 45).payload(900).build()};
  for (const bytes &f : frames) {
    write_on_b(f);
    ASSERT_TRUE(witness_saw(witness, f));
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    collector got;
    EXPECT_EQ(qel_linux::pkt_port_rx(pa, 0, dev_a_, collect, &got), 1u);
    ASSERT_EQ(got.got.size(), 1u);
    bytes want = f;
    if (got.got[0].tag) want.erase(want.begin() + 12, want.begin() + 16);
    EXPECT_EQ(got.got[0].frame, want);
  }
  close(witness);
}

// Frames that fit a slot and frames that come through the queue are handed
// over in the order they arrived.
TEST_F(afp, slot_and_queue_frames_keep_their_order) {
  ASSERT_EQ(pkt_test::sh("ip link set qa mtu 9000 && ip link set qb mtu 9000"), 0);
  pkt_port *pa = open(ifa_);
  ASSERT_NE(pa, nullptr);
  const size_t sizes[] = {3000, 3000, 100, 5000, 100, 100, 2500, 8000, 60, 3000};
  std::vector<bytes> sent;
  for (u16 i = 0; i < (u16)std::size(sizes); i++)
    sent.push_back(fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(i, 7).payload(sizes[i]).build());
  for (const bytes &f : sent) write_on_b(f);
  collector got;
  ASSERT_TRUE(pump1(pa, dev_a_, got, sent.size()));
  ASSERT_EQ(got.got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(got.got[i].frame, sent[i]) << "frame " << i;
  EXPECT_EQ(qel_linux::pkt_port_counters(pa).rx_queued.load(), 6u);
}

// The queue holds what the receive buffer allows: beyond it, a large frame
// arrives cut, is counted and dropped, and neither the frames around it nor
// the next large one are lost.
TEST_F(afp, large_frames_beyond_the_receive_buffer_are_counted_not_mixed_up) {
  ASSERT_EQ(pkt_test::sh("ip link set qa mtu 9000 && ip link set qb mtu 9000"), 0);
  qel_linux::pkt_ring_opts o;
  o.rcvbuf = 1;  // the kernel's minimum: one large frame at a time
  pkt_port *pa = open(ifa_, 1, o);
  ASSERT_NE(pa, nullptr);
  auto frame = [](u16 port, size_t n) {
    return fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(port, 8).payload(n).build();
  };
  bytes big1 = frame(1, 6000), big2 = frame(2, 6000), small = frame(3, 50), big3 = frame(4, 6000);
  // Nothing is read in between: big1 fills the buffer, big2 finds it full.
  write_on_b(big1);
  write_on_b(big2);
  write_on_b(small);
  collector got;
  ASSERT_TRUE(pump1(pa, dev_a_, got, 2));
  ASSERT_EQ(got.got.size(), 2u);
  EXPECT_EQ(got.got[0].frame, big1);
  EXPECT_EQ(got.got[1].frame, small);
  write_on_b(big3);  // the buffer is empty again
  collector more;
  ASSERT_TRUE(pump1(pa, dev_a_, more, 1));
  ASSERT_EQ(more.got.size(), 1u);
  EXPECT_EQ(more.got[0].frame, big3);
  auto &ctr = qel_linux::pkt_port_counters(pa);
  EXPECT_EQ(ctr.rx_truncated.load(), 1u);
  EXPECT_EQ(ctr.rx_queued.load(), 2u);
  EXPECT_EQ(ctr.rx_frames.load(), 3u);
}

TEST_F(afp, gso_frame_leaves_and_arrives_as_one_gso_frame) {
  constexpr u16 kMss = 1448;
  bytes f = fr::eth(kMacB, kMacA)
                .ipv4(kIpA, kIpB, {.id = 9, .df = true})
                .tcp(5000, 80, {.seq = 1})
                .payload(20 * kMss)
                .build();
  ASSERT_GT(f.size(), 29000u);
  u16 ps = pseudo_sum(f, 14);
  bytes wire = f;
  wire[14 + 20 + 16] = (u8)(ps >> 8);
  wire[14 + 20 + 17] = (u8)ps;
  pkt_port *pa = open(ifa_), *pb = open(ifb_);
  ASSERT_TRUE(pa && pb);

  // Far larger than a ring slot: it comes through the socket's queue, its
  // vnet header and tag beside it as a slot's would be.
  struct gso_case {
    const char *name;
    u16 tag;  // 0: none
  };
  const gso_case cases[] = {{"untagged", 0}, {"tagged", 0x4014}};
  std::uint64_t queued = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct sk_buff *skb = skb_of(wire, dev_a_);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb_headroom(skb) + 34);
    skb->csum_offset = 16;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skb_shinfo(skb)->gso_size = kMss;
    if (c.tag) __vlan_hwaccel_put_tag(skb, htons(ETH_P_8021Q), c.tag);
    ASSERT_EQ(qel_linux::pkt_port_xmit(pa, skb), 0);

    collector got;
    ASSERT_TRUE(pump1(pb, dev_b_, got, 1));
    ASSERT_EQ(got.got.size(), 1u);
    const seen &s = got.got[0];
    EXPECT_EQ(s.frame, wire);  // one frame, the bytes as sent
    ASSERT_EQ(s.tag, c.tag != 0);
    if (c.tag) {
      EXPECT_EQ(s.tpid, 0x8100);
      EXPECT_EQ(s.tci, c.tag);
    }
    EXPECT_EQ(s.gso_size, kMss);
    EXPECT_EQ(s.gso_type, (unsigned)(SKB_GSO_TCPV4 | SKB_GSO_DODGY));
    EXPECT_EQ(s.gso_segs, 0u);
    EXPECT_EQ(s.ip_summed, CHECKSUM_PARTIAL);
    EXPECT_EQ(s.csum_start, 34);
    EXPECT_EQ(s.csum_offset, 16);
    EXPECT_EQ(s.completed, f);  // the checksum finished where the header says
    EXPECT_EQ(qel_linux::pkt_port_counters(pb).rx_queued.load(), ++queued);
  }
  EXPECT_EQ(qel_linux::pkt_port_counters(pa).tx_frames.load(), 2u);
}

TEST_F(afp, fixed_id_gso_is_segmented_before_sending) {
  constexpr u16 kMss = 1000;
  bytes data(3 * kMss - 10);
  for (size_t i = 0; i < data.size(); i++) data[i] = (u8)(i * 7);
  auto seg = [&](size_t i) {
    size_t off = i * kMss, n = std::min<size_t>(kMss, data.size() - off);
    return fr::eth(kMacB, kMacA)
        .ipv4(kIpA, kIpB, {.id = 77, .df = true})
        .tcp(5000, 80, {.seq = (u32)(100 + off)})
        .payload(fr::view(data).subspan(off, n))
        .build();
  };
  bytes whole =
      fr::eth(kMacB, kMacA).ipv4(kIpA, kIpB, {.id = 77, .df = true}).tcp(5000, 80, {.seq = 100}).payload(data).build();
  pkt_port *pa = open(ifa_), *pb = open(ifb_);
  ASSERT_TRUE(pa && pb);
  struct sk_buff *skb = skb_of(whole, dev_a_);
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_TCP_FIXEDID;
  skb_shinfo(skb)->gso_size = kMss;
  ASSERT_EQ(qel_linux::pkt_port_xmit(pa, skb), 0);
  collector got;
  ASSERT_TRUE(pump1(pb, dev_b_, got, 3));
  ASSERT_EQ(got.got.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(got.got[i].frame, seg(i)) << "segment " << i;  // the same id in each, checksums complete
    EXPECT_EQ(got.got[i].gso_size, 0u);
  }
  EXPECT_EQ(qel_linux::pkt_port_counters(pa).tx_segmented.load(), 1u);
  EXPECT_EQ(qel_linux::pkt_port_counters(pa).tx_frames.load(), 3u);
}

TEST_F(afp, partial_udp_checksum_is_completed_by_the_host) {
  struct tx_case {
    const char *name;
    bool offload;  // qa's tx checksumming: off, the host finishes it; on, it arrives partial
    bool tag;
  };
  const tx_case cases[] = {{"software", false, false},
                           {"software_behind_a_tag", false, true},
                           {"offloaded", true, false},
                           {"offloaded_behind_a_tag", true, true}};
  pkt_port *pb = open(ifb_);
  ASSERT_NE(pb, nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pkt_test::sh(std::string("ethtool -K qa tx ") + (c.offload ? "on" : "off") + " >/dev/null"), 0);
    pkt_port *pa = open(ifa_);
    ASSERT_NE(pa, nullptr);
    bytes f = fr::eth(kMacB, kMacA).ipv4(kIpA, kIpB).udp(7000, 7001).payload(333).build();
    u16 ps = pseudo_sum(f, 14);
    bytes wire = f;
    wire[14 + 20 + 6] = (u8)(ps >> 8);
    wire[14 + 20 + 7] = (u8)ps;
    struct sk_buff *skb = skb_of(wire, dev_a_);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb_headroom(skb) + 34);
    skb->csum_offset = 6;
    if (c.tag) __vlan_hwaccel_put_tag(skb, htons(ETH_P_8021Q), 20);
    ASSERT_EQ(qel_linux::pkt_port_xmit(pa, skb), 0);

    collector got;
    ASSERT_TRUE(pump1(pb, dev_b_, got, 1));
    ASSERT_EQ(got.got.size(), 1u);
    const seen &s = got.got[0];
    EXPECT_EQ(s.tag, c.tag);  // written into the frame, moved out of band again by the receiver
    if (c.tag) {
      EXPECT_EQ(s.tci, 20);
    }
    if (c.offload) {
      EXPECT_EQ(s.ip_summed, CHECKSUM_PARTIAL);
      EXPECT_EQ(s.csum_start, 34);
      EXPECT_EQ(s.frame, wire);
    } else {
      EXPECT_NE(s.ip_summed, CHECKSUM_PARTIAL);
      EXPECT_EQ(s.frame, f);
      EXPECT_TRUE(fr::l4_csum_ok(s.frame, 14));
    }
    EXPECT_EQ(s.completed, f);

    // Our own transmission did not come back to qa's ring: a frame from
    // the peer after it is the first qa sees.
    ASSERT_NO_FATAL_FAILURE(expect_through(pa, fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(9, 9).payload(10).build()));
    close_last(pa);
  }
}

TEST_F(afp, truncated_frame_is_dropped_and_counted) {
  pkt_port *pa = open(ifa_);
  ASSERT_NE(pa, nullptr);
  // A filter that keeps 100 bytes of each frame: longer ones arrive cut.
  struct sock_filter keep100[] = {{BPF_RET | BPF_K, 0, 0, 100}};
  struct sock_fprog prog = {1, keep100};
  ASSERT_EQ(setsockopt(qel_linux::pkt_port_fd(pa, 0), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)), 0);
  bytes longer = fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(1, 2).payload(300).build();
  bytes fits = fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(1, 2).payload(40).build();
  ASSERT_LE(fits.size(), 100u);
  write_on_b(longer);
  write_on_b(fits);
  collector got;
  ASSERT_TRUE(pump1(pa, dev_a_, got, 1));
  ASSERT_EQ(got.got.size(), 1u);
  EXPECT_EQ(got.got[0].frame, fits);
  EXPECT_EQ(qel_linux::pkt_port_counters(pa).rx_truncated.load(), 1u);
  EXPECT_EQ(qel_linux::pkt_port_counters(pa).rx_frames.load(), 1u);
}

TEST_F(afp, full_socket_drops_and_counts_instead_of_blocking) {
  // A qdisc that holds what is queued (8 kbit/s) keeps the socket's send
  // buffer charged until it refuses more (EAGAIN), or refuses itself once
  // its own limit is reached (ENOBUFS).
  struct full_case {
    const char *name;
    int sndbuf;
    int qdisc_limit;
  };
  const full_case cases[] = {{"send_buffer_full", 4096, 1000000}, {"queue_full", 1 << 20, 3000}};
  bytes f = fr::eth(kMacB, kMacA).ipv4(kIpA, kIpB).udp(1, 2).payload(1000).build();
  constexpr int kEach = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        pkt_test::sh("tc qdisc replace dev qa root tbf rate 8kbit burst 1600 limit " + std::to_string(c.qdisc_limit)),
        0);
    qel_linux::pkt_ring_opts o;
    o.sndbuf = c.sndbuf;
    pkt_port *pa = open(ifa_, 1, o);
    ASSERT_NE(pa, nullptr);
    int refused = 0;
    for (int i = 0; i < kEach; i++) {
      int rc = qel_linux::pkt_port_xmit(pa, skb_of(f, dev_a_));
      if (rc == -ENOBUFS) refused++;
      else EXPECT_EQ(rc, 0);
    }
    EXPECT_GT(refused, kEach / 2);
    {
      qel_linux::pkt_tx_batch batch;  // a worker's way: queued now, sent at the flush
      for (int i = 0; i < kEach; i++) EXPECT_EQ(qel_linux::pkt_port_xmit(pa, skb_of(f, dev_a_)), 0);
    }
    auto &ctr = qel_linux::pkt_port_counters(pa);
    EXPECT_GT(ctr.tx_full.load(), (unsigned)refused + kEach / 2);  // the batch found it full too
    EXPECT_EQ(ctr.tx_errors.load(), 0u);
    EXPECT_EQ(ctr.tx_frames.load() + ctr.tx_full.load(), 2u * kEach);
  }
}

TEST_F(afp, ring_blocks_are_given_back_and_reused) {
  // Twenty frames, one at a time, go round a ring of eight or four slots
  // more than twice; slots that do not fill a block leave a gap at its end
  // that the walk steps over.
  struct ring_case {
    const char *name;
    unsigned int block_size, frame_size;
  };
  const ring_case cases[] = {{"four_slots_a_block", 8192, 2048}, {"two_slots_and_a_gap_a_block", 8192, 3072}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    qel_linux::pkt_ring_opts o;
    o.block_size = c.block_size;
    o.frame_size = c.frame_size;
    o.block_nr = 2;
    pkt_port *pa = open(ifa_, 1, o);
    ASSERT_NE(pa, nullptr);
    for (u16 i = 0; i < 20; i++) {
      SCOPED_TRACE(i);
      ASSERT_NO_FATAL_FAILURE(
          expect_through(pa, fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(i, 2).payload(100).build()));
    }
    close_last(pa);
  }
}

// A receive step takes at most max_frames; the rest wait in the ring, in
// order, for the next step.
TEST_F(afp, a_receive_step_takes_at_most_max_frames) {
  int witness = witness_on_a();
  ASSERT_GE(witness, 0);
  pkt_port *pa = open(ifa_);
  ASSERT_NE(pa, nullptr);
  std::vector<bytes> sent;
  for (u16 i = 0; i < 5; i++) {
    sent.push_back(fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(i, 9).payload(30).build());
    write_on_b(sent.back());
  }
  ASSERT_TRUE(witness_saw(witness, sent.back()));  // all five are in the ring
  collector got;
  EXPECT_EQ(qel_linux::pkt_port_rx(pa, 0, dev_a_, collect, &got, 2), 2u);
  EXPECT_EQ(got.got.size(), 2u);
  EXPECT_EQ(qel_linux::pkt_port_rx(pa, 0, dev_a_, collect, &got, 2), 2u);
  EXPECT_EQ(qel_linux::pkt_port_rx(pa, 0, dev_a_, collect, &got, 2), 1u);
  EXPECT_EQ(qel_linux::pkt_port_rx(pa, 0, dev_a_, collect, &got, 2), 0u);
  ASSERT_EQ(got.got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(got.got[i].frame, sent[i]) << "frame " << i;
  close(witness);
}

// What a worker sends while it handles a receive step leaves when the step
// ends, not when its batch scope does.
TEST_F(afp, what_a_receive_step_sends_leaves_when_the_step_ends) {
  int on_b = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  ASSERT_GE(on_b, 0);
  int one = 1;
  ASSERT_EQ(setsockopt(on_b, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one), 0);
  struct timeval guard = {10, 0};  // against a hang only
  ASSERT_EQ(setsockopt(on_b, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard), 0);
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifb_;
  ASSERT_EQ(bind(on_b, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll), 0);
  pkt_port *pa = open(ifa_);
  ASSERT_NE(pa, nullptr);
  struct echo {
    pkt_port *port;
    bytes answer;
  } e{pa, fr::eth(kMacB, kMacA).ipv4(kIpA, kIpB).udp(2, 1).payload(40).build()};
  qel_linux::pkt_tx_batch batch;  // as a worker runs
  write_on_b(fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(1, 2).payload(40).build());
  unsigned int handled = 0;
  ASSERT_TRUE(pkt_test::wait_for([&] {
    struct pollfd p = {qel_linux::pkt_port_fd(pa, 0), POLLIN, 0};
    poll(&p, 1, 10);
    handled += qel_linux::pkt_port_rx(
        pa, 0, dev_a_,
        [](void *ctx, struct sk_buff *skb) {
          auto *e = static_cast<echo *>(ctx);
          EXPECT_EQ(qel_linux::pkt_port_xmit(e->port, skb_of(e->answer, skb->dev)), 0);
          kfree_skb(skb);
        },
        &e);
    return handled > 0;
  }));
  unsigned char buf[2048];
  ssize_t n = recv(on_b, buf, sizeof buf, 0);
  ASSERT_GT(n, 0) << strerror(errno);
  EXPECT_EQ(bytes(buf, buf + n), e.answer);
  close(on_b);
}

// A larger frame's slot whose frame is gone from the socket's queue (read
// by somebody else) counts one lost frame; the frames after it arrive.
TEST_F(afp, a_queued_frame_gone_from_the_queue_is_counted_and_the_next_arrive) {
  ASSERT_EQ(pkt_test::sh("ip link set qa mtu 9000 && ip link set qb mtu 9000"), 0);
  pkt_port *pa = open(ifa_);
  ASSERT_NE(pa, nullptr);
  int fd = qel_linux::pkt_port_fd(pa, 0);
  write_on_b(fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(1, 2).payload(4000).build());
  unsigned char buf[9100];
  ASSERT_TRUE(pkt_test::wait_for([&] { return recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 4000; }));
  ASSERT_NO_FATAL_FAILURE(expect_through(pa, fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(3, 4).payload(50).build()));
  auto &ctr = qel_linux::pkt_port_counters(pa);
  EXPECT_EQ(ctr.rx_truncated.load(), 1u);
  EXPECT_EQ(ctr.rx_frames.load(), 1u);
}

TEST_F(afp, fanout_keeps_each_flow_on_one_worker_and_delivers_once) {
  constexpr unsigned kWorkers = 4, kFlows = 13, kPer = 6;  // 13: no round-robin lands a flow on one worker
  pkt_port *pa = open(ifa_, kWorkers);
  ASSERT_NE(pa, nullptr);
  for (unsigned i = 0; i < kPer; i++)
    for (unsigned fl = 0; fl < kFlows; fl++)
      write_on_b(fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp((u16)(10000 + fl), 53).payload(20).build());
  bytes marker = fr::eth(kMacA, kMacB).ipv4(kIpB, kIpA).udp(9, 9).payload(21).build();
  write_on_b(marker);
  std::vector<collector> c;
  auto total = [&] {
    size_t n = 0;
    for (auto &w : c) n += w.got.size();
    return n;
  };
  auto marker_seen = [&] {
    for (auto &w : c)
      for (auto &s : w.got)
        if (s.frame == marker) return true;
    return false;
  };
  ASSERT_TRUE(pump(pa, dev_a_, c, [&] { return marker_seen() && total() >= kFlows * kPer + 1; }));
  EXPECT_EQ(total(), kFlows * kPer + 1);
  std::map<u16, std::set<unsigned>> workers_of;
  for (auto &w : c)
    for (auto &s : w.got) workers_of[(u16)(s.frame[34] << 8 | s.frame[35])].insert(s.worker);
  for (unsigned fl = 0; fl < kFlows; fl++) EXPECT_EQ(workers_of[(u16)(10000 + fl)].size(), 1u) << "flow " << fl;
  std::set<unsigned> used;
  for (auto &[port, ws] : workers_of) used.insert(ws.begin(), ws.end());
  EXPECT_GT(used.size(), 1u);  // spread over more than one worker
}

TEST(afp_open, bad_options_are_refused_and_nothing_is_left) {
  kern::host::thread_scope control;
  qel_linux::pkt_port *p = reinterpret_cast<qel_linux::pkt_port *>(1);
  qel_linux::pkt_ring_opts odd;
  odd.frame_size = 2056 + 4;  // not a multiple of TPACKET_ALIGNMENT
  qel_linux::pkt_ring_opts small;
  small.block_size = 1000;  // not a whole page
  EXPECT_EQ(qel_linux::pkt_port_open(1, 0, 1, {}, &p), -EINVAL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(qel_linux::pkt_port_open(1, 65, 1, {}, &p), -EINVAL);
  EXPECT_EQ(qel_linux::pkt_port_open(0, 1, 1, {}, &p), -EINVAL);
  EXPECT_EQ(qel_linux::pkt_port_open(1, 1, 1, odd, &p), -EINVAL);
  EXPECT_EQ(qel_linux::pkt_port_open(1, 1, 1, small, &p), -EINVAL);
}

TEST_F(afp, open_on_a_missing_device_fails_cleanly) {
  pkt_port *p = nullptr;
  EXPECT_EQ(qel_linux::pkt_port_open(ifa_ + ifb_ + 100, 2, 7, {}, &p), -ENODEV);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
