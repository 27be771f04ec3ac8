// The simulator's devices: Ethernet devices and bridges in init_net,
// registered and unregistered under RTNL through the real notifier chain.
// Unregistration with references still held is reported as a failure of the
// kernel world (set up in devices_reset_world), never waited for.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "kern/rtnetlink.h"
#include "sim/host.h"
#include "sim_dev.h"

namespace sim {

void devices_reset_world();
void devices_teardown();

namespace {

void sim_dellink(struct net_device *dev, struct list_head *head) { unregister_netdevice_queue(dev, head); }

const struct rtnl_link_ops sim_link_ops = {"sim", sim_dellink};
const struct rtnl_link_ops sim_link_ops_nodel = {"sim", nullptr};
const struct rtnl_link_ops bridge_link_ops = {"bridge", sim_dellink};
const struct rtnl_link_ops bridge_link_ops_nodel = {"bridge", nullptr};

// A device the test asked for could not be made: there is no device to
// return, so the failure is reported and the run ends here.
[[noreturn]] void setup_failed(const std::string &what) {
  kern::host::report_failure(what);
  fprintf(stderr, "sim: %s\n", what.c_str());
  abort();
}

// RTNL held. Compares addresses only, so a stale pointer is never followed.
bool on_list(const struct net_device *target) {
  struct net_device *dev;
  for_each_netdev(&init_net, dev)
    if (dev == target) return true;
  return false;
}

struct net_device &add(const std::string &name, const dev_opts &opts, bool bridge) {
  const char *what = bridge ? "add_bridge" : "add_dev";
  if (name.empty() || name.size() >= IFNAMSIZ) setup_failed(std::string(what) + ": invalid name \"" + name + "\"");
  if (opts.mtu < ETH_MIN_MTU || opts.mtu > ETH_MAX_MTU)
    setup_failed(std::string(what) + ": " + name + ": mtu " + std::to_string(opts.mtu) + " out of range");
  if (opts.alias.size() >= IFALIASZ) setup_failed(std::string(what) + ": " + name + ": alias too long");

  struct net_device *dev = kern::host::alloc_host_netdev(sizeof(dev_state *), name.c_str(), ether_setup);
  if (!dev) setup_failed(std::string(what) + ": " + name + ": out of memory");
  dev_state_attach(dev, opts.capture);
  dev->min_mtu = ETH_MIN_MTU;
  dev->max_mtu = ETH_MAX_MTU;
  dev->mtu = opts.mtu;
  dev->features = opts.features;
  if (is_zero_ether_addr(opts.mac.data())) eth_hw_addr_random(dev);
  else eth_hw_addr_set(dev, opts.mac.data());
  // Before registration, so that NETDEV_REGISTER already sees the alias.
  if (!opts.alias.empty() && kern::host::set_host_alias(dev, opts.alias.data(), opts.alias.size()) < 0) {
    free_netdev(dev);
    setup_failed(std::string(what) + ": " + name + ": out of memory");
  }
  if (bridge) {
    dev->priv_flags |= IFF_EBRIDGE;
    dev->rtnl_link_ops = opts.dellink ? &bridge_link_ops : &bridge_link_ops_nodel;
  } else {
    dev->rtnl_link_ops = opts.dellink ? &sim_link_ops : &sim_link_ops_nodel;
  }
  dev->needs_free_netdev = true;
  dev->flags |= (opts.up ? (unsigned int)IFF_UP : 0u) | IFF_RUNNING | IFF_LOWER_UP;
  dev->ifindex = opts.ifindex;

  rtnl_lock();
  int err = register_netdevice(dev);
  rtnl_unlock();
  if (err) {
    free_netdev(dev);
    setup_failed(std::string(what) + ": registering " + name + " failed: " + std::to_string(err));
  }
  return *dev;
}

}  // namespace

void devices_reset_world() {
  kern::host::set_unregister_waits(false);
  bool leftover;
  {
    kern::rtnl_guard g;
    leftover = !list_empty(&init_net.dev_base_head);
  }
  if (leftover) {
    kern::host::report_failure("sim: devices left over from an earlier host");
    devices_teardown();
  }
  kern::rtnl_guard g;
  init_net.ifindex = 0;  // every host numbers its devices from 1
}

void devices_teardown() {
  {
    kern::rtnl_guard g;
    LIST_HEAD(kill);
    struct net_device *dev, *tmp;
    for_each_netdev_safe(&init_net, dev, tmp) {
      dev->needs_free_netdev = true;
      unregister_netdevice_queue(dev, &kill);
    }
    unregister_netdevice_many(&kill);
  }  // the todo runs here, reporting devices still held
  // Devices reported earlier whose holders have let go since.
  kern::host::netdev_reap_stuck();
}

struct net_device &host::add_dev(const std::string &name, dev_opts opts) {
  return add(name, opts, false);
}

struct net_device &host::add_bridge(const std::string &name, dev_opts opts) {
  return add(name, opts, true);
}

void host::del_dev(struct net_device &dev) {
  rtnl_lock();
  if (!on_list(&dev)) {
    rtnl_unlock();
    kern::host::report_failure("del_dev: the device is not registered");
    return;
  }
  unregister_netdevice(&dev);
  rtnl_unlock();  // the todo: frees the device or reports its references
}

void host::del_dev(const std::string &name) {
  rtnl_lock();
  struct net_device *dev = __dev_get_by_name(&init_net, name.c_str());
  if (!dev) {
    rtnl_unlock();
    kern::host::report_failure("del_dev: no device " + name);
    return;
  }
  unregister_netdevice(dev);
  rtnl_unlock();
}

int host::set_mtu(struct net_device &dev, unsigned int mtu) {
  kern::rtnl_guard g;
  if (!on_list(&dev)) return -ENODEV;
  return dev_set_mtu(&dev, mtu > (unsigned int)INT32_MAX ? -1 : (int)mtu);
}

int host::rename_dev(struct net_device &dev, const std::string &name) {
  kern::rtnl_guard g;
  if (!on_list(&dev)) return -ENODEV;
  return dev_change_name(&dev, name.c_str());
}

void host::set_alias(struct net_device &dev, const std::string &alias) {
  int err;
  {
    kern::rtnl_guard g;
    if (!on_list(&dev)) {
      err = -ENODEV;
    } else {
      err = kern::host::set_host_alias(&dev, alias.data(), alias.size());
    }
  }
  if (err < 0) kern::host::report_failure("set_alias: failed: " + std::to_string(err));
}

// RCU rather than RTNL: usable from inside a notifier callback.
struct net_device *host::dev(const std::string &name) {
  kern::rcu_guard g;
  return dev_get_by_name_rcu(&init_net, name.c_str());
}

std::vector<std::string> host::dev_names() {
  std::vector<std::string> out;
  kern::rcu_guard g;
  struct net_device *dev;
  for_each_netdev_rcu(&init_net, dev) out.emplace_back(dev->name);
  return out;
}

}  // namespace sim
