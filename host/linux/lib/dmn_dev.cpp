// Mirrored devices: a kern net_device per host interface. Transmission goes
// out on the interface's packet port, which exists while the module hooks
// the device (every device the module sends on is one it hooked: its
// upstream and its client interfaces); a frame for a device without one is
// dropped and counted in tx_dropped.
//
// Deleting a mirrored device through its link ops (the module's unload
// removing its offload bridges) deletes the host interface by rtnetlink and
// the kern device with it; the host's own event for it then finds nothing.
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/printk.h"
#include "kern/rcupdate.h"
#include "kern/rtnetlink.h"
#include "kern/skbuff.h"
#include "qel_linux/dmn.h"

namespace qel_linux {

namespace {

struct mdev {
  std::atomic<pkt_port *> port{nullptr};
  std::atomic<uint64_t> no_port{0};
};

mdev *priv_of(const struct net_device *dev) { return *static_cast<mdev **>(netdev_priv(dev)); }

netdev_tx_t mirror_xmit(struct sk_buff *skb, struct net_device *dev) {
  mdev *m = priv_of(dev);
  pkt_port *port = m->port.load(std::memory_order_acquire);
  if (!port) {
    m->no_port.fetch_add(1, std::memory_order_relaxed);
    atomic64_inc(&dev->tx_dropped);
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  if (pkt_port_xmit(port, skb) < 0) atomic64_inc(&dev->tx_dropped);
  return NETDEV_TX_OK;
}

const struct net_device_ops mirror_ops = {mirror_xmit};

// Deletes the host interface by rtnetlink (RTM_DELLINK by index, acked).
int host_dellink(int ifindex) {
  struct mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return -errno;
  int err = 0;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    err = -errno;
  } else {
    char buf[8192];
    struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_DELLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = 1;
    struct ifinfomsg *ifi = (struct ifinfomsg *)mnl_nlmsg_put_extra_header(nlh, sizeof(struct ifinfomsg));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex;
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
      err = -errno;
    } else {
      ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
      if (n < 0) err = -errno;
      else if (mnl_cb_run(buf, (size_t)n, 1, mnl_socket_get_portid(nl), nullptr, nullptr) < 0) err = -errno;
    }
  }
  mnl_socket_close(nl);
  return err;
}

void mirror_dellink(struct net_device *dev, struct list_head *head) {
  int err = host_dellink(dev->ifindex);
  if (err && err != -ENODEV) printk(KERN_WARNING "qel_vynad: deleting %s in the host failed (%d)\n", dev->name, err);
  unregister_netdevice_queue(dev, head);
}

const struct rtnl_link_ops mirror_link_ops = {"mirror", mirror_dellink};

void mirror_destructor(struct net_device *dev) { delete priv_of(dev); }

}  // namespace

struct net_device *mirror_dev_register(const qel::rtnl::rtnl_link &l, int *err) {
  if (l.name.empty() || l.name.size() >= IFNAMSIZ) {
    *err = -EINVAL;
    return nullptr;
  }
  struct net_device *dev = kern::host::alloc_host_netdev(sizeof(mdev *), l.name.c_str(), ether_setup);
  if (!dev) {
    *err = -ENOMEM;
    return nullptr;
  }
  *static_cast<mdev **>(netdev_priv(dev)) = new mdev;
  dev->priv_destructor = mirror_destructor;
  dev->needs_free_netdev = true;
  dev->netdev_ops = &mirror_ops;
  dev->rtnl_link_ops = &mirror_link_ops;
  dev->ifindex = l.ifindex;
  dev->min_mtu = 0;
  dev->max_mtu = 65535;
  dev->mtu = l.mtu;
  // What a vnet header carries: the host kernel segments and checksums.
  dev->features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6 | NETIF_F_GSO_UDP_L4 |
                  NETIF_F_GSO_ROBUST;
  if (l.mac.size() == ETH_ALEN) eth_hw_addr_set(dev, l.mac.data());
  if (!l.alias.empty()) kern::host::set_host_alias(dev, l.alias.data(), l.alias.size());
  if (l.bridge) dev->priv_flags |= IFF_EBRIDGE;
  dev->flags &= ~(IFF_UP | IFF_RUNNING | IFF_LOWER_UP);
  if (l.up) dev->flags |= IFF_UP;
  if (l.carrier) dev->flags |= IFF_RUNNING | IFF_LOWER_UP;
  rtnl_lock();
  int e = register_netdevice(dev);
  rtnl_unlock();
  if (e) {
    delete priv_of(dev);
    free_netdev(dev);
    *err = e;
    return nullptr;
  }
  *err = 0;
  return dev;
}

void mirror_dev_set_port(struct net_device *dev, pkt_port *port) {
  priv_of(dev)->port.store(port, std::memory_order_release);
}

bool mirror_dev_is_ours(const struct net_device *dev) { return dev->netdev_ops == &mirror_ops; }

uint64_t mirror_dev_tx_dropped(const struct net_device *dev) {
  return priv_of(dev)->no_port.load(std::memory_order_relaxed);
}

}  // namespace qel_linux
