// rhashtable contracts the MAC table relies on: unique insert returning the
// present element, removal of exactly the given element, replacement, the
// element count, the size limit, custom hash/compare functions, walks that
// survive removal of walked elements and stop/start, resizing (thresholds,
// lookups and walks across a rehash), and teardown that frees every element.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/rhashtable.h"
#include "kern/slab.h"
#include "qtest.h"

namespace {

struct entry {
  u32 tag;  // ahead of the key so that key_offset is not 0
  u8 mac[ETH_ALEN];
  u16 vlan;  // not part of the key
  struct rhash_head node;
  struct rcu_head rcu;
  u32 id;
};

const struct rhashtable_params mac_params = {
    .key_len = ETH_ALEN,
    .key_offset = offsetof(entry, mac),
    .head_offset = offsetof(entry, node),
};

void mac_of(u32 id, u8 *mac) {
  const u8 m[ETH_ALEN] = {0x02, 0x00, (u8)(id >> 24), (u8)(id >> 16), (u8)(id >> 8), (u8)id};
  memcpy(mac, m, ETH_ALEN);
}

entry *make(u32 id, u16 vlan = 1) {
  auto *e = (entry *)kzalloc(sizeof(entry), GFP_KERNEL);
  e->tag = 0x7a6a5a4a;
  mac_of(id, e->mac);
  e->vlan = vlan;
  e->id = id;
  return e;
}

entry *find(struct rhashtable *ht, u32 id) {
  u8 mac[ETH_ALEN];
  mac_of(id, mac);
  return (entry *)rhashtable_lookup_fast(ht, mac, mac_params);
}

void count_free(void *ptr, void *arg) {
  kfree(ptr);
  ++*(int *)arg;
}

// Walks on to the end, stops and exits: how often each element came back
// since the last -EAGAIN (which restarts the count), and how many -EAGAINs.
struct walked {
  std::map<u32, int> times;
  int eagain = 0;
};
walked walk_rest(struct rhashtable_iter *it) {
  walked w;
  void *obj;
  while ((obj = rhashtable_walk_next(it))) {
    if (IS_ERR(obj)) {
      EXPECT_EQ(PTR_ERR(obj), -EAGAIN);
      w.eagain++;
      w.times.clear();
      continue;
    }
    w.times[((entry *)obj)->id]++;
  }
  rhashtable_walk_stop(it);
  rhashtable_walk_exit(it);
  return w;
}

// Destroys a table that the test made itself; how many elements it freed.
int free_all(struct rhashtable *ht) {
  int freed = 0;
  rhashtable_free_and_destroy(ht, count_free, &freed);
  return freed;
}

// Removes `e` and frees it after a grace period, as the MAC table does.
void remove_rcu(struct rhashtable *ht, entry *e) {
  ASSERT_EQ(rhashtable_remove_fast(ht, &e->node, mac_params), 0);
  kfree_rcu(e, rcu);
}

class rht : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  struct rhashtable ht;
  int freed = 0;

  void SetUp() override { ASSERT_EQ(rhashtable_init(&ht, &mac_params), 0); }
  void TearDown() override { rhashtable_free_and_destroy(&ht, count_free, &freed); }

  std::vector<entry *> fill(u32 first, u32 n) {
    std::vector<entry *> v;
    for (u32 i = first; i < first + n; i++) {
      entry *e = make(i);
      EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &e->node, mac_params), nullptr);
      v.push_back(e);
    }
    return v;
  }

  // Ids returned by one complete walk, in walk order.
  std::vector<u32> walk_all() {
    std::vector<u32> ids;
    struct rhashtable_iter it;
    rhashtable_walk_enter(&ht, &it);
    rhashtable_walk_start(&it);
    void *p;
    while ((p = rhashtable_walk_next(&it))) {
      EXPECT_FALSE(IS_ERR(p));
      if (!IS_ERR(p)) ids.push_back(((entry *)p)->id);
    }
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    return ids;
  }
};

static_assert(offsetof(entry, mac) == 4 && offsetof(entry, node) == 16, "layout the init cases assume");

