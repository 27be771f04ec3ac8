// The access point against peers we did not write: what every interop case
// shares. The AP side is the e2e site's clients and AP namespace; the
// gateway namespace `gw` is the case's own to fill (a kernel device, a
// private Open vSwitch, a router in between).
//
//   c0: eth0 ── wlan0-v<V> ┐
//                           ├ ap: qel_vynad, up0 192.0.2.2/24 ── gw0 :gw (the case's peer)
//   c1: eth0 ── wlan1-v<V> ┘
//
// Clients get their addresses from the case (one subnet per VLAN). Each
// helper waits for conditions, never for a fixed time; everything made here
// lives in namespaces held by the test process (tests/e2e/netns.h) and in
// files under the test's temporary directory that a passing case removes.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ovs.h"
#include "e2e/site.h"
#include "sim/pcap.h"

#ifndef QELCTL_PATH
#define QELCTL_PATH ""
#endif

namespace interop {

using namespace std::chrono_literals;
using e2e::netns;
using e2e::process;
using e2e::result;
using nlohmann::json;

// The MAC address of an interface as ip shows it ("" if none).
inline std::string mac_of(const netns &ns, const std::string &dev) {
  result r = ns.run("ip -o link show " + dev);
  size_t at = r.out.find("link/ether ");
  return at == std::string::npos || r.out.size() < at + 28 ? "" : r.out.substr(at + 11, 17);
}

// A ping that may need a few tries while ARP, the tunnel's route and a
// switch's learning settle; then `count` more that must all be answered.
inline result ping(const netns &from, const std::string &to, int count = 3, const std::string &opts = "") {
  e2e::wait_until([&] { return from.run("ping -n -c1 -W1 " + opts + " " + to).ok(); }, 15s, 50ms);
  return from.run("ping -n -c" + std::to_string(count) + " -i0.2 -W2 " + opts + " " + to);
}

// A client's eth0: a MAC of the case's own (a switch that learned another
// case's clients must not confuse them), an address, and checksums finished
// before the frame leaves (a captured link then shows them as a wire would).
inline result set_client(const netns &c, const std::string &mac, const std::string &addr) {
  return c.run("ip link set eth0 address " + mac + " && ip addr add " + addr +
               " dev eth0 && ethtool -K eth0 tx off >/dev/null");
}

// Whether `qelctl -j mac show` lists mac as learned on dev.
inline bool learned_on(const json &macs, const std::string &mac, const std::string &dev) {
  if (!macs.is_array()) return false;
  for (const json &m : macs)
    if (m.value("mac", "") == mac && m.value("dev", "") == dev) return true;
  return false;
}

// A UDP receiver on addr:port in a namespace (broadcasts included); each
// datagram is one line "got N TAG" (TAG: its first 6 payload bytes).
class udp_sink {
 public:
  udp_sink(const netns &ns, const std::string &addr, int port)
      : p_(ns, {"/usr/bin/python3", "-c",
                "import socket\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4<<20)\n"
                "s.bind(('" +
                    addr + "'," + std::to_string(port) +
                    "))\n"
                    "print('bound',flush=True)\n"
                    "n=0\n"
                    "while True:\n"
                    "  d=s.recv(65535)\n"
                    "  n+=1\n"
                    "  print('got',n,d[:6].decode('ascii','replace'),flush=True)\n"}) {
    ready_ = e2e::wait_until([&] { return p_.output_has("bound"); });
  }
  bool ready() const { return ready_; }
  // Datagrams received whose tag starts with prefix ("": all of them).
  int count(const std::string &prefix = "") {
    std::istringstream in(p_.output());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string got, seq, tag;
      if (!(f >> got >> seq) || got != "got") continue;
      f >> tag;
      if (tag.rfind(prefix, 0) == 0) n++;
    }
    return n;
  }
  bool wait_count(const std::string &prefix, int n) {
    return e2e::wait_until([&] { return count(prefix) >= n; });
  }

 private:
  process p_;
  bool ready_ = false;
};

