// The host side of the kernel services: the seam a host (the simulator or
// qel_vynad) implements or drives to run the kernel world: threads as CPUs,
// the clock, timers and work, the log, failures, the module and its
// parameters, its device mirror, the packet sinks, netlink, procfs, the
// usermode helper. What only tests use (fault injection, interleavings, file
// overrides, introspection) is in kern/host_test.h, which a production host
// cannot include. Both live in their own include root (kern/host_include),
// which kern's sources, the hosts, tests and tools see and the module's
// target does not: module code cannot include them. It includes only the C++
// standard library, so a host adapter that also needs glibc's networking
// headers can include it (README, Layout).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

struct kernel_param;

namespace kern::host {

// --- threads and CPUs
// Possible CPUs; set before anything allocates per-CPU memory.
void set_cpus(unsigned int n);
// Registers the calling thread with RCU for the rest of its life (a
// thread_local registrar unregisters it when the thread ends) and makes it
// CPU `cpu`; -1 makes it a control thread, which has no CPU id.
void thread_enter(int cpu);
// Unregisters before the thread ends (outside any read section); optional.
void thread_exit();
bool thread_registered();
void set_cpu(int cpu);    // change the calling thread's CPU id
int current_cpu();        // -1 on a control thread
bool cpu_taken(int cpu);  // whether a thread holds CPU cpu now

// Being CPU n is exclusive: one thread at a time holds a CPU, as a real
// CPU runs one context at a time. thread_enter(n), set_cpu(n), thread_scope
// and cpu_scope take CPU n, waiting while another thread holds it; a thread
// may hold several (a cpu_scope inside another CPU's); the last of its holds
// ending gives the CPU up, with its sk_buff cache, and so does the thread's
// end. thread_enter and set_cpu give up the thread's previous CPU first.
//
// Timers run on their CPU's thread (below, cpu_run_timers). The deadlock
// rule: a thread that holds a CPU while another thread advances the clock
// must reach a poll point (cpu_run_timers, the end of its outermost
// softirq_scope, waiting to take a CPU) or give the CPU up; otherwise the
// advancing thread waits for it.

// thread_enter(cpu) for the scope: the thread is CPU `cpu` (or a control
// thread for -1) until the scope ends, then what it was before; the
// registration stays with the thread.
class thread_scope {
 public:
  explicit thread_scope(int cpu = -1);
  ~thread_scope();
  thread_scope(const thread_scope &) = delete;
  thread_scope &operator=(const thread_scope &) = delete;

 private:
  int old_cpu_;
  int old_base_;
};

// The calling (registered) thread runs as CPU `cpu` for the scope: how a
// host lets process-context code account to a CPU. Control threads get a
// CPU only this way.
class cpu_scope {
 public:
  explicit cpu_scope(int cpu);
  ~cpu_scope();
  cpu_scope(const cpu_scope &) = delete;
  cpu_scope &operator=(const cpu_scope &) = delete;