TEST(rht_init, parameters) {
  sim::host h{qtest::opts()};
  auto hash = [](const void *, u32, u32) -> u32 { return 1; };
  auto cmp = [](struct rhashtable_compare_arg *, const void *) -> int { return 0; };
  struct Case {
    const char *what;
    struct rhashtable_params p;
    int want;
  } cases[] = {
      {"no key and no obj_hashfn", {.key_offset = 4, .head_offset = 16}, -EINVAL},
      {"obj_hashfn without obj_cmpfn", {.key_len = 6, .head_offset = 16, .obj_hashfn = hash}, -EINVAL},
      {"obj_hashfn and obj_cmpfn without key", {.head_offset = 16, .obj_hashfn = hash, .obj_cmpfn = cmp}, 0},
      {"defaults", mac_params, 0},
      {"nelem_hint", {.nelem_hint = 5000, .key_len = 6, .key_offset = 4, .head_offset = 16}, 0},
      {"min_size not a power of two", {.key_len = 6, .key_offset = 4, .head_offset = 16, .min_size = 3}, 0},
      {"largest min_size", {.key_len = 6, .key_offset = 4, .head_offset = 16, .min_size = 65535}, 0},
      {"max_size below min_size", {.key_len = 6, .key_offset = 4, .head_offset = 16, .max_size = 2, .min_size = 64}, 0},
      {"max_size not a power of two", {.key_len = 6, .key_offset = 4, .head_offset = 16, .max_size = 1000}, 0},
      {"largest max_size", {.key_len = 6, .key_offset = 4, .head_offset = 16, .max_size = 0xffffffff}, 0},
      {"automatic_shrinking", {.key_len = 6, .key_offset = 4, .head_offset = 16, .automatic_shrinking = true}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct rhashtable ht;
    EXPECT_EQ(rhashtable_init(&ht, &c.p), c.want);
    EXPECT_EQ(atomic_read(&ht.nelems), 0);
    if (c.want == 0) {
      ASSERT_NE(ht.tbl, nullptr);
      if (c.p.key_len) {  // the MAC-keyed cases use struct entry's layout
        entry *e = make(42);
        EXPECT_EQ(rhashtable_insert_fast(&ht, &e->node, c.p), 0);
        EXPECT_EQ(rhashtable_lookup_fast(&ht, e->mac, c.p), e);
        EXPECT_EQ(rhashtable_remove_fast(&ht, &e->node, c.p), 0);
        synchronize_rcu();
        kfree(e);
      }
    } else {
      // A failed table answers like an empty one and destroys as a no-op.
      EXPECT_EQ(ht.tbl, nullptr);
      u8 mac[ETH_ALEN] = {};
      EXPECT_EQ(rhashtable_lookup_fast(&ht, mac, c.p), nullptr);
      entry e = {};
      EXPECT_EQ(rhashtable_insert_fast(&ht, &e.node, c.p), -EINVAL);
      EXPECT_EQ(rhashtable_remove_fast(&ht, &e.node, c.p), -ENOENT);
    }
    rhashtable_destroy(&ht);
    rhashtable_destroy(&ht);  // twice: still a no-op
  }
  struct rhashtable ht;
  EXPECT_EQ(rhashtable_init(&ht, nullptr), -EINVAL);
  EXPECT_EQ(rhashtable_init(nullptr, &mac_params), -EINVAL);
}

TEST_F(rht, unique_insert_returns_the_present_element) {
  entry *a = make(1, 10);
  EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &a->node, mac_params), nullptr);
  EXPECT_EQ(atomic_read(&ht.nelems), 1);
  EXPECT_EQ(find(&ht, 1), a);

  // Same MAC, other VLAN: the VLAN is outside the key, so the MAC is present.
  entry *b = make(1, 20);
  EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &b->node, mac_params), a);
  EXPECT_EQ(rhashtable_insert_fast(&ht, &b->node, mac_params), -EEXIST);
  EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &b->node, mac_params), -EEXIST);
  EXPECT_EQ(atomic_read(&ht.nelems), 1);
  EXPECT_EQ(find(&ht, 1), a);

  // A key that differs only in its last byte is another key.
  EXPECT_EQ(find(&ht, 0x101), nullptr);
  {
    kern::rcu_guard g;
    u8 mac[ETH_ALEN];
    mac_of(1, mac);
    EXPECT_EQ(rhashtable_lookup(&ht, mac, mac_params), a);
  }
  kfree(b);
}

TEST_F(rht, remove_takes_out_exactly_the_given_element) {
  entry *a = make(1);
  ASSERT_EQ(rhashtable_insert_fast(&ht, &a->node, mac_params), 0);
  entry *twin = make(1);      // same key as a, never inserted
  entry *stranger = make(2);  // unique key, never inserted
  EXPECT_EQ(rhashtable_remove_fast(&ht, &twin->node, mac_params), -ENOENT);
  EXPECT_EQ(rhashtable_remove_fast(&ht, &stranger->node, mac_params), -ENOENT);
  EXPECT_EQ(find(&ht, 1), a);
  EXPECT_EQ(atomic_read(&ht.nelems), 1);

  EXPECT_EQ(rhashtable_remove_fast(&ht, &a->node, mac_params), 0);
  EXPECT_EQ(find(&ht, 1), nullptr);
  EXPECT_EQ(atomic_read(&ht.nelems), 0);
  EXPECT_EQ(rhashtable_remove_fast(&ht, &a->node, mac_params), -ENOENT);  // already removed
  EXPECT_EQ(atomic_read(&ht.nelems), 0);
  kfree_rcu(a, rcu);

  // The key is free again: the twin goes in and is the one found.
  EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &twin->node, mac_params), nullptr);
  EXPECT_EQ(find(&ht, 1), twin);
  kfree(stranger);
}

