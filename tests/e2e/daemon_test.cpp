// qel_vynad on real interfaces: the site of site.h, configured through the
// control socket, with real traffic between real stacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "e2e/site.h"
#include "qel_host_uapi.h"
#include "qel_vyna_uapi.h"
#include "sim/pcap.h"

namespace {

using namespace std::chrono_literals;
using e2e::ip4;
using e2e::message;
using e2e::msg;
using e2e::result;

// The MAC address of an interface as ip shows it.
std::string mac_of(const e2e::netns &ns, const std::string &dev) {
  result r = ns.run("ip -o link show " + dev);
  size_t at = r.out.find("link/ether ");
  return at == std::string::npos || r.out.size() < at + 28 ? "" : r.out.substr(at + 11, 17);
}

std::string mac_text(const std::vector<uint8_t> &b) {
  char s[18];
  if (b.size() != 6) return "";
  snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return s;
}

// A ping that may need a few tries while ARP and the tunnel's route settle.
bool reaches(const e2e::netns &from, const std::string &to, const std::string &opts = "") {
  return e2e::wait_until([&] { return from.run("ping -n -c1 -W1 " + opts + " " + to).ok(); }, 15s, 50ms);
}

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class daemon : public e2e::with_site {
 protected:
  // The MAC table as the dump lists it: (mac, interface) pairs.
  std::set<std::pair<std::string, std::string>> macs() {
    std::set<std::pair<std::string, std::string>> out;
    for (const message &m : c->ask(msg(fam).seq(c->next_seq()).dump().genl(QEL_CMD_DUMP_MACS))) {
      if (m.is_done() || m.is_error()) continue;
      std::string mac, dev;
      for (const auto &a : m.attrs()) {
        if (a.type == QEL_ATTR_MAC_ADDR) mac = mac_text(a.payload);
        if (a.type == QEL_ATTR_WLAN_IFNAME) dev = a.str();
      }
      out.insert({mac, dev});
    }
    return out;
  }
  std::vector<message> tunnels() { return c->ask(msg(fam).seq(c->next_seq()).dump().genl(QEL_CMD_LIST_TUNNELS)); }
  // A file under /proc as the qel_host family reads it.
  std::string proc_file(const std::string &path) {
    uint16_t host = c->resolve(QEL_HOST_GENL_NAME);
    std::string out;
    for (const message &m :
         c->ask(msg(host).seq(c->next_seq()).dump().genl(QEL_HOST_CMD_PROC_READ).str(QEL_HOST_A_PROC_PATH, path))) {
      if (m.is_done() || m.is_error()) continue;
      auto data = m.find(QEL_HOST_A_PROC_DATA);
      if (data) out.append(data->payload.begin(), data->payload.end());
    }
    return out;
  }
  bool table_listed() { return s->ap.run("nft list tables").out.find("qel_vyna") != std::string::npos; }
};

TEST_F(daemon, clients_reach_the_server_through_vxlan_and_each_other_locally) {
  configure_vxlan();
  EXPECT_TRUE(reaches(s->c0, "198.51.100.1")) << s->c0.run("ip neigh").out;
  result r = s->c0.run("ping -n -c3 -i0.2 -W2 198.51.100.1");
  EXPECT_TRUE(r.ok()) << r.out;
  uint64_t tx = status_u64(QEL_ATTR_TUNNEL_TX_PKTS);
  EXPECT_GE(tx, 4u);
  EXPECT_NE(tx, ~0ull);

  // c0 to c1 never leaves the AP: the local-switch counters move, the
  // tunnel's do not (beyond the first broadcast ARP, which is flooded too).
  EXPECT_TRUE(reaches(s->c0, "198.51.100.11"));
  uint64_t ls0 = status_u64(QEL_ATTR_LOCAL_SW_PKTS);
  r = s->c0.run("ping -n -c5 -i0.2 -W2 198.51.100.11");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_GE(status_u64(QEL_ATTR_LOCAL_SW_PKTS), ls0 + 10);  // requests and replies

  auto t = tunnels();
  ASSERT_GE(t.size(), 2u);
  ASSERT_FALSE(t[0].is_error());
  EXPECT_EQ(t[0].find(QEL_ATTR_VLAN_ID)->u16(), 20);
  EXPECT_EQ(t[0].find(QEL_ATTR_ENCAP_TYPE)->u8(), QEL_ENCAP_VXLAN);
  EXPECT_GE(t[0].find(QEL_ATTR_LOCAL_SW_PKTS)->u64(), 10u);

  // The status file, read through the daemon's own family, counts the same.
  std::string proc = proc_file("net/qel_vyna");
  size_t at = proc.find("tunnel_tx_pkts: ");
  ASSERT_NE(at, std::string::npos) << proc;
  EXPECT_GE(std::stoull(proc.substr(at + 16)), tx);
  EXPECT_NE(proc.find("  wlan0-v20 (vlan 20)\n"), std::string::npos) << proc;

  std::string m0 = mac_of(s->c0, "eth0"), m1 = mac_of(s->c1, "eth0");
  auto table = macs();
  EXPECT_TRUE(table.count({m0, "wlan0-v20"})) << m0;
  EXPECT_TRUE(table.count({m1, "wlan1-v20"})) << m1;

  // A client interface that goes takes its hook and its MACs with it.
  uint64_t hooks = status_u64(QEL_ATTR_NUM_HOOKS);
  ASSERT_TRUE(s->ap.run("ip link del wlan1-v20").ok());
  EXPECT_TRUE(e2e::wait_until([&] { return status_u64(QEL_ATTR_NUM_HOOKS) == hooks - 1; }));
  EXPECT_TRUE(e2e::wait_until([&] { return !macs().count({m1, "wlan1-v20"}); }));
  table = macs();
  EXPECT_TRUE(table.count({m0, "wlan0-v20"}));
}

TEST_F(daemon, oversized_frames_get_fragmentation_needed_or_go_fragmented) {
  configure_vxlan();
  ASSERT_TRUE(reaches(s->c0, "198.51.100.1"));
  // 1472 bytes of ICMP data make a 1500-byte datagram: 50 more than the tunnel takes.
  result r = s->c0.run("ping -n -c1 -W2 -M do -s 1472 198.51.100.1");
  EXPECT_NE(r.out.find("mtu = 1450"), std::string::npos) << r.out;
  r = s->c0.run("ping -n -c3 -i0.2 -W2 -M dont -s 2000 198.51.100.1");
  EXPECT_TRUE(r.ok()) << r.out;
}

TEST_F(daemon, tcp_moves_both_ways_and_every_packet_on_the_gateway_link_dissects_clean) {
  // A veth leaves checksums to nobody: with offload on, a capture on either
  // end shows every sender's unfinished sums. Off on the AP-gateway link, so
  // that what is captured there is what a wire would carry; the clients keep
  // theirs (the AP receives their GSO frames).
  ASSERT_TRUE(s->ap.run("ethtool -K up0 tx off").ok());
  ASSERT_TRUE(s->gw.run("ethtool -K gw0 tx off").ok());
  std::string pcap = ::testing::TempDir() + "qel_e2e_gw_" + std::to_string(getpid()) + ".pcap";
  e2e::process cap(s->gw, {"tcpdump", "-i", "gw0", "-U", "-s", "0", "-w", pcap});
  ASSERT_TRUE(e2e::wait_until([&] { return cap.output_has("listening on"); }));
  configure_vxlan();
  ASSERT_TRUE(reaches(s->c0, "198.51.100.1"));
  // The client's stack hands its veth GSO frames (the AP receives them as
  // such): one seen on its way out is enough.
  e2e::process big(s->c0, {"tcpdump", "-i", "eth0", "-n", "-c", "1", "greater", "3000"});
  ASSERT_TRUE(e2e::wait_until([&] { return big.output_has("listening on"); }));
  e2e::process server(s->srv, {"iperf3", "-s", "-1", "-p", "5201"});
  ASSERT_TRUE(e2e::wait_until([&] { return s->srv.run("ss -ltn | grep -q :5201").ok(); }));
  // A repeating payload: iperf3's random bytes now and then look to one of
  // tshark's heuristic dissectors like a malformed protocol of their own.
  result up = s->c0.run("iperf3 -c 198.51.100.1 -p 5201 -n 8M --repeating-payload -J", 60s);
  EXPECT_TRUE(up.ok()) << up.out;
  e2e::process server2(s->srv, {"iperf3", "-s", "-1", "-p", "5202"});
  ASSERT_TRUE(e2e::wait_until([&] { return s->srv.run("ss -ltn | grep -q :5202").ok(); }));
  result down = s->c0.run("iperf3 -c 198.51.100.1 -p 5202 -n 8M -R --repeating-payload -J", 60s);
  EXPECT_TRUE(down.ok()) << down.out;
  EXPECT_TRUE(big.wait_exit(5s)) << big.output();
  EXPECT_TRUE(big.output_has("1 packet captured")) << big.output();
  cap.stop(5s, SIGINT);
  sim::pcap::dissection d = sim::pcap::check_file(pcap);
  EXPECT_TRUE(d.ran) << d.problems;
  EXPECT_GT(d.frames, 1000);
  EXPECT_EQ(d.problems, "");
  if (d.problems.empty()) remove(pcap.c_str());
}

TEST_F(daemon, the_aps_own_address_is_the_host_stacks) {
  configure_vxlan();
  ASSERT_TRUE(reaches(s->c0, "198.51.100.1"));
  // A 4000-byte UDP datagram from the gateway reaches a socket on the AP,
  // in fragments the module reassembled and then left to the host.
  e2e::process listener(s->ap, {"/usr/bin/python3", "-c",
                                "import socket\n"
                                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                "s.bind(('192.0.2.2',9999))\n"
                                "print('bound',flush=True)\n"
                                "d,a=s.recvfrom(65535)\n"
                                "print('got',len(d),a[0],flush=True)\n"});
  ASSERT_TRUE(e2e::wait_until([&] { return listener.output_has("bound"); }));
  result r = s->gw.run(
      "/usr/bin/python3 -c \"import socket; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
      "s.sendto(b'x'*4000,('192.0.2.2',9999))\"");
  ASSERT_TRUE(r.ok()) << r.out;
  EXPECT_TRUE(e2e::wait_until([&] { return listener.output_has("got 4000 192.0.2.1"); })) << listener.output();
  // A ping from the gateway is answered once, by the host: kern answers
  // neither the ARP nor the echo for an address the host owns.
  r = s->gw.run("ping -n -c3 -i0.2 -W2 192.0.2.2");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_EQ(r.out.find("DUP!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 received"), std::string::npos) << r.out;
}

TEST_F(daemon, a_diagnostic_pair_is_made_hooked_and_destroyed) {
  configure_vxlan();
  uint64_t hooks = status_u64(QEL_ATTR_NUM_HOOKS);
  ASSERT_EQ(c->call(req(QEL_CMD_CREATE_DIAG).u16(QEL_ATTR_VLAN_ID, 20)), 0);
  EXPECT_TRUE(s->ap.run("ip link show qel-v20").ok());
  EXPECT_EQ(status_u64(QEL_ATTR_NUM_HOOKS), hooks + 1);
  // The peer's MAC: the fixed OUI, then the upstream's last three octets
  // with the VLAN folded into the last two.
  std::string up = mac_of(s->ap, "up0");
  ASSERT_EQ(up.size(), 17u);
  unsigned a3, a4, a5;
  ASSERT_EQ(sscanf(up.c_str() + 9, "%x:%x:%x", &a3, &a4, &a5), 3);
  char want[18];
  snprintf(want, sizeof want, "00:00:5e:%02x:%02x:%02x", a3, a4, a5 ^ 20);
  EXPECT_EQ(mac_of(s->ap, "qel-ns-v20"), want);
  EXPECT_EQ(c->call(req(QEL_CMD_CREATE_DIAG).u16(QEL_ATTR_VLAN_ID, 20)), -EEXIST);
  ASSERT_EQ(c->call(req(QEL_CMD_DESTROY_DIAG).u16(QEL_ATTR_VLAN_ID, 20)), 0);
  EXPECT_FALSE(s->ap.run("ip link show qel-v20").ok());
  EXPECT_FALSE(s->ap.run("ip link show qel-ns-v20").ok());
  EXPECT_TRUE(e2e::wait_until([&] { return status_u64(QEL_ATTR_NUM_HOOKS) == hooks; }));
}

TEST_F(daemon, who_may_configure_and_what_bad_datagrams_get) {
  // uid 65534 without capabilities: status yes, configuration no.
  result r = s->ap.run(
      "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all "
      "/usr/bin/python3 - <<'EOF'\n"
      "import socket, struct\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
      "s.connect('\\0" +
      s->sock +
      "')\n"
      "def ask(t,cmd,attrs=b'',flags=1|4):\n"
      "  m=struct.pack('=IHHII',16+4+len(attrs),t,flags,9,0)+bytes([cmd,1,0,0])+attrs\n"
      "  s.send(m); return s.recv(65536)\n"
      "name=b'qel_vyna\\0'\n"
      "a=struct.pack('=HH',4+len(name),2)+name+b'\\0'*((4-len(name)%4)%4)\n"
      "r=ask(16,3,a,1)\n"
      "off=20\n"
      "fam=None\n"
      "while off<len(r):\n"
      "  l,t=struct.unpack_from('=HH',r,off)\n"
      "  if t==1: fam=struct.unpack_from('=H',r,off+4)[0]\n"
      "  off+=(l+3)&~3\n"
      "r=ask(fam,1,b'',1)\n"
      "print('status-type',struct.unpack_from('=H',r,4)[0]==fam)\n"
      "r=ask(fam,4,struct.pack('=HHI',8,4,60))\n"
      "print('set-timeout',struct.unpack_from('=i',r,16)[0])\n"
      "EOF");
  EXPECT_NE(r.out.find("status-type True"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("set-timeout -1"), std::string::npos) << r.out;  // -EPERM

  // Another network namespace does not reach the abstract name.
  e2e::ctl other(s->c0, s->sock);
  EXPECT_FALSE(other.connected());
  EXPECT_EQ(other.connect_error(), -ECONNREFUSED);

  // Datagrams that are no whole message get an error and the connection goes on.
  const std::vector<e2e::bytes> bad = {
      {1, 2, 3},
      msg(fam).seq(5).len(200).genl(QEL_CMD_GET_STATUS),
      msg(fam).seq(6).len(8).genl(QEL_CMD_GET_STATUS),
  };
  for (const auto &b : bad) {
    ASSERT_TRUE(c->send(b));
    auto d = c->recv();
    ASSERT_TRUE(d.has_value());
    auto ms = sim::nl::parse(*d);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_TRUE(ms[0].is_error());
    EXPECT_EQ(ms[0].error(), -EINVAL);
  }
  EXPECT_EQ(status().size(), 1u);
}

TEST_F(daemon, a_client_that_never_reads_does_not_grow_the_daemon) {
  e2e::ctl greedy(s->ap, s->sock);
  ASSERT_TRUE(greedy.connected());
  auto one = msg(fam).seq(1).dump().genl(QEL_CMD_LIST_TUNNELS).build();
  configure_vxlan();
  long before = rss_kb(s->daemon->pid());
  int sent = 0;
  for (int i = 0; i < 10000; i++) {
    if (::send(greedy.fd(), one.data(), one.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    sent++;
  }
  // Whatever it took, the daemon keeps serving others and holds little.
  EXPECT_GT(sent, 0);
  EXPECT_EQ(status().size(), 1u);
  long after = rss_kb(s->daemon->pid());
  EXPECT_LT(after - before, 16 * 1024) << before << " kB before, " << after << " kB after " << sent << " requests";
}

TEST_F(daemon, sigterm_unloads_and_leaves_the_diagnostic_pair) {
  // A client interface with GRO on, and an offload bridge as a hardware
  // path would have left one: the module deletes those at unload.
  ASSERT_TRUE(s->ap.run("ethtool -K wlan0-v20 gro on").ok());
  ASSERT_TRUE(s->ap.run("ip link add qelbr7 type bridge && ip link set qelbr7 alias qel_vyna-ppe-vsi").ok());
  ASSERT_TRUE(e2e::wait_until([&] { return s->ap.run("ip link show qelbr7").ok(); }));
  configure_vxlan();
  // Hooked: promiscuous, GRO off (frames must stay expressible in a vnet header).
  EXPECT_NE(s->ap.run("ip -d link show wlan0-v20").out.find("promiscuity 1"), std::string::npos);
  EXPECT_NE(s->ap.run("ethtool -k wlan0-v20").out.find("generic-receive-offload: off"), std::string::npos);
  ASSERT_TRUE(reaches(s->c0, "198.51.100.1"));
  ASSERT_EQ(c->call(req(QEL_CMD_CREATE_DIAG).u16(QEL_ATTR_VLAN_ID, 20)), 0);
  EXPECT_TRUE(table_listed());
  int status = s->daemon->stop(20s);
  std::string out = s->daemon->output();
  EXPECT_EQ(status, 0) << out;
  size_t last = out.rfind("qel_vyna: ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(out.substr(last, out.find('\n', last) - last), "qel_vyna: module unloaded");
  EXPECT_FALSE(table_listed());
  EXPECT_TRUE(s->ap.run("ip link show qel-v20").ok());
  EXPECT_FALSE(s->ap.run("ip link show qelbr7").ok());
  EXPECT_NE(s->ap.run("ip -d link show wlan0-v20").out.find("promiscuity 0"), std::string::npos);
  EXPECT_NE(s->ap.run("ethtool -k wlan0-v20").out.find("generic-receive-offload: on"), std::string::npos);
  // Nothing of the daemon's is left on the interfaces: a fresh start works.
  EXPECT_EQ(s->start_daemon(), "");
}

TEST_F(daemon, sigkill_leaves_no_table) {
  configure_vxlan();
  EXPECT_TRUE(table_listed());
  s->daemon->stop(5s, SIGKILL);
  EXPECT_TRUE(e2e::wait_until([&] { return !table_listed(); }));
}

TEST_F(daemon, interfaces_deleted_under_traffic) {
  configure_vxlan();
  ASSERT_TRUE(reaches(s->c0, "198.51.100.1"));
  e2e::process flood(s->c0, {"ping", "-n", "-q", "-i", "0.002", "-c", "3000", "198.51.100.1"});
  e2e::process flood1(s->c1, {"ping", "-n", "-q", "-i", "0.002", "-c", "3000", "198.51.100.10"});
  ASSERT_TRUE(e2e::wait_until([&] { return status_u64(QEL_ATTR_TUNNEL_TX_PKTS) > 50; }));
  ASSERT_TRUE(s->ap.run("ip link del wlan0-v20").ok());
  ASSERT_TRUE(s->ap.run("ip link del up0").ok());
  EXPECT_TRUE(e2e::wait_until([&] {
    auto r = status();
    if (r.size() != 1) return false;
    auto eth = r[0].find(QEL_ATTR_ETH_IFNAME);
    return eth && eth->str() == "(none)";
  }));
  EXPECT_TRUE(s->daemon->running());
  int status = s->daemon->stop(20s);
  EXPECT_EQ(status, 0) << s->daemon->output();
}

class daemon_start : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::netns_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(daemon_start, bad_parameters_and_missing_capabilities) {
  e2e::netns ns("ap");
  std::string d = QEL_VYNAD_PATH;
  // An invalid value fails the load with the kernel's message.
  result r = ns.run(d + " --socket qel_e2e_bad tunnel_mtu=abc");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("invalid"), std::string::npos) << r.out;
  // An unknown one is warned about and ignored.
  e2e::process p(ns, {d, "--socket", "qel_e2e_unknown", "no_such_param=1"});
  EXPECT_TRUE(e2e::wait_until([&] { return p.output_has("qel_vynad: ready") || !p.running(); }, 20s)) << p.output();
  EXPECT_TRUE(p.output_has("unknown parameter 'no_such_param' ignored")) << p.output();
  EXPECT_EQ(p.stop(20s), 0);
  // Without CAP_NET_ADMIN and CAP_NET_RAW it refuses at once.
  r = ns.run("setpriv --inh-caps=-all --bounding-set=-all " + d + " --socket qel_e2e_nocap");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("CAP_NET_ADMIN and CAP_NET_RAW"), std::string::npos) << r.out;
  r = ns.run(d + " --cpus 0");
  EXPECT_EQ(r.status, 2) << r.out;
}

// With a busy-poll window a worker that has had a frame keeps polling
// instead of sleeping (its threads burn CPU time) while traffic goes as
// without; once the window has passed without frames every worker sleeps
// again.
class daemon_busy_poll : public daemon {
 protected:
  std::vector<std::string> daemon_args() override { return {"--busy-poll", "5000000"}; }
  struct worker_threads {
    unsigned int count = 0;
    unsigned int in_poll = 0;  // of them, blocked in poll (asleep until a frame or a timer)
    long ticks = 0;            // user + system time of all, in clock ticks
  };
  // The worker threads ("qel_wN") of the daemon, from /proc. A thread's
  // syscall file names the call it is blocked in ("running" while it runs,
  // and a worker polling with no timeout is never blocked).
  worker_threads workers_now() {
    worker_threads out;
    std::string task = "/proc/" + std::to_string(s->daemon->pid()) + "/task";
    for (const auto &t : std::filesystem::directory_iterator(task)) {
      std::ifstream comm(t.path() / "comm"), stat(t.path() / "stat"), sc(t.path() / "syscall");
      std::string name, line, call;
      std::getline(comm, name);
      std::getline(stat, line);
      sc >> call;
      size_t paren = line.rfind(')');
      if (name.rfind("qel_w", 0) != 0 || paren == std::string::npos) continue;
      out.count++;
#ifdef SYS_poll
      if (call == std::to_string(SYS_poll)) out.in_poll++;
#endif
      if (call == std::to_string(SYS_ppoll)) out.in_poll++;
      std::istringstream f(line.substr(paren + 2));
      std::string field[13];
      for (std::string &x : field) f >> x;  // state .. stime: fields 3 to 15
      out.ticks += std::stol(field[11]) + std::stol(field[12]);
    }
    return out;
  }
};

TEST_F(daemon_busy_poll, workers_spin_after_traffic_and_sleep_once_it_stops) {
  EXPECT_EQ(workers_now().count, 2u);  // --cpus 2
  configure_vxlan();
  EXPECT_TRUE(reaches(s->c0, "198.51.100.1"));
  // Idle: both wait in poll.
  EXPECT_TRUE(e2e::wait_until([&] { return workers_now().in_poll == 2; }, 30s)) << workers_now().in_poll;
  long before = workers_now().ticks;
  result r = s->c0.run("ping -n -c3 -i0.2 -W2 198.51.100.1");
  EXPECT_TRUE(r.ok()) << r.out;
  // Half a second of CPU time within the five-second window: polling, not
  // sleeping (an idle worker wakes only for its timers).
  long half_second = sysconf(_SC_CLK_TCK) / 2;
  EXPECT_TRUE(e2e::wait_until([&] { return workers_now().ticks - before >= half_second; }, 30s))
      << workers_now().ticks - before;
  // Nothing more comes: both wait in poll again.
  EXPECT_TRUE(e2e::wait_until([&] { return workers_now().in_poll == 2; }, 30s)) << workers_now().in_poll;
}

TEST_F(daemon, a_wired_port_is_left_as_it_was_and_the_table_follows_ports_and_gateways) {
  // Two wired ports, one with GRO on and one with it off: hooked, each is
  // promiscuous with GRO off and has its chain; unhooked, each is as it was.
  ASSERT_TRUE(s->ap
                  .run("ip link add eth1 type veth peer name eth1b && ip link add eth2 type veth peer name eth2b && "
                       "ip link set eth1 up && ip link set eth1b up && ip link set eth2 up && ip link set eth2b up")
                  .ok());
  configure_vxlan();
  auto shows = [&](const std::string &cmd, const std::string &what) {
    return s->ap.run(cmd).out.find(what) != std::string::npos;
  };
  auto table = [&] { return s->ap.run("nft list table netdev qel_vyna").out; };
  struct port_case {
    const char *dev;
    const char *gro;  // before the hook and after it
  };
  const port_case cases[] = {{"eth1", "on"}, {"eth2", "off"}};
  for (const port_case &p : cases) {
    SCOPED_TRACE(p.dev);
    const std::string dev = p.dev;
    const std::string gro = std::string("generic-receive-offload: ") + p.gro;
    ASSERT_TRUE(s->ap.run("ethtool -K " + dev + " gro " + p.gro).ok());
    ASSERT_TRUE(shows("ethtool -k " + dev, gro));
    ASSERT_EQ(c->call(req(QEL_CMD_ADD_PORT).str(QEL_ATTR_PORT_IFNAME, dev).u16(QEL_ATTR_VLAN_ID, 20)), 0);
    EXPECT_TRUE(shows("ip -d link show " + dev, "promiscuity 1"));
    EXPECT_TRUE(shows("ethtool -k " + dev, "generic-receive-offload: off"));
    EXPECT_TRUE(e2e::wait_until([&] { return table().find("device \"" + dev + "\"") != std::string::npos; }))
        << table();
    ASSERT_EQ(c->call(req(QEL_CMD_DEL_PORT).str(QEL_ATTR_PORT_IFNAME, dev)), 0);
    EXPECT_TRUE(e2e::wait_until([&] { return shows("ip -d link show " + dev, "promiscuity 0"); }));
    EXPECT_TRUE(e2e::wait_until([&] { return shows("ethtool -k " + dev, gro); }));
    EXPECT_TRUE(e2e::wait_until([&] { return table().find("device \"" + dev + "\"") == std::string::npos; }))
        << table();
  }
  // A second gateway, with the clients and the upstream as they were: the
  // table takes its tunnel packets from the host too.
  ASSERT_EQ(table().find("192.0.2.9"), std::string::npos) << table();
  ASSERT_EQ(c->call(add_tunnel(30, QEL_ENCAP_SOFTGRE, ip4(192, 0, 2, 9), 30)), 0);
  EXPECT_TRUE(e2e::wait_until([&] { return table().find("192.0.2.9") != std::string::npos; })) << table();
  EXPECT_NE(table().find("192.0.2.1"), std::string::npos) << table();
}

TEST_F(daemon, the_gateway_is_asked_again_after_an_unanswered_request) {
  // The gateway answers no ARP at first. One frame from a client (which
  // knows the server's MAC, so sends nothing more) makes kern ask for the
  // gateway; unanswered, kern's neighbour timer asks again, and once the
  // gateway answers, the traffic that follows flows.
  ASSERT_TRUE(s->gw
                  .run("nft 'add table arp qel_e2e_mute; add chain arp qel_e2e_mute out "
                       "{ type filter hook output priority 0; policy drop; }'")
                  .ok());
  configure_vxlan();
  std::string srv_mac = mac_of(s->srv, "eth0");
  ASSERT_EQ(srv_mac.size(), 17u);
  ASSERT_TRUE(s->c0.run("ip neigh replace 198.51.100.1 lladdr " + srv_mac + " dev eth0 nud permanent").ok());
  e2e::process asks(s->gw, {"tcpdump", "-i", "gw0", "-n", "-l", "arp and arp[6:2] == 1"});
  ASSERT_TRUE(e2e::wait_until([&] { return asks.output_has("listening on"); }));
  EXPECT_FALSE(s->c0.run("ping -n -c1 -W1 198.51.100.1").ok());
  auto requests = [&] {
    std::string out = asks.output();
    const std::string req = "Request who-has 192.0.2.1 tell 192.0.2.2";
    int n = 0;
    for (size_t at = out.find(req); at != std::string::npos; at = out.find(req, at + 1)) n++;
    return n;
  };
  EXPECT_TRUE(e2e::wait_until([&] { return requests() >= 2; })) << asks.output();
  ASSERT_TRUE(s->gw.run("nft delete table arp qel_e2e_mute").ok());
  EXPECT_TRUE(reaches(s->c0, "198.51.100.1")) << s->gw.run("ip neigh").out;
}

}  // namespace
