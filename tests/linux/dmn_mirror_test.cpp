// The daemon's mirror against the real kernel, in a private network
// namespace: what kern's devices show after the first dump, and how host
// changes reach them (each one waited for, as the mirror's thread applies it).
#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <sys/socket.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/rtnetlink.h"
#include "kern/skbuff.h"
#include "pkt_netns.h"
#include "qel_linux/dmn.h"
#include "qel_linux/pkt_io.h"

namespace {

// What a mirrored kern device shows, read under one reference.
struct seen {
  bool exists = false;
  int ifindex = 0;
  unsigned int mtu = 0;
  std::vector<uint8_t> mac;
  std::string alias;
  bool up = false, carrier = false, bridge = false;
};

// Read under RTNL, as the mirror writes: a device's address has no other lock.
seen kern_dev(const char *name) {
  seen s;
  kern::rtnl_guard rtnl;
  struct net_device *dev = __dev_get_by_name(&init_net, name);
  if (!dev) return s;
  s.exists = true;
  s.ifindex = dev->ifindex;
  s.mtu = READ_ONCE(dev->mtu);
  s.mac.assign(dev->dev_addr, dev->dev_addr + ETH_ALEN);
  char buf[IFALIASZ] = {};
  if (dev_get_alias(dev, buf, sizeof buf) > 0) s.alias = buf;
  s.up = netif_running(dev);
  s.carrier = netif_carrier_ok(dev);
  s.bridge = dev->priv_flags & IFF_EBRIDGE;
  return s;
}

// Holds the mirror's thread in its change callback while closed, so that
// the host's events pile up on its socket unread.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false, held = false;
  void pass() {
    std::unique_lock<std::mutex> l(mu);
    if (!closed) return;
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return !closed; });
    held = false;
  }
  void close() {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
  }
  bool wait_held() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return held; });
  }
  void open() {
    std::lock_guard<std::mutex> l(mu);
    closed = false;
    cv.notify_all();
  }
};

// Events the kernel dropped for rtnetlink sockets of this namespace (the
// Drops column of /proc/net/netlink, protocol 0).
unsigned long route_socket_drops() {
  std::ifstream f("/proc/net/netlink");
  std::string line;
  std::getline(f, line);
  unsigned long total = 0;
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string sk;
    unsigned long eth = 1, pid, groups, rmem, wmem, dump, locks, drops = 0;
    w >> sk >> eth >> pid >> std::hex >> groups >> std::dec >> rmem >> wmem >> dump >> locks >> drops;
    if (w && eth == 0) total += drops;
  }
  return total;
}

class dmn_mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = pkt_test::private_netns();
    if (!why.empty()) GTEST_SKIP() << why;
    static bool once = (kern::host::set_cpus(1), kern::host::net_init(), true);
    (void)once;
    // qa up but its peer down (no carrier), qb down, a bridge up without ports.
    ASSERT_EQ(pkt_test::sh("ip link add qa address 02:00:00:00:00:0a mtu 1400 type veth peer name qb address "
                           "02:00:00:00:00:0b && ip link set qa alias uplink up && ip link add qbr type bridge && "
                           "ip link set qbr up"),
              0);
    mirror_.on_change([this] { gate_.pass(); });
    ASSERT_EQ(mirror_.start(&why), 0) << why;
    started_ = true;
  }
  void TearDown() override {
    gate_.open();
    if (started_) mirror_.stop();
  }

  kern::host::thread_scope control_{-1};
  gate gate_;
  qel_linux::mirror mirror_;
  bool started_ = false;
};

