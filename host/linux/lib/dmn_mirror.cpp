// The rtnetlink mirror: the namespace's links, IPv4 addresses and
// main-table routes applied to kern, first from a dump, then from events.
//
// What is applied is kept as a snapshot; each batch of events (or a fresh
// dump, after lost events or at a barrier) gives the next snapshot, and the
// ordered difference of the two is what kern is told: removals first, a
// device before its addresses and routes. Kern devices are found by the
// host's ifindex each time, never kept, since the module may delete one
// (its offload bridges at unload) while the mirror holds nothing of it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kern/host.h"
#include "kern/inetdevice.h"
#include "kern/netdevice.h"
#include "kern/netlink.h"
#include "kern/printk.h"
#include "kern/route.h"
#include "kern/rtnetlink.h"
#include "qel_linux/dmn.h"

namespace qel_linux {

using namespace qel::rtnl;

namespace {

// A held kern device by host ifindex (NULL when kern has none).
struct net_device *kdev(int ifindex) {
  return dev_get_by_index(&init_net, ifindex);
}

void apply_change(const change &c) {
  switch (c.kind) {
    case change::link_added: {
      int err;
      if (!mirror_dev_register(c.link, &err) && err != -EEXIST)
        printk(KERN_WARNING "qel_vynad: %s (index %d) not mirrored (%d)\n", c.link.name.c_str(), c.link.ifindex, err);
      return;
    }
    case change::link_removed: {
      rtnl_lock();
      struct net_device *dev = __dev_get_by_index(&init_net, c.link.ifindex);
      if (dev && mirror_dev_is_ours(dev)) unregister_netdevice(dev);
      rtnl_unlock();  // the todo: waits for the module's references
      return;
    }
    case change::addr_added:
    case change::addr_removed: {
      struct net_device *dev = kdev(c.addr.ifindex);
      if (!dev) return;
      rtnl_lock();
      int err = c.kind == change::addr_added ? inet_addr_add(dev, c.addr.addr, (int)c.addr.prefixlen)
                                             : inet_addr_del(dev, c.addr.addr, (int)c.addr.prefixlen);
      rtnl_unlock();
      dev_put(dev);
      if (err && err != -EEXIST && err != -EADDRNOTAVAIL)
        printk(KERN_WARNING "qel_vynad: address change on index %d not mirrored (%d)\n", c.addr.ifindex, err);
      return;
    }
    case change::route_added:
    case change::route_removed: {
      const rtnl_route &r = c.route;
      if (!r.mirrorable()) return;
      struct net_device *dev = r.oif ? kdev(r.oif) : nullptr;
      if (r.oif && !dev) return;
      struct fib_config cfg = {};
      cfg.fc_family = AF_INET;
      cfg.fc_type = (u8)r.type;
      cfg.fc_table = r.table;
      cfg.fc_dst = r.dst;
      cfg.fc_dst_len = (u8)r.dst_len;
      cfg.fc_gw4 = r.gateway;
      cfg.fc_oif = r.oif;
      cfg.fc_flags = r.flags;
      cfg.fc_priority = r.priority;
      cfg.fc_priority_given = true;
      cfg.fc_nhs = 1;
      struct netlink_ext_ack ack = {};
      rtnl_lock();
      int err = c.kind == change::route_added ? fib_table_insert(&init_net, &cfg, &ack)
                                              : fib_table_delete(&init_net, &cfg, &ack);
      rtnl_unlock();
      const char *why = ack._msg;
      if (dev) dev_put(dev);
      if (err && err != -EEXIST && err != -ESRCH)
        printk(KERN_WARNING "qel_vynad: route change not mirrored (%d%s%s)\n", err, why ? ": " : "", why ? why : "");
      return;
    }
    default: break;
  }
  struct net_device *dev = kdev(c.link.ifindex);
  if (!dev) return;
  const rtnl_link &l = c.link;
  switch (c.kind) {
    case change::link_renamed: kern::host::dev_force_name(dev, l.name.c_str()); break;
    case change::link_mtu: kern::host::dev_force_mtu(dev, l.mtu); break;
    case change::link_mac: kern::host::dev_force_addr(dev, l.mac.data(), l.mac.size()); break;
    case change::link_alias: {
      rtnl_lock();
      kern::host::set_host_alias(dev, l.alias.data(), l.alias.size());
      rtnl_unlock();
      break;
    }
    case change::link_up: kern::host::dev_force_up(dev, true); break;
    case change::link_down: kern::host::dev_force_up(dev, false); break;
    case change::link_carrier: kern::host::dev_force_carrier(dev, l.carrier); break;
    default: break;
  }
  dev_put(dev);
}

}  // namespace

mirror::~mirror() { stop(); }

void mirror::apply(const snapshot &now) {
  for (const change &c : diff(applied_, now)) apply_change(c);
  applied_ = now;
}

int mirror::start(std::string *why) {
  int err = ev_.open();
  if (err) {
    *why = std::string("rtnetlink events: ") + strerror(-err);
    return err;
  }
  snapshot now;
  err = dump(&now);
  if (err) {
    *why = std::string("rtnetlink dump: ") + strerror(-err);
    return err;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    apply(now);
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
  return 0;
}

// Mirror lock held. Applies every event queued on the socket now, or, when
// events were lost, a fresh dump. False when a needed dump failed (the
// mirror is stale: resync_ stays set and the next call tries again).
bool mirror::drain_locked() {
  std::vector<event> evs;
  int r;
  while ((r = ev_.read(&evs)) > 0) {
  }
  if (r == -ENOBUFS) resync_ = true;
  if (resync_) {
    // The kernel reports the overrun before what is still queued: those
    // events are older than the dump about to be taken, and read after it
    // they would put older state on top of it. They go unread.
    do {
      evs.clear();
    } while ((r = ev_.read(&evs)) > 0 || r == -ENOBUFS);
    snapshot now;
    if (dump(&now)) return false;
    resync_ = false;
    apply(now);
    return true;
  }
  if (evs.empty()) return true;
  snapshot next = applied_;
  for (const event &e : evs) qel::rtnl::apply(&next, e);
  apply(next);
  return true;
}

void mirror::sync_barrier() {
  // The program has exited: every event it caused is already queued on the
  // socket (the kernel queues notifications as it makes the change).
  {
    std::lock_guard<std::mutex> g(mu_);
    drain_locked();
  }
  if (changed_) changed_();
}

void mirror::resync() {
  {
    std::lock_guard<std::mutex> g(mu_);
    resync_ = true;
    drain_locked();
  }
  if (changed_) changed_();
}

void mirror::run() {
  kern::host::thread_scope control;
  struct pollfd p[2] = {{ev_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    bool stale;
    {
      std::lock_guard<std::mutex> g(mu_);
      stale = resync_;
    }
    // A failed resync is tried again a little later.
    if (poll(p, 2, stale ? 100 : -1) < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    {
      std::lock_guard<std::mutex> g(mu_);
      drain_locked();
    }
    if (changed_) changed_();
  }
}

void mirror::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t n = write(stop_fd_, &one, sizeof one);
    (void)n;
    thread_.join();
  }
  if (stop_fd_ >= 0) {
    close(stop_fd_);
    stop_fd_ = -1;
  }
  // Every mirrored device out of kern (the host's interfaces stay).
  std::lock_guard<std::mutex> g(mu_);
  rtnl_lock();
  LIST_HEAD(kill);
  struct net_device *dev, *tmp;
  for_each_netdev_safe(&init_net, dev, tmp) if (mirror_dev_is_ours(dev)) unregister_netdevice_queue(dev, &kill);
  unregister_netdevice_many(&kill);
  rtnl_unlock();
  applied_ = snapshot{};
}

}  // namespace qel_linux
