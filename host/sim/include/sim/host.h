// The virtual host: a fresh kernel world per instance (devices, clock, log,
// parameters, fault injection) in which the module is loaded and driven
// through its real interfaces. One instance at a time per process.
#pragma once
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/netdev_features.h"
#include "kern/types.h"
#include "sim/pcap.h"

struct net_device;
struct net;

namespace sim {

class gateway;

using fault = kern::host::fault;
using log_line = kern::host::log_line;

// Programs run through the usermode helper: each run is one exec_call; what
// it does is an exec_fn returning call_usermodehelper's result.
using exec_call = kern::host::umh_call;
using exec_fn = std::function<int(const exec_call &)>;
exec_fn exits(int status);  // exit status (0 -> 0, n -> the wait status n << 8)
exec_fn killed(int sig);    // killed by a signal: the signal number
exec_fn not_found();        // no such program: -ENOENT

struct host_opts {
  unsigned int cpus = 4;
  // Failures of the kernel world (a device unregistered with references
  // held, BUG(), work left pending or per-CPU memory left allocated at host
  // end). Default: print and abort.
  std::function<void(const std::string &)> on_failure{};
};

// What a device made by add_dev offloads unless its options say otherwise:
// what a veth advertises (scatter-gather, any checksum, every segmentation
// software can do and the tunnel types), so that frames reach its capture as
// the sender built them. VLAN insertion is never offloaded here: a tag is
// written into the frame on transmit.
constexpr netdev_features_t veth_features =
    NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_HW_CSUM | NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_ENCAP_ALL;

struct dev_opts {
  unsigned int mtu = 1500;
  std::array<u8, 6> mac{};  // all zero: a random locally administered address
  std::string alias{};      // interface alias, empty for none
  bool dellink = true;      // the link type offers a delete operation
  bool capture = true;      // keep transmitted frames for tx(); false: count and free them (benchmarks)
  bool up = true;           // registered up (NETDEV_UP follows NETDEV_REGISTER); false: down, as `ip link add` makes it
  int ifindex = 0;          // 0: the next free index; else this one (taken: registration fails with -EBUSY)
  // dev->features. 0: a device that offloads nothing, so dev_queue_xmit
  // hands it segments with complete checksums.
  netdev_features_t features = veth_features;
};

// A frame as a device sent it (bytes from the MAC header, as on the wire)
// or as the stack received it (bytes from the MAC header after any tag was
// taken out of band), with the socket-buffer metadata a test looks at.
struct captured {
  std::vector<u8> bytes;
  u16 protocol = 0;           // skb->protocol, host order
  bool vlan_present = false;  // out-of-band tag (received frames; always written in on transmit)
  u16 vlan_proto = 0;         // host order
  u16 vlan_tci = 0;
  u8 ip_summed = 0;    // CHECKSUM_*
  u16 csum_start = 0;  // CHECKSUM_PARTIAL: from the start of bytes
  u16 csum_offset = 0;
  u16 gso_size = 0;
  u16 gso_segs = 0;
  unsigned int gso_type = 0;  // SKB_GSO_*
  u8 pkt_type = 0;            // PACKET_* (received frames)
  u32 hash = 0;               // skb->hash with its flags
  bool l4_hash = false;
  bool sw_hash = false;
  int skb_iif = 0;
  bool ignore_df = false;
  int cpu = 0;           // the CPU it was sent or received on (-1: a control thread)
  unsigned long at = 0;  // jiffies when it was sent or received
};

// Frames in arrival order. Safe to fill from several CPUs at once.
class capture {
 public:
  // The oldest frame, removed; an empty frame (and a reported failure) when none.
  captured pop();
  size_t size() const;
  bool empty() const { return size() == 0; }
  void clear();
  unsigned long total() const;  // frames ever seen, kept or not
  void push(captured f, bool keep);
  void count();  // one more frame seen and not kept
  // The frames held, oldest first, left in place; and the same as pcap
  // records (sim::pcap::write, sim::pcap::check) stamped with their jiffies.
  std::vector<captured> frames() const;
  std::vector<pcap::frame> pcap() const;