TEST_F(dmn_mirror, the_first_dump_registers_each_link_as_the_host_shows_it) {
  struct link_case {
    const char *name;
    unsigned int mtu;
    std::vector<uint8_t> mac;
    const char *alias;
    bool up, carrier, bridge;
  };
  // A bridge's carrier is the host kernel's to decide (no ports: its STP
  // state); the mirror shows what rtnetlink says.
  bool bridge_carrier = pkt_test::sh("ip -o link show qbr | grep -q LOWER_UP") == 0;
  const link_case cases[] = {
      {"qa", 1400, {2, 0, 0, 0, 0, 0x0a}, "uplink", true, false, false},
      {"qb", 1500, {2, 0, 0, 0, 0, 0x0b}, "", false, false, false},
      {"qbr", 1500, {}, "", true, bridge_carrier, true},
  };
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.name);
    seen s = kern_dev(c.name);
    ASSERT_TRUE(s.exists);
    EXPECT_EQ(s.ifindex, pkt_test::ifindex(c.name));
    EXPECT_EQ(s.mtu, c.mtu);
    if (!c.mac.empty()) {
      EXPECT_EQ(s.mac, c.mac);
    }
    EXPECT_EQ(s.alias, c.alias);
    EXPECT_EQ(s.up, c.up);
    EXPECT_EQ(s.carrier, c.carrier);
    EXPECT_EQ(s.bridge, c.bridge);
  }
}

TEST_F(dmn_mirror, host_changes_reach_the_kern_devices) {
  struct change_case {
    const char *what;
    const char *cmd;
    std::function<bool()> holds;
  };
  const change_case cases[] = {
      {"mtu", "ip link set qa mtu 1300", [] { return kern_dev("qa").mtu == 1300; }},
      {"carrier with the peer up", "ip link set qb up",
       [] { return kern_dev("qa").carrier && kern_dev("qb").up && kern_dev("qb").carrier; }},
      // The host tells of an alias change only while the link is up.
      {"alias", "ip link set qa alias other", [] { return kern_dev("qa").alias == "other"; }},
      {"down", "ip link set qa down", [] { return !kern_dev("qa").up; }},
      {"address", "ip link set qa address 02:00:00:00:00:1a",
       [] { return kern_dev("qa").mac == std::vector<uint8_t>{2, 0, 0, 0, 0, 0x1a}; }},
      {"rename", "ip link set qa name qc", [] { return !kern_dev("qa").exists && kern_dev("qc").exists; }},
      {"removal", "ip link del qc", [] { return !kern_dev("qc").exists && !kern_dev("qb").exists; }},
  };
  for (const change_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(pkt_test::sh(c.cmd), 0);
    EXPECT_TRUE(pkt_test::wait_for(c.holds));
  }
  EXPECT_TRUE(kern_dev("qbr").exists);
}

TEST_F(dmn_mirror, what_the_host_changed_without_telling_is_seen_at_a_resync) {
  // An alias set on a link that is down sends no event: only a fresh dump
  // shows it, and resync() has applied it when it returns.
  ASSERT_EQ(pkt_test::sh("ip link set qb alias quiet"), 0);
  mirror_.sync_barrier();
  mirror_.resync();
  EXPECT_EQ(kern_dev("qb").alias, "quiet");
  EXPECT_EQ(kern_dev("qa").alias, "uplink");
}

TEST_F(dmn_mirror, lost_events_give_a_fresh_dump_and_nothing_older_after_it) {
  // The mirror's thread held in its callback while the host makes far more
  // changes than its socket queues: the kernel drops events, the mirror
  // sees ENOBUFS, and what it shows afterwards is the host's last state,
  // not one an older queued event tells of.
  gate_.close();
  ASSERT_EQ(pkt_test::sh("ip link set qa mtu 1301"), 0);
  ASSERT_TRUE(gate_.wait_held());
  unsigned long drops = route_socket_drops();
  std::string batch = ::testing::TempDir() + "dmn_mirror_batch_" + std::to_string(getpid());
  {
    std::ofstream b(batch);
    for (int i = 0; i < 3000; i++) b << "link set qa mtu " << 1400 + i << "\n";
  }
  ASSERT_EQ(pkt_test::sh("ip -batch " + batch), 0);
  remove(batch.c_str());
  ASSERT_EQ(pkt_test::sh("ip link set qb up"), 0);
  EXPECT_GT(route_socket_drops(), drops);  // the premise: events were lost
  gate_.open();
  EXPECT_TRUE(pkt_test::wait_for([] { return kern_dev("qa").mtu == 4399 && kern_dev("qb").up; }));
  // Whatever the thread reads after its dump is no older than the dump.
  mirror_.sync_barrier();
  EXPECT_EQ(kern_dev("qa").mtu, 4399u);
  EXPECT_TRUE(kern_dev("qb").up);
}

