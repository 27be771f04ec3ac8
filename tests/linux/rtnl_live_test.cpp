// The reader against the real kernel, in a network namespace of this
// process's own: a veth pair, a bridge, addresses and routes made with ip,
// dumped and compared; then changes read back as events.
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "qel_linux/rtnl_mirror.h"

namespace {

using namespace qel::rtnl;

// Copying the octets in order leaves the value in network byte order on any host, which is how
// rtnetlink carries IPv4 addresses, so it can be compared with parsed fields without conversion.
uint32_t ip(int a, int b, int c, int d) {
  uint8_t x[4] = {(uint8_t)a, (uint8_t)b, (uint8_t)c, (uint8_t)d};
  uint32_t v;
  memcpy(&v, x, 4);
  return v;
}

int sh(const std::string &cmd) { return system(cmd.c_str()); }

// The result points into s.links, so it is good only while that snapshot lives and its vector is
// left alone; null means no link has the name.
const rtnl_link *find_link(const snapshot &s, const std::string &name) {
  for (auto &l : s.links)
    if (l.name == name) return &l;
  return nullptr;
}

class rtnl_live : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    // From here the process is in an empty network namespace. The shells started by sh() inherit
    // it and netlink sockets opened later belong to it, so the host's own interfaces stay out of
    // the test.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "unshare(CLONE_NEWNET) failed: " << strerror(errno);
    ASSERT_EQ(sh("ip link set lo up && ip link add qa type veth peer name qb && ip link add qbr type bridge && "
                 "ip link set qb master qbr && ip link set qa address 02:00:00:00:00:0a mtu 1400 alias uplink up && "
                 "ip link set qb up && ip link set qbr up && "
                 "ip addr add 10.9.0.2/24 broadcast 10.9.0.255 dev qa label qa:1 && "
                 "ip route add 192.0.2.0/24 via 10.9.0.1 dev qa metric 50 && "
                 "ip route add 198.51.100.0/24 dev qa onlink via 10.20.0.1 && "
                 "ip route add 203.0.113.0/24 dev qa table 100"),
              0);
  }
};

