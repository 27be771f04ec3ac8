// Module load and unload, the context defaults, the counters' sums, the
// four parameters, and the reaping of left-over offload bridges.
// The test names the module's own object (THIS_MODULE), as the module's
// sources do.
#define KBUILD_MODNAME "qel_vyna"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/module.h"
#include "kern/moduleparam.h"
#include "kern/netdevice.h"
#include "qel_vyna.h"
#include "qtest.h"

namespace {

using qtest::loaded;

TEST(load, logs_and_defaults) {
  sim::host h{qtest::opts()};
  ASSERT_EQ(h.load(), 0);
  EXPECT_TRUE(h.log_has("qel_vyna: module loaded (unified ingress, timeout=300s)"));
  EXPECT_EQ(qel_ctx.mac_timeout, 30000u);
  EXPECT_EQ(qel_ctx.eth_dev, nullptr);
  EXPECT_EQ(qel_ctx.link_mtu, 0u);
  // A random locally administered unicast address.
  EXPECT_EQ(qel_ctx.diag_anchor[0] & 0x01, 0);
  EXPECT_EQ(qel_ctx.diag_anchor[0] & 0x02, 0x02);
  EXPECT_EQ(h.param_get("tunnel_mtu"), "1500");
  EXPECT_EQ(h.param_get("local_switch"), "Y");
  EXPECT_EQ(h.param_get("local_switch_max_age"), "30");
  EXPECT_EQ(h.param_get("debug"), "0");
  ASSERT_EQ(h.unload(), 0);
  EXPECT_EQ(h.log_texts().back(), "qel_vyna: module unloaded");
}

TEST(load, takes_parameters_as_a_module_load_does) {
  sim::host h{qtest::opts()};
  ASSERT_EQ(h.load("tunnel_mtu=1400 local_switch=0 local_switch_max_age=0x10 debug=1"), 0);
  EXPECT_EQ(h.param_get("tunnel_mtu"), "1400");
  EXPECT_EQ(h.param_get("local_switch"), "N");
  EXPECT_EQ(h.param_get("local_switch_max_age"), "16");
  EXPECT_EQ(h.param_get("debug"), "1");
  // The next load of the module starts from the defaults again.
  ASSERT_EQ(h.unload(), 0);
  ASSERT_EQ(h.load(), 0);
  EXPECT_EQ(h.param_get("tunnel_mtu"), "1500");
  EXPECT_EQ(h.param_get("local_switch"), "Y");
}

TEST(load, refuses_a_bad_parameter_and_leaves_nothing) {
  sim::host h{qtest::opts()};
  EXPECT_EQ(h.load("local_switch_max_age=3601"), -EINVAL);
  EXPECT_FALSE(h.loaded());
  EXPECT_EQ(h.log_count("module loaded"), 0u);
  EXPECT_TRUE(h.log_has("qel_vyna: '3601' invalid for parameter 'local_switch_max_age'"));
  // An unknown parameter is reported and ignored.
  ASSERT_EQ(h.load("no_such_param=1 tunnel_mtu=9000"), 0);
  EXPECT_TRUE(h.log_has("qel_vyna: unknown parameter 'no_such_param' ignored"));
  EXPECT_EQ(h.param_get("tunnel_mtu"), "9000");
}

TEST(load, debug_parameter_without_value_is_refused_and_fails_the_load) {
  sim::host h{qtest::opts()};
  EXPECT_EQ(h.load("debug"), -EINVAL);
  EXPECT_FALSE(h.loaded());
}

TEST(load, percpu_failure_returns_enomem_and_leaves_nothing) {
  sim::host h{qtest::opts()};
  h.fail_next(sim::fault::alloc_percpu);
  EXPECT_EQ(h.load(), -ENOMEM);
  EXPECT_FALSE(h.loaded());
  EXPECT_EQ(h.log_count("qel_vyna:"), 0u);
  unsigned long due;
  EXPECT_FALSE(kern::host::wq_next_due(&due)) << "no aging work armed";
  // A later load starts clean.
  ASSERT_EQ(h.load(), 0);
  ASSERT_EQ(h.unload(), 0);
}

TEST_F(loaded, counter_sums_start_at_zero_and_add_every_cpu) {
  u64 a, b, c, d;
  qel_sum_stats(&a, &b, &c, &d);
  EXPECT_EQ(a + b + c + d, 0u);
  qel_sum_hw_submit(&a, &b);
  EXPECT_EQ(a + b, 0u);
  qel_sum_local_switch(&a, &b, &c, &d);
  EXPECT_EQ(a + b + c + d, 0u);
  for (int cpu = 0; cpu < 4; cpu++) {
    h.on_cpu(cpu, [&] {
      struct qel_pcpu_stats *s = this_cpu_ptr(qel_ctx.stats);
      s->hook_pkts += 1;
      s->hook_bytes += 100;
      s->tx_pkts += 2;
      s->tx_bytes += 200;
      s->ls_pkts += 3;
      s->ls_bytes += 300;
      s->ls_flood += 4;
      s->mac_flaps += 5;
    });
  }
  qel_sum_stats(&a, &b, &c, &d);
  EXPECT_EQ(a, 4u);
  EXPECT_EQ(b, 400u);
  EXPECT_EQ(c, 8u);
  EXPECT_EQ(d, 800u);
  qel_sum_local_switch(&a, &b, &c, &d);
  EXPECT_EQ(a, 12u);
  EXPECT_EQ(b, 1200u);
  EXPECT_EQ(c, 16u);
  EXPECT_EQ(d, 20u);
  qel_sum_hw_submit(&a, &b);
  EXPECT_EQ(a + b, 0u);
}

// --- parameters
struct param_case {
  const char *name;
  const char *value;
  int err;
  const char *after;
};

TEST_F(loaded, parameter_writes_are_validated) {
  const param_case cases[] = {
      {"local_switch_max_age", "3600", 0, "3600"},
      {"local_switch_max_age", "0", -EINVAL, "3600"},
      {"local_switch_max_age", "3601", -EINVAL, "3600"},
      {"local_switch_max_age", "0x10", 0, "16"},
      {"local_switch_max_age", "010", 0, "8"},
      {"local_switch_max_age", "ten", -EINVAL, "8"},
      {"local_switch_max_age", "99999999999", -ERANGE, "8"},
      {"local_switch_max_age", "-1", -EINVAL, "8"},
      {"local_switch_max_age", "30\n", 0, "30"},
      {"local_switch", "n", 0, "N"},
      {"local_switch", "1", 0, "Y"},
      {"local_switch", "0", 0, "N"},
      {"local_switch", "maybe", -EINVAL, "N"},
      {"local_switch", "Y", 0, "Y"},
      {"tunnel_mtu", "1400", 0, "1400"},
      {"tunnel_mtu", "-5", -EINVAL, "1400"},
      {"debug", "-1", 0, "-1"},
      {"debug", "x", -EINVAL, "-1"},
      {"no_such", "1", -ENOENT, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(h.param_set(c.name, c.value), c.err) << c.name << "=" << c.value;
    EXPECT_EQ(h.param_get(c.name), c.after) << c.name << "=" << c.value;
  }
  EXPECT_EQ(READ_ONCE(local_switch_max_age), 30u);
  EXPECT_TRUE(READ_ONCE(local_switch_default));
  EXPECT_EQ(qel_debug, -1);
}

// The datapath reads parameters with READ_ONCE and no lock; every set
// operation stores the new value in one single store, so ThreadSanitizer
// sees no race between a write and such a reader. The reader synchronises
// with the writer only through a relaxed flag, which orders nothing for
// ThreadSanitizer: a plain store in a set op is reported.
TEST_F(loaded, parameter_writes_are_single_stores_for_lockless_readers) {
  std::atomic<int> written{0};
  std::atomic<int> ls_seen{-1}, age_seen{-1};
  std::thread datapath([&] {
    kern::host::thread_enter(1);
    while (written.load(std::memory_order_relaxed) < 1) std::this_thread::yield();
    ls_seen = READ_ONCE(local_switch_default) ? 1 : 0;
    age_seen = (int)READ_ONCE(local_switch_max_age);
    kern::host::thread_exit();
  });
  EXPECT_EQ(h.param_set("local_switch", "0"), 0);
  EXPECT_EQ(h.param_set("local_switch_max_age", "17"), 0);
  written.store(1, std::memory_order_relaxed);
  datapath.join();
  EXPECT_EQ(ls_seen.load(), 0);
  EXPECT_EQ(age_seen.load(), 17);
}

// A control command may write a parameter while the module's exit is under
// way: here from a control thread while the exit is inside the reaping of an
// offload bridge, whose delete operation waits for that write. The write
// completes because the parameter lock is held for parameter operations
// only, never across the module's exit (with it held, this deadlocks).
int exit_param_err = 1;
std::string exit_param_seen;
void dellink_after_a_parameter_write(struct net_device *dev, struct list_head *head) {
  std::thread control([] {
    exit_param_err = kern::host::param_write("local_switch_max_age", "45");
    kern::host::param_read("local_switch_max_age", &exit_param_seen);
  });
  control.join();
  unregister_netdevice_queue(dev, head);
}
const struct rtnl_link_ops waiting_bridge_ops = {"bridge", dellink_after_a_parameter_write};

TEST_F(loaded, a_parameter_write_during_unload_completes) {
  sim::dev_opts ours;
  ours.alias = "qel_vyna-ppe-vsi";
  h.add_bridge("qelbr0", ours).rtnl_link_ops = &waiting_bridge_ops;
  ASSERT_EQ(h.unload(), 0);
  EXPECT_EQ(exit_param_err, 0);
  EXPECT_EQ(exit_param_seen, "45\n");
  EXPECT_EQ(h.dev("qelbr0"), nullptr);
}

// The same during load: a control command writes a parameter while the
// module's init is under way (here while init starts the aging pass). The
// load's own arguments are applied under the parameter lock, the init runs
// without it, so the write completes and the load goes on.
TEST(load, a_parameter_write_during_init_completes) {
  sim::host h{qtest::opts()};
  int err = 1;
  std::string seen;
  bool stepped = false;
  kern::host::on_next_lock_named("qel_mac_gc_lock", [&] {
    std::thread control([&] {
      err = kern::host::param_write("local_switch_max_age", "45");
      kern::host::param_read("local_switch_max_age", &seen);
    });
    control.join();
    stepped = true;
  });
  ASSERT_EQ(h.load("local_switch_max_age=20"), 0);
  EXPECT_TRUE(stepped);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(seen, "45\n");
  EXPECT_EQ(h.param_get("local_switch_max_age"), "45");
  ASSERT_EQ(h.unload(), 0);
}

// The control path reads debug without the parameter lock too (a tunnel
// add that changes nothing logs only with debug on): a write from another
// control thread is a single store and the read a single load, so
// ThreadSanitizer sees no race. As above, the threads share only a relaxed
// flag after the reader has registered.
TEST_F(loaded, debug_written_while_another_control_thread_reads_it) {
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_VLAN, 0, 0, 0, 0, QEL_LS_ARG_UNSET), 0);
  std::atomic<int> written{0};
  int err = 1;
  std::latch ready{1};
  std::thread control([&] {
    kern::host::thread_scope control_thread;
    ready.count_down();
    while (written.load(std::memory_order_relaxed) < 1) std::this_thread::yield();
    err = qel_tunnel_add(20, QEL_ENCAP_VLAN, 0, 0, 0, 0, QEL_LS_ARG_UNSET);
  });
  ready.wait();
  EXPECT_EQ(h.param_set("debug", "1"), 0);
  written.store(1, std::memory_order_relaxed);
  control.join();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(h.log_count("tunnel vlan=20 unchanged"), 1u);
}

