// rhashtable contracts the MAC table relies on: unique insert returning the
// present element, removal of exactly the given element, the element count,
// the size limit, custom hash/compare functions, walks that survive removal
// of walked elements and stop/start, and teardown that frees every element.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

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
    int freed = 0;
    rhashtable_free_and_destroy(&ht, count_free, &freed);
    EXPECT_EQ(freed, (int)c.capacity);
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
    int freed = 0;
    rhashtable_free_and_destroy(&ht, count_free, &freed);
    EXPECT_EQ(freed, 99);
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
// added next), new elements are added (growing the table), and elements not
// yet walked are removed. Every element present from start to end must be
// returned, and the walk must make progress. Repeats are allowed only where
// the walker cannot tell what it returned: its last element is gone and
// other elements of its full-hash run went too (the collide-all case).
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
    bool may_repeat = c.collide && c.remove_last;
    for (auto [id, times] : returned) {
      if (!may_repeat) {
        EXPECT_EQ(times, 1) << "repeated " << id;
      }
    }
    EXPECT_EQ(atomic_read(&ht.nelems), (int)live.size());
    int freed = 0;
    rhashtable_free_and_destroy(&ht, count_free, &freed);
    EXPECT_EQ(freed, (int)live.size());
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

}  // namespace