TEST_F(dmn_mirror, a_hooked_device_has_a_port_and_after_its_last_hook_sends_nothing) {
  // The workers' side of a hook: the first one opens the device's port (and
  // makes the interface promiscuous), a second one shares it, the last one
  // going closes it; a frame sent after that is dropped and counted, never
  // written through the closed port.
  qel_linux::workers work(1);
  work.start();
  struct net_device *dev = dev_get_by_name(&init_net, "qa");
  ASSERT_NE(dev, nullptr);
  auto promiscuity = [] { return pkt_test::out("ip -d link show qa"); };
  work.hook_changed(dev, true);
  work.hook_changed(dev, true);
  EXPECT_EQ(work.ports(), 1u);
  EXPECT_NE(promiscuity().find("promiscuity 1"), std::string::npos) << promiscuity();
  work.hook_changed(dev, false);
  EXPECT_EQ(work.ports(), 1u);
  work.hook_changed(dev, false);
  EXPECT_EQ(work.ports(), 0u);
  EXPECT_NE(promiscuity().find("promiscuity 0"), std::string::npos) << promiscuity();
  struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  memset(skb_put(skb, 60), 0, 60);
  skb->dev = dev;
  skb->protocol = htons(ETH_P_IP);
  uint64_t dropped = qel_linux::mirror_dev_tx_dropped(dev);
  EXPECT_EQ(dev->netdev_ops->ndo_start_xmit(skb, dev), NETDEV_TX_OK);
  EXPECT_EQ(qel_linux::mirror_dev_tx_dropped(dev), dropped + 1);
  dev_put(dev);
  work.stop();
}

// The row of ifname in the workers' ports file, by column name (empty when
// the file or the row is missing).
std::map<std::string, uint64_t> ports_row(const std::string &ifname) {
  std::string text;
  std::map<std::string, uint64_t> row;
  if (kern::host::proc_read(std::string("net/") + qel_linux::workers::kPortsFile, &text) != 0) return row;
  std::istringstream in(text);
  std::string header, line;
  std::getline(in, header);
  while (std::getline(in, line)) {
    std::istringstream h(header), v(line);
    std::string col, name;
    h >> col;
    v >> name;
    if (name != ifname) continue;
    uint64_t x;
    while (h >> col && v >> x) row[col] = x;
  }
  return row;
}

// Frames of `len` bytes written into qb (arriving on qa), numbered.
void write_into_qb(int n, size_t len) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = pkt_test::ifindex("qb");
  sll.sll_halen = ETH_ALEN;
  std::vector<uint8_t> f(len, 0);
  const uint8_t head[14] = {2, 0, 0, 0, 0, 0x0a, 2, 0, 0, 0, 0, 0x0b, 0x88, 0xb5};  // local experimental type
  memcpy(f.data(), head, sizeof head);
  for (int i = 0; i < n; i++) {
    memcpy(&f[14], &i, sizeof i);
    // ENOBUFS: the receiving CPU's backlog was full and the frame never
    // reached qa; it goes again once the backlog has room.
    ssize_t r;
    ASSERT_TRUE(pkt_test::wait_for([&] {
      r = sendto(fd, f.data(), f.size(), 0, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll);
      return r >= 0 || errno != ENOBUFS;
    }));
    ASSERT_EQ(r, (ssize_t)f.size()) << strerror(errno);
  }
  close(fd);
}