 private:
  int old_cpu_;
  int cpu_;
};

// Softirq work on the calling thread for the scope: the receive path
// (netif_receive_skb as a host calls it) and timers run inside one.
// in_softirq() is true, sleeping is a failure, spinlocks taken count as
// taken in softirq context.
class softirq_scope {
 public:
  softirq_scope();
  ~softirq_scope();
  softirq_scope(const softirq_scope &) = delete;
  softirq_scope &operator=(const softirq_scope &) = delete;
};

// --- clock
// jiffies is a variable: reading it calls no clock. The virtual host sets it
// (clock_set); a real host calls clock_tick() from its loops.
void clock_set(unsigned long jiffies_now);  // virtual clock
// Starts the real clock: jiffies is INITIAL_JIFFIES now and follows the
// monotonic source in 10 ms steps at each clock_tick().
void clock_use_real();
// Sets jiffies from the monotonic source (never backwards); returns it.
// Without clock_use_real it changes nothing and returns jiffies.
unsigned long clock_tick();

// --- sleeping until the next due timer or work item
// Called when arming makes the earliest due time of CPU cpu's timers (or,
// for cpu -1, of the pending delayed work) earlier, or gives a list that was
// empty its first item: a host sleeping until the next due time wakes the
// thread concerned. Called on the arming thread outside kern's locks; it
// must not arm timers or work itself. nullptr: none.
void set_wakeup(std::function<void(int cpu)> fn);

// --- kernel log
// Every printk line is a record in a bounded ring (the oldest dropped first)
// with a sequence number, and goes to the host's sink once it is whole.
struct log_entry {
  unsigned long long seq;  // 0 for the first line of the process, then one up per line
  int level;
  std::string text;
};
struct log_chunk {
  std::vector<log_entry> lines;  // whole lines from the seq asked for, in order
  unsigned long long next_seq;   // where the next read goes on
  unsigned long long missed;     // lines dropped from the ring before the reader got them
};
// Up to max whole lines from from_seq on. A line still open (no newline yet)
// is read once it is whole.
log_chunk log_read(unsigned long long from_seq, size_t max = SIZE_MAX);

// Where each whole line goes as it is logged (level, text), in sequence
// order; nullptr: none (the default). The sink runs on the logging thread
// under the log's sink lock; lines it logs itself go to the ring only.
using log_sink_fn = std::function<void(int level, const std::string &text)>;
void set_log_sink(log_sink_fn fn);

// The ring's limits (0: the default, 65536 lines and 4 MiB of text); the
// oldest lines go until both hold, a single line over the byte limit is cut.
void set_log_limits(size_t max_lines, size_t max_bytes);
struct log_usage {
  size_t lines;
  size_t bytes;  // text bytes
};
log_usage log_held();

// --- workqueue
// Earliest expiry among pending delayed work; false when none is pending.
bool wq_next_due(unsigned long *when);
// Runs, on the calling thread, every item due at or before `now` (including
// items that become due while running). Returns how many ran.
int wq_run_due(unsigned long now);

// --- timers (softirq context)
// Each CPU has its own timer list: a timer goes to the list of the CPU that
// armed it (CPU 0's for a control thread's) and runs on that CPU's thread.
// Earliest expiry among armed timers; false when none is armed.
bool timers_next_due(unsigned long *when);
// The same for CPU cpu's list.
bool timers_next_due_cpu(int cpu, unsigned long *when);
int timers_pending();
// The virtual host's clock step: runs every timer due at or before `now`
// in expiry order across all CPUs (including timers armed meanwhile for
// that time), each in softirq context as its CPU: on the calling thread
// when no other thread holds that CPU (it takes the CPU for the callback),
// else handed to the thread that holds it, waiting until that thread has
// run it. Returns how many ran.
int timers_run_due(unsigned long now);
// A CPU thread's poll point (a real host's worker calls it in its loop):
// runs the timers handed to the CPUs the calling thread holds, then the
// calling CPU's own timers due at or before `now`, in softirq context.
// Returns how many ran; 0 on a thread that is no CPU.
int cpu_run_timers(unsigned long now);

// --- module parameters and the module
std::vector<struct kernel_param *> params();
// A write as through the parameter file: -ENOENT unknown, -EACCES read-only, else the set op's result.
int param_write(const std::string &name, const std::string &value);
// A read as through the parameter file (the get op's text, newline included).
int param_read(const std::string &name, std::string *out);
// Module load with "name=value ..." arguments as insmod takes them; returns
// the init result (or the argument error). Unload fails with -EBUSY while
// module references are held.
int module_load(const std::string &args);
int module_unload();
bool module_loaded();

// --- diagnostics
// Called instead of hanging when a device is unregistered with references
// still held, for the execution-context checks, and for BUG(); the default
// aborts.
void set_failure_handler(std::function<void(const std::string &)> fn);
// What a failure report becomes. handler (the default, the virtual host's
// choice): the failure handler hears it. warning (a long-running host): it is
// logged as the kernel warns, a KERN_WARNING line "WARNING: at FILE:LINE FUNC"
// (the place that reported it) followed by one with the report, and the
// caller goes on. BUG() is never a warning: on every host it logs "kernel
// BUG at FILE:LINE: WHAT", the handler hears it, and the process ends with
// that message on stderr.
enum class failure_mode { handler, warning };
void set_failure_mode(failure_mode mode);
void report_failure(const std::string &what, std::source_location where = std::source_location::current());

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

// A host's mirror of its own kernel's devices: changes the host kernel has
// already made, applied without a veto and announced as the kernel
// announces its own. Each takes RTNL itself (never call one under RTNL, from
// a netdevice notifier or from the hook observer) and fires its events to
// the notifier chain under it; a notifier's error is ignored. All return
// -ENODEV for a device that is not registered; a value the device already
// has changes nothing and fires nothing.
//   dev_force_mtu: NETDEV_CHANGEMTU (no NETDEV_PRECHANGEMTU, no range check).
//   dev_force_up: up: IFF_UP, NETDEV_UP (no NETDEV_PRE_UP); down: as
//     dev_close (NETDEV_GOING_DOWN, IFF_UP cleared, NETDEV_DOWN).
//   dev_force_name: NETDEV_CHANGENAME, also while the device is up; -EINVAL
//     for an invalid name, -EEXIST when another device holds it (rename
//     that one first).
//   dev_force_addr: dev_addr, NETDEV_CHANGEADDR (no NETDEV_PRE_CHANGEADDR);
//     -EINVAL when len is not dev->addr_len.
//   dev_force_carrier: netif_carrier_on/off (IFF_LOWER_UP and IFF_RUNNING;
//     NETDEV_CHANGE while the device is up).
int dev_force_mtu(struct net_device *dev, unsigned int mtu);
int dev_force_up(struct net_device *dev, bool up);
int dev_force_name(struct net_device *dev, const char *name);
int dev_force_addr(struct net_device *dev, const unsigned char *addr, size_t len);
int dev_force_carrier(struct net_device *dev, bool on);

// Called each time an NF_NETDEV_INGRESS hook is registered on dev
// (registered true) or removed from it (false; no packet runs that hook any
// more): one call per hook, so a device with several hooks gets several
// (a host that opens one packet socket per hooked device counts them).
// Process context, after netfilter's own lock is released; the registrant
// may hold RTNL (hooks added from a netdevice notifier), so the observer
// must neither take RTNL nor register or remove hooks. An empty function:
// none (the default).
using hook_observer_fn = std::function<void(struct net_device *dev, bool registered)>;
void set_hook_observer(hook_observer_fn fn);

}  // namespace kern::host

