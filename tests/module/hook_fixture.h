// Hook-registry tests: a loaded host, snapshots of the hooked-interface
// records, the netfilter hooks a device carries, the upstream set up as the
// set-eth command does it.
#pragma once
#include <string>
#include <vector>

#include "kern/byteorder.h"
#include "kern/netdevice.h"
#include "kern/netfilter.h"
#include "kern/rcupdate.h"
#include "kern/spinlock.h"
#include "qel_vyna.h"
#include "qtest.h"

namespace hooktest {

constexpr __be32 ip4(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }
const __be32 GW = ip4(192, 0, 2, 1);

// A record as the registry holds it, copied under hooks_lock.
struct rec {
  std::string name;
  struct net_device *dev;
  u16 vlan;
  bool is_port;
  unsigned int mtu;
  const struct qel_tunnel *tunnel;
};

inline std::vector<rec> records() {
  std::vector<rec> out;
  spin_lock_bh(&qel_ctx.hooks_lock);
  struct qel_iface_hook *ih;
  list_for_each_entry(ih, &qel_ctx.hooks, list) {
    out.push_back(
        {ih->dev->name, ih->dev, ih->vlan_id, ih->is_port, ih->mtu, rcu_dereference_protected(ih->tunnel, true)});
  }
  spin_unlock_bh(&qel_ctx.hooks_lock);
  return out;
}

inline std::vector<std::string> hooked_names() {
  std::vector<std::string> out;
  for (const auto &r : records()) out.push_back(r.name);
  return out;
}

// The ingress hooks netfilter runs for dev, and whether one is the record's.
inline unsigned int nf_hooks_on(struct net_device *dev) {
  kern::rcu_guard g;
  const struct nf_hook_entries *e = rcu_dereference(dev->nf_hooks_ingress);
  return e ? e->num_hook_entries : 0;
}

// The private pointer netfilter hands dev's first ingress hook: its record.
inline const void *nf_first_priv(struct net_device *dev) {
  kern::rcu_guard g;
  const struct nf_hook_entries *e = rcu_dereference(dev->nf_hooks_ingress);
  return e && e->num_hook_entries ? e->hooks[0].priv : nullptr;
}

// The live record of dev (single-threaded tests: it stays while the test
// does not remove it).
inline const struct qel_iface_hook *live_record(struct net_device *dev) {
  spin_lock_bh(&qel_ctx.hooks_lock);
  const struct qel_iface_hook *ih = qel_hook_find_dev(dev);
  spin_unlock_bh(&qel_ctx.hooks_lock);
  return ih;
}

inline const struct qel_tunnel *find_tunnel(u16 vlan) {
  kern::rcu_guard g;
  return qel_tunnel_find(vlan);
}

inline int add_tunnel(u16 vlan, u8 encap = QEL_ENCAP_SOFTGRE, u32 key = 0) {
  return qel_tunnel_add(vlan, encap, encap == QEL_ENCAP_NONE || encap == QEL_ENCAP_VLAN ? 0 : GW, 0, key ? key : vlan,
                        0, QEL_LS_ARG_UNSET);
}

// The add-tunnel command's two calls.
inline void configure(u16 vlan, u8 encap = QEL_ENCAP_SOFTGRE) {
  ASSERT_EQ(add_tunnel(vlan, encap), 0);
  qel_hook_apply_tunnel(vlan, encap);
}

// What the set-eth command does: the context takes a reference, then the
// upstream hook is registered.
inline int set_eth(struct net_device &dev) {
  struct net_device *d = dev_get_by_name(&init_net, dev.name);
  if (!d) return -ENODEV;
  rtnl_lock();
  struct net_device *old = qel_ctx.eth_dev;
  WRITE_ONCE(qel_ctx.eth_dev, d);
  rtnl_unlock();
  if (old) dev_put(old);
  return qel_eth_hook_register(d);
}

class loaded : public qtest::loaded {
 protected:
  size_t mark_ = 0;
  // Log lines since the last mark().
  void mark() { mark_ = h.log_texts().size(); }
  std::vector<std::string> since_mark() const {
    auto all = h.log_texts();
    return std::vector<std::string>(all.begin() + (long)std::min(mark_, all.size()), all.end());
  }
};

}  // namespace hooktest
