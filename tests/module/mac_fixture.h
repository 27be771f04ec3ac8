// MAC-table tests: a loaded host with two WLAN interfaces, addresses by
// number, and snapshots of table records.
#pragma once
#include <array>
#include <optional>

#include "kern/netdevice.h"
#include "kern/rhashtable.h"
#include "qel_vyna.h"
#include "qtest.h"

namespace mactest {

using mac_t = std::array<u8, ETH_ALEN>;

// 02:00:nn:nn:nn:nn, a locally administered unicast address.
inline mac_t mac(unsigned int n) { return {0x02, 0x00, (u8)(n >> 24), (u8)(n >> 16), (u8)(n >> 8), (u8)n}; }

// A copy of the table's record for m, taken under RCU.
inline std::optional<qel_mac_entry> entry(const mac_t &m) {
  kern::rcu_guard g;
  auto *e = (qel_mac_entry *)rhashtable_lookup(&qel_ctx.mac_table, m.data(), qel_mac_params);
  if (!e) return std::nullopt;
  return *e;
}

// The live record, for tests that set marks only the offload would set.
// Single-threaded use: the record stays in the table until the next pass or
// removal that the test itself drives.
inline qel_mac_entry *live_entry(const mac_t &m) {
  kern::rcu_guard g;
  return (qel_mac_entry *)rhashtable_lookup(&qel_ctx.mac_table, m.data(), qel_mac_params);
}

inline int count() { return atomic_read(&qel_ctx.mac_table.nelems); }

inline u64 flaps_on(int cpu) { return per_cpu_ptr(qel_ctx.stats, cpu)->mac_flaps; }

class table : public qtest::loaded {
 protected:
  net_device *a = nullptr;  // wlan0-v20
  net_device *b = nullptr;  // wlan1-v20

  void SetUp() override {
    qtest::loaded::SetUp();
    if (HasFatalFailure()) return;
    a = &h.add_dev("wlan0-v20");
    b = &h.add_dev("wlan1-v20");
  }

  // Learning is the ingress hook's work: softirq context on a CPU (the
  // current one inside h.on_cpu, else CPU 0).
  static void learn(const mac_t &m, net_device *dev, u16 vlan = 20, bool is_port = false) {
    int cpu = kern::host::current_cpu();
    kern::host::cpu_scope as_cpu(cpu >= 0 ? cpu : 0);
    kern::host::softirq_scope softirq;
    qel_mac_learn(m.data(), dev, vlan, is_port);
  }
};

}  // namespace mactest