// === IPv4 reassembly (kern/ipv4/ip_fragment.cpp), of init_net ==============
namespace kern::host {

// The sysctls ipfrag_high_thresh/ipfrag_low_thresh (bytes) and ipfrag_time
// (here in jiffies). They apply to queues created afterwards (the time) and
// to the next fragment (the thresholds).
void ipfrag_set_thresh(long high, long low);
void ipfrag_set_time(unsigned long ticks);

}  // namespace kern::host

// === the packet side (kern/net/dev_io.cpp, kern/ipv4) ======================
struct sk_buff;

namespace kern::host {

// Boots the network stack once per process: the IPv4 layer's netdevice
// notifier (addresses, routes and neighbours follow their devices) and the
// ARP and IPv4 protocol handlers. Idempotent; call before the first device is registered.
void net_init();

// Observer of the receive path: called for every frame its device's ingress
// hooks accepted, before any protocol handler sees it (softirq context,
// inside the receive path's RCU read section; skb->data at the network
// header, the MAC header set, a tag already out of band). It must neither
// keep nor change the frame. NULL: none.
using rx_sink_fn = void (*)(struct net_device *dev, const struct sk_buff *skb);
void set_rx_sink(rx_sink_fn fn);
// Observer of local IPv4 delivery: called for every IPv4 packet the host
// takes for itself (header checked, addressed to one of its addresses, a
// broadcast or a multicast group; padding trimmed) on the device it came
// in on (softirq context; skb->data at the IPv4 header). Same rules. There
// is no forwarding: other IPv4 packets are dropped.
void set_local_sink(rx_sink_fn fn);
// Whether the host's own kernel owns the addresses kern mirrors (a host on
// real interfaces) and answers for them: then kern answers no ARP request
// (duplicate-address probes included) and delivers no IPv4 packet to one
// of its addresses locally (broadcast and multicast delivery stay). ARP
// replies and the requests of others still update kern's neighbours, and
// frames the ingress hooks steal are not affected. Off by default (the
// virtual host, where kern is the only stack).
void set_host_stack_owns_local(bool on);
bool host_stack_owns_local();

}  // namespace kern::host

// === network namespaces and netlink sockets (kern/net) =====================
struct net;

