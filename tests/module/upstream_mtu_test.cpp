// The MTU every hook records and the upstream's setup: whether dev->mtu is
// trusted is decided by the first sysfs read that succeeds, once; the
// upstream registration takes its MTU and the diagnostic anchor from sysfs.
// The virtual host serves sysfs from its devices; a test skews or removes
// single files.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hook_fixture.h"
#include "kern/host.h"
#include "kern/host_test.h"

namespace {

using namespace hooktest;
using strings = std::vector<std::string>;

class mtu : public hooktest::loaded {
 protected:
  // Hooks a new port (dev->mtu = dev_mtu) and returns the MTU its record took.
  unsigned int hook(const std::string &name, unsigned int dev_mtu) {
    struct net_device &d = h.add_dev(name, {.mtu = dev_mtu});
    EXPECT_EQ(qel_hook_add_port(&d, 10), 0);
    for (const auto &r : records())
      if (r.name == name) return r.mtu;
    ADD_FAILURE() << name << " not hooked";
    return 0;
  }
};

const std::string skew_warning_1 =
    "qel_vyna: eth1 dev->mtu=1500 but sysfs says 1496 — header/kernel struct mismatch, reading MTU from sysfs";

TEST_F(mtu, agreement_first_trusts_dev_mtu_for_good) {
  EXPECT_EQ(hook("eth1", 1500), 1500u);
  // sysfs disagreeing later is not even read.
  h.sysfs_set("eth2", "mtu", "1400\n");
  EXPECT_EQ(hook("eth2", 1500), 1500u);
  h.sysfs_remove("eth3", "mtu");
  EXPECT_EQ(hook("eth3", 9000), 9000u);
  EXPECT_EQ(h.log_count("header/kernel struct mismatch"), 0u);
}

TEST_F(mtu, disagreement_first_reads_sysfs_every_time_and_warns_once) {
  h.sysfs_set("eth1", "mtu", "1496\n");
  EXPECT_EQ(hook("eth1", 1500), 1496u);
  EXPECT_EQ(h.log_count(skew_warning_1), 1u);
  // From now on sysfs rules, even where it agrees, and nothing more is said.
  h.sysfs_set("eth2", "mtu", "1400\n");
  EXPECT_EQ(hook("eth2", 1500), 1400u);
  EXPECT_EQ(hook("eth3", 1500), 1500u);
  // Unreadable: the device's own value, or 1500 for none.
  h.sysfs_remove("eth4", "mtu");
  EXPECT_EQ(hook("eth4", 9000), 9000u);
  EXPECT_EQ(h.log_count("header/kernel struct mismatch"), 1u);
}

// A read that fails decides nothing: the first read that succeeds does.
TEST_F(mtu, failed_reads_leave_the_trust_undecided) {
  struct {
    const char *name;
    bool remove;
    const char *text;
  } unreadable[] = {
      {"eth1", true, nullptr},     {"eth2", false, "abc\n"}, {"eth3", false, ""},
      {"eth4", false, "1500\n\n"}, {"eth5", false, "-1\n"},  {"eth6", false, "0\n"},
  };
  for (const auto &c : unreadable) {
    SCOPED_TRACE(c.name);
    if (c.remove) h.sysfs_remove(c.name, "mtu");
    else h.sysfs_set(c.name, "mtu", c.text);
    EXPECT_EQ(hook(c.name, 1280), 1280u);
  }
  EXPECT_EQ(h.log_count("header/kernel struct mismatch"), 0u);
  h.sysfs_set("eth7", "mtu", "1496\n");
  EXPECT_EQ(hook("eth7", 1500), 1496u);
  EXPECT_EQ(h.log_count("qel_vyna: eth7 dev->mtu=1500 but sysfs says 1496"), 1u);
}

// Two first resolutions at once (a command hooking a port while an event
// hooks an interface) decide once: the other, which found the trust
// undecided before it read sysfs, neither decides again nor warns again.
TEST_F(mtu, two_first_resolutions_at_once_decide_and_warn_once) {
  struct net_device &a = h.add_dev("eth1"), &b = h.add_dev("eth2");
  h.sysfs_set("eth1", "mtu", "1496\n");
  h.sysfs_set("eth2", "mtu", "1400\n");
  bool stepped = false;
  // eth1's resolution is about to read its sysfs file: eth2's runs whole.
  kern::host::on_next_lock_named("file_overrides_mutex", [&] {
    std::thread other([&] {
      kern::host::thread_scope control;
      EXPECT_EQ(qel_hook_add_port(&b, 10), 0);
    });
    other.join();
    stepped = true;
  });
  ASSERT_EQ(qel_hook_add_port(&a, 10), 0);
  EXPECT_TRUE(stepped);
  EXPECT_EQ(h.log_count("header/kernel struct mismatch"), 1u);
  EXPECT_EQ(h.log_count("qel_vyna: eth2 dev->mtu=1500 but sysfs says 1400"), 1u);
  for (const auto &r : records()) EXPECT_EQ(r.mtu, r.name == "eth1" ? 1496u : 1400u) << r.name;
}

// The decision belongs to one module lifetime: a new load decides again.
TEST_F(mtu, a_new_load_decides_again) {
  EXPECT_EQ(hook("eth1", 1500), 1500u);
  ASSERT_EQ(h.unload(), 0);
  ASSERT_EQ(h.load(), 0);
  h.sysfs_set("eth2", "mtu", "1496\n");
  EXPECT_EQ(hook("eth2", 1500), 1496u);
}

class upstream : public hooktest::loaded {};

TEST_F(upstream, registration_takes_the_mtu_and_the_anchor_from_sysfs) {
  struct net_device &up = h.add_dev("eth0", {.mtu = 1500, .mac = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}});
  mark();
  ASSERT_EQ(set_eth(up), 0);
  EXPECT_EQ(since_mark(), (strings{"qel_vyna: eth ingress hook registered on eth0 (mtu 1500)",
                                   "qel_vyna: diag-anchor sourced from eth0 (00:11:22:aa:bb:cc)"}));
  EXPECT_TRUE(qel_ctx.eth_hooked);
  EXPECT_EQ(nf_hooks_on(&up), 1u);
  EXPECT_EQ(READ_ONCE(qel_ctx.link_mtu), 1500u);
  EXPECT_EQ((std::array<u8, 6>{qel_ctx.diag_anchor[0], qel_ctx.diag_anchor[1], qel_ctx.diag_anchor[2],
                               qel_ctx.diag_anchor[3], qel_ctx.diag_anchor[4], qel_ctx.diag_anchor[5]}),
            (std::array<u8, 6>{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
}

TEST_F(upstream, address_files_that_do_not_read_keep_the_anchor) {
  struct {
    const char *what;
    const char *text;  // nullptr: no file
    bool ok;
    std::array<u8, 6> mac;
  } cases[] = {
      {"missing", nullptr, false, {}},
      {"short", "02:ab:00:10:fe\n", false, {}},
      {"other separators", "02-ab-00-10-fe-01\n", false, {}},
      {"not hexadecimal", "02:ab:00:10:fe:zz\n", false, {}},
      {"a separator late", "02:ab:00:10:fe01:\n", false, {}},
      {"empty", "", false, {}},
      {"upper case", "02:AB:00:10:FE:01\n", true, {0x02, 0xab, 0x00, 0x10, 0xfe, 0x01}},
      {"no newline", "0a:0b:0c:0d:0e:0f", true, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
      {"cut after 17 characters", "0a:0b:0c:0d:0e:0fjunk", true, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
  };
  struct net_device &up = h.add_dev("eth0");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text) h.sysfs_set("eth0", "address", c.text);
    else h.sysfs_remove("eth0", "address");
    std::array<u8, 6> before;
    memcpy(before.data(), qel_ctx.diag_anchor, 6);
    mark();
    ASSERT_EQ(set_eth(up), 0) << "the anchor never fails the registration";
    std::array<u8, 6> after;
    memcpy(after.data(), qel_ctx.diag_anchor, 6);
    EXPECT_EQ(after, c.ok ? c.mac : before);
    auto lines = since_mark();
    ASSERT_FALSE(lines.empty());
    char sourced[80];
    snprintf(sourced, sizeof(sourced), "qel_vyna: diag-anchor sourced from eth0 (%02x:%02x:%02x:%02x:%02x:%02x)",
             c.mac[0], c.mac[1], c.mac[2], c.mac[3], c.mac[4], c.mac[5]);
    EXPECT_EQ(lines.back(),
              c.ok ? sourced : "qel_vyna: failed to read eth0 MAC from sysfs — diag MACs will use random fallback");
    EXPECT_TRUE(qel_ctx.eth_hooked);
    EXPECT_EQ(nf_hooks_on(&up), 1u) << "a new registration replaces the old one";
  }
}

TEST_F(upstream, the_random_anchor_from_load_stays_without_an_address) {
  u8 anchor[6];
  memcpy(anchor, qel_ctx.diag_anchor, 6);
  EXPECT_EQ(anchor[0] & 0x03, 0x02) << "locally administered unicast";
  struct net_device &up = h.add_dev("eth0");
  h.sysfs_remove("eth0", "address");
  ASSERT_EQ(set_eth(up), 0);
  EXPECT_EQ(memcmp(anchor, qel_ctx.diag_anchor, 6), 0);
}

TEST_F(upstream, a_second_registration_replaces_the_first) {
  struct net_device &a = h.add_dev("eth0"), &b = h.add_dev("eth1", {.mtu = 9000});
  ASSERT_EQ(set_eth(a), 0);
  mark();
  ASSERT_EQ(set_eth(b), 0);
  auto lines = since_mark();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "qel_vyna: eth ingress hook unregistered");
  EXPECT_EQ(lines[1], "qel_vyna: eth ingress hook registered on eth1 (mtu 9000)");
  EXPECT_EQ(nf_hooks_on(&a), 0u);
  EXPECT_EQ(nf_hooks_on(&b), 1u);
  EXPECT_EQ(READ_ONCE(qel_ctx.link_mtu), 9000u);
}

// The netfilter core cannot allocate the device's new hook array: the error
// is returned and logged, and nothing of the upstream changes.
TEST_F(upstream, a_failed_registration_changes_nothing) {
  struct net_device &up = h.add_dev("eth0", {.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
  u8 anchor[6];
  memcpy(anchor, qel_ctx.diag_anchor, 6);
  mark();
  h.fail_next(sim::fault::alloc_kernel);
  EXPECT_EQ(set_eth(up), -ENOMEM);
  EXPECT_EQ(since_mark(),
            strings{"qel_vyna: failed to register eth ingress hook on eth0: -12 (kernel/module header mismatch?)"});
  EXPECT_FALSE(qel_ctx.eth_hooked);
  EXPECT_EQ(READ_ONCE(qel_ctx.link_mtu), 0u);
  EXPECT_EQ(memcmp(anchor, qel_ctx.diag_anchor, 6), 0);
  EXPECT_EQ(nf_hooks_on(&up), 0u);
}

// The same for a downstream hook: the record is freed, nothing is hooked.
TEST_F(upstream, a_failed_downstream_registration_is_reported_and_unwound) {
  struct net_device &first = h.add_dev("eth1"), &p = h.add_dev("eth2");
  ASSERT_EQ(qel_hook_add_port(&first, 10), 0);  // the MTU trust is decided: no sysfs read below
  long live = h.allocations().live_kmalloc;
  mark();
  h.fail_nth(2);  // the record, then netfilter's hook array
  EXPECT_EQ(qel_hook_add_port(&p, 10), -ENOMEM);
  EXPECT_FALSE(h.fail_nth_pending());
  EXPECT_EQ(since_mark(),
            strings{"qel_vyna: failed to register ingress hook on eth2: -12 (kernel/module header mismatch?)"});
  EXPECT_EQ(hooked_names(), strings{"eth1"});
  EXPECT_EQ(nf_hooks_on(&p), 0u);
  rcu_barrier();
  EXPECT_EQ(h.allocations().live_kmalloc, live);
}

}  // namespace
