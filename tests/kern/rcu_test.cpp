// RCU contracts the datapath relies on: a callback queued with call_rcu or
// kfree_rcu runs only after every reader that was inside at the time has
// left; synchronize_rcu waits for such readers; rcu_barrier waits for queued
// callbacks; the _rcu list primitives let a concurrent reader see either the
// old or the new element, never a torn list.
//
// Ordering between threads is by latches and joins. Where a test checks
// that something has NOT happened yet while a reader is inside, it gives a
// broken implementation a bounded number of yields to misbehave in; a
// correct one passes whatever the scheduling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "kern/host.h"
#include "kern/list.h"
#include "kern/rcupdate.h"
#include "kern/slab.h"
#include "kern/spinlock.h"
#include "qtest.h"

namespace {

constexpr int kWindow = 20000;  // yields offered to a misbehaving implementation

// A reader thread that enters a read section, runs `inside`, reports that it
// is in, and leaves only when released.
class held_reader {
 public:
  explicit held_reader(
      std::function<void()> inside = [] {}, std::function<void()> before_leave = [] {})
      : thread_([this, inside, before_leave] {
          kern::host::thread_scope as_cpu(1);
          rcu_read_lock();
          inside_.store(true);
          inside();
          entered_.count_down();
          release_.wait();
          before_leave();
          inside_.store(false);
          rcu_read_unlock();
        }) {
    entered_.wait();
  }
  ~held_reader() { leave(); }
  bool inside() const { return inside_.load(); }
  void leave() {
    if (thread_.joinable()) {
      release_.count_down();
      thread_.join();
    }
  }

