// The identity and lock rules that only a race reaches, pinned by placing
// the other CPU's step at the chosen point of a path (kern::host's
// interleaving steps: the next acquisition of a lock, the next element of a
// table walk, the next grace period). Deterministic: no timing, no retries.
#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/mutex.h"
#include "mac_fixture.h"

namespace {

using namespace mactest;

// Runs fn to completion on another thread: a CPU in softirq context
// (cpu >= 0) or a control thread (cpu < 0).
void on_other_thread(int cpu, const std::function<void()> &fn) {
  std::thread t([&] {
    kern::host::thread_scope as_cpu(cpu);
    if (cpu >= 0) {
      kern::host::softirq_scope softirq;
      fn();
    } else {
      fn();
    }
  });
  t.join();
}

class interleave : public table {
 protected:
  static void set_timeout(unsigned long t) { WRITE_ONCE(qel_ctx.mac_timeout, t); }
  static const qel_mac_entry *record(const mac_t &m) { return live_entry(m); }
};

// The aging pass walks the table without qel_mac_slock. A move on another
// CPU between the walk handing out an expired record and the pass taking
// the lock replaces that record (and frees it after a grace period); the
// pass must see that the record is no longer the table's and leave it, or
// it removes and frees it a second time.
TEST_F(interleave, aging_leaves_a_record_that_a_move_replaced_under_its_walk) {
  set_timeout(100);
  const mac_t m = mac(1);
  learn(m, a);
  const qel_mac_entry *walked = record(m);
  ASSERT_NE(walked, nullptr);
  bool stepped = false;
  kern::host::on_walk_element(&qel_ctx.mac_table, [&](void *obj) {
    EXPECT_EQ(obj, walked);
    on_other_thread(1, [&] { learn(m, b); });  // the move
    stepped = true;
  });
  h.advance(QEL_MAC_GC_INTERVAL);  // the pass: m is long expired
  EXPECT_TRUE(stepped);
  auto e = entry(m);
  ASSERT_TRUE(e.has_value()) << "the pass removed the record that replaced the walked one";
  EXPECT_EQ(e->dev, b);
  EXPECT_EQ(count(), 1);
  rcu_barrier();  // a second free of the walked record shows here (ASan)
}

// The table grows while the aging pass walks it: the walk is told of the
// resize (an error value, skipped) and goes on through the new table, so
// every expired record still goes and every fresh one stays.
TEST_F(interleave, aging_across_a_resize_of_the_table_removes_every_expired_record) {
  set_timeout(100);
  constexpr unsigned int kOld = 16, kFresh = 200;
  for (unsigned int i = 0; i < kOld; i++) learn(mac(i), a);
  h.run_pending();  // the table's own growth for these
  bool stepped = false;
  kern::host::on_walk_element(&qel_ctx.mac_table, [&](void *) {
    unsigned long now = h.now();
    on_other_thread(1, [&] {
      for (unsigned int i = 0; i < kFresh; i++) learn(mac(1000 + i), b);
    });
    unsigned long resizes = __atomic_load_n(&qel_ctx.mac_table.resizes, __ATOMIC_ACQUIRE);
    on_other_thread(-1, [&] { kern::host::wq_run_due(now); });  // the growth, inside the walk
    EXPECT_GT(__atomic_load_n(&qel_ctx.mac_table.resizes, __ATOMIC_ACQUIRE), resizes) << "the table did not grow";
    stepped = true;
  });
  h.advance(QEL_MAC_GC_INTERVAL);  // the pass: the first kOld are long expired
  EXPECT_TRUE(stepped);
  EXPECT_EQ(count(), (int)kFresh);
  for (unsigned int i = 0; i < kOld; i++) EXPECT_FALSE(entry(mac(i)).has_value()) << i;
  for (unsigned int i = 0; i < kFresh; i++) EXPECT_TRUE(entry(mac(1000 + i)).has_value()) << i;
  rcu_barrier();
}

// Learning's fast path finds its record under RCU and takes the lock only to
// refresh it; meanwhile the record may have been removed or replaced. The
// re-lookup under the lock sends it to learn afresh instead of refreshing a
// record that is no longer in the table.
TEST_F(interleave, learning_refreshes_only_the_record_it_finds_again_under_the_lock) {
  struct {
    const char *what;
    std::function<void(net_device *other, const mac_t &)> step;
  } cases[] = {
      {"forgotten by a control command",
       [](net_device *, const mac_t &m) {
         on_other_thread(-1, [&] { EXPECT_EQ(qel_mac_forget(m.data(), "wlan0"), 0); });
       }},
      {"moved by another CPU", [](net_device *other, const mac_t &m) { on_other_thread(2, [&] { learn(m, other); }); }},
  };
  unsigned int n = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const mac_t m = mac(n++);
    learn(m, a);
    h.advance(QEL_MAC_REFRESH + 1);  // the next frame refreshes under the lock
    bool stepped = false;
    kern::host::on_next_lock_named("qel_mac_slock", [&] {
      c.step(b, m);
      stepped = true;
    });
    learn(m, a);
    EXPECT_TRUE(stepped);
    auto e = entry(m);
    ASSERT_TRUE(e.has_value()) << "refreshed a record that had left the table";
    EXPECT_EQ(e->dev, a);
    EXPECT_EQ(e->last_seen, h.now());
  }
}

