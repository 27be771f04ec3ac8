// Doubly linked lists with the kernel's API, and their RCU forms: readers
// follow ->next with acquire loads; writers publish with release stores and
// are serialised by their own lock.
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