TEST_F(rht, grows_far_beyond_its_first_size) {
  constexpr u32 n = 20000;
  auto all = fill(0, n);
  EXPECT_EQ(atomic_read(&ht.nelems), (int)n);
  for (u32 i = 0; i < n; i++) ASSERT_EQ(find(&ht, i), all[i]) << i;

  auto ids = walk_all();
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), n);
  for (u32 i = 0; i < n; i++) ASSERT_EQ(ids[i], i);

  for (u32 i = 0; i < n; i += 2) remove_rcu(&ht, all[i]);
  EXPECT_EQ(atomic_read(&ht.nelems), (int)n / 2);
  for (u32 i = 0; i < n; i++) ASSERT_EQ(find(&ht, i), (i % 2) ? all[i] : nullptr) << i;
  rhashtable_free_and_destroy(&ht, count_free, &freed);
  EXPECT_EQ(freed, (int)n / 2);
}

// max_size bounds the buckets; the table holds twice that many elements.
TEST(rht_limit, max_size_refuses_new_keys_but_not_present_ones) {
  sim::host h{qtest::opts()};
  struct Case {
    unsigned int max_size, capacity;
  } cases[] = {{1, 2}, {4, 8}, {5, 8}, {64, 128}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.max_size);
    struct rhashtable_params p = mac_params;
    p.max_size = c.max_size;
    struct rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<entry *> in;
    for (u32 i = 0; i < c.capacity; i++) {
      in.push_back(make(i));
      ASSERT_EQ(rhashtable_lookup_get_insert_fast(&ht, &in.back()->node, p), nullptr);
    }
    entry *extra = make(1000);
    EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &extra->node, p), ERR_PTR(-E2BIG));
    EXPECT_EQ(rhashtable_insert_fast(&ht, &extra->node, p), -E2BIG);
    EXPECT_EQ(atomic_read(&ht.nelems), (int)c.capacity);

    // A present key is reported as present even when the table is full.
    entry *dup = make(0);
    EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &dup->node, p), in[0]);
    EXPECT_EQ(rhashtable_insert_fast(&ht, &dup->node, p), -EEXIST);

    // Room again after a removal.
    ASSERT_EQ(rhashtable_remove_fast(&ht, &in[0]->node, p), 0);
    kfree_rcu(in[0], rcu);
    EXPECT_EQ(rhashtable_insert_fast(&ht, &extra->node, p), 0);
    EXPECT_EQ(rhashtable_lookup_fast(&ht, extra->mac, p), extra);
    kfree(dup);
    EXPECT_EQ(free_all(&ht), (int)c.capacity);
  }
}

// Interface names compared without case: a custom key hash, element hash
// and compare must all be used, and the compare sees its table and key.
struct named {
  char name[16];
  struct rhash_head node;
};
struct rhashtable *named_table;
u32 fold_hash(const void *data, u32 len, u32 seed) {
  char low[16] = {};
  const char *s = (const char *)data;
  for (u32 i = 0; i < len && i < sizeof(low) && s[i]; i++) low[i] = (char)tolower((unsigned char)s[i]);
  return jhash(low, sizeof(low), seed);
}
u32 named_obj_hash(const void *obj, u32 len, u32 seed) { return fold_hash(((const named *)obj)->name, len, seed); }
int named_cmp(struct rhashtable_compare_arg *arg, const void *obj) {
  EXPECT_EQ(arg->ht, named_table);
  return strncasecmp((const char *)arg->key, ((const named *)obj)->name, 16);
}
u32 one_hash(const void *, u32, u32) { return 7; }  // everything collides
u32 one_obj_hash(const void *, u32, u32) { return 7; }

TEST(rht_custom, hash_and_compare_functions) {
  sim::host h{qtest::opts()};
  struct Case {
    const char *what;
    rht_hashfn_t hashfn;
    rht_obj_hashfn_t obj_hashfn;
  } cases[] = {
      {"case-folding hash", fold_hash, named_obj_hash},
      {"every key collides", one_hash, one_obj_hash},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const struct rhashtable_params p = {
        .key_len = 16,
        .key_offset = offsetof(named, name),
        .head_offset = offsetof(named, node),
        .hashfn = c.hashfn,
        .obj_hashfn = c.obj_hashfn,
        .obj_cmpfn = named_cmp,
    };
    struct rhashtable ht;
    named_table = &ht;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<named *> v;
    for (int i = 0; i < 100; i++) {
      auto *e = (named *)kzalloc(sizeof(named), GFP_KERNEL);
      snprintf(e->name, sizeof(e->name), "wlan%d-v%d", i % 100, i * 3 % 1000);
      ASSERT_EQ(rhashtable_insert_fast(&ht, &e->node, p), 0);
      v.push_back(e);
    }
    char key[16] = {};
    for (int i = 0; i < 100; i++) {
      snprintf(key, sizeof(key), "WLAN%d-V%d", i % 100, i * 3 % 1000);
      EXPECT_EQ(rhashtable_lookup_fast(&ht, key, p), v[i]) << key;
    }
    named upper = {};
    strcpy(upper.name, "WLAN5-V15");
    EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &upper.node, p), v[5]);
    EXPECT_EQ(rhashtable_remove_fast(&ht, &upper.node, p), -ENOENT);  // its key is present, it is not
    EXPECT_EQ(rhashtable_remove_fast(&ht, &v[5]->node, p), 0);
    EXPECT_EQ(rhashtable_lookup_fast(&ht, upper.name, p), nullptr);
    EXPECT_EQ(rhashtable_insert_fast(&ht, &upper.node, p), 0);
    EXPECT_EQ(rhashtable_remove_fast(&ht, &upper.node, p), 0);
    synchronize_rcu();  // v[5] and `upper` were visible to readers
    kfree(v[5]);
    EXPECT_EQ(free_all(&ht), 99);
  }
}

