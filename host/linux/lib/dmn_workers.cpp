// kern's CPUs on Linux: one worker thread per CPU, each polling worker n's
// socket of every hooked device's packet port, running frames through the
// receive path and CPU n's timers. With a busy-poll window, a worker that
// has just had a frame keeps looking (poll with no timeout) for that long
// before it sleeps again.
//
// Port lifetime: a port is published to the workers in an immutable view
// (a new view per change, generation counted). Closing one takes it out of
// the view, clears the device's transmit pointer, then waits until every
// worker has picked up a later view (so no worker polls or batches on its
// sockets any more) and a grace period has passed (so no transmitter on
// another thread still uses it) before the sockets close.
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "kern/host.h"
#include "kern/jiffies.h"
#include "kern/netdevice.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/rcupdate.h"
#include "kern/skbuff.h"
#include "qel_linux/dmn.h"

namespace qel_linux {

namespace {

// One ethtool get or set on the host interface; false when the driver has
// no such setting.
bool ethtool(const char *name, struct ethtool_value *v) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr = {};
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_data = (char *)v;
  bool ok = ioctl(s, SIOCETHTOOL, &ifr) == 0;
  close(s);
  return ok;
}

}  // namespace

// A hooked device's frames must stay expressible in a vnet header: the
// host's receive offloads that merge them (GRO, LRO) go off while it is
// hooked and come back as they were. Returns what to put back.
workers::offloads workers::offloads_off(const char *name) {
  offloads was;
  struct ethtool_value v = {};
  v.cmd = ETHTOOL_GGRO;
  if (ethtool(name, &v) && v.data) {
    was.gro = true;
    v = {ETHTOOL_SGRO, 0};
    ethtool(name, &v);
  }
  v = {ETHTOOL_GFLAGS, 0};
  if (ethtool(name, &v) && (v.data & ETH_FLAG_LRO)) {
    was.lro = true;
    v = {ETHTOOL_SFLAGS, v.data & ~(unsigned int)ETH_FLAG_LRO};
    ethtool(name, &v);
  }
  return was;
}

void workers::offloads_restore(const char *name, offloads was) {
  struct ethtool_value v = {};
  if (was.gro) {
    v = {ETHTOOL_SGRO, 1};
    ethtool(name, &v);
  }
  if (was.lro) {
    v = {ETHTOOL_GFLAGS, 0};
    if (ethtool(name, &v)) {
      v = {ETHTOOL_SFLAGS, v.data | (unsigned int)ETH_FLAG_LRO};
      ethtool(name, &v);
    }
  }
}

pkt_ring_opts daemon_ring_opts() {
  pkt_ring_opts o;
  o.block_nr *= 4;
  return o;
}

struct workers::worker {
  std::thread thread;
  int wake_fd = -1;
  std::atomic<unsigned long> seen_gen{0};
};

workers::workers(unsigned int n, pkt_ring_opts ring, unsigned int busy_poll_us)
    : n_(n), ring_(ring), busy_ns_((std::uint64_t)busy_poll_us * 1000u) {
  view_ = std::make_shared<const std::vector<port_ref>>();
  for (unsigned int i = 0; i < n_; i++) {
    auto w = std::make_unique<worker>();
    w->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    w_.push_back(std::move(w));
  }
  proc_ = proc_create_single_data(
      kPortsFile, 0444, init_net.proc_net,
      [](struct seq_file *m, void *) {
        static_cast<workers *>(m->private_data)->show_ports(m);
        return 0;
      },
      this);
}

workers::~workers() {
  stop();
  for (auto &w : w_)
    if (w->wake_fd >= 0) close(w->wake_fd);
}

void workers::start() {
  for (unsigned int i = 0; i < n_; i++) w_[i]->thread = std::thread([this, i] { loop(i); });
}

