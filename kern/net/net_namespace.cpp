// Network namespaces besides init_net: empty ones that a host gives to
// netlink senders, so that what is bound to init_net can be seen to stay
// there.
#include "kern/host.h"
#include "kern/netdevice.h"

namespace kern::host {

struct net *net_create() {
  struct net *net = new struct net();
  INIT_LIST_HEAD(&net->dev_base_head);
  return net;
}

void net_destroy(struct net *net) {
  if (!net || net == &init_net) return;
  delete net;
}

}  // namespace kern::host