 private:
  std::atomic<bool> inside_{false};
  std::latch entered_{1}, release_{1};
  std::thread thread_;
};

// Runs fn on a registered thread; done() tells whether it has returned.
class helper {
 public:
  explicit helper(std::function<void()> fn)
      : thread_([this, fn] {
          kern::host::thread_scope as_cpu(2);
          fn();
          done_.store(true);
        }) {}
  ~helper() { join(); }
  bool done() const { return done_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

template <class F>
void offer_window(F stop) {
  for (int i = 0; i < kWindow && !stop(); i++) std::this_thread::yield();
}

class rcu : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
};

struct cb_probe {
  struct rcu_head rcu;
  held_reader *reader;
  std::atomic<bool> ran{false};
  std::atomic<bool> reader_was_inside{false};
};

void probe_cb(struct rcu_head *head) {
  auto *p = container_of(head, cb_probe, rcu);
  p->reader_was_inside.store(p->reader->inside());
  p->ran.store(true);
}

TEST_F(rcu, call_rcu_waits_for_a_reader_that_was_inside) {
  cb_probe probe;
  held_reader reader;
  probe.reader = &reader;
  call_rcu(&probe.rcu, probe_cb);
  helper barrier_thread([] { rcu_barrier(); });
  offer_window([&] { return probe.ran.load(); });
  EXPECT_FALSE(probe.ran.load()) << "callback ran while a pre-existing reader was inside";
  EXPECT_FALSE(barrier_thread.done());
  reader.leave();
  barrier_thread.join();
  EXPECT_TRUE(probe.ran.load()) << "rcu_barrier returned before the callback ran";
  EXPECT_FALSE(probe.reader_was_inside.load());
}

struct obj {
  u32 magic;
  u32 value;
  struct rcu_head rcu;
};
obj *shared_obj;

// The old object stays readable for the reader that found it, although it
// was unpublished and handed to kfree_rcu (ASan reports a use after free
// otherwise).
TEST_F(rcu, kfree_rcu_frees_only_after_the_reader_left) {
  auto *first = (obj *)kzalloc(sizeof(obj), GFP_KERNEL);
  first->magic = 0x600d;
  first->value = 1;
  rcu_assign_pointer(shared_obj, first);

  obj *seen = nullptr;
  u32 value_at_leave = 0;
  held_reader reader([&] { seen = rcu_dereference(shared_obj); }, [&] { value_at_leave = READ_ONCE(seen->value); });
  ASSERT_EQ(seen, first);

  auto *second = (obj *)kzalloc(sizeof(obj), GFP_KERNEL);
  second->magic = 0x600d;
  second->value = 2;
  obj *old = rcu_replace_pointer(shared_obj, second, true);
  kfree_rcu(old, rcu);
  helper barrier_thread([] { rcu_barrier(); });
  offer_window([&] { return barrier_thread.done(); });
  EXPECT_FALSE(barrier_thread.done());
  reader.leave();
  barrier_thread.join();
  EXPECT_EQ(value_at_leave, 1u);
  {
    kern::rcu_guard g;
    EXPECT_EQ(rcu_dereference(shared_obj)->value, 2u);
  }
  kfree(rcu_replace_pointer(shared_obj, nullptr, true));
}

TEST_F(rcu, synchronize_rcu_waits_for_a_pre_existing_reader) {
  std::atomic<bool> reader_left{false};
  std::atomic<bool> saw_reader_left{false};
  held_reader reader([] {}, [&] { reader_left.store(true); });
  helper sync([&] {
    synchronize_rcu();
    saw_reader_left.store(reader_left.load());
  });
  offer_window([&] { return sync.done(); });
  EXPECT_FALSE(sync.done()) << "synchronize_rcu returned with a reader inside";
  reader.leave();
  sync.join();
  EXPECT_TRUE(saw_reader_left.load());
}

std::atomic<int> callbacks_run;
void count_cb(struct rcu_head *head) {
  callbacks_run.fetch_add(1);
  kfree(head);
}

TEST_F(rcu, rcu_barrier_waits_for_every_queued_callback) {
  callbacks_run.store(0);
  constexpr int per_thread = 500, threads = 3;
  {
    std::vector<std::unique_ptr<helper>> queuers;
    for (int t = 0; t < threads; t++) {
      queuers.push_back(std::make_unique<helper>([] {
        for (int i = 0; i < per_thread; i++) {
          auto *head = (struct rcu_head *)kzalloc(sizeof(struct rcu_head), GFP_KERNEL);
          call_rcu(head, count_cb);
        }
      }));
    }
  }  // joined
  rcu_barrier();
  EXPECT_EQ(callbacks_run.load(), per_thread * threads);
}

TEST_F(rcu, read_sections_nest) {
  EXPECT_FALSE(rcu_read_lock_held());
  rcu_read_lock();
  rcu_read_lock();
  EXPECT_TRUE(rcu_read_lock_held());
  rcu_read_unlock();
  EXPECT_TRUE(rcu_read_lock_held());
  rcu_read_unlock();
  EXPECT_FALSE(rcu_read_lock_held());
  synchronize_rcu();  // would wait for itself if the depth were off
}

// --- RCU lists

struct item {
  u32 magic;  // kLive while reachable or within a grace period of it
  u32 id;
  struct list_head list;
  struct rcu_head rcu;
};
constexpr u32 kLive = 0x11fe, kDead = 0xdead;

item *new_item(u32 id, gfp_t gfp = GFP_KERNEL) {
  auto *it = (item *)kzalloc(sizeof(item), gfp);
  it->magic = kLive;
  it->id = id;
  return it;
}

void kill_item(struct rcu_head *head) {
  auto *it = container_of(head, item, rcu);
  it->magic = kDead;  // a reader that still sees this broke the grace period
  kfree(it);
}

std::vector<u32> ids(struct list_head *head) {
  std::vector<u32> v;
  item *pos;
  kern::rcu_guard g;
  list_for_each_entry_rcu(pos, head, list) v.push_back(pos->id);
  return v;
}

// A reader standing on an element while the writer changes the list moves
// on correctly from where it stands.
TEST_F(rcu, list_reader_standing_on_a_changed_element_moves_on) {
  LIST_HEAD(head);
  item *a = new_item(1), *b = new_item(2), *c = new_item(3);
  list_add_tail_rcu(&a->list, &head);
  list_add_tail_rcu(&b->list, &head);
  list_add_tail_rcu(&c->list, &head);
  ASSERT_EQ(ids(&head), (std::vector<u32>{1, 2, 3}));

  struct Case {
    const char *what;
    bool replace;
  } cases[] = {{"deleted", false}, {"replaced", true}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    item *nb = new_item(20);
    kern::rcu_guard g;
    item *pos = list_entry_rcu(head.next, item, list);  // the reader stands on a
    pos = list_entry_rcu(pos->list.next, item, list);   // ... then on b
    ASSERT_EQ(pos, b);
    if (cs.replace) {
      list_replace_rcu(&b->list, &nb->list);
    } else {
      list_del_rcu(&b->list);
    }
    // The reader goes on from b and reaches c, then the end.
    item *next = list_entry_rcu(pos->list.next, item, list);
    EXPECT_EQ(next, c);
    EXPECT_EQ(&list_entry_rcu(next->list.next, item, list)->list, &head);
    kfree_rcu(b, rcu);
    if (cs.replace) {
      EXPECT_EQ(ids(&head), (std::vector<u32>{1, 20, 3}));
      b = nb;
    } else {
      EXPECT_EQ(ids(&head), (std::vector<u32>{1, 3}));
      list_add_rcu(&nb->list, &a->list);  // back in b's place for the next case
      b = nb;
    }
  }
  // An element added at the tail is seen by a reader standing on the last one.
  {
    item *d = new_item(4);
    kern::rcu_guard g;
    list_add_tail_rcu(&d->list, &head);
    EXPECT_EQ(list_entry_rcu(c->list.next, item, list), d);
  }
  EXPECT_EQ(ids(&head), (std::vector<u32>{1, 20, 3, 4}));
  item *pos, *n;
  list_for_each_entry_safe(pos, n, &head, list) {
    list_del_rcu(&pos->list);
    kfree_rcu(pos, rcu);
  }
  rcu_barrier();
}

// list_splice_init_rcu with a reader parked on a node of the source list:
// the nodes must not be relinked until the reader has left, so the reader
// walks on from where it stands back to the source head. The splice's sync
// step tells the reader when the writer has done everything it does before
// waiting; the reader walks then, and the splice finishes once it leaves.
std::latch *splice_at_sync;
void splice_sync_for_test() {
  splice_at_sync->count_down();
  synchronize_rcu();
}

TEST_F(rcu, list_splice_init_rcu_waits_before_relinking_a_parked_readers_node) {
  struct Case {
    const char *what;
    bool dest_has_one;  // the destination already holds an element
  } cases[] = {{"into an empty list", false}, {"in front of an element", true}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    LIST_HEAD(src);
    LIST_HEAD(dest);
    item *a = new_item(1), *b = new_item(2), *c = new_item(3), *x = new_item(9);
    list_add_tail_rcu(&a->list, &src);
    list_add_tail_rcu(&b->list, &src);
    list_add_tail_rcu(&c->list, &src);
    if (cs.dest_has_one) list_add_tail_rcu(&x->list, &dest);

    std::latch parked{1}, at_sync{1};
    splice_at_sync = &at_sync;
    std::vector<struct list_head *> path;  // what the reader walked through after b
    std::thread reader([&] {
      kern::host::thread_enter(1);
      rcu_read_lock();
      item *pos = list_entry_rcu(src.next, item, list);
      pos = list_entry_rcu(pos->list.next, item, list);  // standing on b
      EXPECT_EQ(pos, b);
      parked.count_down();
      at_sync.wait();
      // Bounded: a node relinked onto the destination leads into a cycle
      // that never comes back to src.
      struct list_head *l = &pos->list;
      for (int step = 0; step < 8 && l != &src; step++) {
        l = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE);
        path.push_back(l);
      }
      rcu_read_unlock();
      kern::host::thread_exit();
    });
    parked.wait();
    helper writer([&] { list_splice_init_rcu(&src, &dest, splice_sync_for_test); });
    reader.join();
    writer.join();

    EXPECT_EQ(path, (std::vector<struct list_head *>{&c->list, &src}));
    EXPECT_TRUE(list_empty(&src));
    EXPECT_EQ(ids(&dest), cs.dest_has_one ? (std::vector<u32>{1, 2, 3, 9}) : (std::vector<u32>{1, 2, 3}));
    if (!cs.dest_has_one) list_add_tail_rcu(&x->list, &dest);
    item *pos, *n;
    list_for_each_entry_safe(pos, n, &dest, list) {
      list_del_rcu(&pos->list);
      call_rcu(&pos->rcu, kill_item);
    }
    rcu_barrier();
  }
}

// An empty source leaves the destination alone and does not wait.
TEST_F(rcu, list_splice_init_rcu_of_an_empty_list_changes_nothing) {
  LIST_HEAD(src);
  LIST_HEAD(dest);
  item *x = new_item(9);
  list_add_tail_rcu(&x->list, &dest);
  list_splice_init_rcu(&src, &dest, [] { ADD_FAILURE() << "sync called for an empty list"; });
  EXPECT_TRUE(list_empty(&src));
  EXPECT_EQ(ids(&dest), (std::vector<u32>{9}));
  list_del_rcu(&x->list);
  kfree(x);
}

// Three readers (CPUs 1 to 3) each run `pass` 3000 times, every time in a
// read section of its own, while a writer (CPU 0) runs `op` 6000 times under
// a spinlock, with a new pseudo-random number each time.
void readers_under_a_writer(const std::function<void()> &pass, const std::function<void(u32 rnd)> &op) {
  constexpr int kPasses = 3000, kOps = 6000, kReaders = 3;
  DEFINE_SPINLOCK(lock);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r] {
      kern::host::thread_scope as_cpu(1 + r);
      for (int i = 0; i < kPasses; i++) {
        kern::rcu_guard g;
        pass();
      }
    });
  }
  std::thread writer([&] {
    kern::host::thread_scope as_cpu(0);
    u32 rnd = 12345;
    for (int i = 0; i < kOps; i++) {
      rnd = rnd * 1103515245 + 12345;
      kern::spin_guard g(&lock);
      op(rnd);
    }
  });
  writer.join();
  for (auto &t : readers) t.join();
}