// `count` datagrams from a namespace to to:port, each carrying tag (6
// letters), its index and padding to `size` bytes. To 255.255.255.255 they
// leave as broadcasts out of the namespace's eth0.
inline bool udp_send(const netns &from, const std::string &to, int port, const std::string &tag, int count,
                     int size = 64) {
  bool bcast = to == "255.255.255.255";
  return from
      .run(
          "/usr/bin/python3 -c \"import socket,time\n"
          "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n" +
          std::string(bcast ? "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
                              "s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,b'eth0')\n"
                            : "") +
          "for i in range(" + std::to_string(count) +
          "):\n"
          "  p=b'" +
          tag + "'+str(i).encode()\n" + "  s.sendto(p+bytes(max(0," + std::to_string(size) + "-len(p))),('" + to +
          "'," + std::to_string(port) +
          "))\n"
          "  time.sleep(0.001)\n\"")
      .ok();
}

// One UDP flow: `count` datagrams of `size` bytes from `from` to to:port,
// counted by a receiver in `at`. Returns how many arrived (waits until all
// did or 10 s passed after the last was sent); -1 when it could not run.
inline int udp_flow(const netns &from, const netns &at, const std::string &to, int port, int count = 200,
                    int size = 512) {
  udp_sink rx(at, to, port);
  if (!rx.ready() || !udp_send(from, to, port, "flow00", count, size)) return -1;
  rx.wait_count("", count);
  return rx.count();
}

// One TCP stream of `bytes` from `client` to server_ip (an iperf3 server is
// started in `server` on `port`); reverse: the server sends. "" or why not.
inline std::string tcp_stream(const netns &client, const netns &server, const std::string &server_ip, int port,
                              bool reverse = false, const std::string &bytes = "4M") {
  process srv(server, {"iperf3", "-s", "-1", "-p", std::to_string(port)});
  if (!e2e::wait_until([&] { return server.run("ss -ltn | grep -q :" + std::to_string(port)).ok(); }))
    return "iperf3 server did not listen: " + srv.output();
  // A repeating payload: random bytes now and then look to one of tshark's
  // heuristic dissectors like a malformed protocol of their own.
  result r = client.run("iperf3 -c " + server_ip + " -p " + std::to_string(port) + " -n " + bytes +
                            (reverse ? " -R" : "") + " --repeating-payload",
                        60s);
  return r.ok() ? "" : "iperf3: " + r.out;
}

// The traffic every case sends through the AP between a client and a
// server behind the peer: a ping each way, a UDP flow each way (200
// datagrams, all counted at the receiver) and one TCP stream each way, on
// ports port..port+3. Failures are the case's, with `what` naming the pair.
inline void traffic_both_ways(const netns &cl, const std::string &cl_ip, const netns &srv, const std::string &srv_ip,
                              int port, const std::string &what) {
  SCOPED_TRACE(what);
  result r = ping(cl, srv_ip);
  EXPECT_TRUE(r.ok()) << r.out;
  r = ping(srv, cl_ip);
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_EQ(udp_flow(cl, srv, srv_ip, port), 200);
  EXPECT_EQ(udp_flow(srv, cl, cl_ip, port + 1), 200);
  EXPECT_EQ(tcp_stream(cl, srv, srv_ip, port + 2), "");
  EXPECT_EQ(tcp_stream(cl, srv, srv_ip, port + 3, true), "");
}

