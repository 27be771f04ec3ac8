// The file of the ports' counters (workers::show_ports): what the daemon
// dropped per hooked interface, and what the kernel dropped before the
// daemon saw it (a full receive ring).
//
// Ring drops: PACKET_STATISTICS returns the socket's counts since the last
// read and zeroes them, so each read is added to the port's total (under
// mu_, which also keeps the port open: a port leaves ports_ under mu_
// before it is closed).
#include <linux/if_packet.h>
#include <sys/socket.h>

#include "kern/seq_file.h"
#include "qel_linux/dmn.h"

namespace qel_linux {

namespace {

// The frames the kernel dropped on fd's ring since the last read. A
// TPACKET_V3 socket fills the whole struct, an older version its first
// part (tp_packets, tp_drops).
uint64_t ring_drops_since(int fd) {
  struct tpacket_stats_v3 st = {};
  socklen_t len = sizeof st;
  if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return 0;
  return st.tp_drops;
}

uint64_t load(const std::atomic<uint64_t> &c) { return c.load(std::memory_order_relaxed); }

}  // namespace

void workers::show_ports(struct seq_file *m) {
  static const char *const cols[] = {"rx_frames",  "rx_queued", "rx_truncated", "rx_bad_vnet", "rx_nomem",
                                     "ring_drops", "tx_frames", "tx_segmented", "tx_full",     "tx_errors"};
  constexpr int kCols = sizeof cols / sizeof cols[0];
  seq_printf(m, "%-15s", "port");
  for (const char *c : cols) seq_printf(m, " %12s", c);
  seq_putc(m, '\n');
  std::lock_guard<std::mutex> g(mu_);
  for (auto &[ifindex, p] : ports_) {
    for (unsigned int w = 0; w < n_; w++) p.ring_drops += ring_drops_since(pkt_port_fd(p.port, w));
    const pkt_counters &c = pkt_port_counters(p.port);
    const uint64_t v[kCols] = {load(c.rx_frames), load(c.rx_queued), load(c.rx_truncated), load(c.rx_bad_vnet),
                               load(c.rx_nomem),  p.ring_drops,      load(c.tx_frames),    load(c.tx_segmented),
                               load(c.tx_full),   load(c.tx_errors)};
    seq_printf(m, "%-15s", p.dev->name);
    for (uint64_t x : v) seq_printf(m, " %12llu", (unsigned long long)x);
    seq_putc(m, '\n');
  }
}

}  // namespace qel_linux
