// End-to-end figures: the same site of namespaces (tests/e2e/site.h) with the
// same clients and server, its access point's data plane three ways,
// interleaved round by round in one run:
//
//   (a) qel_vynad (release build), configured with qelctl;
//   (b) the kernel's own data plane as an operator wires it: a bridge for
//       VLAN 20 with the kernel's VXLAN device, in the AP namespace;
//   (c) Open vSwitch (userspace datapath) as the AP's data plane, for the
//       encapsulations this kernel has no device for (SoftGRE, GENEVE,
//       802.1Q); the gateway is then Open vSwitch too.
//
// Figures for each: ping latency p50/p99 client -> server, 64-byte UDP
// packets per second both ways with one and with four flows, one TCP stream
// each way, CPU seconds per million packets, and (qel_vynad) resident memory
// idle and with 4094 tunnels and 4096 learned MACs. Every figure is also a
// ratio against (b) from the same run.
//
// Everything it makes is held by child processes that die with it (see
// tests/e2e/netns.h and tests/e2e/ovs.h): an error, Ctrl-C or a kill leaves
// nothing behind. Not a test: it measures, and prints a table. Run it through
// bench/e2e/run.
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef QEL_VYNAD_BUILT
#define QEL_VYNAD_BUILT ""
#endif
#ifndef QELCTL_BUILT
#define QELCTL_BUILT ""
#endif

// The daemon site.h starts: the one built beside this program, or --daemon.
static std::string daemon_path = QEL_VYNAD_BUILT;
static std::string qelctl_path = QELCTL_BUILT;
#define QEL_VYNAD_PATH daemon_path.c_str()

#include "bench/e2e/procfs.h"
#include "e2e/ovs.h"
#include "e2e/site.h"

namespace {

using namespace std::chrono_literals;
using e2e::ip4;
using e2e::result;
using clk = std::chrono::steady_clock;

struct options {
  int rounds = 3;
  int pings = 500;
  double ping_interval = 0.005;  // seconds
  double pps_window = 2;         // seconds, each of the four floods
  int tcp_seconds = 3;           // each of the two streams
  int cpus = 2;
  int busy_poll_us = 0;  // qel_vynad --busy-poll: 0 leaves it off, as the daemon's default
  std::vector<std::string> encaps = {"vxlan", "softgre", "geneve", "vlan"};
  bool memory = true;
  std::string perf;  // perf.data path: the daemon recorded in its first flood
};

// qel_vynad's options for a run.
std::vector<std::string> daemon_args(const options &o) {
  std::vector<std::string> a = {"--cpus", std::to_string(o.cpus)};
  if (o.busy_poll_us > 0) a.insert(a.end(), {"--busy-poll", std::to_string(o.busy_poll_us)});
  return a;
}

// The UDP port of the packet floods; a socket is bound there on the
// receiving side so that its stack drops the flood at the socket instead of
// answering with port-unreachable errors that would cross the AP the other way.
constexpr uint16_t flood_port = 9999;
constexpr size_t flood_payload = 18;  // 14 + 20 + 8 + 18 + 4 (FCS) = 64 bytes on the wire
constexpr int iperf_port = 5201;
const std::string srv_ip = "198.51.100.1", c0_ip = "198.51.100.10";

[[noreturn]] void die(const std::string &why) {
  fprintf(stderr, "e2e_figures: %s\n", why.c_str());
  exit(1);
}

using e2e_bench::read_file;

// A packet counter of dev as the namespace held by pid counts it: the
// received (rx) or the sent (tx) packets.
enum class dir { rx, tx };
std::optional<uint64_t> packets(pid_t holder, const std::string &dev, dir d) {
  auto c = e2e_bench::dev_counters(holder, dev);
  if (!c) return std::nullopt;
  return d == dir::rx ? c->rx : c->tx;
}

// utime + stime of pid (all its threads), in seconds; 0 once it is gone.
double cpu_seconds(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = s.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(s.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields from 3 (state) on; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The machine's softirq time (all CPUs) from /proc/stat, in seconds: where
// the kernel's own forwarding is accounted, whichever task it interrupted.
double softirq_seconds() {
  std::istringstream in(read_file("/proc/stat"));
  std::string cpu;
  unsigned long long v[7] = {};  // user nice system idle iowait irq softirq
  in >> cpu;
  for (auto &x : v) in >> x;
  return double(v[6]) / double(sysconf(_SC_CLK_TCK));
}

// VmRSS of pid in MiB.
double rss_mib(pid_t pid) { return double(e2e_bench::vm_rss_kb(pid).value_or(0)) / 1024.0; }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = (size_t)std::min<double>(v.size() - 1, p * double(v.size() - 1) + 0.5);
  return v[at];
}

double median(const std::vector<double> &v) { return percentile(v, 0.5); }

// The RTTs (ms) of ping's per-reply lines.
std::vector<double> rtts(const std::string &out) {
  std::vector<double> ms;
  for (size_t at = out.find("time="); at != std::string::npos; at = out.find("time=", at + 5))
    ms.push_back(strtod(out.c_str() + at + 5, nullptr));
  return ms;
}

// The receiver's rate of an iperf3 run with -f g, in Gb/s (0 when absent).
double iperf_gbps(const std::string &out) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("receiver") == std::string::npos) continue;
    size_t unit = line.find(" Gbits/sec");
    if (unit == std::string::npos) continue;
    size_t start = line.rfind(' ', unit - 1);
    return strtod(line.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr);
  }
  return 0;
}

