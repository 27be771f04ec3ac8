// qel_vynad's kernel world on a Linux namespace: the mirrored devices and
// addresses, the datapath workers (kern's CPUs), the usermode helper, the
// steal table with the host's share of what the module accepts. The program
// (qel_vynad.cpp) wires these together; each is usable on its own in tests.
//
// Threads:
// * worker n is kern CPU n for its whole life: it polls the packet sockets
//   of every hooked device, runs each frame through netif_receive_skb, runs
//   CPU n's timers and flushes its transmit batch;
// * the mirror's thread applies rtnetlink events (it takes RTNL, never
//   genl_mutex);
// * the work thread runs delayed work in process context;
// * the tick thread advances jiffies every 10 ms;
// * control threads (the control socket's, the main thread) run requests.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel_linux/nft_steal.h"
#include "qel_linux/pkt_io.h"
#include "qel_linux/rtnl_mirror.h"

struct net_device;
struct proc_dir_entry;
struct seq_file;
struct sk_buff;

namespace qel_linux {

// --- mirrored devices
// A kern net_device standing for host interface l (same ifindex, name, MTU,
// MAC, alias, bridge flag, up and carrier), registered under RTNL; its
// transmit sends on the interface's packet port when it has one (a hooked
// device), else through a plain packet socket. NULL and *err on failure.
struct net_device *mirror_dev_register(const qel::rtnl::rtnl_link &l, int *err);
// Its packet port (set while the device is hooked; NULL clears it).
void mirror_dev_set_port(struct net_device *dev, pkt_port *port);
bool mirror_dev_is_ours(const struct net_device *dev);
// Frames dropped because no socket could take them.
uint64_t mirror_dev_tx_dropped(const struct net_device *dev);

// --- the mirror: host links, IPv4 addresses and main-table routes into kern
class mirror {
 public:
  mirror() = default;
  ~mirror();
  // Dumps the namespace and registers everything; starts the event thread.
  int start(std::string *why);
  // Stops the event thread and unregisters every mirrored device from kern
  // (the host's interfaces stay).
  void stop();
  // Every rtnetlink change up to now applied (and its notifiers run) when
  // this returns: the events queued on the socket, or a new dump when some
  // were lost.
  void sync_barrier();
  // A fresh dump applied: what the host changed without telling (an alias
  // set on a link that is down sends no event).
  void resync();
  // Called (outside the mirror's lock) after each batch of changes. Set
  // before start().
  void on_change(std::function<void()> fn) { changed_ = std::move(fn); }

 private:
  void run();
  void apply(const qel::rtnl::snapshot &now);
  bool drain_locked();

  std::mutex mu_;  // reading events and applying them: one batch at a time
  qel::rtnl::snapshot applied_;
  bool resync_ = false;  // events were lost and no dump has replaced them yet
  qel::rtnl::events ev_;
  std::thread thread_;
  int stop_fd_ = -1;
  std::function<void()> changed_;
};

// --- workers: kern's CPUs, and the packet ports of hooked devices

// The daemon's receive rings: four times pkt_io's default depth (whatever
// its ring format makes of blocks). A worker that is not scheduled for a few
// milliseconds, or is busy with a TCP burst of large frames, must not cost
// the frames behind them: at the default depth a soak's 30 kpps stream lost
// runs of 10-1000 datagrams to full rings (ring_drops) while a TCP stream
// shared the worker.
pkt_ring_opts daemon_ring_opts();

class workers {
 public:
  // busy_poll_us: after a frame a worker polls without sleeping this long
  // (0: it sleeps as soon as nothing is ready).
  explicit workers(unsigned int n, pkt_ring_opts ring = daemon_ring_opts(), unsigned int busy_poll_us = 0);
  ~workers();
  void start();
  void stop();
  unsigned int count() const { return n_; }
  // The hook observer: opens a device's port at its first ingress hook and
  // closes it when its last one goes (after every worker let go of it).
  // While hooked the interface is promiscuous and its GRO and LRO are off.
  void hook_changed(struct net_device *dev, bool registered);
  // Wakes worker cpu (a timer armed earlier than it sleeps for).
  void wake(int cpu);
  // Every received frame passes this first (the worker's softirq, before
  // netif_receive_skb), with the frame's bytes from the Ethernet header.
  using rx_peek_fn = void (*)(struct net_device *dev, const struct sk_buff *skb);
  void set_rx_peek(rx_peek_fn fn) { peek_ = fn; }
  size_t ports() const;
  // The ports' drops for an operator: the procfs file "net/qel_vynad"
  // (`qelctl proc net/qel_vynad`), from construction to stop(). A
  // header line, then one line per hooked interface: its pkt_counters
  // summed over the workers' sockets and ring_drops, the frames the kernel
  // could not put in a full receive ring (PACKET_STATISTICS, accumulated:
  // the kernel resets it on each read).
  static constexpr const char *kPortsFile = "qel_vynad";
  void show_ports(struct seq_file *m);

