// The hook registry under concurrency: CPU threads read the hooked records
// and their cached tunnels as the datapath does (records under hooks_lock,
// tunnels inside the read section), while control threads add, replace and
// delete tunnels with their applies and unapplies, hook and unhook a port,
// and change MTUs under RTNL. Run under ThreadSanitizer (races, lock order)
// and AddressSanitizer (a record or a tunnel used after its release).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "kern/spinlock.h"
#include "qel_vyna.h"
#include "qtest.h"

namespace {

constexpr int kCpus = 4;
constexpr unsigned int kRounds = 150;
const __be32 GW = htonl(0xc0000201);

TEST(hook_stress, readers_race_tunnel_changes_applies_and_events) {
  sim::host h{qtest::opts(kCpus)};
  ASSERT_EQ(h.load(), 0);
  std::vector<net_device *> wlans;
  for (int i = 0; i < 4; i++) wlans.push_back(&h.add_dev("wlan" + std::to_string(i) + (i & 1 ? "-v30" : "-v20")));
  net_device *port = &h.add_dev("eth1");

  std::atomic<bool> stop{false};
  std::atomic<unsigned long> bad{0}, seen{0};
  std::vector<std::thread> cpus;
  for (int c = 0; c < kCpus; c++) {
    cpus.emplace_back([&, c] {
      kern::host::thread_scope as_cpu(c);
      kern::host::softirq_scope softirq;
      while (!stop.load(std::memory_order_relaxed)) {
        rcu_read_lock();
        struct qel_tunnel *cached[8];
        u16 vlans[8];
        int n = 0;
        spin_lock(&qel_ctx.hooks_lock);
        struct qel_iface_hook *ih;
        list_for_each_entry(ih, &qel_ctx.hooks, list) {
          if (n == 8) break;
          vlans[n] = ih->vlan_id;
          cached[n++] = rcu_dereference(ih->tunnel);
        }
        spin_unlock(&qel_ctx.hooks_lock);
        // Used after the lock, as the datapath does: only RCU keeps them.
        for (int i = 0; i < n; i++) {
          if (!cached[i]) continue;
          seen.fetch_add(1, std::memory_order_relaxed);
          if (READ_ONCE(cached[i]->vlan_id) != vlans[i] || READ_ONCE(cached[i]->remote_ip) != GW)
            bad.fetch_add(1, std::memory_order_relaxed);
        }
        rcu_read_unlock();
      }
    });
  }

  // A second control thread: the port and MTU events.
  std::thread events([&] {
    kern::host::thread_scope control;
    for (unsigned int r = 0; r < kRounds; r++) {
      int err = qel_hook_add_port(port, 20);
      if (err != 0 && err != -EEXIST) bad.fetch_add(1);
      h.set_mtu(*wlans[r % wlans.size()], 1400 + r % 50);
      qel_hook_remove_dev(port);
    }
  });

  for (unsigned int r = 0; r < kRounds; r++) {
    for (u16 vlan : {20, 30}) {
      // Add, then replace (another key), then delete, with the command's calls.
      ASSERT_EQ(qel_tunnel_add(vlan, QEL_ENCAP_SOFTGRE, GW, 0, vlan, 0, QEL_LS_ARG_UNSET), 0);
      qel_hook_apply_tunnel(vlan, QEL_ENCAP_SOFTGRE);
      ASSERT_EQ(qel_tunnel_add(vlan, QEL_ENCAP_SOFTGRE, GW, 0, vlan + 1000 + r, 0, QEL_LS_ARG_UNSET), 0);
      if (r & 1) {
        qel_hook_unapply_tunnel(vlan);
        ASSERT_EQ(qel_tunnel_del(vlan), 0);
      }
    }
    if (!(r & 1)) {
      for (u16 vlan : {20, 30}) {
        qel_hook_unapply_tunnel(vlan);
        ASSERT_EQ(qel_tunnel_del(vlan), 0);
      }
    }
  }
  events.join();
  stop.store(true);
  for (auto &t : cpus) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(seen.load(), 0u) << "the readers saw cached tunnels";
  rcu_barrier();
}

}  // namespace