// Readers walk the list while a writer adds, deletes and replaces elements
// and frees the old ones after a grace period. Every element a reader sees
// is alive, the two fixed elements are always seen in order, and the walk
// always ends.
TEST_F(rcu, list_readers_see_old_or_new_elements_under_a_writer) {
  LIST_HEAD(head);
  item *first = new_item(0), *last = new_item(0xffffffff);
  list_add_tail_rcu(&first->list, &head);
  list_add_tail_rcu(&last->list, &head);
  std::vector<item *> middle;  // writer's view, under its lock

  std::atomic<int> bad{0};
  u32 next_id = 1;
  readers_under_a_writer(
      [&] {
        item *pos;
        u32 n = 0;
        bool saw_first = false, saw_last = false;
        list_for_each_entry_rcu(pos, &head, list) {
          if (READ_ONCE(pos->magic) != kLive) bad.fetch_add(1);
          if (pos == first) saw_first = (n == 0);
          if (pos == last) saw_last = true;
          n++;
        }
        if (!saw_first || !saw_last) bad.fetch_add(1);
      },
      [&](u32 rnd) {
        unsigned choice = (rnd >> 16) % 3;
        if (middle.size() < 4 || choice == 0) {
          item *it = new_item(next_id++, GFP_ATOMIC);  // under the spinlock
          list_add_rcu(&it->list, &first->list);       // right after the fixed first
          middle.push_back(it);
        } else {
          size_t k = (rnd >> 8) % middle.size();
          item *old = middle[k];
          if (choice == 1) {
            list_del_rcu(&old->list);
            middle.erase(middle.begin() + (long)k);
          } else {
            item *nw = new_item(next_id++, GFP_ATOMIC);
            list_replace_rcu(&old->list, &nw->list);
            middle[k] = nw;
          }
          call_rcu(&old->rcu, kill_item);
        }
      });
  EXPECT_EQ(bad.load(), 0);

  // Quiescent now: the list holds exactly the fixed elements around the
  // writer's survivors.
  auto seen = ids(&head);
  ASSERT_EQ(seen.size(), middle.size() + 2);
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), 0xffffffffu);
  std::vector<u32> want;
  for (item *it : middle) want.push_back(it->id);
  std::vector<u32> got(seen.begin() + 1, seen.end() - 1);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  item *pos, *n;
  list_for_each_entry_safe(pos, n, &head, list) {
    list_del_rcu(&pos->list);
    call_rcu(&pos->rcu, kill_item);
  }
  rcu_barrier();
}