void workers::stop() {
  // First: a reader of the file holds mu_ (and waits for nothing).
  proc_remove(proc_);
  proc_ = nullptr;
  if (stopping_.exchange(true)) return;
  for (unsigned int i = 0; i < n_; i++) wake((int)i);
  for (auto &w : w_)
    if (w->thread.joinable()) w->thread.join();
  std::lock_guard<std::mutex> g(mu_);
  for (auto &[ifindex, p] : ports_) {
    mirror_dev_set_port(p.dev, nullptr);
    pkt_port_close(p.port);
    offloads_restore(p.dev->name, p.was);
    dev_put(p.dev);
  }
  ports_.clear();
  view_ = std::make_shared<const std::vector<port_ref>>();
}

void workers::wake(int cpu) {
  if (cpu < 0 || (unsigned int)cpu >= n_) return;
  uint64_t one = 1;
  ssize_t n = write(w_[(size_t)cpu]->wake_fd, &one, sizeof one);
  (void)n;
}

size_t workers::ports() const {
  std::lock_guard<std::mutex> g(mu_);
  return ports_.size();
}

void workers::publish_locked() {
  auto v = std::make_shared<std::vector<port_ref>>();
  for (auto &[ifindex, p] : ports_) v->push_back(p);
  view_ = v;
  gen_.fetch_add(1, std::memory_order_release);
  for (unsigned int i = 0; i < n_; i++) wake((int)i);
}

void workers::hook_changed(struct net_device *dev, bool registered) {
  if (!mirror_dev_is_ours(dev)) return;
  std::unique_lock<std::mutex> g(mu_);
  auto it = ports_.find(dev->ifindex);
  if (registered) {
    if (it != ports_.end()) {
      it->second.hooks++;
      return;
    }
    pkt_port *port = nullptr;
    int err = pkt_port_open(dev->ifindex, n_, (uint16_t)(dev->ifindex & 0xffff), ring_, &port);
    if (err) {
      printk(KERN_ERR "qel_vynad: %s: no packet sockets (%d): its frames stay with the host\n", dev->name, err);
      return;
    }
    // Frames for the clients behind a wired port, or for clients on the
    // upstream in VLAN mode, are not addressed to the interface: a NIC's
    // address filter would keep them away. The membership goes with the
    // socket.
    struct packet_mreq mr = {};
    mr.mr_ifindex = dev->ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(pkt_port_fd(port, 0), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) < 0)
      printk(KERN_WARNING "qel_vynad: %s: no promiscuous mode (%d)\n", dev->name, -errno);
    offloads was = offloads_off(dev->name);
    dev_hold(dev);
    ports_[dev->ifindex] = port_ref{dev, port, 1, was};
    mirror_dev_set_port(dev, port);
    publish_locked();
    return;
  }
  if (it == ports_.end() || --it->second.hooks > 0) return;
  port_ref gone = it->second;
  ports_.erase(it);
  mirror_dev_set_port(dev, nullptr);
  publish_locked();
  unsigned long want = gen_.load(std::memory_order_acquire);
  if (!stopping_.load()) {
    acked_.wait(g, [&] {
      for (auto &w : w_)
        if (w->seen_gen.load(std::memory_order_acquire) < want) return stopping_.load();
      return true;
    });
  }
  g.unlock();
  synchronize_rcu();
  pkt_port_close(gone.port);
  offloads_restore(gone.dev->name, gone.was);
  dev_put(gone.dev);
}

namespace {
void receive(void *, struct sk_buff *skb) { netif_receive_skb(skb); }

std::uint64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (std::uint64_t)ts.tv_sec * 1000000000u + (std::uint64_t)ts.tv_nsec;
}
}  // namespace

