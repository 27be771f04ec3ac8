// The simulator's per-device state (private to host/sim): what a device
// sent and what its stack received. It hangs off the device's private area
// and dies with the device.
#pragma once
#include "kern/netdevice.h"
#include "sim/host.h"

namespace sim {

struct dev_state {
  capture tx;
  capture stack;
  capture local;
  bool keep_tx = true;
  // The other end of its wire (wire_mu in net.cpp): a device or a gateway, or neither.
  struct net_device *peer = nullptr;
  gateway *gw = nullptr;
};

extern const struct net_device_ops sim_netdev_ops;

// The state of a device made by add_dev/add_bridge, NULL for any other.
static inline dev_state *state_of(const struct net_device *dev) {
  if (dev->netdev_ops != &sim_netdev_ops) return nullptr;
  return *static_cast<dev_state **>(netdev_priv(dev));
}

void dev_state_attach(struct net_device *dev, bool keep_tx);

}  // namespace sim