// The aging pattern: remove (and free after a grace period) walked entries
// while walking.
TEST_F(rht, walk_survives_removal_of_walked_elements) {
  constexpr u32 n = 1000;
  auto all = fill(0, n);
  std::set<u32> seen;
  struct rhashtable_iter it;
  rhashtable_walk_enter(&ht, &it);
  rhashtable_walk_start(&it);
  void *p;
  while ((p = rhashtable_walk_next(&it))) {
    ASSERT_FALSE(IS_ERR(p));
    auto *e = (entry *)p;
    EXPECT_TRUE(seen.insert(e->id).second) << "returned twice: " << e->id;
    if (e->id % 2 == 0) remove_rcu(&ht, e);
  }
  rhashtable_walk_stop(&it);
  rhashtable_walk_exit(&it);
  EXPECT_EQ(seen.size(), n);
  EXPECT_EQ(atomic_read(&ht.nelems), (int)n / 2);
  for (u32 i = 0; i < n; i++) ASSERT_EQ(find(&ht, i) != nullptr, i % 2 == 1) << i;
}

// Stop/start in the middle of a walk, with the table changing while the
// walker is stopped (and may sleep): the last element returned is removed
// and really freed (its memory is often reused at once by the elements
// added next), new elements are added (lengthening the chains; the resize
// they ask for is not run), and elements not yet walked are removed. Every
// element present from start to end must be returned, and the walk must
// make progress. Repeats are allowed only where the walker cannot tell
// what it returned: its last element is gone (and other elements of its
// bucket went too).
TEST(rht_walk, resumes_after_stop_while_the_table_changes) {
  sim::host h{qtest::opts()};
  struct Case {
    const char *what;
    bool collide;
    bool remove_last;
  } cases[] = {
      {"jhash, last kept", false, false},
      {"jhash, last removed", false, true},
      {"one hash, last kept", true, false},
      {"one hash, last removed", true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct rhashtable_params p = mac_params;
    if (c.collide) {
      p.hashfn = one_hash;
    }
    struct rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    constexpr u32 n = 600, step = 7;
    std::map<u32, entry *> live;
    for (u32 i = 0; i < n; i++) {
      entry *e = make(i);
      ASSERT_EQ(rhashtable_insert_fast(&ht, &e->node, p), 0);
      live[i] = e;
    }
    std::set<u32> touched;  // removed or added during the walk
    std::map<u32, int> returned;
    u32 next_new = 100000, victim = n - 1;
    struct rhashtable_iter it;
    rhashtable_walk_enter(&ht, &it);
    rhashtable_walk_start(&it);
    u32 k = 0;
    void *obj;
    while ((obj = rhashtable_walk_next(&it))) {
      ASSERT_FALSE(IS_ERR(obj));
      auto *e = (entry *)obj;
      returned[e->id]++;
      ASSERT_LT(k, 10 * n) << "the walk does not make progress";
      if (++k % step) continue;
      rhashtable_walk_stop(&it);
      if (c.remove_last && live.count(e->id)) {
        touched.insert(e->id);
        live.erase(e->id);
        ASSERT_EQ(rhashtable_remove_fast(&ht, &e->node, p), 0);
        synchronize_rcu();
        kfree(e);  // freed for real: the walker must not read it
      }
      for (int j = 0; j < 20; j++) {  // growth while stopped
        entry *ne = make(next_new);
        ASSERT_EQ(rhashtable_insert_fast(&ht, &ne->node, p), 0);
        touched.insert(next_new);
        live[next_new++] = ne;
      }
      while (victim > 0 && !live.count(victim)) victim--;
      if (victim > 0) {  // an element the walk has probably not reached yet
        touched.insert(victim);
        entry *v = live[victim];
        live.erase(victim);
        ASSERT_EQ(rhashtable_remove_fast(&ht, &v->node, p), 0);
        kfree_rcu(v, rcu);
      }
      ASSERT_EQ(rhashtable_walk_start_check(&it), 0);
    }
    EXPECT_EQ(rhashtable_walk_next(&it), nullptr);  // stays at the end
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);

    for (u32 i = 0; i < n; i++) {
      if (!touched.count(i)) {
        EXPECT_GE(returned[i], 1) << "missed " << i;
      }
    }
    bool may_repeat = c.remove_last;
    for (auto [id, times] : returned) {
      if (!may_repeat) {
        EXPECT_EQ(times, 1) << "repeated " << id;
      }
    }
    EXPECT_EQ(atomic_read(&ht.nelems), (int)live.size());
    EXPECT_EQ(free_all(&ht), (int)live.size());
  }
}