// `flows` senders in ns, each with a socket (and so a source port) of its
// own, flooding dst:port with 18-byte UDP datagrams through sendmmsg until
// they are killed; they die with this process.
class flood {
 public:
  flood(const e2e::netns &ns, uint32_t dst, uint16_t port, int flows) {
    for (int i = 0; i < flows; i++) {
      pid_t pid = fork();
      if (pid < 0) return;
      if (pid == 0) run(ns, dst, port);
      pids_.push_back(pid);
    }
  }
  ~flood() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_)
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
  bool running(int flows) const { return (int)pids_.size() == flows; }
  flood(const flood &) = delete;
  flood &operator=(const flood &) = delete;

 private:
  [[noreturn]] static void run(const e2e::netns &ns, uint32_t dst, uint16_t port) {
    e2e::detail::child_setup(ns.fd());
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(dst);
    if (fd < 0 || connect(fd, (struct sockaddr *)&to, sizeof to) != 0) _exit(1);
    static char payload[flood_payload];
    constexpr int batch = 64;
    struct iovec iov[batch];
    struct mmsghdr m[batch] = {};
    for (int i = 0; i < batch; i++) {
      iov[i] = {payload, sizeof payload};
      m[i].msg_hdr.msg_iov = &iov[i];
      m[i].msg_hdr.msg_iovlen = 1;
    }
    // A full queue or a refused packet (an ICMP error queued on the socket)
    // is simply retried: the sender's only job is to keep the path busy.
    for (;;) sendmmsg(fd, m, batch, 0);
  }
  std::vector<pid_t> pids_;
};

// The figures, by name, of one data plane in one round (a name absent: not
// measured for that plane).
using figures = std::map<std::string, double>;

// A data plane of the AP namespace: how to put it in place and take it away,
// and the AP namespace's processes that do its work.
struct plane {
  std::string tag;  // "a", "b", "c"
  std::string name;
  std::function<void()> up, down;
  std::function<std::vector<pid_t>()> pids;
};

// The rows of the table, in order: name, format, and whether more is better.
struct row_spec {
  const char *key;
  const char *label;
  const char *fmt;
};
const row_spec rows[] = {
    {"p50", "ping RTT p50 (ms)", "%.3f"},
    {"p99", "ping RTT p99 (ms)", "%.3f"},
    {"pps_cs1", "64-byte UDP c->s 1 flow (pps)", "%.0f"},
    {"pps_cs4", "64-byte UDP c->s 4 flows (pps)", "%.0f"},
    {"pps_sc1", "64-byte UDP s->c 1 flow (pps)", "%.0f"},
    {"pps_sc4", "64-byte UDP s->c 4 flows (pps)", "%.0f"},
    {"off_cs1", "  offered c->s 1 flow (pps)", "%.0f"},
    {"off_sc1", "  offered s->c 1 flow (pps)", "%.0f"},
    {"tcp_cs", "TCP c->s 1 stream (Gb/s)", "%.2f"},
    {"tcp_sc", "TCP s->c 1 stream (Gb/s)", "%.2f"},
    {"cpu_proc", "AP processes CPU s/Mpkt [1]", "%.3f"},
    {"cpu_softirq", "softirq CPU s/Mpkt [2]", "%.3f"},
    {"rss_idle", "qel_vynad RSS idle (MiB)", "%.1f"},
    {"rss_full", "  4094 tunnels, 4096 MACs (MiB)", "%.1f"},
};

class bench {
 public:
  explicit bench(options o) : o_(std::move(o)) {
    std::string why = e2e::netns_unavailable();
    if (!why.empty()) die(why);
    std::string err = s_.build();
    if (!err.empty()) die("site: " + err);
    up0_mac_ = mac_of(s_.ap, "up0");
    gw0_mac_ = mac_of(s_.gw, "gw0");
    // The floods' sinks on the server and on the client (see flood_port).
    srv_sink_ = sink(s_.srv);
    c0_sink_ = sink(s_.c0);
  }
  ~bench() {
    for (int fd : {srv_sink_, c0_sink_})
      if (fd >= 0) close(fd);
  }