namespace kern::host {

// A network namespace besides init_net, without devices: a place for
// senders that must not see families which are not netns-aware.
struct net *net_create();
void net_destroy(struct net *net);

// A NETLINK_GENERIC socket of the host: what a process opens to talk to the
// generic netlink core. Bytes in are what sendmsg would carry, bytes out
// what each recvmsg returns (one datagram: a reply, an acknowledgement, or
// one part of a dump with as many messages as fitted).
struct netlink_opts {
  unsigned int portid = 0;     // 0: the next free port id
  bool net_admin = true;       // the sender holds CAP_NET_ADMIN
  struct net *net = nullptr;   // nullptr: init_net
  bool cap_ack = false;        // NETLINK_CAP_ACK: errors echo only the request's header
  unsigned int dump_size = 0;  // room of each dump part; 0: NLMSG_GOODSIZE
  // SO_RCVBUF: bytes of truesize the receive queue may hold (0: the kernel's
  // default, 212992). An answer that finds the queue over it is lost and
  // the socket reports ENOBUFS once (error()), dropping every answer until a
  // read empties the queue; a dump makes its next part only when the queue
  // is at most half full.
  size_t rcvbuf = 0;
  bool no_enobufs = false;  // NETLINK_NO_ENOBUFS: answers are still lost, but no error is set
};

class netlink_socket {
 public:
  explicit netlink_socket(netlink_opts opts = {});
  ~netlink_socket();  // ends a running dump (its done callback runs)
  netlink_socket(const netlink_socket &) = delete;
  netlink_socket &operator=(const netlink_socket &) = delete;

  unsigned int portid() const;
  // sendmsg: every whole message of the datagram is handled in turn; the
  // first part of a dump is made at once. Returns the length sent, -ENOBUFS
  // when the request buffer cannot be allocated, or -EINVAL when bytes
  // remain that are no whole message (a header cut short, or nlmsg_len
  // below a header or beyond the datagram): the kernel drops those without
  // an answer, the host also tells the sender.
  int send(const std::vector<unsigned char> &bytes);
  // recvmsg: the next datagram; false when none is queued and no dump is
  // running. Taking the last queued datagram of a running dump makes its
  // next part, as the kernel's receive path does.
  bool recv(std::vector<unsigned char> *out);
  // Every datagram until nothing more comes (a running dump to its end).
  std::vector<std::vector<unsigned char>> recv_all();
  bool dump_running() const;
  size_t queued() const;        // datagrams queued
  size_t queued_bytes() const;  // their charge against rcvbuf (truesize, trimmed as the kernel trims)
  unsigned long drops() const;  // answers lost to a full queue
  int error();                  // a pending socket error (-ENOBUFS: an answer was lost), cleared by reading

  struct impl;

 private:
  impl *p_;
};

// Families registered besides the controller ("nlctrl").
std::vector<std::string> genl_families();

}  // namespace kern::host

// === procfs (kern/fs/proc.cpp) =============================================
namespace kern::host {

// Reads a file under /proc by its path ("net/qel_vyna"), as cat does: one
// open, reads of `chunk` bytes until end of file, close. 0; -ENOENT when
// there is no such file; -EISDIR; or the error a read returned (-ENOMEM
// when the buffer cannot grow).
int proc_read(const std::string &path, std::string *out, size_t chunk = 131072);
// The entry's mode bits (S_IFREG/S_IFDIR with the permissions); -ENOENT.
int proc_mode(const std::string &path, unsigned int *mode);
// Names of the entries of a directory ("" for /proc, "net"), in creation order.
std::vector<std::string> proc_list(const std::string &dir);

}  // namespace kern::host

// === the usermode helper (kern/core/umh.cpp) ===============================
namespace kern::host {

// One run of a program, exactly as call_usermodehelper was given it.
struct umh_call {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  int wait;
};
// What running a program does, returning what call_usermodehelper reports
// with UMH_WAIT_PROC (0, the raw wait status, or a negative errno). It runs
// on the caller's thread, which holds no lock of the kernel world beyond
// what the caller took (a genl handler: genl_mutex), so it may take RTNL and
// register devices, as the program's own requests would.
using umh_program = std::function<int(const umh_call &)>;
// nullptr: no program exists (-ENOENT).
void umh_set_runner(umh_program fn);

}  // namespace kern::host