 private:
  mutable std::mutex mu_;
  std::deque<captured> q_;
  // Counted without the lock, one slot per CPU (control threads share the
  // first), each on its own cache line: a counting device shares no line
  // between the CPUs that send through it.
  static constexpr int SLOTS = 16;
  struct alignas(64) slot {
    std::atomic<unsigned long> n{0};
  };
  slot total_[SLOTS];
  std::atomic<unsigned long> &my_slot();
};

// What a driver hands up with the frame besides its bytes (offloads of the
// link's far end or of the NIC). Defaults: a plain frame, CHECKSUM_NONE.
struct rx_opts {
  int cpu = 0;
  // CHECKSUM_NONE, CHECKSUM_UNNECESSARY, CHECKSUM_COMPLETE (skb->csum is the
  // sum over everything behind the Ethernet header, as hardware gives it) or
  // CHECKSUM_PARTIAL (the sender left the checksum at csum_start +
  // csum_offset to be completed; csum_start counts from the Ethernet header).
  u8 ip_summed = 0;
  u16 csum_start = 0;
  u16 csum_offset = 0;
  // gso_size != 0: one frame standing for several segments of gso_size
  // bytes of payload (SKB_GSO_* in gso_type); gso_segs as the driver sets
  // it (0 for a virtio or tap frame, which the kernel computes later).
  u16 gso_size = 0;
  unsigned int gso_type = 0;
  u16 gso_segs = 0;
  // A tag the NIC took out of the frame (its bytes then carry none).
  bool vlan = false;
  u16 vlan_proto = 0x8100;  // host order
  u16 vlan_tci = 0;
};

struct route_opts {
  unsigned int mtu = 0;  // 0: the device's
  u32 metric = 0;
  bool onlink = false;  // RTNH_F_ONLINK: the gateway is on dev's link, inside no prefix of it
};

class host {
 public:
  explicit host(host_opts opts = {});
  ~host();
  host(const host &) = delete;
  host &operator=(const host &) = delete;

  // --- devices (registered under RTNL through the real notifier chain)
  struct net_device &add_dev(const std::string &name, dev_opts opts = {});
  struct net_device &add_bridge(const std::string &name, dev_opts opts = {});
  void del_dev(struct net_device &dev);  // unregisters and frees; refcount must balance
  void del_dev(const std::string &name);
  int set_mtu(struct net_device &dev, unsigned int mtu);  // NETDEV_CHANGEMTU
  // dev_change_name (NETDEV_CHANGENAME): -EBUSY while the device is up.
  int rename_dev(struct net_device &dev, const std::string &name);
  void set_alias(struct net_device &dev, const std::string &alias);
  struct net_device *dev(const std::string &name);  // NULL when absent
  std::vector<std::string> dev_names();

  // --- the device's sysfs attributes, /sys/class/net/<name>/<attr> ("mtu",
  // "address"), as kernel code reads them (filp_open). By default they
  // follow the device; a test can make one serve other text or vanish. The
  // overrides go with the host.
  void sysfs_set(const std::string &dev, const std::string &attr, const std::string &text);
  void sysfs_remove(const std::string &dev, const std::string &attr);
  void sysfs_restore(const std::string &dev, const std::string &attr);

  // --- frames. Every device made by add_dev transmits into its tx()
  // capture. rx() hands bytes (from the Ethernet header) to the device's
  // receive path as a driver would (a buffer with NET_SKB_PAD +
  // NET_IP_ALIGN of headroom, netif_receive_skb on CPU opts.cpu) and
  // returns its NET_RX_* result, or -ENOMEM when no buffer could be had.
  // A device that is down receives nothing: the frame is counted in its
  // rx_dropped and NET_RX_DROP returned (frames a wire carries to it too).
  // opts gives the frame the metadata a driver sets (rx_opts); a
  // CHECKSUM_PARTIAL range outside the frame is reported as a failure.
  // stack() holds every frame the device's ingress hooks accepted (whether a
  // protocol handler then took it or not), as the stack saw it.
  capture &tx(struct net_device &dev);
  capture &stack(struct net_device &dev);
  // IPv4 packets the host took for itself on dev (to one of its addresses,
  // a broadcast or a multicast group; header checked, padding trimmed),
  // bytes from the MAC header. Others are dropped: there is no forwarding.
  capture &local(struct net_device &dev);
  int rx(struct net_device &dev, const std::vector<u8> &bytes, rx_opts opts = {});

