// The ordered difference of two snapshots (see diff() in rtnl_mirror.h).
#include <algorithm>
#include <map>

#include "qel_linux/rtnl_mirror.h"

namespace qel::rtnl {
namespace {

template <class T>
bool contains(const std::vector<T> &v, const T &x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

change of(change::kind_t k, const rtnl_link &l) {
  change c{k, l, {}, {}};
  return c;
}

}  // namespace

// Removals run from routes through addresses to links, and additions the other way, so a consumer
// applying the list in order never has an address or route outlive its device or precede it.
std::vector<change> diff(const snapshot &was, const snapshot &now) {
  // The maps point into was and now, and make link changes come out by rising ifindex.
  std::map<int, const rtnl_link *> before, after;
  for (const auto &l : was.links) before[l.ifindex] = &l;
  for (const auto &l : now.links) after[l.ifindex] = &l;
  // An ifindex that comes back with another kind counts as a new device. If 5 turns from dummy to
  // bridge, link 5 is removed and added, and so are its addresses and routes, even those equal in
  // both snapshots.
  auto replaced = [&](int ifindex) {
    auto b = before.find(ifindex), a = after.find(ifindex);
    return b != before.end() && a != after.end() && b->second->kind != a->second->kind;
  };
  auto gone = [&](int ifindex) { return before.count(ifindex) && (!after.count(ifindex) || replaced(ifindex)); };

  std::vector<change> out;
  // Removals: a changed object is removed and added again.
  for (const auto &r : was.routes)
    if (!contains(now.routes, r) || gone(r.oif)) out.push_back({change::route_removed, {}, {}, r});
  for (const auto &a : was.addrs)
    if (!contains(now.addrs, a) || gone(a.ifindex)) out.push_back({change::addr_removed, {}, a, {}});
  for (const auto &[idx, l] : before)
    if (gone(idx)) out.push_back(of(change::link_removed, *l));

  for (const auto &[idx, l] : after) {
    auto b = before.find(idx);
    if (b == before.end() || replaced(idx)) {
      out.push_back(of(change::link_added, *l));
      continue;
    }
    // Each differing field gives its own change carrying the whole new link, so a new name and mtu
    // yield two. The kind needs no test here, as replaced() has caught it.
    const rtnl_link &o = *b->second;
    if (o.name != l->name) out.push_back(of(change::link_renamed, *l));
    if (o.mtu != l->mtu) out.push_back(of(change::link_mtu, *l));
    if (o.mac != l->mac) out.push_back(of(change::link_mac, *l));
    if (o.alias != l->alias) out.push_back(of(change::link_alias, *l));
    if (o.master != l->master) out.push_back(of(change::link_master, *l));
    if (o.up != l->up) out.push_back(of(l->up ? change::link_up : change::link_down, *l));
    if (o.carrier != l->carrier) out.push_back(of(change::link_carrier, *l));
  }
  for (const auto &a : now.addrs)
    if (!contains(was.addrs, a) || gone(a.ifindex)) out.push_back({change::addr_added, {}, a, {}});
  for (const auto &r : now.routes)
    if (!contains(was.routes, r) || gone(r.oif)) out.push_back({change::route_added, {}, {}, r});
  return out;
}

}  // namespace qel::rtnl