// The aging pass holds tunnel_lock for its whole length: tunnel
// configuration cannot change what the pass decides on meanwhile.
TEST_F(interleave, aging_excludes_tunnel_configuration_while_it_walks) {
  learn(mac(1), a);
  bool stepped = false;
  kern::host::on_walk_element(&qel_ctx.mac_table, [&](void *) {
    on_other_thread(-1, [&] {
      bool got = mutex_trylock(&qel_ctx.tunnel_lock);
      if (got) mutex_unlock(&qel_ctx.tunnel_lock);
      EXPECT_FALSE(got) << "tunnel configuration got in during the aging walk";
    });
    stepped = true;
  });
  h.advance(QEL_MAC_GC_INTERVAL);
  EXPECT_TRUE(stepped);
}

// Unload unlinks the tunnel records and releases them only after a grace
// period: a reader that found a record before the unlink still reads it.
TEST_F(interleave, tunnel_exit_waits_for_a_reader_standing_on_a_record) {
  ASSERT_EQ(qel_tunnel_add(20, QEL_ENCAP_SOFTGRE, htonl(0xc0000201), 0, 20, 0, 255), 0);
  ASSERT_EQ(qel_tunnel_add(30, QEL_ENCAP_SOFTGRE, htonl(0xc0000201), 0, 30, 0, 255), 0);
  std::latch parked{1};
  std::atomic<int> go{0};  // 1: read the record, 2: leave without touching it
  std::atomic<bool> inside{false};
  u32 key = 0;
  std::thread reader([&] {
    kern::host::thread_scope as_cpu(1);
    kern::host::softirq_scope softirq;
    rcu_read_lock();
    inside = true;
    const struct qel_tunnel *t = qel_tunnel_find(20);
    parked.count_down();
    go.wait(0);
    if (go.load() == 1 && t) key = READ_ONCE(t->key);  // ASan: still valid memory
    inside = false;
    rcu_read_unlock();
  });
  parked.wait();
  kern::host::on_next_grace_period([&] {
    go = 1;
    go.notify_all();
  });
  qel_tunnel_exit();
  bool released_under_reader = inside.load();
  EXPECT_FALSE(released_under_reader) << "tunnel records released while a reader stood on one";
  if (go.load() == 0) {
    go = 2;
    go.notify_all();
  }
  reader.join();
  if (!released_under_reader) {
    EXPECT_EQ(key, 20u);
  }
  EXPECT_TRUE(list_empty(&qel_ctx.tunnels));
}

}  // namespace