  // (a): qel_vynad with one tunnel for VLAN 20 (`tunnel` is qelctl's words
  // after "tunnel add vlan 20").
  plane daemon_plane(const std::string &tunnel) {
    plane p;
    p.tag = "a";
    p.name = "(a) qel_vynad";
    p.up = [this, tunnel] {
      std::string err = s_.start_daemon(daemon_args(o_));
      if (!err.empty()) die(err);
      qelctl("set upstream up0");
      qelctl("tunnel add vlan 20 " + tunnel);
    };
    p.down = [this] {
      int st = s_.daemon->stop(10s);
      if (st != 0) die("qel_vynad exited " + std::to_string(st) + ": " + s_.daemon->output());
      s_.daemon.reset();
    };
    p.pids = [this] { return std::vector<pid_t>{s_.daemon->pid()}; };
    return p;
  }

  // (b): the kernel's bridge and VXLAN device in the AP namespace.
  plane kernel_plane() {
    plane p;
    p.tag = "b";
    p.name = "(b) kernel";
    p.up = [this] {
      ap("ip link add br20 type bridge && "
         "ip link add vx20 type vxlan id 20 local 192.0.2.2 remote 192.0.2.1 dstport 4789 dev up0 && "
         "ip link set wlan0-v20 master br20 && ip link set wlan1-v20 master br20 && ip link set vx20 master br20 && "
         "ip link set vx20 up && ip link set br20 up");
    };
    p.down = [this] { ap("ip link del vx20 && ip link del br20"); };
    p.pids = [] { return std::vector<pid_t>{}; };
    return p;
  }

  // (c): Open vSwitch as the AP's data plane; `encap` is softgre, geneve or
  // vlan. A tunnel's underlay is a bridge of up0 whose local port carries
  // up0's address (OVS's own routing and ARP for tunnels), with up0's MAC.
  plane ovs_plane(const std::string &encap) {
    plane p;
    p.tag = "c";
    p.name = "(c) Open vSwitch";
    p.up = [this, encap] {
      ap_ovs_ = std::make_unique<e2e::ovs>(s_.ap);
      start_switch(*ap_ovs_, {"up0", "wlan0-v20", "wlan1-v20"});
      if (encap == "vlan") {
        vsctl(*ap_ovs_,
              "add-br br-ap -- set bridge br-ap datapath_type=netdev -- add-port br-ap up0 trunks=20 "
              "-- add-port br-ap wlan0-v20 tag=20 -- add-port br-ap wlan1-v20 tag=20");
        return;
      }
      vsctl(*ap_ovs_, "add-br br-phy -- set bridge br-phy datapath_type=netdev other_config:hwaddr=\\\"" + up0_mac_ +
                          "\\\" -- add-port br-phy up0 -- add-br br-ap -- set bridge br-ap datapath_type=netdev "
                          "-- add-port br-ap wlan0-v20" +
                          tag(encap) + " -- add-port br-ap wlan1-v20" + tag(encap) +
                          " -- add-port br-ap t0 "
                          "-- set interface t0 type=" +
                          ovs_type(encap) + " options:remote_ip=192.0.2.1 options:key=20");
      if (!ap_ovs_->wait_interface("br-phy")) die("ap: no br-phy" + ap_ovs_->log());
      ap("ip addr flush dev up0 && ip addr add 192.0.2.2/24 dev br-phy && ip link set br-phy up");
      appctl(*ap_ovs_, "tnl/arp/set br-phy 192.0.2.1 " + gw0_mac_);
    };
    p.down = [this, encap] {
      ap_ovs_.reset();
      ap("nft delete table netdev qel_ovs_ports");
      if (encap != "vlan") ap("ip link del br-phy 2>/dev/null; ip addr replace 192.0.2.2/24 dev up0");
    };
    p.pids = [this] { return std::vector<pid_t>{ap_ovs_->vswitchd_pid()}; };
    return p;
  }

