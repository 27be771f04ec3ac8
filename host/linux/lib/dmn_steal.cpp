// The steal table in force, and the host's share of what it drops.
//
// The host kernel sees every frame the daemon sees, so what the module
// takes (tunnel traffic from the gateways, client frames of tunnelled
// VLANs) is dropped for it by the nftables table. What the module then
// leaves alone (NF_ACCEPT) although the table dropped it, say a datagram
// the module reassembled that is no tunnel packet, would be lost to the
// host: the daemon writes such IPv4 packets into a TUN device, where the
// host receives them as from the gateway. Which frames the table dropped is
// judged on the frame as it arrived, by the same rule that built the table
// (nft_steal_drops), before the module saw it; the verdict is carried to
// the accepting end on the worker's thread.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "kern/host.h"
#include "kern/if_vlan.h"
#include "kern/netdevice.h"
#include "kern/printk.h"
#include "kern/skbuff.h"
#include "qel_linux/dmn.h"

namespace qel_linux {

namespace {

steal *the_steal;  // set while open
// The verdict on the frame this worker is running through the receive
// path: the table dropped it for the host, and it came in on the upstream.
thread_local bool frame_dropped_for_host;

bool drops(const nft_steal_config &cfg, const struct net_device *dev, const unsigned char *l3, size_t len, bool ipv4) {
  nft_steal_pkt pkt;
  if (!ipv4 || !nft_steal_pkt_from_ipv4(l3, len, &pkt)) {
    pkt = nft_steal_pkt{};
    pkt.ipv4 = false;
  }
  return nft_steal_drops(cfg, dev->name, pkt);
}

}  // namespace

steal::~steal() { close(); }

int steal::open(const std::string &table, std::string *why) {
  int err = table_.open(table);
  if (err) {
    *why = "nftables table " + table + ": " + table_.error();
    return err;
  }
  tun_fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (tun_fd_ < 0) {
    err = -errno;
    *why = std::string("/dev/net/tun: ") + strerror(errno);
    table_.close();
    return err;
  }
  struct ifreq ifr = {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, "qelhost%d", IFNAMSIZ - 1);
  if (ioctl(tun_fd_, TUNSETIFF, &ifr) < 0) {
    err = -errno;
    *why = std::string("TUNSETIFF: ") + strerror(errno);
    ::close(tun_fd_);
    tun_fd_ = -1;
    table_.close();
    return err;
  }
  tun_name_ = ifr.ifr_name;
  // Its packets come from the gateway, whose route leads through the
  // upstream: no reverse-path filter of its own (the effective one is the
  // larger of this and the namespace's "all", so a strict "all" still
  // refuses them), and an address, without which even the loose filter
  // refuses every packet. 192.0.0.8/32 is the address set aside for a
  // device that needs one and reaches nothing with it.
  if (!(std::ofstream("/proc/sys/net/ipv4/conf/" + tun_name_ + "/rp_filter") << "0\n"))
    printk(KERN_WARNING "qel_vynad: %s: rp_filter not set\n", tun_name_.c_str());
  std::ofstream("/proc/sys/net/ipv6/conf/" + tun_name_ + "/disable_ipv6") << "1\n";
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    struct ifreq ar = {};
    memcpy(ar.ifr_name, ifr.ifr_name, IFNAMSIZ);
    struct sockaddr_in *sin = (struct sockaddr_in *)&ar.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0xc0000008);
    if (ioctl(s, SIOCSIFADDR, &ar) < 0 || (sin->sin_addr.s_addr = htonl(0xffffffff), ioctl(s, SIOCSIFNETMASK, &ar) < 0))
      printk(KERN_WARNING "qel_vynad: %s: no address (%d): the host's stack may refuse what it hands over\n",
             tun_name_.c_str(), -errno);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP;
      ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    ::close(s);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    nft_steal_config empty;
    empty.table = table;
    cfg_ = std::make_shared<const nft_steal_config>(empty);
    rcu_cfg_.store(new nft_steal_config(*cfg_), std::memory_order_release);
  }
  the_steal = this;
  return 0;
}

