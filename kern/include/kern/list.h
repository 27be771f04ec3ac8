// Doubly linked lists with the kernel's API, and their RCU forms: readers
// follow ->next with acquire loads; writers publish with release stores and
// are serialised by their own lock. Below them the hash-bucket lists (hlist:
// a one-pointer head, nodes that point back at whatever points at them) with
// the same rules.
#pragma once
#include "kern/kernel.h"

struct list_head {
  struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) \
  { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)
#define LIST_POISON1 ((struct list_head *)0x100)
#define LIST_POISON2 ((struct list_head *)0x122)

static inline void INIT_LIST_HEAD(struct list_head *l) {
  __atomic_store_n(&l->next, l, __ATOMIC_RELAXED);
  l->prev = l;
}
static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  __atomic_store_n(&prev->next, n, __ATOMIC_RELAXED);
}
static inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }
// Release: an RCU reader that follows prev->next to `next` must see `next`
// fully initialised (free on x86; ThreadSanitizer needs the edge).
static inline void __list_del(struct list_head *prev, struct list_head *next) {
  next->prev = prev;
  __atomic_store_n(&prev->next, next, __ATOMIC_RELEASE);
}
static inline void list_del(struct list_head *e) {
  __list_del(e->prev, e->next);
  e->next = LIST_POISON1;
  e->prev = LIST_POISON2;
}
static inline void list_del_init(struct list_head *e) {
  __list_del(e->prev, e->next);
  INIT_LIST_HEAD(e);
}
static inline bool list_empty(const struct list_head *head) {
  return __atomic_load_n(&head->next, __ATOMIC_RELAXED) == head;
}
static inline void list_move_tail(struct list_head *e, struct list_head *head) {
  __list_del(e->prev, e->next);
  list_add_tail(e, head);
}
static inline void list_splice_init(struct list_head *list, struct list_head *head) {
  if (list_empty(list)) return;
  struct list_head *first = list->next, *last = list->prev, *at = head->next;
  first->prev = head;
  head->next = first;
  last->next = at;
  at->prev = last;
  INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_first_entry_or_null(ptr, type, member) (!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)
#define list_kern_type_(pos) std::remove_pointer_t<decltype(pos)>
#define list_next_entry(pos, member) list_entry((pos)->member.next, list_kern_type_(pos), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_entry(pos, head, member)                                             \
  for (pos = list_first_entry(head, list_kern_type_(pos), member); &pos->member != (head); \
       pos = list_next_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                                               \
  for (pos = list_first_entry(head, list_kern_type_(pos), member), n = list_next_entry(pos, member); \
       &pos->member != (head); pos = n, n = list_next_entry(n, member))

// --- RCU variants
static inline void list_add_rcu(struct list_head *n, struct list_head *head) {
  struct list_head *next = head->next;
  n->next = next;
  n->prev = head;
  __atomic_store_n(&head->next, n, __ATOMIC_RELEASE);
  next->prev = n;
}
static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head) {
  struct list_head *prev = head->prev;
  n->next = head;
  n->prev = prev;
  __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
  head->prev = n;
}
// The entry keeps its ->next so that a reader standing on it can move on.
static inline void list_del_rcu(struct list_head *e) {
  __list_del(e->prev, e->next);
  e->prev = LIST_POISON2;
}
static inline void list_replace_rcu(struct list_head *old, struct list_head *n) {
  n->next = old->next;
  n->prev = old->prev;
  __atomic_store_n(&n->prev->next, n, __ATOMIC_RELEASE);
  n->next->prev = n;
  old->prev = LIST_POISON2;
}
// Empties a list that readers may be walking: a reader already inside goes on
// along the old nodes and ends at `l` as before.
static inline void INIT_LIST_HEAD_RCU(struct list_head *l) {
  __atomic_store_n(&l->next, l, __ATOMIC_RELEASE);
  l->prev = l;
}
// Moves every node of the RCU-visible `list` to the front of `head`, leaving
// `list` empty. No node is relinked while a reader can still stand on it:
// `list` is emptied first (new readers see nothing, a reader on a node still
// walks back to `list`), then `sync` waits for the readers that were inside
// (synchronize_rcu), and only then are the nodes linked into `head`. `head`
// may itself be RCU-visible; the caller holds the writers' lock of both lists
// and `sync` may sleep.
static inline void list_splice_init_rcu(struct list_head *list, struct list_head *head, void (*sync)(void)) {
  if (list_empty(list)) return;
  struct list_head *first = list->next, *last = list->prev, *at = head->next;
  INIT_LIST_HEAD_RCU(list);
  sync();
  last->next = at;
  first->prev = head;
  __atomic_store_n(&head->next, first, __ATOMIC_RELEASE);
  at->prev = last;
}
#define list_next_rcu_(p) (__atomic_load_n(&(p)->next, __ATOMIC_ACQUIRE))
#define list_entry_rcu(ptr, type, member) container_of(__atomic_load_n(&(ptr), __ATOMIC_ACQUIRE), type, member)
#define list_first_or_null_rcu(head, type, member)        \
  ({                                                      \
    struct list_head *h__ = (head);                       \
    struct list_head *n__ = list_next_rcu_(h__);          \
    n__ != h__ ? list_entry(n__, type, member) : nullptr; \
  })
// The optional condition names what protects a walk outside a read section
// (typically lockdep_is_held(&writer_lock)); checked like rcu_dereference_check.
namespace kern {
void rcu_list_check(bool cond, const char *file, int line);
}
#if KERN_CHECKS
#define list_rcu_check_(...) ::kern::rcu_list_check(false __VA_OPT__(|| (__VA_ARGS__)), __FILE__, __LINE__)
#else
#define list_rcu_check_(...) ((void)sizeof(false __VA_OPT__(|| (__VA_ARGS__))))
#endif
#define list_for_each_entry_rcu(pos, head, member, ...)                                                    \
  for (list_rcu_check_(__VA_ARGS__), pos = list_entry(list_next_rcu_(head), list_kern_type_(pos), member); \
       &pos->member != (head); pos = list_entry(list_next_rcu_(&pos->member), list_kern_type_(pos), member))

// --- hash-bucket lists
struct hlist_node {
  struct hlist_node *next, **pprev;
};
struct hlist_head {
  struct hlist_node *first;
};

#define HLIST_HEAD_INIT \
  { .first = nullptr }
#define HLIST_HEAD(name) struct hlist_head name = {.first = nullptr}
#define HLIST_POISON1 ((struct hlist_node *)0x100)
#define HLIST_POISON2 ((struct hlist_node **)0x122)

// Relaxed store: a reader may be loading first concurrently (RCU users).
static inline void INIT_HLIST_HEAD(struct hlist_head *h) { __atomic_store_n(&h->first, nullptr, __ATOMIC_RELAXED); }
static inline void INIT_HLIST_NODE(struct hlist_node *n) {
  n->next = nullptr;
  n->pprev = nullptr;
}
// Whether n is on no list (never added, or taken off with a _init form).
static inline bool hlist_unhashed(const struct hlist_node *n) { return !n->pprev; }
static inline bool hlist_empty(const struct hlist_head *h) { return !__atomic_load_n(&h->first, __ATOMIC_RELAXED); }

// Release: a reader that follows *pprev to next must see next fully
// initialised (as __list_del).
static inline void __hlist_del(struct hlist_node *n) {
  struct hlist_node *next = n->next, **pprev = n->pprev;
  __atomic_store_n(pprev, next, __ATOMIC_RELEASE);
  if (next) next->pprev = pprev;
}
static inline void hlist_del(struct hlist_node *n) {
  __hlist_del(n);
  n->next = HLIST_POISON1;
  n->pprev = HLIST_POISON2;
}
static inline void hlist_del_init(struct hlist_node *n) {
  if (hlist_unhashed(n)) return;
  __hlist_del(n);
  INIT_HLIST_NODE(n);
}
static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h) {
  struct hlist_node *first = h->first;
  n->next = first;
  if (first) first->pprev = &n->next;
  __atomic_store_n(&h->first, n, __ATOMIC_RELAXED);
  n->pprev = &h->first;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)         \
  ({                                                \
    auto p__ = (ptr);                               \
    p__ ? hlist_entry(p__, type, member) : nullptr; \
  })