TEST_F(loaded, read_only_parameters_cannot_be_written) {
  int read_only = 0;
  for (struct kernel_param *kp : kern::host::params()) {
    if (kp->perm & 0222) continue;
    read_only++;
    std::string before = h.param_get(kp->name);
    EXPECT_EQ(h.param_set(kp->name, "5"), -EACCES) << kp->name;
    EXPECT_EQ(h.param_get(kp->name), before) << kp->name;
  }
  EXPECT_GT(read_only, 0) << "the aging counters are read-only parameters";
}

// The context owns one reference on the upstream interface while it names
// one; unload gives back exactly that reference.
TEST_F(loaded, unload_releases_the_upstream_reference_once) {
  net_device &eth = h.add_dev("eth0");
  const int base = netdev_refcnt_read(&eth);
  qel_ctx.eth_dev = dev_get_by_name(&init_net, "eth0");
  ASSERT_EQ(qel_ctx.eth_dev, &eth);
  ASSERT_EQ(netdev_refcnt_read(&eth), base + 1);
  ASSERT_EQ(h.unload(), 0);
  EXPECT_EQ(netdev_refcnt_read(&eth), base);
}

// --- offload bridges left behind
TEST_F(loaded, unload_reaps_only_our_offload_bridges) {
  sim::dev_opts ours;
  ours.alias = "qel_vyna-ppe-vsi";
  sim::dev_opts no_delete = ours;
  no_delete.dellink = false;
  sim::dev_opts other_alias;
  other_alias.alias = "qel_vyna-ppe-vsi2";
  h.add_bridge("qelbr0", ours);
  h.add_bridge("qelbr1");             // no alias
  h.add_dev("qelbr2", ours);          // right alias, not a bridge
  h.add_bridge("qelbr3", no_delete);  // cannot be deleted
  h.add_bridge("qelbr4", other_alias);
  h.add_bridge("xqelbr5", ours);  // name does not start with qelbr
  ASSERT_EQ(h.unload(), 0);
  EXPECT_TRUE(h.log_has("qel_vyna: ppe: reaping qelbr0"));
  EXPECT_EQ(h.log_count("reaping"), 1u);
  EXPECT_EQ(h.dev("qelbr0"), nullptr);
  for (const char *name : {"qelbr1", "qelbr2", "qelbr3", "qelbr4", "xqelbr5"}) EXPECT_NE(h.dev(name), nullptr) << name;
  EXPECT_TRUE(qel_ppe_bridge_is_ours(h.dev("qelbr3")));
  EXPECT_FALSE(qel_ppe_bridge_is_ours(h.dev("qelbr1")));
  EXPECT_FALSE(qel_ppe_bridge_is_ours(h.dev("qelbr2")));
  EXPECT_FALSE(qel_ppe_bridge_is_ours(h.dev("qelbr4")));
}

}  // namespace