  // The gateway for SoftGRE, GENEVE or 802.1Q: Open vSwitch in gw in place
  // of the kernel's VXLAN device, the server behind it. From here on the
  // clients and the server have MTU 1400 (Open vSwitch drops encapsulated
  // packets larger than the underlay's MTU instead of fragmenting them) and
  // transmit checksum offload off (a frame Open vSwitch reads from a veth
  // must carry its finished checksum).
  void ovs_gateway(const std::string &encap) {
    if (gw_ovs_) {
      gw_ovs_.reset();
      gw("nft delete table netdev qel_ovs_ports; ip link del br-phy 2>/dev/null; true");
    } else {
      gw("ip link del vx20 && ip link del br20 && ip addr flush dev gw0");
      for (const e2e::netns *n : {&s_.c0, &s_.c1, &s_.srv}) {
        result r = n->run("ip link set eth0 mtu 1400 && ethtool -K eth0 tx off >/dev/null");
        if (!r.ok()) die(n->label() + ": " + r.out);
      }
      ap("ethtool -K up0 tx off >/dev/null && ethtool -K wlan0-v20 tx off >/dev/null && "
         "ethtool -K wlan1-v20 tx off >/dev/null");
      gw("ethtool -K gw0 tx off >/dev/null && ethtool -K srv0 tx off >/dev/null");
    }
    gw_ovs_ = std::make_unique<e2e::ovs>(s_.gw);
    start_switch(*gw_ovs_, {"gw0", "srv0"});
    if (encap == "vlan") {
      vsctl(*gw_ovs_,
            "add-br br-gw -- set bridge br-gw datapath_type=netdev -- add-port br-gw gw0 trunks=20 "
            "-- add-port br-gw srv0 tag=20");
      return;
    }
    vsctl(*gw_ovs_, "add-br br-phy -- set bridge br-phy datapath_type=netdev other_config:hwaddr=\\\"" + gw0_mac_ +
                        "\\\" -- add-port br-phy gw0 -- add-br br-int -- set bridge br-int datapath_type=netdev "
                        "-- add-port br-int srv0" +
                        tag(encap) + " -- add-port br-int t0 -- set interface t0 type=" + ovs_type(encap) +
                        " options:remote_ip=192.0.2.2 options:key=20");
    if (!gw_ovs_->wait_interface("br-phy")) die("gw: no br-phy" + gw_ovs_->log());
    gw("ip addr add 192.0.2.1/24 dev br-phy && ip link set br-phy up");
    // Pinned: the first tunnelled packet then does not wait for snooping.
    appctl(*gw_ovs_, "tnl/arp/set br-phy 192.0.2.2 " + up0_mac_);
  }

  figures measure(const plane &p, bool record) {
    figures f;
    if (!e2e::wait_until([&] { return s_.c0.run("ping -n -c1 -W1 " + srv_ip).ok(); }, 20s, 50ms))
      die(p.name + ": the client does not reach the server: " + diagnosis());

    char iv[32];
    snprintf(iv, sizeof iv, "%.3f", o_.ping_interval);
    result r = s_.c0.run("ping -n -W1 -i " + std::string(iv) + " -c " + std::to_string(o_.pings) + " " + srv_ip,
                         std::chrono::seconds(60 + (int)(o_.pings * o_.ping_interval * 2)));
    std::vector<double> ms = rtts(r.out);
    if (ms.empty()) die(p.name + ": ping gave no replies: " + r.out);
    f["p50"] = percentile(ms, 0.50);
    f["p99"] = percentile(ms, 0.99);
    f["replies"] = (double)ms.size();

    // The four floods; CPU is counted over all of them together.
    double cpu = 0, soft = 0, pkts = 0;
    for (bool to_server : {true, false})
      for (int flows : {1, 4}) {
        std::string key = std::string(to_server ? "cs" : "sc") + std::to_string(flows);
        const e2e::netns &from = to_server ? s_.c0 : s_.srv, &to = to_server ? s_.srv : s_.c0;
        bool rec = record && to_server && flows == 1;
        auto [pps, offered, c, sirq, n] =
            flood_window(p, from, to, to_server ? ip4(198, 51, 100, 1) : ip4(198, 51, 100, 10), flows, rec);
        f["pps_" + key] = pps;
        f["off_" + key] = offered;
        cpu += c;
        soft += sirq;
        pkts += n;
      }
    if (pkts > 0) {
      if (!p.pids().empty()) f["cpu_proc"] = cpu / (pkts / 1e6);
      f["cpu_softirq"] = soft / (pkts / 1e6);
    }
    f["tcp_cs"] = tcp(false);
    f["tcp_sc"] = tcp(true);
    return f;
  }