// tcpdump on one interface into a file of the test's temporary directory;
// check() stops it and dissects every captured frame with tshark.
class capture {
 public:
  capture(const netns &ns, const std::string &dev, const std::string &tag)
      : path_(::testing::TempDir() + "qel_interop_" + std::to_string(getpid()) + "_" + tag + ".pcap"),
        p_(std::make_unique<process>(
            ns, std::vector<std::string>{"tcpdump", "-i", dev, "-U", "-s", "0", "-n", "-w", path_})) {
    ready_ = e2e::wait_until([&] { return p_->output_has("listening on") || !p_->running(); }) && p_->running();
  }
  ~capture() {
    if (p_) p_->stop(5s, SIGINT);
    if (clean_) remove(path_.c_str());
  }
  bool ready() const { return ready_; }
  // Stops the capture and keeps its file (tcpdump writes out what it still
  // holds as it ends): show() then reads every frame the link carried while
  // the capture ran, so that "none of these" is judged on all of them, not
  // on what tcpdump happened to have handed over so far. check() still works.
  void stop() { p_->stop(5s, SIGINT); }
  // Stops the capture: "" when it ran and every frame dissected clean (the
  // file is then removed), else what tshark said (the file is kept).
  // At least `min_frames` must have been captured.
  std::string check(int min_frames = 1) {
    p_->stop(5s, SIGINT);
    sim::pcap::dissection d = sim::pcap::check_file(path_);
    if (!d.ran) return "tshark did not run: " + d.problems;
    if (d.frames < min_frames)
      return std::to_string(d.frames) + " frames captured in " + path_ + ", expected at least " +
             std::to_string(min_frames);
    if (!d.problems.empty()) return d.problems;
    clean_ = true;
    return "";
  }
  // tshark's one-line summaries of the captured frames matching a display
  // filter (the capture keeps running).
  std::string show(const std::string &filter) const {
    result r = netns_free_run("tshark -n -r '" + path_ + "' -Y '" + filter + "' 2>/dev/null");
    return r.out;
  }
  // How many of them there are.
  size_t count(const std::string &filter) const {
    std::string s = show(filter);
    return (size_t)std::count(s.begin(), s.end(), '\n');
  }
  const std::string &path() const { return path_; }

 private:
  static result netns_free_run(const std::string &cmd) {
    result r;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    int st = pclose(f);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  std::string path_;
  std::unique_ptr<process> p_;
  bool ready_ = false;
  bool clean_ = false;
};

// Open vSwitch (userspace datapath) as a tunnel gateway in `ns`: bridge
// br-phy holds the uplink interface and, on its LOCAL port (an internal
// interface of the namespace's kernel, from which OVS learns its routes),
// the underlay address; bridge br-int takes the case's tunnel and server
// ports. The uplink is guarded from the namespace's own stack, and the AP's
// MAC is pinned in OVS's tunnel neighbour table so that no first packet
// waits for OVS to snoop an ARP reply.
class ovs_gateway {
 public:
  explicit ovs_gateway(const netns &ns) : ns_(ns), sw(ns) {}

  // "" or what failed. addr is "A.B.C.D/len".
  std::string start(const std::string &uplink, const std::string &addr, const std::string &ap_ip,
                    const std::string &ap_mac) {
    std::string err = sw.start();
    if (!err.empty()) return err;
    result r = sw.add_port_guard({uplink});
    if (!r.ok()) return "port guard: " + r.out;
    r = sw.vsctl("add-br br-phy -- set bridge br-phy datapath_type=netdev -- add-port br-phy " + uplink +
                 " -- add-br br-int -- set bridge br-int datapath_type=netdev");
    if (!r.ok()) return "bridges: " + r.out + sw.log();
    if (!sw.wait_interface("br-phy")) return "br-phy did not appear" + sw.log();
    r = ns_.run("ip link set " + uplink + " up && ip addr add " + addr + " dev br-phy && ip link set br-phy up");
    if (!r.ok()) return "br-phy: " + r.out;
    std::string ip = addr.substr(0, addr.find('/'));
    // OVS routes its tunnels by what it learned from the kernel's table.
    if (!e2e::wait_until([&] { return sw.appctl("ovs/route/show").out.find(ip) != std::string::npos; }))
      return "OVS did not learn the route of " + ip + ": " + sw.appctl("ovs/route/show").out;
    r = sw.appctl("tnl/arp/set br-phy " + ap_ip + " " + ap_mac);
    if (!r.ok()) return "tnl/arp/set: " + r.out;
    return "";
  }
  // A tunnel port on br-int: type (gre, vxlan, geneve), its interface
  // options ("options:remote_ip=... options:key=...") and port settings
  // ("tag=30", "trunks=30"; may be empty).
  std::string add_tunnel(const std::string &name, const std::string &type, const std::string &options,
                         const std::string &port = "") {
    result r = sw.vsctl("add-port br-int " + name + " " + port + " -- set interface " + name + " type=" + type + " " +
                        options);
    return r.ok() ? "" : "tunnel port " + name + ": " + r.out + sw.log();
  }
  // A server: an internal port of br-int (port settings as above) with an
  // address, a MAC of the case's own and an MTU that leaves room for the
  // tunnel's headers (OVS drops encapsulated output that does not fit).
  std::string add_server(const std::string &name, const std::string &port, const std::string &addr,
                         const std::string &mac, int mtu) {
    result r = sw.vsctl("add-port br-int " + name + " " + port + " -- set interface " + name +
                        " type=internal mac=\\\"" + mac + "\\\" mtu_request=" + std::to_string(mtu));
    if (!r.ok()) return "server port " + name + ": " + r.out + sw.log();
    if (!sw.wait_interface(name)) return name + " did not appear" + sw.log();
    r = ns_.run("ip addr add " + addr + " dev " + name + " && ip link set " + name + " up");
    return r.ok() ? "" : name + ": " + r.out;
  }