void workers::loop(unsigned int w) {
  kern::host::thread_scope as_cpu((int)w);
  // Named for ps, perf and the tests: "qel_w" and the CPU.
  pthread_setname_np(pthread_self(), ("qel_w" + std::to_string(w)).c_str());
  worker &me = *w_[w];
  pkt_tx_batch batch;
  std::shared_ptr<const std::vector<port_ref>> view;
  std::vector<struct pollfd> fds;
  unsigned long gen = ~0ul;
  std::uint64_t busy_until = 0;  // CLOCK_MONOTONIC ns; 0: sleep in poll
  while (!stopping_.load(std::memory_order_relaxed)) {
    unsigned long now_gen = gen_.load(std::memory_order_acquire);
    if (now_gen != gen) {
      {
        std::lock_guard<std::mutex> g(mu_);
        view = view_;
        now_gen = gen_.load(std::memory_order_acquire);
      }
      gen = now_gen;
      fds.assign(1, pollfd{me.wake_fd, POLLIN, 0});
      for (const port_ref &p : *view) fds.push_back(pollfd{pkt_port_fd(p.port, w), POLLIN, 0});
      me.seen_gen.store(gen, std::memory_order_release);
      { std::lock_guard<std::mutex> g(mu_); }
      acked_.notify_all();
    }
    // Sleep until a frame, a wake-up, or this CPU's next timer.
    int timeout = 100;
    unsigned long due;
    if (kern::host::timers_next_due_cpu((int)w, &due)) {
      long left = (long)(due - jiffies);
      timeout = left <= 0 ? 0 : (int)(left * 10 < 100 ? left * 10 : 100);
    }
    // Within the busy window after a frame, look again without sleeping:
    // a sleeping worker is woken through its CPU, which an idle (virtual)
    // CPU answers only after ~100 us. Idle, the window is closed and this
    // costs nothing.
    if (busy_until && mono_ns() < busy_until) timeout = 0;
    else busy_until = 0;
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t r = read(me.wake_fd, &v, sizeof v);
        (void)r;
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        const port_ref &p = (*view)[i - 1];
        rx_peek_fn peek = peek_.load(std::memory_order_relaxed);
        unsigned int got;
        if (!peek) {
          got = pkt_port_rx(p.port, w, p.dev, receive, nullptr);
        } else {
          got = pkt_port_rx(
              p.port, w, p.dev,
              [](void *ctx, struct sk_buff *skb) {
                reinterpret_cast<rx_peek_fn>(ctx)(skb->dev, skb);
                netif_receive_skb(skb);
              },
              reinterpret_cast<void *>(peek));
        }
        if (got && busy_ns_) busy_until = mono_ns() + busy_ns_;
      }
    }
    kern::host::cpu_run_timers(jiffies);
    pkt_tx_flush();
  }
  me.seen_gen.store(~0ul, std::memory_order_release);
  { std::lock_guard<std::mutex> g(mu_); }
  acked_.notify_all();
}

// --- the tick and delayed work

void clockwork::start() {
  tick_ = std::thread([this] {
    kern::host::thread_scope control;
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
      g.unlock();
      kern::host::clock_tick();
      g.lock();
      cv_.wait_for(g, std::chrono::milliseconds(10), [&] { return stop_; });
    }
  });
  work_ = std::thread([this] { work_loop(); });
}

void clockwork::wake() {
  std::lock_guard<std::mutex> g(mu_);
  woken_ = true;
  cv_.notify_all();
}

void clockwork::work_loop() {
  kern::host::thread_scope control;
  std::unique_lock<std::mutex> g(mu_);
  while (!stop_) {
    unsigned long due;
    bool have = kern::host::wq_next_due(&due);
    if (have && time_after_eq(jiffies, due)) {
      g.unlock();
      kern::host::wq_run_due(jiffies);
      g.lock();
      continue;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (have) wait = std::chrono::milliseconds((long)(due - jiffies) * 10);
    cv_.wait_for(g, wait, [&] { return stop_ || woken_; });
    woken_ = false;
  }
}

void clockwork::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    stop_ = true;
    cv_.notify_all();
  }
  if (tick_.joinable()) tick_.join();
  if (work_.joinable()) work_.join();
}

}  // namespace qel_linux