  // qel_vynad's resident memory idle, then with 4094 tunnels and 4096 MACs
  // learned from frames sent into a client interface.
  figures memory() {
    figures f;
    std::string err = s_.start_daemon(daemon_args(o_));
    if (!err.empty()) die(err);
    qelctl("set upstream up0");
    pid_t pid = s_.daemon->pid();
    f["rss_idle"] = rss_mib(pid);

    // In batches of 256: the daemon logs a line for each tunnel, and its
    // stderr is a pipe this process drains only between calls.
    std::string batch = "/tmp/qel_e2e_figures_" + std::to_string(getpid()) + ".batch";
    for (int first = 1; first <= 4094; first += 256) {
      {
        std::ofstream out(batch);
        for (int v = first; v < first + 256 && v <= 4094; v++)
          out << "tunnel add vlan " << v << " vxlan remote 192.0.2.1 vni " << v << "\n";
      }
      result r = s_.ap.run(qelctl_path + " -socket " + s_.sock + " -b " + batch, 120s);
      s_.daemon->output();
      if (!r.ok()) {
        remove(batch.c_str());
        die("qelctl -b (tunnels from " + std::to_string(first) + "): " + r.out + "\nqel_vynad said:\n" +
            s_.daemon->output());
      }
    }
    remove(batch.c_str());
    if (status_field("tunnels") != 4094) die("tunnels after the batch: " + std::to_string(status_field("tunnels")));

    // 4096 ARP requests from as many source MACs (02:51:00:00:hi:lo), sent
    // again until the daemon has learned them all.
    const std::string send =
        "/usr/bin/python3 -c \"import socket,struct\n"
        "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
        "s.bind(('eth0',0))\n"
        "for i in range(4096):\n"
        "  m=bytes([2,0x51,0,0,i>>8,i&255])\n"
        "  a=struct.pack('!HHBBH6s4s6s4s',1,0x0800,6,4,1,m,bytes([198,51,100,200]),bytes(6),bytes([198,51,100,250]))\n"
        "  s.send(b'\\xff'*6+m+b'\\x08\\x06'+a+bytes(18))\n\"";
    bool learned = e2e::wait_until(
        [&] {
          result sr = s_.c0.run(send);
          if (!sr.ok()) die("the MAC sender: " + sr.out);
          return e2e::wait_until(
              [&] {
                s_.daemon->output();
                return status_field("macs") >= 4096;
              },
              2s, 50ms);
        },
        60s, 1ms);
    if (!learned) die("qel_vynad learned only " + std::to_string(status_field("macs")) + " MACs");
    f["macs"] = (double)status_field("macs");
    f["rss_full"] = rss_mib(pid);
    int st = s_.daemon->stop(10s);
    if (st != 0) die("qel_vynad exited " + std::to_string(st) + ": " + s_.daemon->output());
    s_.daemon.reset();
    return f;
  }