TEST_F(rht, walk_of_an_empty_table_and_misuse) {
  EXPECT_TRUE(walk_all().empty());

  fill(0, 3);
  struct rhashtable_iter it;
  rhashtable_walk_enter(&ht, &it);
  // walk_next outside walk_start/walk_stop: refused, not a crash.
  EXPECT_EQ(rhashtable_walk_next(&it), nullptr);
  EXPECT_EQ(h.log_count("WARNING"), 1u);
  rhashtable_walk_start(&it);
  EXPECT_NE(rhashtable_walk_next(&it), nullptr);
  EXPECT_TRUE(rcu_read_lock_held());
  // walk_exit without walk_stop: warned, and the read section is closed so
  // later grace periods do not wait on it forever.
  rhashtable_walk_exit(&it);
  EXPECT_EQ(h.log_count("WARNING"), 2u);
  EXPECT_FALSE(rcu_read_lock_held());
  synchronize_rcu();
}

TEST_F(rht, teardown_frees_every_element_once) {
  auto all = fill(0, 700);  // more than one teardown batch
  remove_rcu(&ht, all[0]);  // a callback still queued at teardown
  rhashtable_free_and_destroy(&ht, count_free, &freed);
  EXPECT_EQ(freed, 699);
  EXPECT_EQ(ht.tbl, nullptr);
  EXPECT_EQ(atomic_read(&ht.nelems), 0);
  rhashtable_free_and_destroy(&ht, count_free, &freed);  // TearDown does it again: no-op
  EXPECT_EQ(freed, 699);
}

TEST_F(rht, destroy_unlinks_but_leaves_elements_to_the_caller) {
  auto all = fill(0, 10);
  rhashtable_destroy(&ht);
  EXPECT_EQ(ht.tbl, nullptr);
  for (entry *e : all) {
    EXPECT_EQ(e->tag, 0x7a6a5a4au);  // still ours and intact
    kfree(e);
  }
}

// Lookups are inline and specialise on constant parameters (the hash and
// the compare of keys up to 16 bytes use fixed-size loads), while inserts
// hash out of line: for every key length both must agree, and every byte of
// the key must count.
template <u16 L>
struct lkey {
  u8 pad;  // the key at an odd offset
  u8 key[L];
  struct rhash_head node;
};
template <u16 L>
void lookups_with_constant_key_len() {
  SCOPED_TRACE(L);
  static constexpr struct rhashtable_params p = {
      .key_len = L,
      .key_offset = offsetof(lkey<L>, key),
      .head_offset = offsetof(lkey<L>, node),
  };
  struct rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  // Each key is the base with one byte changed: key i in byte i % L.
  std::vector<lkey<L>> v(64);
  for (unsigned int i = 0; i < v.size(); i++) {
    memset(v[i].key, 0x5a, L);
    v[i].key[i % L] ^= (u8)(1 + i / L);
    ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, p), 0);
  }
  for (auto &e : v) EXPECT_EQ(rhashtable_lookup_fast(&ht, e.key, p), &e);
  u8 probe[L];
  memset(probe, 0x5a, L);
  EXPECT_EQ(rhashtable_lookup_fast(&ht, probe, p), nullptr);
  for (unsigned int j = 0; j < L; j++) {
    probe[j] ^= 0x80;  // differs from every key in byte j only
    EXPECT_EQ(rhashtable_lookup_fast(&ht, probe, p), nullptr) << j;
    probe[j] ^= 0x80;
  }
  for (auto &e : v) ASSERT_EQ(rhashtable_remove_fast(&ht, &e.node, p), 0);
  synchronize_rcu();
  rhashtable_destroy(&ht);
}
template <u16... L>
void lookups_with_constant_key_lens(std::integer_sequence<u16, L...>) {
  (lookups_with_constant_key_len<L>(), ...);
}

TEST(rht_lookup, inline_lookups_agree_with_inserts_for_every_key_len) {
  sim::host h{qtest::opts()};
  lookups_with_constant_key_lens(std::integer_sequence<u16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 17, 32>{});
}

// --- resizing

// Bucket count of the table readers start from.
unsigned int buckets(struct rhashtable *ht) { return ht->tbl->size; }

