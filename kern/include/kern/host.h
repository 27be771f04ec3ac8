// The host side of the kernel services: what a host (the simulator or
// qel_vynad) uses to drive the kernel world. Module code never includes this.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "kern/types.h"

struct kernel_param;

namespace kern::host {

// --- threads and CPUs
// Possible CPUs; set before anything allocates per-CPU memory.
void set_cpus(unsigned int n);
// Registers the calling thread with RCU and makes it CPU `cpu`.
void thread_enter(int cpu);
void thread_exit();
bool thread_registered();
void set_cpu(int cpu);  // change the calling thread's CPU id

// --- clock
void clock_set(unsigned long jiffies_now);  // virtual clock
void clock_use_real();                      // CLOCK_MONOTONIC, 10 ms ticks from INITIAL_JIFFIES

// --- kernel log
struct log_line {
  int level;
  std::string text;  // without the trailing newline
};
std::vector<log_line> log();
void log_clear();

// --- fault injection
// alloc_skb: socket-buffer allocations (alloc_skb, clones, copies, head
// expansion), whatever their gfp flags; the other kinds never reach them.
enum class fault { alloc_atomic, alloc_kernel, alloc_percpu, alloc_skb };
void fail_next(fault kind, int count = 1);  // the next `count` allocations of that kind fail
void clear_faults();

// --- socket-buffer caches
// Heap allocations the socket-buffer layer has made (sk_buffs and heads no
// cache could serve); with warm caches a fitting frame leaves this still.
unsigned long skb_heap_allocs();
// Gives every cached sk_buff and head back to the heap (between test cases).
void skb_caches_drain();

// --- workqueue
// Earliest expiry among pending delayed work; false when none is pending.
bool wq_next_due(unsigned long *when);
// Runs, on the calling thread, every item due at or before `now` (including
// items that become due while running). Returns how many ran.
int wq_run_due(unsigned long now);

// --- timers (softirq context)
// Earliest expiry among armed timers; false when none is armed.
bool timers_next_due(unsigned long *when);
int timers_pending();
// Runs, on the calling thread with bottom halves disabled, every timer due
// at or before `now` in expiry order (including timers armed meanwhile for
// that time). Returns how many ran.
int timers_run_due(unsigned long now);

// --- module parameters and the module
std::vector<struct kernel_param *> params();
// A write as through the parameter file: -ENOENT unknown, -EACCES read-only, else the set op's result.
int param_write(const std::string &name, const std::string &value);
// A read as through the parameter file (the get op's text, newline included).
int param_read(const std::string &name, std::string *out);
void params_reset();  // every parameter back to its load default
// Module load with "name=value ..." arguments as insmod takes them; returns
// the init result (or the argument error). Unload fails with -EBUSY while
// module references are held.
int module_load(const std::string &args);
int module_unload();
bool module_loaded();

// --- diagnostics
// Called instead of hanging when a device is unregistered with references
// still held, and for BUG(); the default aborts.
void set_failure_handler(std::function<void(const std::string &)> fn);
void report_failure(const std::string &what);

}  // namespace kern::host

// === network devices (kern/net/dev.cpp) ====================================
struct net_device;

namespace kern::host {

// What the unregistration todo (run by rtnl_unlock) does with a device whose
// references are still held once every grace period has passed.
// true, the default (Linux host): wait as the kernel does, polling every
// 10 ms, rebroadcasting NETDEV_UNREGISTER every second and logging every 10 s.
// false (simulator): report_failure("unregister_netdevice: <name> still has
// <n> references") and keep the device allocated, parked, rather than risk a
// use-after-free; netdev_reap_stuck() frees it once the references are gone.
void set_unregister_waits(bool wait);
bool unregister_waits();
// Finishes parked devices whose references have been dropped since (freeing
// those that need it); returns how many are still held.
int netdev_reap_stuck();

// alloc_netdev() and dev_set_alias() for the host's own devices: the same,
// except that fail_next() (aimed at the module's allocations) never hits them.
struct net_device *alloc_host_netdev(int sizeof_priv, const char *name, void (*setup)(struct net_device *dev));
int set_host_alias(struct net_device *dev, const char *alias, size_t len);

}  // namespace kern::host

// === the packet side (kern/net/dev_io.cpp, kern/ipv4) ======================
struct sk_buff;

namespace kern::host {

// Boots the network stack once per process: the IPv4 layer's netdevice
// notifier (addresses, routes and neighbours follow their devices) and ARP's
// protocol handler. Idempotent; call before the first device is registered.
void net_init();

// Observer of the receive path: called for every frame its device's ingress
// hooks accepted, before any protocol handler sees it (softirq context,
// inside the receive path's RCU read section; skb->data at the network
// header, the MAC header set, a tag already out of band). It must neither
// keep nor change the frame. NULL: none.
using rx_sink_fn = void (*)(struct net_device *dev, const struct sk_buff *skb);
void set_rx_sink(rx_sink_fn fn);

}  // namespace kern::host