TEST_F(dmn_mirror, the_ports_file_counts_each_hooked_port_s_frames_both_ways) {
  ASSERT_EQ(pkt_test::sh("ip link set qb up"), 0);
  ASSERT_TRUE(pkt_test::wait_for([] { return kern_dev("qa").carrier; }));
  qel_linux::workers work(1);
  work.start();
  struct net_device *dev = dev_get_by_name(&init_net, "qa");
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(ports_row("qa").empty());  // not hooked: no row
  work.hook_changed(dev, true);
  constexpr int kIn = 37, kOut = 11;
  write_into_qb(kIn, 100);
  for (int i = 0; i < kOut; i++) {
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    memset(skb_put(skb, 60), 0, 60);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    EXPECT_EQ(dev->netdev_ops->ndo_start_xmit(skb, dev), NETDEV_TX_OK);
  }
  ASSERT_TRUE(pkt_test::wait_for([] { return ports_row("qa")["rx_frames"] >= (uint64_t)kIn; }));
  std::map<std::string, uint64_t> want = {
      {"rx_frames", kIn}, {"rx_queued", 0},    {"rx_truncated", 0}, {"rx_bad_vnet", 0}, {"rx_nomem", 0},
      {"ring_drops", 0},  {"tx_frames", kOut}, {"tx_segmented", 0}, {"tx_full", 0},     {"tx_errors", 0}};
  EXPECT_EQ(ports_row("qa"), want);
  work.hook_changed(dev, false);
  EXPECT_TRUE(ports_row("qa").empty());
  dev_put(dev);
  work.stop();
  std::string text;
  EXPECT_EQ(kern::host::proc_read("net/qel_vynad", &text), -ENOENT);  // stop() took the file away
}

TEST_F(dmn_mirror, a_full_receive_ring_s_drops_are_counted_and_kept_across_reads) {
  // Workers never started: nobody reads the port's ring, which holds a few
  // frames (two 4 KiB blocks); every frame after those the kernel drops.
  ASSERT_EQ(pkt_test::sh("ip link set qb up"), 0);
  ASSERT_TRUE(pkt_test::wait_for([] { return kern_dev("qa").carrier; }));
  qel_linux::pkt_ring_opts tiny;
  tiny.block_size = 4096;
  tiny.block_nr = 2;
  qel_linux::workers work(1, tiny);
  struct net_device *dev = dev_get_by_name(&init_net, "qa");
  ASSERT_NE(dev, nullptr);
  work.hook_changed(dev, true);
  constexpr int kFirst = 100, kMore = 25;
  write_into_qb(kFirst, 1000);
  // At most 2 blocks x 3 such frames stay in the ring.
  ASSERT_TRUE(pkt_test::wait_for([] { return ports_row("qa")["ring_drops"] >= (uint64_t)kFirst - 6; }));
  uint64_t dropped = ports_row("qa")["ring_drops"];
  EXPECT_LE(dropped, (uint64_t)kFirst);
  EXPECT_EQ(ports_row("qa")["ring_drops"], dropped);  // a read does not lose what an earlier one counted
  write_into_qb(kMore, 1000);                         // the ring is still full: each one is dropped
  EXPECT_TRUE(pkt_test::wait_for([&] { return ports_row("qa")["ring_drops"] == dropped + kMore; }))
      << ports_row("qa")["ring_drops"];
  EXPECT_EQ(ports_row("qa")["rx_frames"], 0u);
  dev_put(dev);
  work.stop();
}

TEST_F(dmn_mirror, the_daemon_s_ring_holds_a_burst_of_mtu_frames_while_its_worker_is_away) {
  // 2000 frames of 1414 bytes (3 MB, a TCP burst's worth) arrive while the
  // worker is not running; all of them reach it once it runs. pkt_io's
  // default ring holds fewer (about 1400 in 256 KiB blocks, 1024 in 2 KiB
  // slots).
  ASSERT_EQ(pkt_test::sh("ip link set qb up"), 0);
  ASSERT_TRUE(pkt_test::wait_for([] { return kern_dev("qa").carrier; }));
  qel_linux::workers work(1);
  struct net_device *dev = dev_get_by_name(&init_net, "qa");
  ASSERT_NE(dev, nullptr);
  work.hook_changed(dev, true);
  constexpr int kBurst = 2000;
  write_into_qb(kBurst, 1414);  // qa's MTU of 1400 with the Ethernet header
  EXPECT_EQ(ports_row("qa")["ring_drops"], 0u);
  work.start();
  EXPECT_TRUE(pkt_test::wait_for([] { return ports_row("qa")["rx_frames"] >= (uint64_t)kBurst; }))
      << ports_row("qa")["rx_frames"];
  EXPECT_EQ(ports_row("qa")["rx_frames"], (uint64_t)kBurst);
  EXPECT_EQ(ports_row("qa")["ring_drops"], 0u);
  dev_put(dev);
  work.stop();
}

}  // namespace