// --- RCU hash-bucket lists

struct hitem {
  u32 magic;
  u32 id;
  struct hlist_node node;
  struct rcu_head rcu;
};

hitem *new_hitem(u32 id, gfp_t gfp = GFP_KERNEL) {
  auto *it = (hitem *)kzalloc(sizeof(hitem), gfp);
  it->magic = kLive;
  it->id = id;
  return it;
}

void kill_hitem(struct rcu_head *head) {
  auto *it = container_of(head, hitem, rcu);
  it->magic = kDead;
  kfree(it);
}

std::vector<u32> hids(struct hlist_head *head) {
  std::vector<u32> v;
  hitem *pos;
  kern::rcu_guard g;
  hlist_for_each_entry_rcu(pos, head, node) v.push_back(pos->id);
  return v;
}

// What a reader standing on `from` walks through from there on.
std::vector<u32> walk_on(hitem *from) {
  std::vector<u32> v;
  for (struct hlist_node *n = __atomic_load_n(&from->node.next, __ATOMIC_ACQUIRE); n;
       n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE))
    v.push_back(hlist_entry(n, hitem, node)->id);
  return v;
}

// A bucket c -> b -> a (added at the head in the order a, b, c); the writer
// deletes or replaces b while a reader stands on b itself or on c before
// it. A reader on b moves on to a; one on c sees a or b's replacement next;
// nobody sees b again once it is gone, and a fresh walk sees the new bucket.
TEST_F(rcu, hlist_reader_standing_on_or_before_a_changed_node_moves_on) {
  struct Case {
    const char *what;
    bool replace;
    bool on_b;  // standing on b itself, else on c
    std::vector<u32> then, fresh;
  } cases[] = {
      {"deleted, standing on it", false, true, {1}, {3, 1}},
      {"deleted, standing before it", false, false, {1}, {3, 1}},
      {"replaced, standing on it", true, true, {1}, {3, 20, 1}},
      {"replaced, standing before it", true, false, {20, 1}, {3, 20, 1}},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    HLIST_HEAD(head);
    hitem *a = new_hitem(1), *b = new_hitem(2), *c = new_hitem(3), *nb = new_hitem(20);
    EXPECT_TRUE(hlist_unhashed(&a->node)) << "a zeroed node is on no list";
    EXPECT_TRUE(hlist_empty(&head));
    hlist_add_head_rcu(&a->node, &head);
    hlist_add_head_rcu(&b->node, &head);
    hlist_add_head_rcu(&c->node, &head);
    ASSERT_EQ(hids(&head), (std::vector<u32>{3, 2, 1}));
    EXPECT_FALSE(hlist_unhashed(&b->node));
    {
      kern::rcu_guard g;
      hitem *at = cs.on_b ? b : c;
      if (cs.replace) hlist_replace_rcu(&b->node, &nb->node);
      else hlist_del_rcu(&b->node);
      EXPECT_EQ(walk_on(at), cs.then);
      kfree_rcu(b, rcu);  // after this reader's section
    }
    EXPECT_EQ(hids(&head), cs.fresh);
    if (!cs.replace) kfree(nb);
    hitem *pos;
    struct hlist_node *n;
    hlist_for_each_entry_safe(pos, n, &head, node) {
      hlist_del_init_rcu(&pos->node);
      EXPECT_TRUE(hlist_unhashed(&pos->node));
      hlist_del_init_rcu(&pos->node);  // a second time: nothing to do
      kfree_rcu(pos, rcu);
    }
    EXPECT_TRUE(hlist_empty(&head));
    rcu_barrier();
  }
}