 private:
  struct window {
    double pps, offered, cpu, softirq, packets;
  };
  window flood_window(const plane &p, const e2e::netns &from, const e2e::netns &to, uint32_t dst, int flows,
                      bool record) {
    flood sender(from, dst, flood_port, flows);
    if (!sender.running(flows)) die("fork");
    auto received = [&] { return packets(to.pid(), "eth0", dir::rx); };
    auto sent = [&] { return packets(from.pid(), "eth0", dir::tx); };
    std::optional<uint64_t> start = received();
    if (!start) die("no eth0 counters in " + to.label());
    // The flood is flowing once the receiver's counter moves well past what
    // ARP and the pings account for.
    if (!e2e::wait_until([&] { return received().value_or(0) > *start + 1000; }, 20s))
      die(p.name + ": the flood from " + from.label() + " does not reach " + to.label());

    std::unique_ptr<e2e::process> perf;
    if (record) {
      perf = std::make_unique<e2e::process>(s_.ap, std::vector<std::string>{"perf", "record", "-q", "-g", "-o", o_.perf,
                                                                            "-p", std::to_string(p.pids().at(0))});
    }
    auto cpu = [&] {
      double t = 0;
      for (pid_t pid : p.pids()) t += cpu_seconds(pid);
      return t;
    };
    uint64_t p0 = received().value_or(0), s0 = sent().value_or(0);
    double c0 = cpu(), q0 = softirq_seconds();
    auto t0 = clk::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o_.pps_window));
    uint64_t p1 = received().value_or(0), s1 = sent().value_or(0);
    double c1 = cpu(), q1 = softirq_seconds();
    auto t1 = clk::now();
    if (perf) {
      // perf ends its record on SIGINT; its exit status then tells nothing.
      perf->stop(30s, SIGINT);
      struct stat st;
      if (stat(o_.perf.c_str(), &st) != 0 || st.st_size == 0)
        fprintf(stderr, "e2e_figures: perf record wrote nothing: %s\n", perf->output().c_str());
    }
    double secs = std::chrono::duration<double>(t1 - t0).count();
    return {double(p1 - p0) / secs, double(s1 - s0) / secs, c1 - c0, q1 - q0, double(p1 - p0)};
  }

  // One TCP stream between c0 and the server (reverse: the server sends), Gb/s.
  double tcp(bool reverse) {
    e2e::process server(s_.srv, {"iperf3", "-s", "-1", "-p", std::to_string(iperf_port)});
    if (!e2e::wait_until([&] { return s_.srv.run("ss -ltn | grep -q :" + std::to_string(iperf_port)).ok(); }))
      die("iperf3 server did not listen: " + server.output());
    result r = s_.c0.run("iperf3 -f g -c " + srv_ip + " -p " + std::to_string(iperf_port) + " -t " +
                             std::to_string(o_.tcp_seconds) + (reverse ? " -R" : ""),
                         std::chrono::seconds(60 + o_.tcp_seconds));
    double g = iperf_gbps(r.out);
    if (!r.ok() || g <= 0) die("iperf3" + std::string(reverse ? " -R" : "") + ": " + r.out);
    return g;
  }

  // What the AP and the gateway hold, for a failure message.
  std::string diagnosis() {
    std::string d;
    if (s_.daemon) d += s_.daemon->output() + s_.ap.run(qelctl_path + " -socket " + s_.sock + " -s status").out;
    for (e2e::ovs *sw : {ap_ovs_.get(), gw_ovs_.get()})
      if (sw) d += sw->appctl("dpctl/dump-flows").out + sw->appctl("tnl/arp/show").out + sw->log();
    return d + s_.c0.run("ip neigh").out;
  }

  int sink(const e2e::netns &ns) {
    e2e::ns_scope in(ns);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(flood_port);
    if (!in.ok() || fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0) die(ns.label() + ": sink socket");
    return fd;
  }

  void qelctl(const std::string &args) {
    result r = s_.ap.run(qelctl_path + " -socket " + s_.sock + " " + args);
    if (!r.ok()) die("qelctl " + args + ": " + r.out);
  }
  // A number of `qelctl -j status` (-1 when absent).
  long status_field(const std::string &name) {
    result r = s_.ap.run(qelctl_path + " -socket " + s_.sock + " -j status");
    size_t at = r.out.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : strtol(r.out.c_str() + at + name.size() + 3, nullptr, 10);
  }
  void ap(const std::string &cmd) { run_in(s_.ap, cmd); }
  void gw(const std::string &cmd) { run_in(s_.gw, cmd); }
  static void run_in(const e2e::netns &ns, const std::string &cmd) {
    result r = ns.run(cmd);
    if (!r.ok()) die(ns.label() + ": " + cmd + ": " + r.out);
  }
  static std::string ovs_type(const std::string &encap) { return encap == "softgre" ? "gre" : "geneve"; }
  // SoftGRE carries the client's frame with its VLAN's 802.1Q tag (GENEVE
  // without): the switch's client-side ports are then access ports of VLAN
  // 20 and the tunnel port a trunk.
  static std::string tag(const std::string &encap) { return encap == "softgre" ? " tag=20" : ""; }
  static void start_switch(e2e::ovs &sw, const std::vector<std::string> &ports) {
    std::string err = sw.start();
    if (!err.empty()) die(err);
    result r = sw.add_port_guard(ports);
    if (!r.ok()) die("nft port guard: " + r.out);
  }
  static void vsctl(const e2e::ovs &sw, const std::string &args) {
    result r = sw.vsctl(args);
    if (!r.ok()) die("ovs-vsctl " + args + ": " + r.out + sw.log());
  }
  static void appctl(const e2e::ovs &sw, const std::string &args) {
    result r = sw.appctl(args);
    if (!r.ok()) die("ovs-appctl " + args + ": " + r.out);
  }

 public:
  options o_;
  e2e::site s_;
  int srv_sink_ = -1, c0_sink_ = -1;
  std::unique_ptr<e2e::ovs> ap_ovs_, gw_ovs_;
  std::string up0_mac_, gw0_mac_;

 private:
  static std::string mac_of(const e2e::netns &ns, const std::string &dev) {
    // Not /sys: this process's sysfs shows its own namespace's interfaces.
    result r = ns.run("ip -o link show " + dev);
    size_t at = r.out.find("link/ether ");
    if (at == std::string::npos || r.out.size() < at + 28) die(ns.label() + ": no MAC of " + dev + ": " + r.out);
    return r.out.substr(at + 11, 17);
  }
};

// One section of the table: an encapsulation's planes and their rounds.
struct section {
  std::string encap, title;
  std::vector<plane> planes;
  std::map<std::string, std::vector<figures>> rounds;  // by plane tag
};

double med(const std::vector<figures> &v, const std::string &key) {
  std::vector<double> x;
  for (const figures &f : v)
    if (auto it = f.find(key); it != f.end()) x.push_back(it->second);
  return x.empty() ? -1 : median(x);
}