 private:
  const netns &ns_;

 public:
  e2e::ovs sw;
};

// The AP side of every case: clients c0 and c1 on wlan0-v<vlan>/wlan1-v<vlan>
// (one VLAN each, or the same), the AP with up0 192.0.2.2/24 toward gw0 in
// `gw`, qel_vynad started; the case fills gw and configures the AP with
// qelctl().
class with_peer : public ::testing::Test {
 protected:
  std::unique_ptr<e2e::site> s;  // its gw and srv namespaces are the case's
  std::unique_ptr<e2e::ctl> c;
  uint16_t fam = 0;

  // Builds the AP side: c0's client interface on vlan0, c1's on vlan1.
  // Skips the case (with why) when namespaces or a peer cannot be had.
  void build(int vlan0, int vlan1, bool need_ovs) {
    std::string why = e2e::netns_unavailable();
    if (why.empty() && need_ovs) why = e2e::ovs_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(*QEL_VYNAD_PATH) << "built without qel_vynad";
    ASSERT_TRUE(*QELCTL_PATH) << "built without qelctl";
    s = std::make_unique<e2e::site>();
    std::string w0 = "wlan0-v" + std::to_string(vlan0), w1 = "wlan1-v" + std::to_string(vlan1);
    ASSERT_TRUE(e2e::veth(s->c0, "eth0", s->ap, w0) && e2e::veth(s->c1, "eth0", s->ap, w1) &&
                e2e::veth(s->ap, "up0", s->gw, "gw0"));
    result r = s->ap.run("ip link set " + w0 + " up && ip link set " + w1 +
                         " up && ip addr add 192.0.2.2/24 dev up0 && ip link set up0 up");
    ASSERT_TRUE(r.ok()) << r.out;
    for (const netns *n : {&s->c0, &s->c1}) ASSERT_TRUE(n->run("ip link set eth0 up").ok());
    ASSERT_TRUE(s->gw.run("ip link set gw0 up").ok());
    std::string err = s->start_daemon();
    ASSERT_EQ(err, "");
    c = s->connect();
    ASSERT_TRUE(c->connected()) << c->connect_error();
    fam = c->resolve("qel_vyna");
    ASSERT_NE(fam, 0);
  }
  void TearDown() override {
    if (s && s->daemon && HasFailure()) fprintf(stderr, "--- qel_vynad said:\n%s\n", s->daemon->output().c_str());
  }

  // qelctl in the AP namespace: its output (stdout and stderr) and status.
  result qelctl(const std::string &args) {
    return s->ap.run(std::string(QELCTL_PATH) + " -socket " + s->sock + " " + args);
  }
  // Its JSON (-j), parsed; a discarded value when it failed.
  json qelctl_json(const std::string &args) {
    result r = s->ap.run(std::string(QELCTL_PATH) + " -socket " + s->sock + " -j " + args + " 2>/dev/null");
    EXPECT_EQ(r.status, 0) << "qelctl -j " << args << ": " << qelctl(args).out;
    return json::parse(r.out, nullptr, false);
  }
  // Runs each qelctl command; the first failure fails the case.
  void configure(const std::vector<std::string> &cmds) {
    for (const std::string &cmd : cmds) {
      result r = qelctl(cmd);
      ASSERT_TRUE(r.ok()) << "qelctl " << cmd << ": " << r.out;
    }
  }
};

}  // namespace interop