// A node added at the head is not seen by a reader already past the head,
// and is seen by every walk that starts afterwards; the last node deleted
// leaves the head empty.
TEST_F(rcu, hlist_add_head_rcu_publishes_to_walks_that_start_later) {
  HLIST_HEAD(head);
  hitem *a = new_hitem(1), *b = new_hitem(2);
  hlist_add_head_rcu(&a->node, &head);
  {
    kern::rcu_guard g;
    hitem *first = hlist_entry(__atomic_load_n(&head.first, __ATOMIC_ACQUIRE), hitem, node);
    hlist_add_head_rcu(&b->node, &head);
    EXPECT_EQ(first, a);
    EXPECT_EQ(walk_on(first), std::vector<u32>{});
  }
  EXPECT_EQ(hids(&head), (std::vector<u32>{2, 1}));
  hlist_del_rcu(&a->node);
  EXPECT_EQ(hids(&head), (std::vector<u32>{2}));
  hlist_del_rcu(&b->node);
  EXPECT_TRUE(hlist_empty(&head));
  synchronize_rcu();
  kfree(a);
  kfree(b);
}

// Readers walk a bucket while a writer adds, deletes and replaces nodes and
// frees the old ones after a grace period. One slot is only ever replaced,
// never deleted: every walk sees exactly one node of it. Every node seen is
// alive and every walk ends.
TEST_F(rcu, hlist_readers_never_miss_a_node_that_is_only_replaced) {
  HLIST_HEAD(head);
  constexpr u32 kSlot = 0x80000000;  // id bit of the slot's nodes
  hitem *slot = new_hitem(kSlot);
  hlist_add_head_rcu(&slot->node, &head);
  std::vector<hitem *> others;  // writer's view, under its lock

  std::atomic<int> bad{0};
  u32 next_id = 1;
  readers_under_a_writer(
      [&] {
        hitem *pos;
        int slots = 0;
        hlist_for_each_entry_rcu(pos, &head, node) {
          if (READ_ONCE(pos->magic) != kLive) bad.fetch_add(1);
          if (pos->id & kSlot) slots++;
        }
        if (slots != 1) bad.fetch_add(1);
      },
      [&](u32 rnd) {
        unsigned choice = (rnd >> 16) % 4;
        if (choice == 0) {
          hitem *nw = new_hitem(kSlot | next_id++, GFP_ATOMIC);
          hlist_replace_rcu(&slot->node, &nw->node);
          call_rcu(&slot->rcu, kill_hitem);
          slot = nw;
        } else if (others.size() < 4 || choice == 1) {
          hitem *it = new_hitem(next_id++, GFP_ATOMIC);
          hlist_add_head_rcu(&it->node, &head);
          others.push_back(it);
        } else {
          size_t k = (rnd >> 8) % others.size();
          hitem *old = others[k];
          if (choice == 2) {
            hlist_del_rcu(&old->node);
            others.erase(others.begin() + (long)k);
          } else {
            hitem *nw = new_hitem(next_id++, GFP_ATOMIC);
            hlist_replace_rcu(&old->node, &nw->node);
            others[k] = nw;
          }
          call_rcu(&old->rcu, kill_hitem);
        }
      });
  EXPECT_EQ(bad.load(), 0);

  auto seen = hids(&head);
  std::vector<u32> want{slot->id};
  for (hitem *it : others) want.push_back(it->id);
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  hitem *pos;
  struct hlist_node *n;
  hlist_for_each_entry_safe(pos, n, &head, node) {
    hlist_del_rcu(&pos->node);
    call_rcu(&pos->rcu, kill_hitem);
  }
  rcu_barrier();
}

}  // namespace
