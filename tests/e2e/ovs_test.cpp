// The private Open vSwitch the interoperation suite runs its peers on.
#include "e2e/ovs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using e2e::netns;

// Two hosts joined by a bridge of a private switch in a third namespace: a
// ping crosses it, and nothing of the switch outlives it.
TEST(ovs, a_private_switch_bridges_two_namespaces_and_leaves_nothing_behind) {
  std::string why = e2e::netns_unavailable();
  if (why.empty()) why = e2e::ovs_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  netns a("a"), b("b"), sw("sw");
  ASSERT_TRUE(e2e::veth(a, "eth0", sw, "pa") && e2e::veth(b, "eth0", sw, "pb"));
  ASSERT_TRUE(a.run("ip addr add 10.9.0.1/24 dev eth0 && ip link set eth0 up").ok());
  ASSERT_TRUE(b.run("ip addr add 10.9.0.2/24 dev eth0 && ip link set eth0 up").ok());
  ASSERT_TRUE(sw.run("ip link set pa up && ip link set pb up").ok());
  std::string dir;
  pid_t vswitchd = 0;
  {
    e2e::ovs s(sw);
    ASSERT_EQ(s.start(), "");
    dir = s.dir();
    ASSERT_TRUE(s.add_port_guard({"pa", "pb"}).ok());
    e2e::result r = s.vsctl("add-br br0 -- set bridge br0 datapath_type=netdev -- add-port br0 pa -- add-port br0 pb");
    ASSERT_TRUE(r.ok()) << r.out << s.log();
    e2e::result ping = a.run("ping -c 3 -i 0.2 -W 2 10.9.0.2");
    EXPECT_TRUE(ping.ok()) << ping.out << s.log();
    r = s.appctl("fdb/show br0");
    EXPECT_TRUE(r.ok()) << r.out;
    vswitchd = s.vswitchd_pid();
  }
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0) << dir << " left behind";
  ASSERT_GT(vswitchd, 0);
  EXPECT_TRUE(kill(vswitchd, 0) != 0 && errno == ESRCH) << "ovs-vswitchd still runs";
}

}  // namespace
