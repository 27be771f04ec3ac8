// The test instruments of the kernel services: what a test (through the
// virtual host, or directly) uses to reach paths a real kernel reaches only
// by chance: failed allocations, interleavings of two paths, files that
// disagree with their devices; and the introspection that checks what they
// left behind. A production host has no use for any of them and cannot
// include this header (QEL_HOST_LINUX, set on qel_vynad's sources, stops the
// build here); it keeps to kern/host.h, the seam, which this header includes.
#pragma once
#ifdef QEL_HOST_LINUX
#error "kern/host_test.h: test instruments are out of a production host's reach; include kern/host.h"
#endif
#include <functional>
#include <string>
#include <vector>

#include "kern/host.h"

struct rhashtable;

namespace kern::host {

// --- clock
// The monotonic source in nanoseconds (a test's fake); nullptr:
// CLOCK_MONOTONIC. Takes effect at the next clock_use_real().
void clock_set_source(std::function<long long()> ns);

// --- kernel log
// The ring as a test reads it: whole lines, without sequence numbers.
struct log_line {
  int level;
  std::string text;  // without the trailing newline
};
std::vector<log_line> log();  // the lines since the last log_clear that the ring still holds
void log_clear();             // log() starts afresh; log_read's readers lose nothing

// --- fault injection and allocation accounting
// The kinds of allocation a host can fail: kmalloc with GFP_ATOMIC/GFP_NOWAIT,
// kmalloc with GFP_KERNEL (and a hash table's bucket array), per-CPU memory.
// alloc_skb: socket-buffer allocations (alloc_skb, clones, copies, head
// expansion), whatever their gfp flags; the other kinds never reach them.
enum class fault { alloc_atomic, alloc_kernel, alloc_percpu, alloc_skb };
void fail_next(fault kind, int count = 1);  // the next `count` allocations of that kind fail
// The n-th allocation attempt from now, of any kind, fails (once); n <= 0
// disarms. fail_nth_pending(): armed and not reached yet.
void fail_nth(long n);
bool fail_nth_pending();
void clear_faults();
struct alloc_stats {
  long attempts;      // allocation attempts of every kind since the process started
  long live_kmalloc;  // kmalloc'ed objects not yet kfree'd
  long live_percpu;   // per-CPU allocations not yet freed
};
struct alloc_stats allocations();

// --- socket-buffer caches
// Heap allocations the socket-buffer layer has made (sk_buffs and heads no
// cache could serve); with warm caches a fitting frame leaves this still.
unsigned long skb_heap_allocs();
// Whether a thread holds CPU cpu's socket-buffer cache (the cache goes with
// the CPU: its holder gives both up together, and takes the cache at its
// first allocation as that CPU).
bool skb_cpu_cache_owned(int cpu);
// Gives every cached sk_buff and head back to the heap (between test cases).
void skb_caches_drain();

// --- module parameters
void params_reset();  // every parameter back to its load default

// --- deterministic interleavings
// One-shot steps that a test places at a chosen point of another path; each
// runs once, on the thread that reaches the point, then is disarmed (so the
// step may itself pass the same point). Nothing in the module knows of them;
// while none is armed the locking paths pay one relaxed load.
enum class lock_point {
  before,  // about to acquire: the lock is not held yet
  after,   // just acquired: the lock is held
};
// The next acquisition of this exact lock (a spinlock_t or struct mutex by
// address; rtnl_lock_id() for RTNL) by any thread.
void on_next_lock(const void *lock, std::function<void()> fn, lock_point at = lock_point::before);
// The same for a lock by its class name: the name DEFINE_SPINLOCK,
// DEFINE_MUTEX or mutex_init gave it, so a test can name a lock that is
// private to its file ("qel_mac_slock").
void on_next_lock_named(const std::string &name, std::function<void()> fn, lock_point at = lock_point::before);
const void *rtnl_lock_id();
// The next element a walk of this rhashtable returns: fn(obj) runs inside
// the walk's read section, before the walker sees obj.
void on_walk_element(const struct rhashtable *ht, std::function<void(void *obj)> fn);
// The next synchronize_rcu, on its caller, before it waits.
void on_next_grace_period(std::function<void()> fn);
int interleavings_armed();  // steps not run yet
void clear_interleavings();

// --- IPv4 reassembly (kern/ipv4/ip_fragment.cpp), of init_net
// The kernel's reassembly counters (IPSTATS_MIB_REASM*).
struct ipfrag_mib {
  unsigned long long reasm_reqds;     // fragments handed to ip_defrag
  unsigned long long reasm_oks;       // datagrams reassembled
  unsigned long long reasm_fails;     // failures: queues dropped, fragments refused or malformed
  unsigned long long reasm_timeout;   // queues that timed out (also counted as failures)
  unsigned long long reasm_overlaps;  // queues dropped for an overlapping fragment
};
ipfrag_mib ipfrag_stats();
long ipfrag_mem();    // bytes accounted to the queues
int ipfrag_queues();  // queues allocated (including killed ones still referenced)
// Frees every queue, zeroes the counters and restores the defaults: a fresh
// namespace. The simulator calls it when a host starts and ends.
void ipfrag_reset();

// --- files served to kernel code (kern/fs/file.cpp)
// Overrides of what filp_open finds at a path, until restored: other text
// than the kernel's own (a sysfs attribute that disagrees with its device),
// or no file at all (an attribute the running kernel does not offer).
void file_set(const std::string &path, const std::string &text);
void file_remove(const std::string &path);
void file_restore(const std::string &path);  // the kernel's own again
void files_reset();                          // every override

// --- netlink attributes (kern/net/netlink.cpp)
// Where 64-bit attribute payloads must be aligned (platforms without
// efficient unaligned access), nla_put_64bit puts a pad attribute first when
// needed. Off by default, as on the target (64-bit Arm).
void set_nla_align_64bit(bool on);

// --- the usermode helper (kern/core/umh.cpp)
// Recording of the runs, a test instrument: off by default (a long-running
// host keeps nothing); the virtual host turns it on. Off also forgets them.
void umh_record(bool on);
std::vector<umh_call> umh_calls();  // every run recorded so far, in order
void umh_clear();                   // forgets the runs and the runner

}  // namespace kern::host
