// rhashtable under the MAC table's concurrency pattern: lock-free readers,
// writers serialised by a spinlock that insert, replace ("move") and remove
// elements and free them with kfree_rcu, a walker that stops and restarts
// while removing what it walks, and a thread running the resize work while
// the writers fill and drain the table in phases (so it grows and shrinks
// under all of them). Meant for the TSan build (element
// publication and reclamation must be race-free as TSan sees them) and the
// ASan build (no use after free, nothing leaked). Every loop is bounded by
// a count.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "kern/host.h"
#include "kern/rhashtable.h"
#include "kern/slab.h"
#include "kern/spinlock.h"
#include "qtest.h"

namespace {

struct sentry {
  u8 mac[ETH_ALEN];
  u16 vlan;
  u32 gen;                  // which incarnation of this MAC
  u32 check;                // jhash of mac and gen, written before publication
  unsigned long last_seen;  // refreshed under the lock, read with READ_ONCE
  struct rhash_head node;
  struct rcu_head rcu;
};

const struct rhashtable_params params = {
    .key_len = ETH_ALEN,
    .key_offset = offsetof(sentry, mac),
    .head_offset = offsetof(sentry, node),
    .automatic_shrinking = true,
};

constexpr u32 kKeys = 3000;  // enough to make the table resize
constexpr int kWriters = 2, kReaders = 3;
constexpr int kWriterOps = 30000, kReaderOps = 60000, kWalks = 40;
constexpr int kPhase = 5000;  // writer ops per phase: filling, then draining, in turn

void key_mac(u32 k, u8 *mac) {
  const u8 m[ETH_ALEN] = {0x02, 0x11, 0x22, (u8)(k >> 16), (u8)(k >> 8), (u8)k};
  memcpy(mac, m, ETH_ALEN);
}

sentry *make(u32 k, u32 gen) {
  auto *e = (sentry *)kzalloc(sizeof(sentry), GFP_ATOMIC);
  key_mac(k, e->mac);
  e->vlan = (u16)(k % 4094 + 1);
  e->gen = gen;
  e->check = jhash(e->mac, ETH_ALEN, gen);
  return e;
}

bool intact(const sentry *e) { return e->check == jhash(e->mac, ETH_ALEN, e->gen); }

struct world {
  struct rhashtable ht;
  spinlock_t lock;
  std::atomic<u32> next_gen{1};
  std::atomic<long> inserted{0}, freed_rcu{0};
  std::atomic<long> bad{0};
  std::atomic<long> eagain{0};
  std::atomic<int> writers_left{kWriters};
};

world *W;

void free_rcu_cb(struct rcu_head *head) {
  W->freed_rcu.fetch_add(1, std::memory_order_relaxed);
  kfree(container_of(head, sentry, rcu));
}

// Removes an element the caller found under the lock and frees it after a
// grace period.
void retire(sentry *e) {
  if (rhashtable_remove_fast(&W->ht, &e->node, params) != 0) W->bad.fetch_add(1);
  call_rcu(&e->rcu, free_rcu_cb);
}

void writer(int id) {
  kern::host::thread_scope as_cpu(1 + id);
  u32 rnd = 0x9e3779b9u * (u32)(id + 1);
  for (int op = 0; op < kWriterOps; op++) {
    rnd = rnd * 1664525u + 1013904223u;
    u32 k = (rnd >> 8) % kKeys;
    u8 mac[ETH_ALEN];
    key_mac(k, mac);
    sentry *fresh = make(k, W->next_gen.fetch_add(1));
    bool draining = (op / kPhase) % 2 == 1;
    spin_lock_bh(&W->lock);
    auto *old = (sentry *)rhashtable_lookup_fast(&W->ht, mac, params);
    // Draining: forget what is present, learn nothing new.
    switch (draining ? (old ? 2 : 3) : old ? (rnd >> 28) % 4 : 0) {
      case 0: {  // learn (or refresh when present)
        void *r = rhashtable_lookup_get_insert_fast(&W->ht, &fresh->node, params);
        if (IS_ERR(r) || r != old) W->bad.fetch_add(1);
        if (!r) {
          W->inserted.fetch_add(1);
          fresh = nullptr;
        } else if (!IS_ERR(r)) {
          WRITE_ONCE(((sentry *)r)->last_seen, (unsigned long)op);
        }
        break;
      }
      case 1:  // move: the new record replaces the old one
        retire(old);
        if (rhashtable_lookup_get_insert_fast(&W->ht, &fresh->node, params) != nullptr) W->bad.fetch_add(1);
        W->inserted.fetch_add(1);
        fresh = nullptr;
        break;
      case 2:  // forget
        retire(old);
        break;
      default:  // refresh
        if (old) WRITE_ONCE(old->last_seen, (unsigned long)op);
        break;
    }
    spin_unlock_bh(&W->lock);
    kfree(fresh);  // never published
  }
  W->writers_left.fetch_sub(1);
}

// Runs the resize work (process context) while the writers go on.
void resizer(unsigned long now) {
  kern::host::thread_scope control;
  while (W->writers_left.load() > 0) {
    kern::host::wq_run_due(now);
    std::this_thread::yield();
  }
}

void reader(int id) {
  kern::host::thread_scope as_cpu(1 + kWriters + id);
  u32 rnd = 0x85ebca6bu * (u32)(id + 1);
  for (int op = 0; op < kReaderOps; op++) {
    rnd = rnd * 1664525u + 1013904223u;
    u32 k = (rnd >> 8) % kKeys;
    u8 mac[ETH_ALEN];
    key_mac(k, mac);
    kern::rcu_guard g;
    auto *e = (sentry *)rhashtable_lookup(&W->ht, mac, params);
    if (e && (!intact(e) || memcmp(e->mac, mac, ETH_ALEN) != 0 || e->vlan != k % 4094 + 1)) W->bad.fetch_add(1);
    if (e) (void)READ_ONCE(e->last_seen);
  }
}

// Walks the table like the aging pass: stops and restarts every 64
// elements, and removes every 16th element it sees, but only if a lookup
// under the lock still returns that very element.
void walker() {
  kern::host::thread_scope as_cpu(1 + kWriters + kReaders);
  for (int w = 0; w < kWalks; w++) {
    struct rhashtable_iter it;
    rhashtable_walk_enter(&W->ht, &it);
    rhashtable_walk_start(&it);
    unsigned n = 0;
    void *p;
    while ((p = rhashtable_walk_next(&it))) {
      if (IS_ERR(p)) {
        if (PTR_ERR(p) != -EAGAIN) W->bad.fetch_add(1);
        W->eagain.fetch_add(1);  // a resize: the walk goes on over the new table
        continue;
      }
      auto *e = (sentry *)p;
      if (!intact(e)) W->bad.fetch_add(1);
      if (++n % 16 == 0) {
        spin_lock_bh(&W->lock);
        if (rhashtable_lookup_fast(&W->ht, e->mac, params) == e) retire(e);
        spin_unlock_bh(&W->lock);
      }
      if (n % 64 == 0) {
        rhashtable_walk_stop(&it);
        std::this_thread::yield();  // the caller may sleep here
        if (rhashtable_walk_start_check(&it) == -EAGAIN) W->eagain.fetch_add(1);
      }
    }
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
  }
}

void count_free(void *ptr, void *arg) {
  kfree(ptr);
  ++*(long *)arg;
}

TEST(rhashtable_stress, readers_writers_and_a_walker) {
  sim::host h{qtest::opts(8)};
  world w;
  W = &w;
  spin_lock_init(&w.lock);
  ASSERT_EQ(rhashtable_init(&w.ht, &params), 0);

  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; i++) threads.emplace_back(writer, i);
  for (int i = 0; i < kReaders; i++) threads.emplace_back(reader, i);
  threads.emplace_back(walker);
  threads.emplace_back(resizer, h.now());
  for (auto &t : threads) t.join();
  EXPECT_EQ(w.bad.load(), 0);
  h.run_pending();  // a resize asked for by the last operations

  // Quiescent: a walk sees each key once, and as many as the table counts.
  std::set<std::vector<u8>> keys;
  {
    struct rhashtable_iter it;
    rhashtable_walk_enter(&w.ht, &it);
    rhashtable_walk_start(&it);
    void *p;
    while ((p = rhashtable_walk_next(&it))) {
      auto *e = (sentry *)p;
      EXPECT_TRUE(keys.insert(std::vector<u8>(e->mac, e->mac + ETH_ALEN)).second);
    }
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
  }
  EXPECT_EQ((int)keys.size(), atomic_read(&w.ht.nelems));

  rcu_barrier();
  long freed_at_end = 0;
  rhashtable_free_and_destroy(&w.ht, count_free, &freed_at_end);
  EXPECT_EQ(freed_at_end, (long)keys.size());
  EXPECT_EQ(w.inserted.load(), w.freed_rcu.load() + freed_at_end);
  W = nullptr;
}

}  // namespace