#define hlist_for_each_entry(pos, head, member)                                  \
  for (pos = hlist_entry_safe((head)->first, list_kern_type_(pos), member); pos; \
       pos = hlist_entry_safe((pos)->member.next, list_kern_type_(pos), member))
#define hlist_for_each_entry_safe(pos, n, head, member)                                             \
  for (pos = hlist_entry_safe((head)->first, list_kern_type_(pos), member); pos && ({               \
                                                                              n = pos->member.next; \
                                                                              true;                 \
                                                                            });                     \
       pos = hlist_entry_safe(n, list_kern_type_(pos), member))

// --- hash-bucket lists, RCU variants
// The node is complete (next set) before the head publishes it.
static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h) {
  struct hlist_node *first = h->first;
  n->next = first;
  n->pprev = &h->first;
  __atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
  if (first) first->pprev = &n->next;
}
// The node keeps its ->next so that a reader standing on it can move on;
// it may be freed only after a grace period.
static inline void hlist_del_rcu(struct hlist_node *n) {
  __hlist_del(n);
  n->pprev = HLIST_POISON2;
}
// As hlist_del_rcu, but the node reads as unhashed afterwards.
static inline void hlist_del_init_rcu(struct hlist_node *n) {
  if (hlist_unhashed(n)) return;
  __hlist_del(n);
  n->pprev = nullptr;
}
// n takes old's place: a reader sees one or the other, and one standing on
// old moves on to old's successor.
static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n) {
  struct hlist_node *next = old->next;
  n->next = next;
  n->pprev = old->pprev;
  __atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
  if (next) next->pprev = &n->next;
  old->pprev = HLIST_POISON2;
}
#define hlist_next_rcu_(p) (__atomic_load_n(&(p), __ATOMIC_ACQUIRE))
// The optional condition as for list_for_each_entry_rcu.
#define hlist_for_each_entry_rcu(pos, head, member, ...)                                     \
  for (list_rcu_check_(__VA_ARGS__),                                                         \
       pos = hlist_entry_safe(hlist_next_rcu_((head)->first), list_kern_type_(pos), member); \
       pos; pos = hlist_entry_safe(hlist_next_rcu_((pos)->member.next), list_kern_type_(pos), member))