TEST_F(rtnl_live, the_dump_shows_what_ip_made_and_events_follow_changes) {
  snapshot s;
  ASSERT_EQ(dump(&s), 0);
  // These point into s, which is not modified afterwards; the events are applied to a copy.
  const rtnl_link *qa = find_link(s, "qa"), *qb = find_link(s, "qb"), *br = find_link(s, "qbr");
  ASSERT_TRUE(qa && qb && br);
  EXPECT_EQ(qa->mtu, 1400u);
  EXPECT_EQ(qa->mac, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0x0a}));
  EXPECT_EQ(qa->alias, "uplink");
  EXPECT_EQ(qa->kind, "veth");
  EXPECT_TRUE(qa->up);
  EXPECT_TRUE(br->bridge);
  EXPECT_FALSE(qa->bridge);
  EXPECT_EQ(qb->master, br->ifindex);
  EXPECT_EQ(qa->master, 0);

  rtnl_addr want_addr{qa->ifindex, ip(10, 9, 0, 2), 24, ip(10, 9, 0, 255), "qa:1"};
  EXPECT_NE(std::find(s.addrs.begin(), s.addrs.end(), want_addr), s.addrs.end());

  // Matches on destination and table but not on prefix length, which is enough because the
  // destinations looked up here are distinct.
  auto route_to = [&](const snapshot &x, uint32_t dst, uint32_t table) -> const rtnl_route * {
    for (auto &r : x.routes)
      if (r.dst == dst && r.table == table) return &r;
    return nullptr;
  };
  const rtnl_route *via = route_to(s, ip(192, 0, 2, 0), RT_TABLE_MAIN);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->gateway, ip(10, 9, 0, 1));
  EXPECT_EQ(via->oif, qa->ifindex);
  EXPECT_EQ(via->priority, 50u);
  // ip marks a route with RTPROT_BOOT when no protocol is given on the command line.
  EXPECT_EQ(via->protocol, (unsigned)RTPROT_BOOT);
  EXPECT_TRUE(via->mirrorable());
  const rtnl_route *onl = route_to(s, ip(198, 51, 100, 0), RT_TABLE_MAIN);
  ASSERT_TRUE(onl);
  EXPECT_TRUE(onl->onlink());
  const rtnl_route *other = route_to(s, ip(203, 0, 113, 0), 100);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->mirrorable());

  // Changes, read as events until the snapshot they build matches a dump.
  events ev;
  // The socket must be open before the commands run, since the kernel does not replay
  // notifications sent before a listener subscribed.
  ASSERT_EQ(ev.open(), 0);
  ASSERT_EQ(sh("ip link set qa mtu 1300 && ip link set qa down && ip link add qc type bridge && "
               "ip addr add 10.8.0.1/24 dev qc && ip link set qc up && ip route add 192.0.2.128/25 dev qc && "
               "ip link del qbr"),
            0);
  snapshot now;
  ASSERT_EQ(dump(&now), 0);
  snapshot followed = s;
  // Takes both snapshots by value, so sorting them leaves the callers' order alone. The sort is
  // there because a dump and a run of events may hold the same objects in different orders.
  auto same = [](snapshot a, snapshot b) {
    auto key = [](snapshot &x) {
      std::sort(x.links.begin(), x.links.end(), [](auto &p, auto &q) { return p.ifindex < q.ifindex; });
      std::sort(x.addrs.begin(), x.addrs.end(),
                [](auto &p, auto &q) { return std::tie(p.ifindex, p.addr) < std::tie(q.ifindex, q.addr); });
      std::sort(x.routes.begin(), x.routes.end(), [](auto &p, auto &q) {
        return std::tie(p.table, p.dst, p.dst_len, p.priority) < std::tie(q.table, q.dst, q.dst_len, q.priority);
      });
    };
    key(a);
    key(b);
    return diff(a, b).empty();
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);  // failure guard
  while (!same(followed, now)) {
    if (std::chrono::steady_clock::now() > until) {
      std::string left;
      for (auto &c : diff(followed, now))
        left += std::to_string(c.kind) + ":" + c.link.name + "/" + std::to_string(c.addr.ifindex) + "/" +
                std::to_string(c.route.oif) + "," + std::to_string(c.route.table) + "," + std::to_string(c.route.dst) +
                " ";
      FAIL() << "events never caught up with the dump: " << left;
    }
    struct pollfd p = {ev.fd(), POLLIN, 0};
    // The result is not checked: after a second without events the loop still reads, and then goes
    // back to the comparison and the deadline.
    poll(&p, 1, 1000);
    std::vector<event> got;
    int rc = ev.read(&got);
    ASSERT_GE(rc, 0) << "event socket: " << strerror(-rc);
    for (auto &e : got) apply(&followed, e);
  }
  // Compares the first dump with the last, not the followed copy, so this checks diff on real
  // kernel data.
  auto changes = diff(s, now);
  bool saw_mtu = false, saw_down = false, saw_removed = false, saw_added = false, saw_master = false;
  for (auto &c : changes) {
    saw_mtu |= c.kind == change::link_mtu && c.link.name == "qa" && c.link.mtu == 1300;
    saw_down |= c.kind == change::link_down && c.link.name == "qa";
    saw_removed |= c.kind == change::link_removed && c.link.name == "qbr";
    saw_master |= c.kind == change::link_master && c.link.name == "qb" && c.link.master == 0;
    saw_added |= c.kind == change::link_added && c.link.name == "qc";
  }
  // On failure the flags print in the order mtu, down, removed, added, master: 11101 means that
  // only the new bridge qc was not reported.
  EXPECT_TRUE(saw_mtu && saw_down && saw_removed && saw_added && saw_master)
      << saw_mtu << saw_down << saw_removed << saw_added << saw_master;
}

}  // namespace