// Growth and shrinking are deferred to the resize work (run here by
// run_pending) and follow the kernel's load rules: x2 while above 75%,
// below 30% (automatic_shrinking) down to the smallest power of two that
// keeps it under 75%, within min_size and max_size.
TEST(rht_resize, grow_and_shrink_thresholds) {
  sim::host h{qtest::opts()};
  struct Case {
    const char *what;
    u16 min_size;
    unsigned int max_size;
    bool shrink;
    u32 inserts;
    unsigned int first, grown;  // buckets at init, after the inserts' work
    u32 keep;                   // elements left after removals
    unsigned int last;          // buckets after the removals' work
  } cases[] = {
      {"75% exactly: no growth", 0, 0, false, 3, 4, 4, 3, 4},
      {"above 75%: x2", 0, 0, false, 4, 4, 8, 4, 8},
      {"far above: x2 until at most 75%", 0, 0, false, 13, 4, 32, 13, 32},
      {"max_size stops growth", 0, 8, false, 13, 4, 8, 13, 8},
      {"no automatic_shrinking: never shrinks", 0, 0, false, 13, 4, 32, 1, 32},
      {"30% exactly: no shrink", 0, 0, true, 13, 4, 32, 9, 32},
      {"below 30%: to the smallest size under 75%", 0, 0, true, 13, 4, 32, 8, 16},
      {"nearly empty: down to the minimum", 0, 0, true, 13, 4, 32, 1, 4},
      {"min_size bounds shrinking", 16, 0, true, 13, 16, 32, 1, 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct rhashtable_params p = mac_params;
    p.nelem_hint = 2;
    p.min_size = c.min_size;
    p.max_size = c.max_size;
    p.automatic_shrinking = c.shrink;
    struct rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    ASSERT_EQ(buckets(&ht), c.first);
    std::vector<entry *> in;
    for (u32 i = 0; i < c.inserts; i++) {
      in.push_back(make(i));
      ASSERT_EQ(rhashtable_insert_fast(&ht, &in.back()->node, p), 0);
    }
    EXPECT_EQ(buckets(&ht), c.first);  // inserts never resize themselves
    h.run_pending();
    EXPECT_EQ(buckets(&ht), c.grown);
    EXPECT_FALSE(delayed_work_pending(&ht.run_work));
    for (u32 i = c.keep; i < c.inserts; i++) remove_rcu(&ht, in[i]);
    EXPECT_EQ(buckets(&ht), c.grown);
    h.run_pending();
    EXPECT_EQ(buckets(&ht), c.last);
    for (u32 i = 0; i < c.inserts; i++) EXPECT_EQ(find(&ht, i), i < c.keep ? in[i] : nullptr) << i;
    EXPECT_EQ(atomic_read(&ht.nelems), (int)c.keep);
    EXPECT_EQ(free_all(&ht), (int)c.keep);
  }
}

// Inserts never allocate: with every allocation failing they still succeed
// past 100% load, and the failed grow leaves a working table. A later
// insert past the threshold asks again.
TEST(rht_resize, a_failed_grow_leaves_the_table_as_it_is) {
  sim::host h{qtest::opts()};
  struct rhashtable_params p = mac_params;
  p.nelem_hint = 2;
  struct rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  std::vector<entry *> in;
  for (u32 i = 0; i < 10; i++) in.push_back(make(i));
  h.fail_next(kern::host::fault::alloc_kernel, 1000);
  h.fail_next(kern::host::fault::alloc_atomic, 1000);
  for (u32 i = 0; i < 9; i++) ASSERT_EQ(rhashtable_insert_fast(&ht, &in[i]->node, p), 0);
  h.run_pending();
  EXPECT_EQ(buckets(&ht), 4u);
  EXPECT_FALSE(delayed_work_pending(&ht.run_work));
  for (u32 i = 0; i < 9; i++) EXPECT_EQ(find(&ht, i), in[i]);
  kern::host::clear_faults();
  ASSERT_EQ(rhashtable_insert_fast(&ht, &in[9]->node, p), 0);
  h.run_pending();
  EXPECT_EQ(buckets(&ht), 16u);
  for (u32 i = 0; i < 10; i++) EXPECT_EQ(find(&ht, i), in[i]);
  EXPECT_EQ(free_all(&ht), 10);
}

// The rehash is parked before each of its lock acquisitions (attaching the
// new table, moving each old bucket, publishing the new table): at every
// step every element is found, an absent key is not, and an insert and a
// removal made in the middle of the rehash take effect at once.
TEST(rht_resize, lookups_find_every_element_at_every_step_of_a_rehash) {
  sim::host h{qtest::opts()};
  struct rhashtable_params p = mac_params;
  p.nelem_hint = 2;
  struct rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  std::map<u32, entry *> live;
  for (u32 i = 0; i < 40; i++) {
    entry *e = make(i);
    ASSERT_EQ(rhashtable_insert_fast(&ht, &e->node, p), 0);
    live[i] = e;
  }
  int steps = 0, mixed = 0;
  u32 next_new = 1000;
  std::function<void()> step = [&] {
    steps++;
    struct bucket_table *t = ht.tbl, *f = t->future_tbl;
    if (f) {  // both tables hold elements: the rehash is half-way
      bool in_old = false, in_new = false;
      for (unsigned int b = 0; b < t->size; b++) in_old |= !kern::rht::is_nulls(t->buckets[b]);
      for (unsigned int b = 0; b < f->size; b++) in_new |= !kern::rht::is_nulls(f->buckets[b]);
      mixed += in_old && in_new;
    }
    if (steps % 5 == 0) {  // writers in the middle of the rehash (bottom halves are off here)
      auto *e = (entry *)kzalloc(sizeof(entry), GFP_ATOMIC);
      mac_of(next_new, e->mac);
      e->id = next_new;
      ASSERT_EQ(rhashtable_insert_fast(&ht, &e->node, p), 0);
      live[next_new++] = e;
      auto victim = live.begin();
      remove_rcu(&ht, victim->second);
      EXPECT_EQ(find(&ht, victim->first), nullptr);
      live.erase(victim);
    }
    for (auto [id, e] : live) ASSERT_EQ(find(&ht, id), e) << "step " << steps << ": missed " << id;
    EXPECT_EQ(find(&ht, 999), nullptr);
    kern::host::on_next_lock(&ht.lock, step);
  };
  kern::host::on_next_lock(&ht.lock, step);
  h.run_pending();
  kern::host::clear_interleavings();
  // 4 -> 64 buckets: four rehashes, each 1 + old size + 1 acquisitions.
  EXPECT_GE(steps, 6 + 10 + 18 + 34);
  EXPECT_GT(mixed, 0);
  EXPECT_EQ(buckets(&ht), 64u);
  for (auto [id, e] : live) EXPECT_EQ(find(&ht, id), e);
  EXPECT_EQ(free_all(&ht), (int)live.size());
}

// Keys that are their own hash, so a test can place elements in buckets.
struct ukey {
  u32 key;
  struct rhash_head node;
};
u32 ident_hash(const void *key, u32, u32) { return *(const u32 *)key; }
u32 ident_obj_hash(const void *obj, u32, u32) { return ((const ukey *)obj)->key; }

// A reader parks inside a lookup (in its compare) on an element that the
// rehash then moves. What follows that element is now a chain of the new
// table, which ends in a marker that is not the reader's bucket's: the
// reader must not take it for the end of its own bucket (it walks its
// bucket again, then goes on to the new table) and finds its key.
struct parked_reader {
  std::mutex mu;
  std::condition_variable cv;
  u32 park_at = ~0u;
  bool parked = false, go = false;
  std::vector<u32> compared;
};
parked_reader *PR;
int park_cmp(struct rhashtable_compare_arg *arg, const void *obj) {
  u32 k = ((const ukey *)obj)->key;
  std::unique_lock<std::mutex> g(PR->mu);
  PR->compared.push_back(k);
  if (k == PR->park_at) {
    PR->park_at = ~0u;
    PR->parked = true;
    PR->cv.notify_all();
    PR->cv.wait(g, [] { return PR->go; });
  }
  return *(const u32 *)arg->key == k ? 0 : 1;
}

TEST(rht_resize, a_reader_led_into_the_new_table_by_a_moved_element_finds_its_key) {
  sim::host h{qtest::opts()};
  const struct rhashtable_params p = {
      .nelem_hint = 2,
      .key_len = sizeof(u32),
      .key_offset = offsetof(ukey, key),
      .head_offset = offsetof(ukey, node),
      .hashfn = ident_hash,
      .obj_hashfn = ident_obj_hash,
      .obj_cmpfn = park_cmp,
  };
  parked_reader pr;
  PR = &pr;
  struct rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  ASSERT_EQ(buckets(&ht), 4u);
  // Bucket 0 of 4 holds 12, 8, 4, 0 (inserts go to the head); in 8 buckets
  // 8 and 0 share bucket 0, 12 and 4 bucket 4.
  ukey e[4] = {{0, {}}, {4, {}}, {8, {}}, {12, {}}};
  for (auto &x : e) ASSERT_EQ(rhashtable_insert_fast(&ht, &x.node, p), 0);
  ASSERT_TRUE(delayed_work_pending(&ht.run_work));
  pr.park_at = 8;
  pr.compared.clear();  // the inserts compared too
  void *found = nullptr;
  std::thread reader([&] {
    kern::host::thread_scope t;
    kern::rcu_guard g;
    u32 key = 4;
    found = rhashtable_lookup(&ht, &key, p);
  });
  {
    std::unique_lock<std::mutex> g(pr.mu);
    pr.cv.wait(g, [&] { return pr.parked; });
  }
  h.run_pending();  // the whole rehash runs while the reader stands on 8
  ASSERT_EQ(buckets(&ht), 8u);
  {
    std::lock_guard<std::mutex> g(pr.mu);
    pr.go = true;
    pr.cv.notify_all();
  }
  reader.join();
  EXPECT_EQ(found, &e[1]);
  // 12, 8; then 0 by way of 8's new next; the bucket again (now empty);
  // then the new table's bucket 4: 12, 4.
  EXPECT_EQ(pr.compared, (std::vector<u32>{12, 8, 0, 12, 4}));
  for (auto &x : e) ASSERT_EQ(rhashtable_remove_fast(&ht, &x.node, p), 0);
  synchronize_rcu();
  rhashtable_destroy(&ht);
  PR = nullptr;
}

// A walker stopped across a resize: walk_start_check says -EAGAIN and the
// walk starts over on the new table, where it returns every element once.
TEST(rht_walk, a_resize_while_stopped_restarts_the_walk) {
  sim::host h{qtest::opts()};
  struct rhashtable_params p = mac_params;
  p.nelem_hint = 2;
  struct rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  std::vector<entry *> in;
  for (u32 i = 0; i < 13; i++) {
    in.push_back(make(i));
    ASSERT_EQ(rhashtable_insert_fast(&ht, &in.back()->node, p), 0);
  }
  struct rhashtable_iter it;
  rhashtable_walk_enter(&ht, &it);
  ASSERT_EQ(rhashtable_walk_start_check(&it), 0);
  for (int i = 0; i < 3; i++) ASSERT_FALSE(IS_ERR_OR_NULL(rhashtable_walk_next(&it)));
  rhashtable_walk_stop(&it);
  ASSERT_EQ(rhashtable_walk_start_check(&it), 0);  // nothing changed
  rhashtable_walk_stop(&it);
  h.run_pending();
  ASSERT_EQ(buckets(&ht), 32u);
  EXPECT_EQ(rhashtable_walk_start_check(&it), -EAGAIN);
  walked w = walk_rest(&it);
  EXPECT_EQ(w.eagain, 0) << "told once, by walk_start_check";
  EXPECT_EQ(w.times.size(), 13u);
  for (auto [id, times] : w.times) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(free_all(&ht), 13);
}

// A resize inside a walk's read section (run by another thread): the walker
// finishes the old table (its chains now lead into the new one), gets
// ERR_PTR(-EAGAIN) once, and walks the new table, returning every element.
TEST(rht_walk, a_resize_during_a_section_gives_eagain_then_the_new_table) {
  sim::host h{qtest::opts()};
  struct rhashtable_params p = mac_params;
  p.nelem_hint = 2;
  struct rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  std::vector<entry *> in;
  for (u32 i = 0; i < 5; i++) {  // one rehash: 4 -> 8 buckets
    in.push_back(make(i));
    ASSERT_EQ(rhashtable_insert_fast(&ht, &in.back()->node, p), 0);
  }
  struct rhashtable_iter it;
  rhashtable_walk_enter(&ht, &it);
  rhashtable_walk_start(&it);
  ASSERT_FALSE(IS_ERR_OR_NULL(rhashtable_walk_next(&it)));
  unsigned long now = h.now();
  std::thread worker([now] {
    kern::host::thread_scope t;
    kern::host::wq_run_due(now);
  });
  worker.join();
  ASSERT_EQ(buckets(&ht), 8u);
  walked w = walk_rest(&it);
  EXPECT_EQ(w.eagain, 1);
  EXPECT_EQ(w.times.size(), 5u);
  for (auto [id, times] : w.times) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(free_all(&ht), 5);
}

// Teardown with a resize queued: the work is cancelled, not run on a
// destroyed table, and everything is freed.
TEST(rht_resize, destroy_with_resize_work_pending) {
  sim::host h{qtest::opts()};
  struct rhashtable_params p = mac_params;
  p.nelem_hint = 2;
  struct rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  for (u32 i = 0; i < 10; i++) ASSERT_EQ(rhashtable_insert_fast(&ht, &make(i)->node, p), 0);
  ASSERT_TRUE(delayed_work_pending(&ht.run_work));
  EXPECT_EQ(free_all(&ht), 10);
  EXPECT_FALSE(delayed_work_pending(&ht.run_work));
  EXPECT_EQ(ht.tbl, nullptr);
  h.run_pending();  // nothing left to run
}

// Replace: readers find the old or the new element, never neither; the
// count does not change; the old element is out of the table.
TEST(rht_replace, swaps_an_element_in_place) {
  sim::host h{qtest::opts()};
  const struct rhashtable_params p = {
      .key_len = sizeof(u32),
      .key_offset = offsetof(ukey, key),
      .head_offset = offsetof(ukey, node),
      .hashfn = ident_hash,
      .obj_hashfn = ident_obj_hash,
      .obj_cmpfn = [](struct rhashtable_compare_arg *arg, const void *obj) -> int {
        return *(const u32 *)arg->key != ((const ukey *)obj)->key;
      },
  };
  struct rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  ukey a = {1, {}}, b = {2, {}}, c = {3, {}}, a2 = {1, {}}, other = {2, {}};
  for (ukey *x : {&a, &b, &c}) ASSERT_EQ(rhashtable_insert_fast(&ht, &x->node, p), 0);
  u32 k1 = 1, k2 = 2;
  EXPECT_EQ(rhashtable_replace_fast(&ht, &a.node, &a2.node, p), 0);
  EXPECT_EQ(rhashtable_lookup_fast(&ht, &k1, p), &a2);
  EXPECT_EQ(atomic_read(&ht.nelems), 3);
  EXPECT_EQ(rhashtable_remove_fast(&ht, &a.node, p), -ENOENT);
  EXPECT_EQ(rhashtable_replace_fast(&ht, &a.node, &a2.node, p), -ENOENT);      // a is gone
  EXPECT_EQ(rhashtable_replace_fast(&ht, &a2.node, &other.node, p), -EINVAL);  // key 2: another bucket
  EXPECT_EQ(rhashtable_lookup_fast(&ht, &k1, p), &a2);
  EXPECT_EQ(rhashtable_lookup_fast(&ht, &k2, p), &b);
  for (ukey *x : {&a2, &b, &c}) ASSERT_EQ(rhashtable_remove_fast(&ht, &x->node, p), 0);
  synchronize_rcu();
  rhashtable_destroy(&ht);
}

}  // namespace