  // --- wires. A frame a wired device sends (still captured in its tx()) is
  // carried as bytes to the other end: into the peer device's receive path
  // (as rx() does, on the CPU it was sent from; CPU 0 for a control
  // thread's), or to a gateway's receive() at the current jiffy, whose
  // answers come back into the device's receive path the same way. Frames
  // move when deliver() runs; rx(), on_cpu() and advance() run it before they
  // return, so a test sees the other end's answers at once. A device is
  // on at most one wire; connecting it again moves it. A gateway must
  // outlive its connection (disconnect() it first). A device that goes away
  // leaves its wire and drops what was in flight to it. Frames move on the
  // thread that runs deliver(); a gateway is plain single-threaded code, so
  // a test that wires one sends from one thread at a time.
  void connect(struct net_device &a, struct net_device &b);
  void connect(struct net_device &dev, gateway &gw);
  void disconnect(struct net_device &dev);
  // Moves frames in flight until none is left; returns how many moved. A
  // storm (frames still moving after 100000) is reported as a failure and the
  // rest dropped. On a thread already delivering it returns 0 at once.
  size_t deliver();

  // --- IPv4 configuration (under RTNL). Addresses as "192.0.2.2/24" add
  // their connected route (once the device is up); routes as ("0.0.0.0/0",
  // "192.0.2.1", dev), via "" for a directly connected prefix, go through
  // fib_table_insert/fib_table_delete as a host's mirror sends them (main
  // table, unicast; a prefix an address already gave dev is -EEXIST, a down
  // dev -ENETDOWN). 0 or a negative errno (-EINVAL for text that does not
  // parse).
  int add_addr(struct net_device &dev, const std::string &cidr);
  int del_addr(struct net_device &dev, const std::string &cidr);
  int add_route(const std::string &prefix, const std::string &via, struct net_device &dev, route_opts opts = {});
  int del_route(const std::string &prefix, const std::string &via, struct net_device &dev);

  // --- clock and work
  unsigned long now() const;
  // Moves the clock forward, running every timer and delayed work item at
  // its due jiffy, in order (at one jiffy timers first). A timer runs on its
  // CPU's thread: this one, taking the CPU for the callback, when no other
  // thread holds it; else the holder runs it at its next poll point
  // (kern::host::cpu_run_timers, the end of its softirq work, waiting for
  // a CPU) and advance waits for that: a thread holding a CPU meanwhile
  // must poll (kern/host.h).
  void advance(unsigned long ticks);
  void run_pending() { advance(0); }

  // --- the module
  int load(const std::string &args = "");
  int unload();
  bool loaded() const;
  int param_set(const std::string &name, const std::string &value);
  std::string param_get(const std::string &name);  // text without the newline; "" when unreadable
  void params_reset();

  // --- kernel log
  std::vector<log_line> log() const;
  std::vector<std::string> log_texts() const;
  size_t log_count(const std::string &needle) const;  // lines containing needle
  bool log_has(const std::string &line) const;        // a line equal to line
  void log_clear();

  // --- faults and allocation accounting
  void fail_next(fault kind, int count = 1);
  // The n-th allocation attempt from now (any kind) fails; see kern/host.h.
  void fail_nth(long n) { kern::host::fail_nth(n); }
  bool fail_nth_pending() const { return kern::host::fail_nth_pending(); }
  kern::host::alloc_stats allocations() const { return kern::host::allocations(); }

  // --- procfs: a file's text by its path under /proc ("net/qel_vyna");
  // "" when it cannot be read (proc_read gives the error).
  std::string proc(const std::string &path) const;
  int proc_read(const std::string &path, std::string *out, size_t chunk = 131072) const;

  // --- programs run through the usermode helper. Each run takes the next
  // pushed step; without one, the default (at first: not_found()).
  void exec_push(exec_fn step);
  void exec_default(exec_fn fn);
  std::vector<exec_call> execs() const;  // every run, argv and envp exactly
  // A step that registers these devices (as the program's own requests
  // would, under RTNL through the notifier chain), then exits with status.
  exec_fn creates(std::vector<std::string> names, int status = 0);
  // A step that unregisters these devices (those that exist), then exits.
  exec_fn deletes(std::vector<std::string> names, int status = 0);

  // --- network namespaces besides init_net (freed with the host)
  struct net *add_netns();

  // --- CPUs: run fn on this thread as CPU `cpu` in softirq context, as the
  // datapath runs (the receive path and timers). The test's own thread is a
  // control thread without a CPU id. Being a CPU is exclusive: this waits
  // while another thread holds CPU `cpu`.
  void on_cpu(int cpu, const std::function<void()> &fn);

  unsigned int cpus() const { return cpus_; }

 private:
  unsigned int cpus_;
  long percpu_at_start_;
  std::vector<struct net *> netns_;  // per-CPU allocations live before this host
};

}  // namespace sim
