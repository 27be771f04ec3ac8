// libFuzzer target: the module's family behind the real generic netlink
// core, fed arbitrary datagrams from a privileged or an unprivileged sender,
// on a host with an upstream, ports, WLAN interfaces and a scripted
// /sbin/ip. Each input runs on a freshly loaded module, which is unloaded
// afterwards. Checked: nothing crashes or reads out of bounds (the
// sanitizers), every answer is whole netlink, no dump is left running, and
// once the module is unloaded no memory or device reference is left behind.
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
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "qel_vyna.h"
#include "sim/host.h"
#include "sim/netlink.h"

#include "nl_exchange.h"

namespace {

sim::host *world;

[[noreturn]] void finding(const char *what) {
  fprintf(stderr, "qel_genl_fuzz: %s\n", what);
  abort();
}

const char *const devices[] = {"eth0", "eth1", "wlan0-v10", "wlan1-v20"};

void setup() {
  world = new sim::host({.cpus = 2, .on_failure = [](const std::string &w) { finding(w.c_str()); }});
  for (const char *d : devices) world->add_dev(d);
  // /sbin/ip as it behaves: "link add A type veth peer name B" makes both
  // ends, "link del A" removes the pair, everything else succeeds.
  world->exec_default([](const sim::exec_call &c) {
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
  });
  // What the first load allocates once and keeps (the core's tables) is
  // not the input's.
  if (world->load() != 0 || world->unload() != 0) finding("the module does not load");
  { kern::host::netlink_socket s; }
}

std::map<std::string, int> refs() {
  std::map<std::string, int> out;
  for (const char *d : devices) out[d] = netdev_refcnt_read(world->dev(d));
  return out;
}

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
  if (!world) setup();
  if (size < 1) return 0;
  uint8_t ctl = data[0];
  rcu_barrier();
  long before = kern::host::allocations().live_kmalloc;
  auto refs_before = refs();
  world->log_clear();  // the host's log would grow with every input
  if (world->load() != 0) finding("the module does not load");
  std::vector<unsigned char> datagram(data + 1, data + size);
  if (ctl & 2) address_family(datagram, (u16)qel_genl_family.id);
  kern::host::netlink_opts o;
  o.net_admin = ctl & 1;
  o.dump_size = 64 + 128u * (ctl >> 4);
  nl_exchange(o, datagram, 100000, finding);
  if (world->unload() != 0) finding("the module does not unload");
  // Diagnostic pairs the input created outlive the module, as they would.
  for (const std::string &n : world->dev_names()) {
    bool ours = false;
    for (const char *d : devices) ours |= n == d;
    if (!ours) world->del_dev(n);
  }
  rcu_barrier();
  if (kern::host::allocations().live_kmalloc != before) finding("memory left allocated after unload");
  if (refs() != refs_before) finding("device references left after unload");
  return 0;
}