 private:
  struct offloads {
    bool gro = false, lro = false;  // on before the device was hooked
  };
  struct port_ref {
    struct net_device *dev;
    pkt_port *port;
    int hooks;
    offloads was;
    uint64_t ring_drops = 0;  // the ports_ entry's, under mu_ (a view's copy is stale)
  };
  static offloads offloads_off(const char *name);
  static void offloads_restore(const char *name, offloads was);
  struct worker;
  void loop(unsigned int w);
  void publish_locked();

  unsigned int n_;
  pkt_ring_opts ring_;
  std::uint64_t busy_ns_;  // after a frame, poll without sleeping this long
  mutable std::mutex mu_;  // ports_, gen_
  std::condition_variable acked_;
  std::map<int, port_ref> ports_;                      // by ifindex
  std::shared_ptr<const std::vector<port_ref>> view_;  // what workers poll
  std::atomic<unsigned long> gen_{0};
  std::vector<std::unique_ptr<worker>> w_;
  std::atomic<bool> stopping_{false};
  std::atomic<rx_peek_fn> peek_{nullptr};
  struct proc_dir_entry *proc_ = nullptr;  // the constructor's, removed by stop()
};

// --- delayed work and the tick
class clockwork {
 public:
  ~clockwork() { stop(); }
  void start();
  void stop();
  void wake();

 private:
  void work_loop();
  std::thread tick_, work_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool woken_ = false;
};

// --- the steal table and the host's share
// Follows the module's configuration (its status file: upstream, tunnels,
// hooked interfaces) into the nftables table, and hands to the host's stack,
// through a TUN device, what the module accepted on the upstream although
// the table kept it from the host.
class steal {
 public:
  steal() = default;
  ~steal();
  int open(const std::string &table, std::string *why);
  void close();
  // Re-reads the module's state and updates the table when it changed.
  void refresh();
  // The configuration in force (for the receive path).
  std::shared_ptr<const nft_steal_config> config() const;
  // The receive path's two halves: before netif_receive_skb, whether the
  // table dropped this frame (judged on the frame as received); after the
  // hooks accepted a frame (the rx sink), an IPv4 packet of the upstream
  // goes to the TUN device when the table had dropped it.
  static void peek(struct net_device *dev, const struct sk_buff *skb);
  static void sink(struct net_device *dev, const struct sk_buff *skb);
  uint64_t handed() const { return handed_.load(std::memory_order_relaxed); }

 private:
  nft_steal_table table_;
  std::mutex refresh_mu_;  // one refresh at a time, each reading the module's state afresh
  std::mutex mu_;          // cfg_
  std::shared_ptr<const nft_steal_config> cfg_;
  std::atomic<const nft_steal_config *> rcu_cfg_{nullptr};  // the receive path's copy, freed after a grace period
  std::string tun_name_;
  int tun_fd_ = -1;
  std::atomic<uint64_t> handed_{0};
};

// The configuration the steal table needs, from the module's status file.
nft_steal_config steal_config_from_status(const std::string &proc_text, const std::string &table);

}  // namespace qel_linux
