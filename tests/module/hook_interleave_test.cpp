// The cached-tunnel rule under the races that motivate it, pinned with
// interleaving steps: a record's cached tunnel never outlives the tunnel.
// A tunnel retired while a record is being added must not stay cached in
// it, and a reader that took the cached tunnel just before the repointing
// can still use it until its read section ends.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "hook_fixture.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/rtnetlink.h"

namespace {

using namespace hooktest;

// Runs fn to completion on a control thread of its own.
void on_control_thread(const std::function<void()> &fn) {
  std::thread t([&] {
    kern::host::thread_scope control;
    fn();
  });
  t.join();
}

class hook_race : public hooktest::loaded {};

// The add looks the tunnel up before it registers with netfilter and links
// the record only afterwards; a retirement in between must still find the
// record when it repoints the VLAN's caches.
TEST_F(hook_race, a_tunnel_retired_while_a_record_registers_is_not_left_cached) {
  struct {
    const char *what;
    std::function<void()> retire;
  } cases[] = {
      {"deleted", [] { EXPECT_EQ(qel_tunnel_del(20), 0); }},
      {"replaced", [] { EXPECT_EQ(add_tunnel(20, QEL_ENCAP_SOFTGRE, 2020), 0); }},
  };
  struct net_device &p = h.add_dev("eth1");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(add_tunnel(20), 0);
    const qel_tunnel *old = find_tunnel(20);
    bool stepped = false;
    kern::host::on_next_lock_named("nf_hook_mutex", [&] {
      on_control_thread(c.retire);
      stepped = true;
    });
    ASSERT_EQ(qel_hook_add_port(&p, 20), 0);
    EXPECT_TRUE(stepped);
    rcu_barrier();  // the retired tunnel is released
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].tunnel, old) << "a released tunnel is still cached";
    EXPECT_EQ(r[0].tunnel, find_tunnel(20));
    qel_hook_remove_dev(&p);
    qel_tunnel_del(20);
  }
}

TEST_F(hook_race, a_reader_of_the_cached_tunnel_keeps_it_until_its_read_section_ends) {
  struct {
    const char *what;
    std::function<void()> retire;
    bool replaced;
  } cases[] = {
      {"deleted", [] { EXPECT_EQ(qel_tunnel_del(20), 0); }, false},
      {"replaced", [] { EXPECT_EQ(add_tunnel(20, QEL_ENCAP_SOFTGRE, 2020), 0); }, true},
  };
  h.add_dev("wlan0-v20");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    configure(20);
    const qel_tunnel *old = find_tunnel(20);
    struct qel_iface_hook *ih;
    spin_lock_bh(&qel_ctx.hooks_lock);
    ih = list_first_entry(&qel_ctx.hooks, struct qel_iface_hook, list);
    spin_unlock_bh(&qel_ctx.hooks_lock);

    std::latch took{1}, release{1};
    std::thread reader;
    const qel_tunnel *seen = nullptr;
    u16 vlan = 0;
    // The retirement's first grace period has passed; it is about to repoint.
    kern::host::on_next_lock(&qel_ctx.hooks_lock, [&] {
      reader = std::thread([&] {
        kern::host::thread_scope cpu(1);
        kern::host::softirq_scope softirq;
        rcu_read_lock();
        struct qel_tunnel *t = rcu_dereference(ih->tunnel);
        seen = t;
        took.count_down();
        release.wait();
        if (t) vlan = READ_ONCE(t->vlan_id);  // a freed tunnel shows here (ASan)
        rcu_read_unlock();
      });
      took.wait();
    });
    c.retire();
    EXPECT_EQ(seen, old) << "the reader took the cached tunnel before the repointing";
    EXPECT_EQ(records().at(0).tunnel, c.replaced ? find_tunnel(20) : nullptr);
    release.count_down();
    reader.join();
    EXPECT_EQ(vlan, 20);
    rcu_barrier();
    if (c.replaced) {
      ASSERT_EQ(qel_tunnel_del(20), 0);
    }
    qel_hook_unapply_tunnel(20);
  }
}

// Apply works without RTNL, holding a reference on each device. A device
// whose unregistration begins after apply's netfilter registration and before
// its record is linked has already had its unregister event, which found no
// record to remove: the add must withdraw, or a record naming the freed
// device stays on the list.
TEST_F(hook_race, a_device_unregistering_during_apply_keeps_no_record) {
  struct net_device *w = &h.add_dev("wlan0-v20");
  h.add_dev("wlan1-v20");
  ASSERT_EQ(add_tunnel(20), 0);
  bool stepped = false;
  kern::host::on_next_lock_named("nf_hook_mutex", [&] {
    // Between the registration and the linking of wlan0-v20's record.
    kern::host::on_next_lock(&qel_ctx.hooks_lock, [&] {
      on_control_thread([&] {
        rtnl_lock();
        unregister_netdevice(w);
        __rtnl_unlock();  // the device is freed by the next RTNL release, below
      });
      stepped = true;
    });
  });
  qel_hook_apply_tunnel(20, QEL_ENCAP_SOFTGRE);
  EXPECT_TRUE(stepped);
  EXPECT_EQ(hooked_names(), std::vector<std::string>{"wlan1-v20"});
  EXPECT_EQ(nf_hooks_on(w), 0u);
  EXPECT_TRUE(h.log_has("qel_vyna: failed to apply tunnel hook on wlan0-v20 (vlan 20): -19"));
  rtnl_lock();
  rtnl_unlock();  // the unregistration completes: apply let its reference go
  w = nullptr;
  EXPECT_EQ(h.dev("wlan0-v20"), nullptr);
  EXPECT_EQ(hooked_names(), std::vector<std::string>{"wlan1-v20"});
}

}  // namespace
