// The end-to-end harness itself: namespaces that talk over veths and vanish
// with their holder, programs that run inside them.
#include "e2e/netns.h"

#include <gtest/gtest.h>

namespace {

// Each case builds its own namespaces as locals once SetUp has found that they can be made here,
// so destructors clean up even when an ASSERT returns early.
class harness : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::netns_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(harness, two_namespaces_reach_each_other_over_a_veth) {
  e2e::netns a("a"), b("b");
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_TRUE(e2e::veth(a, "qa0", b, "qb0"));
  ASSERT_TRUE(a.run("ip addr add 192.0.2.1/24 dev qa0 && ip link set qa0 up").ok());
  ASSERT_TRUE(b.run("ip addr add 192.0.2.2/24 dev qb0 && ip link set qb0 up").ok());
  e2e::result r = a.run("ping -c1 -W5 192.0.2.2");
  EXPECT_TRUE(r.ok()) << r.out;
  // Each namespace sees only its own end.
  EXPECT_FALSE(a.run("ip link show qb0").ok());
  EXPECT_TRUE(b.run("ip link show qb0").ok());
}

TEST_F(harness, a_namespace_and_its_interfaces_go_with_its_holder) {
  pid_t holder;
  {
    e2e::netns a("a"), b("b");
    ASSERT_TRUE(e2e::veth(a, "qa0", b, "qb0"));
    holder = a.pid();
  }
  // No polling is needed: the destructor has killed the holder and waited for it, so not even a
  // zombie keeps the /proc entry.
  EXPECT_NE(access(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), F_OK), 0);
  EXPECT_FALSE(e2e::netns("c").run("ip link show qa0").ok());
}

TEST_F(harness, a_background_program_is_stopped_and_its_output_kept) {
  e2e::netns a("a");
  // The shell runs its trap only between commands, so the short sleep keeps the reaction to
  // SIGTERM quick.
  e2e::process p(a, {"/bin/sh", "-c", "echo ready; trap 'echo bye; exit 3' TERM; while :; do sleep 0.01; done"});
  ASSERT_TRUE(e2e::wait_until([&] { return p.output_has("ready"); }));
  // 3 proves the trap ran: an untrapped SIGTERM would give 128 + 15 = 143, the SIGKILL fallback
  // 137.
  EXPECT_EQ(p.stop(std::chrono::seconds(5)), 3);
  EXPECT_TRUE(p.output_has("bye"));
}

}  // namespace