namespace {
TEST(unload, refused_while_module_references_are_held) {
  sim::host h{qtest::opts()};
  ASSERT_EQ(h.load(), 0);
  ASSERT_TRUE(try_module_get(THIS_MODULE));
  EXPECT_EQ(h.unload(), -EBUSY);
  EXPECT_TRUE(h.loaded());
  module_put(THIS_MODULE);
  EXPECT_EQ(h.unload(), 0);
  EXPECT_EQ(h.unload(), -ENOENT);
}
}  // namespace

namespace {
// The MAC table cannot be created: the load fails with that error and
// unwinds the tunnel table and the counters; nothing is armed or logged.
TEST(load, mac_table_failure_unwinds_what_came_before) {
  sim::host h{qtest::opts()};
  h.fail_next(sim::fault::alloc_kernel);
  EXPECT_EQ(h.load(), -ENOMEM);
  EXPECT_FALSE(h.loaded());
  EXPECT_EQ(h.log_count("qel_vyna:"), 0u);
  EXPECT_EQ(qel_ctx.stats, nullptr);
  unsigned long due;
  EXPECT_FALSE(kern::host::wq_next_due(&due));
  ASSERT_EQ(h.load(), 0);
  EXPECT_EQ(qel_tunnel_add(10, QEL_ENCAP_VLAN, 0, 0, 0, 0, 255), 0);
}
}  // namespace