void usage() {
  fprintf(stderr,
          "usage: e2e_figures [--quick] [--rounds N] [--pings N] [--window SECONDS] [--tcp SECONDS] [--cpus N]\n"
          "                   [--encaps vxlan,softgre,geneve,vlan] [--no-memory] [--daemon PATH] [--qelctl PATH]\n"
          "                   [--busy-poll USEC] [--perf FILE]\n");
  exit(2);
}

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (std::getline(in, w, ','))
    if (!w.empty()) out.push_back(w);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--quick") {
      o.rounds = 1;
      o.pings = 100;
      o.pps_window = 0.5;
      o.tcp_seconds = 1;
    } else if (a == "--rounds") o.rounds = std::max(1, atoi(next().c_str()));
    else if (a == "--pings") o.pings = std::max(1, atoi(next().c_str()));
    else if (a == "--window") o.pps_window = std::max(0.1, atof(next().c_str()));
    else if (a == "--tcp") o.tcp_seconds = std::max(1, atoi(next().c_str()));
    else if (a == "--cpus") o.cpus = std::max(1, atoi(next().c_str()));
    else if (a == "--busy-poll") o.busy_poll_us = std::max(0, atoi(next().c_str()));
    else if (a == "--encaps") o.encaps = split(next());
    else if (a == "--no-memory") o.memory = false;
    else if (a == "--daemon") daemon_path = next();
    else if (a == "--qelctl") qelctl_path = next();
    else if (a == "--perf") o.perf = next();
    else usage();
  }
  for (const std::string &e : o.encaps)
    if (e != "vxlan" && e != "softgre" && e != "geneve" && e != "vlan") usage();
  if (daemon_path.empty() || access(daemon_path.c_str(), X_OK) != 0) die("qel_vynad not found: " + daemon_path);
  if (qelctl_path.empty() || access(qelctl_path.c_str(), X_OK) != 0) die("qelctl not found: " + qelctl_path);
  bool need_ovs = std::any_of(o.encaps.begin(), o.encaps.end(), [](const std::string &e) { return e != "vxlan"; });
  if (need_ovs) {
    std::string why = e2e::ovs_unavailable();
    if (!why.empty()) die(why + " (or leave it out with --encaps vxlan)");
  }
  // Ctrl-C and SIGTERM end the run through the normal exit: the children
  // holding namespaces die with this process in any case.
  signal(SIGPIPE, SIG_IGN);

  bench b(o);
  // The kernel's VXLAN plane (b) is the reference of every section: it is
  // measured first, on the site's own kernel VXLAN gateway, whatever else runs.
  std::vector<section> sections;
  sections.push_back(
      {"vxlan", "VXLAN (VNI 20)", {b.daemon_plane("vxlan remote 192.0.2.1 vni 20"), b.kernel_plane()}, {}});
  for (const std::string &e : o.encaps) {
    if (e == "softgre")
      sections.push_back(
          {e, "SoftGRE (key 20)", {b.daemon_plane("softgre remote 192.0.2.1 key 20"), b.ovs_plane(e)}, {}});
    if (e == "geneve")
      sections.push_back(
          {e, "GENEVE (VNI 20)", {b.daemon_plane("geneve remote 192.0.2.1 vni 20"), b.ovs_plane(e)}, {}});
    if (e == "vlan") sections.push_back({e, "802.1Q (VLAN 20 trunk)", {b.daemon_plane("vlan"), b.ovs_plane(e)}, {}});
  }

  figures mem;
  bool perf_done = false;
  for (size_t si = 0; si < sections.size(); si++) {
    section &sec = sections[si];
    if (sec.encap != "vxlan") b.ovs_gateway(sec.encap);
    for (int r = 0; r < o.rounds; r++)
      for (plane &p : sec.planes) {
        bool record = !o.perf.empty() && !perf_done && p.tag == "a";
        p.up();
        figures f = b.measure(p, record);
        p.down();
        perf_done = perf_done || record;
        fprintf(stderr,
                "%s round %d %s: p50 %.3f p99 %.3f ms; pps c->s %.0f/%.0f s->c %.0f/%.0f (1/4 flows); "
                "tcp %.2f/%.2f Gb/s; CPU %.3f+%.3f s/Mpkt\n",
                sec.title.c_str(), r + 1, p.name.c_str(), f["p50"], f["p99"], f["pps_cs1"], f["pps_cs4"], f["pps_sc1"],
                f["pps_sc4"], f["tcp_cs"], f["tcp_sc"], f.count("cpu_proc") ? f["cpu_proc"] : 0.0, f["cpu_softirq"]);
        sec.rounds[p.tag].push_back(f);
      }
    if (si == 0 && o.memory) {
      mem = b.memory();
      fprintf(stderr, "memory: RSS idle %.1f MiB, %.1f MiB with 4094 tunnels and %.0f MACs\n", mem["rss_idle"],
              mem["rss_full"], mem["macs"]);
      sections[0].rounds["a"].front()["rss_idle"] = mem["rss_idle"];
      sections[0].rounds["a"].front()["rss_full"] = mem["rss_full"];
    }
  }

  // The table.
  const std::vector<figures> &ref = sections[0].rounds["b"];
  printf(
      "\nmedians of %d interleaved rounds; %d pings at %.0f ms; %.1f s floods of 64-byte UDP frames; "
      "%d s TCP streams (iperf3); qel_vynad --cpus %d --busy-poll %d\n",
      o.rounds, o.pings, o.ping_interval * 1000, o.pps_window, o.tcp_seconds, o.cpus, o.busy_poll_us);
  auto fmt = [](const char *f, double v) {
    if (v < 0) return std::string("-");
    char s[32];
    snprintf(s, sizeof s, f, v);
    return std::string(s);
  };
  auto ratio = [](double x, double y) {
    if (x < 0 || y <= 0) return std::string("-");
    char s[32];
    snprintf(s, sizeof s, "%.2f", x / y);
    return std::string(s);
  };
  for (const section &sec : sections) {
    bool kernel = sec.rounds.count("b");
    const std::vector<figures> &a = sec.rounds.at("a");
    const std::vector<figures> &other = kernel ? sec.rounds.at("b") : sec.rounds.at("c");
    printf("\n%-34s %14s %14s %7s", sec.title.c_str(), "(a) qel_vynad", kernel ? "(b) kernel" : "(c) OVS", "a/b");
    if (!kernel) printf(" %7s %7s", "c/b", "a/c");
    printf("\n");
    for (const row_spec &rs : rows) {
      double va = med(a, rs.key), vo = med(other, rs.key), vb = med(ref, rs.key);
      if (va < 0 && vo < 0) continue;
      printf("%-34s %14s %14s %7s", rs.label, fmt(rs.fmt, va).c_str(), fmt(rs.fmt, vo).c_str(), ratio(va, vb).c_str());
      if (!kernel) printf(" %7s %7s", ratio(vo, vb).c_str(), ratio(va, vo).c_str());
      printf("\n");
    }
  }
  printf(
      "\nc->s: client c0 to the server behind the gateway; s->c the other way. (b) is the kernel's bridge + VXLAN\n"
      "device in the AP namespace, the reference of every ratio (also for the sections where the kernel has no\n"
      "device of that encapsulation). From the SoftGRE section on, the gateway is Open vSwitch and the clients\n"
      "and server have MTU 1400 and transmit checksum offload off.\n"
      "[1] utime+stime of the AP namespace's processes (qel_vynad; ovs-vswitchd) over the four floods, per\n"
      "    million packets received at the far end; (b) has no process in the AP namespace. A veth delivers\n"
      "    in the sender's softirq: the next hops' receive work (gateway, server) run inside the process's\n"
      "    send calls is charged to it too.\n"
      "[2] the machine's softirq time (/proc/stat, all CPUs, tick-sampled) over the same windows: the\n"
      "    kernel's forwarding on every hop (in (b) the AP's bridge and VXLAN device), whichever task it\n"
      "    interrupted, so it overlaps [1]; other work on the machine adds to it. The kernel's cost of the\n"
      "    AP alone in (b) is not separable from the other hops.\n");
  if (o.memory)
    printf(
        "qel_vynad RSS: VmRSS after start and set upstream; then after qelctl -b of 4094 VXLAN tunnels and\n"
        "ARP frames from 4096 source MACs into wlan0-v20 (qelctl -j status: %.0f macs).\n",
        mem["macs"]);

  auto goal = [&](const char *what, const char *key, bool at_least, double bound) {
    double va = med(sections[0].rounds.at("a"), key), vb = med(ref, key);
    double x = vb > 0 ? va / vb : 0;
    bool met = at_least ? x >= bound : x <= bound;
    printf("goal %-36s %s %.1fx (b): %.2fx, %s\n", what, at_least ? ">=" : "<=", bound, x, met ? "met" : "short");
  };
  printf("\n");
  goal("64-byte UDP c->s 1 flow", "pps_cs1", true, 1.0);
  goal("64-byte UDP c->s 4 flows", "pps_cs4", true, 1.0);
  goal("64-byte UDP s->c 1 flow", "pps_sc1", true, 1.0);
  goal("64-byte UDP s->c 4 flows", "pps_sc4", true, 1.0);
  goal("ping RTT p50", "p50", false, 1.5);
  if (!o.perf.empty()) {
    printf("\nperf record of qel_vynad's first c->s flood (VXLAN): %s\n", o.perf.c_str());
    fflush(stdout);
    std::string cmd = "perf report -i '" + o.perf +
                      "' --no-children --stdio --sort comm,dso,sym --percent-limit 1.5 -g none -q 2>/dev/null | "
                      "head -40";
    if (system(cmd.c_str()) != 0) {
    }
  }
  return 0;
}