void steal::close() {
  std::lock_guard<std::mutex> one(refresh_mu_);
  if (the_steal == this) {
    the_steal = nullptr;
    synchronize_rcu();
  }
  delete rcu_cfg_.exchange(nullptr);
  table_.close();
  if (tun_fd_ >= 0) {
    ::close(tun_fd_);
    tun_fd_ = -1;
  }
}

std::shared_ptr<const nft_steal_config> steal::config() const {
  std::lock_guard<std::mutex> g(const_cast<std::mutex &>(mu_));
  return cfg_;
}

void steal::refresh() {
  std::lock_guard<std::mutex> one(refresh_mu_);
  std::string text;
  if (kern::host::proc_read("net/qel_vyna", &text) < 0) text.clear();
  std::shared_ptr<const nft_steal_config> old = config();
  if (!old || !rcu_cfg_.load(std::memory_order_relaxed)) return;  // closed
  nft_steal_config cfg = steal_config_from_status(text, old->table);
  // Only devices that exist, with their index (a netdev chain names its
  // device; a recreated one gets its chain anew).
  auto index_of = [](const std::string &name) {
    struct net_device *dev = dev_get_by_name(&init_net, name.c_str());
    if (!dev) return 0;
    int i = dev->ifindex;
    dev_put(dev);
    return i;
  };
  std::vector<nft_steal_dev> clients;
  for (nft_steal_dev &d : cfg.clients)
    if ((d.ifindex = index_of(d.name))) clients.push_back(d);
  cfg.clients = clients;
  if (!cfg.upstream.name.empty() && !(cfg.upstream.ifindex = index_of(cfg.upstream.name))) cfg.upstream = {};
  std::lock_guard<std::mutex> g(mu_);
  if (cfg_ && cfg_->clients.size() == cfg.clients.size() && cfg_->upstream.name == cfg.upstream.name &&
      cfg_->upstream.ifindex == cfg.upstream.ifindex && cfg_->gateways == cfg.gateways) {
    bool same = true;
    for (size_t i = 0; i < cfg.clients.size(); i++)
      same = same && cfg.clients[i].name == cfg_->clients[i].name && cfg.clients[i].ifindex == cfg_->clients[i].ifindex;
    if (same) return;
  }
  int err = table_.apply(cfg);
  if (err) {
    printk(KERN_WARNING "qel_vynad: steal table not updated (%d): %s\n", err, table_.error().c_str());
    return;
  }
  cfg_ = std::make_shared<const nft_steal_config>(cfg);
  // The receive path reads its copy under RCU.
  const nft_steal_config *old_rcu = rcu_cfg_.exchange(new nft_steal_config(cfg), std::memory_order_acq_rel);
  synchronize_rcu();
  delete old_rcu;
}

void steal::peek(struct net_device *dev, const struct sk_buff *skb) {
  frame_dropped_for_host = false;
  steal *s = the_steal;
  if (!s || skb->protocol != htons(ETH_P_IP)) return;
  kern::rcu_guard rcu;
  const nft_steal_config *cfg = s->rcu_cfg_.load(std::memory_order_acquire);
  if (!cfg || cfg->upstream.ifindex != dev->ifindex) return;
  // skb->data at the network header, the tag (if any) out of band.
  frame_dropped_for_host = drops(*cfg, dev, skb->data, skb_headlen(skb), true);
}

void steal::sink(struct net_device *dev, const struct sk_buff *skb) {
  (void)dev;
  if (!frame_dropped_for_host) return;
  frame_dropped_for_host = false;
  steal *s = the_steal;
  if (!s || s->tun_fd_ < 0 || skb->protocol != htons(ETH_P_IP)) return;
  // The IPv4 packet from its header to its end, as the host must see it
  // (gathered first when it is not in one piece).
  ssize_t n;
  if (!skb_is_nonlinear(skb)) {
    n = write(s->tun_fd_, skb->data, skb_headlen(skb));
  } else {
    static thread_local std::vector<unsigned char> flat;
    flat.resize(skb->len);
    if (skb_copy_bits(skb, 0, flat.data(), (int)skb->len)) return;
    n = write(s->tun_fd_, flat.data(), flat.size());
  }
  if (n > 0) s->handed_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qel_linux
