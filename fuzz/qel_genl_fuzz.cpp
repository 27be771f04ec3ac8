// libFuzzer target: the module's family behind the real generic netlink
// core, fed arbitrary datagrams from a privileged or an unprivileged sender,
// on a host with an upstream, ports, WLAN interfaces and a scripted
// /sbin/ip. The module stays loaded across inputs; after each, the reset
// undoes what the commands configured, as an agent would (every tunnel,
// port and the upstream released, timeout and parameters back to their
// defaults). Diagnostic pairs stay until the checkpoint: deleting a device
// waits for every pending RCU callback (about 10 ms), so within a window a
// CREATE_DIAG may find the pair an earlier input made. Every 256 inputs and at exit
// (checkpoint.h) the module is unloaded and loaded again: once it is gone,
// no memory, per-CPU memory or device reference may be left behind and no
// work or timer pending. Checked besides: nothing crashes or reads out of
// bounds (the sanitizers), every answer is whole netlink, no dump is left
// running.
//
// Input: byte 0 chooses the sender (bit 0: CAP_NET_ADMIN; bit 1: address
// every message of the datagram to the family, so that random bytes reach
// its handlers; bits 4-7: the room of each dump part); the rest is the
// datagram.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kern/genetlink.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "kern/rtnetlink.h"
#include "qel_vyna.h"
#include "sim/host.h"
#include "sim/netlink.h"

#include "checkpoint.h"
#include "nl_exchange.h"

namespace {

sim::host *world;

[[noreturn]] void finding(const char *what) {
  fprintf(stderr, "qel_genl_fuzz: %s\n", what);
  abort();
}

const char *const devices[] = {"eth0", "eth1", "wlan0-v10", "wlan1-v20"};

// /sbin/ip as it behaves: "link add A type veth peer name B" makes both
// ends, "link del A" removes the pair, everything else succeeds.
int ip_program(const kern::host::umh_call &c) {
  const auto &a = c.argv;
  if (a.size() == 9 && a[2] == "add") {
    if (world->dev(a[3]) || world->dev(a[8])) return 2 << 8;
    world->add_dev(a[3]);
    world->add_dev(a[8]);
  } else if (a.size() == 4 && a[2] == "del") {
    if (!world->dev(a[3])) return 1 << 8;
    std::string peer = "qel-ns-" + a[3].substr(4);
    world->del_dev(a[3]);
    if (world->dev(peer)) world->del_dev(peer);
  }
  return 0;
}

std::map<std::string, int> refs() {
  std::map<std::string, int> out;
  for (const char *d : devices) out[d] = netdev_refcnt_read(world->dev(d));
  return out;
}

void address_family(std::vector<unsigned char> &d, u16 type);

struct genl_world final : fuzzck::world_ops {
  long kmalloc = 0, percpu = 0;
  std::map<std::string, int> dev_refs;

  genl_world() {
    world = new sim::host({.cpus = 2, .on_failure = [](const std::string &w) { finding(w.c_str()); }});
    for (const char *d : devices) world->add_dev(d);
    world->exec_default(ip_program);
    // What the first load allocates once and keeps (the core's tables) is
    // not the input's.
    if (world->load() != 0 || world->unload() != 0) finding("the module does not load");
    { kern::host::netlink_socket s; }
    rebase();
  }

  void input(const uint8_t *data, size_t size) override {
    if (size < 1) return;
    uint8_t ctl = data[0];
    std::vector<unsigned char> datagram(data + 1, data + size);
    if (ctl & 2) address_family(datagram, (u16)qel_genl_family.id);
    kern::host::netlink_opts o;
    o.net_admin = ctl & 1;
    o.dump_size = 64 + 128u * (ctl >> 4);
    nl_exchange(o, datagram, 100000, finding);
    reset();
  }

  // What the commands configured, undone through the module's own paths
  // (those of DEL_TUNNEL, DEL_PORT, the upstream's unregistration and the
  // setters), and what the host recorded forgotten.
  void reset() {
    std::vector<u16> vlans;
    mutex_lock(&qel_ctx.tunnel_lock);
    struct qel_tunnel *t;
    list_for_each_entry(t, &qel_ctx.tunnels, list) vlans.push_back(t->vlan_id);
    mutex_unlock(&qel_ctx.tunnel_lock);
    for (u16 v : vlans) {
      qel_hook_unapply_tunnel(v);
      qel_tunnel_del(v);
    }
    for (const char *d : devices) {
      qel_hook_remove_dev(world->dev(d));
      qel_mac_remove_by_dev(world->dev(d));
    }
    rtnl_lock();
    qel_eth_hook_unregister();
    if (struct net_device *eth = qel_ctx.eth_dev) {
      WRITE_ONCE(qel_ctx.eth_dev, nullptr);
      dev_put(eth);
    }
    rtnl_unlock();
    qel_mac_flush();
    WRITE_ONCE(qel_ctx.mac_timeout, (unsigned long)QEL_MAC_TIMEOUT_DEFAULT);
    world->params_reset();
    forget();
  }

  // Diagnostic pairs the inputs created outlive the module, as they would.
  void drop_diag_pairs() {
    for (const std::string &n : world->dev_names()) {
      bool ours = false;
      for (const char *d : devices) ours |= n == d;
      if (!ours) world->del_dev(n);
    }
  }

  // The host's log and its record of program runs would grow with every
  // input (about 0.5 KB for each diagnostic pair: five runs of /sbin/ip
  // with their argv and envp); the record is a test instrument, so the
  // world clears it and puts its /sbin/ip back.
  void forget() {
    world->log_clear();
    kern::host::umh_clear();
    kern::host::umh_set_runner(ip_program);
  }

  const char *checkpoint() override {
    if (world->unload() != 0) finding("the module does not unload");
    drop_diag_pairs();
    rcu_barrier();
    const char *what = nullptr;
    unsigned long when;
    if (kern::host::allocations().live_kmalloc != kmalloc) what = "memory left allocated after unload";
    else if (kern::host::allocations().live_percpu != percpu) what = "per-CPU memory left allocated after unload";
    else if (refs() != dev_refs) what = "device references left after unload";
    else if (kern::host::wq_next_due(&when) || kern::host::timers_pending())
      what = "work or a timer left pending after unload";
    load();
    return what;
  }

  void rebase() override {
    if (world->loaded() && world->unload() != 0) finding("the module does not unload");
    drop_diag_pairs();
    rcu_barrier();
    kmalloc = kern::host::allocations().live_kmalloc;
    percpu = kern::host::allocations().live_percpu;
    dev_refs = refs();
    load();
  }

  void load() {
    forget();
    if (world->load() != 0) finding("the module does not load");
  }
};

// Points every whole message of the datagram at the family.
void address_family(std::vector<unsigned char> &d, u16 type) {
  size_t off = 0;
  while (off + NLMSG_HDRLEN <= d.size()) {
    u32 len;
    memcpy(&len, d.data() + off, 4);
    memcpy(d.data() + off + 4, &type, 2);
    if (len < NLMSG_HDRLEN || len > d.size() - off) break;
    off += (len + 3) & ~3u;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static genl_world *w = new genl_world();
  static fuzzck::runner &r = fuzzck::make_runner(*w, 256, finding);
  r.input(data, size);
  return 0;
}
