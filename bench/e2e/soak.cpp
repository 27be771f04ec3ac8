// The soak: minutes of mixed traffic through qel_vynad on the e2e site
// (tests/e2e/site.h), while 1000 client MACs move between the two client
// interfaces and tunnels are replaced under the traffic.
//
//   - a steady UDP stream c0 -> server at a fraction of the capacity measured
//     first, every datagram numbered: the loss is exact (sent - distinct
//     received), with none allowed;
//   - 1000 client MACs, each sending from c0 (wlan0-v20) and c1 (wlan1-v20)
//     in turn, every frame numbered and counted at the server, none lost;
//   - pings and a rate-limited TCP stream (each way in turn) now and then;
//   - every 3 s VLAN 20's tunnel flips between VNI 20 and VNI 21 (the
//     gateway has a VXLAN device for each, both in br20), and a tunnel of
//     another VLAN is added or deleted;
//   - every 10 s the daemon's VmRSS: after the warm-up it stays within 5%.
//
// At the end the daemon's own output and its log ring (qelctl dmesg) may only
// hold the expected lines. Prints a report; exits 1 when a check fails.
// Everything it makes is held by child processes that die with it (see
// tests/e2e/netns.h). Not a test: it runs minutes. Run it through bench/e2e/soak.
// libstdc++ 12's <regex> trips GCC's maybe-uninitialized inside its own
// std::function moves when built with -O1 and ASan (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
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
#define QEL_VYNAD_PATH daemon_path.c_str()

#include "bench/e2e/procfs.h"
#include "e2e/site.h"

namespace {

using namespace std::chrono_literals;
using e2e::result;
using clk = std::chrono::steady_clock;

std::string qelctl_path = QELCTL_BUILT;

struct options {
  double minutes = 10;
  double warmup = 60;       // seconds: RSS is compared from here on
  double load = 0.3;        // the stream's share of the measured capacity
  double probe_window = 2;  // seconds of flood for the capacity
  int cpus = 2;
};

constexpr uint16_t capacity_port = 9996, stream_port = 9997, churn_port = 9998, iperf_port = 5201;
constexpr size_t stream_payload = 18;  // 14 + 20 + 8 + 18 + 4 (FCS) = 64 bytes on the wire
constexpr int churn_macs = 1000;
constexpr uint32_t churn_magic = 0x51534f4b;
constexpr auto flip_period = 3s, rss_period = 10s;
// A MAC moves once a round; rounds further apart than the module's flap
// window (1 s) never count toward flapping.
constexpr auto churn_round = 1500ms;
constexpr int churn_frames = 2;  // frames per MAC and round

[[noreturn]] void die(const std::string &why) {
  fprintf(stderr, "e2e_soak: %s\n", why.c_str());
  exit(1);
}

using e2e_bench::dev_counters;
using e2e_bench::devstat;
using e2e_bench::read_file;
using e2e_bench::vm_rss_kb;

// A UDP socket in ns: bound to bind_port (a server's, with a deep queue),
// or else connected to connect_to:port.
int udp_socket(const e2e::netns &ns, uint16_t bind_port, uint32_t connect_to = 0, uint16_t port = 0) {
  e2e::ns_scope in(ns);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!in.ok() || fd < 0) die("udp socket in " + ns.label());
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  if (bind_port) {
    a.sin_port = htons(bind_port);
    int big = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) die("bind " + std::to_string(bind_port));
  } else {
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(connect_to);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) die("connect");
  }
  return fd;
}

// The numbered stream's sender, in c0: `rate` datagrams per second (0: as
// fast as it goes) to `port`, until stopped. A datagram counts as sent once
// sendmmsg took it; the next ones carry the following numbers.
class stream_sender {
 public:
  stream_sender(const e2e::netns &ns, uint32_t dst, uint16_t port, double rate) : rate_(rate) {
    fd_ = udp_socket(ns, 0, dst, port);
    t_ = std::thread([this] { loop(); });
  }
  ~stream_sender() {
    stop();
    close(fd_);
  }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  uint64_t sent() const { return sent_; }
  uint64_t errors() const { return errors_; }

 private:
  void loop() {
    constexpr int batch = 64;
    static thread_local char payload[batch][stream_payload];
    struct iovec iov[batch];
    struct mmsghdr m[batch] = {};
    for (int i = 0; i < batch; i++) {
      iov[i] = {payload[i], stream_payload};
      m[i].msg_hdr.msg_iov = &iov[i];
      m[i].msg_hdr.msg_iovlen = 1;
    }
    auto t0 = clk::now();
    while (!stop_) {
      uint64_t due =
          rate_ > 0 ? (uint64_t)(rate_ * std::chrono::duration<double>(clk::now() - t0).count()) : sent_ + batch;
      while (sent_ < due && !stop_) {
        int n = (int)std::min<uint64_t>(batch, due - sent_);
        for (int i = 0; i < n; i++) {
          uint64_t seq = sent_ + (uint64_t)i;
          memcpy(payload[i], &seq, sizeof seq);
        }
        int got = sendmmsg(fd_, m, (unsigned)n, 0);
        if (got > 0) sent_ += (uint64_t)got;
        else errors_++;
      }
      if (rate_ > 0) std::this_thread::sleep_for(200us);
    }
  }

  double rate_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, errors_{0};
  std::thread t_;
};

// The server's side: the numbered stream (each number marked once; a
// number seen twice is a duplicate) and the churn frames (per MAC).
class receiver {
 public:
  receiver(const e2e::netns &srv, uint64_t max_seq) : seen_((max_seq + 63) / 64 + 1, 0), churn_(churn_macs, 0) {
    stream_fd_ = udp_socket(srv, stream_port);
    churn_fd_ = udp_socket(srv, churn_port);
    max_seq_ = max_seq;
    t_ = std::thread([this] { read_loop(stream_fd_, &receiver::take_stream); });
    t_churn_ = std::thread([this] { read_loop(churn_fd_, &receiver::take_churn); });
  }
  ~receiver() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    if (t_churn_.joinable()) t_churn_.join();
    close(stream_fd_);
    close(churn_fd_);
  }
  uint64_t stream() const { return stream_; }
  uint64_t duplicates() const { return dups_; }
  uint64_t out_of_range() const { return range_; }
  uint64_t churn() const { return churn_total_; }
  uint64_t churn_foreign() const { return churn_bad_; }
  uint64_t stream_missing(uint64_t sent) const {
    uint64_t missing = 0;
    for (uint64_t s = 0; s < sent && s < max_seq_; s++)
      if (!(seen_[s / 64] >> (s % 64) & 1)) missing++;
    return missing;
  }
  // The runs of missing numbers below sent, as [first, last] (at most `limit`).
  std::vector<std::pair<uint64_t, uint64_t>> stream_gaps(uint64_t sent, size_t limit) const {
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    for (uint64_t s = 0; s < sent && s < max_seq_ && gaps.size() < limit; s++) {
      if (seen_[s / 64] >> (s % 64) & 1) continue;
      uint64_t e = s;
      while (e + 1 < sent && e + 1 < max_seq_ && !(seen_[(e + 1) / 64] >> ((e + 1) % 64) & 1)) e++;
      gaps.push_back({s, e});
      s = e;
    }
    return gaps;
  }
  std::vector<uint64_t> churn_per_mac() const {
    std::lock_guard<std::mutex> g(mu_);
    return churn_;
  }

 private:
  // One thread per socket, each in recvmmsg for as much as is queued (the
  // stream's at a few tens of thousands a second must never wait behind
  // the churn's bookkeeping). SO_RCVTIMEO lets a thread see stop_.
  void read_loop(int fd, void (receiver::*take)(const char *, unsigned int)) {
    constexpr int batch = 256;
    static thread_local char buf[batch][64];
    struct iovec iov[batch];
    struct mmsghdr m[batch] = {};
    for (int i = 0; i < batch; i++) {
      iov[i] = {buf[i], sizeof buf[i]};
      m[i].msg_hdr.msg_iov = &iov[i];
      m[i].msg_hdr.msg_iovlen = 1;
    }
    struct timeval tv = {0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop_) {
      int n = recvmmsg(fd, m, batch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; i++) (this->*take)(buf[i], m[i].msg_len);
    }
  }
  void take_stream(const char *d, unsigned int len) {
    uint64_t seq = 0;
    if (len < sizeof seq) return;
    memcpy(&seq, d, sizeof seq);
    if (seq >= max_seq_) {
      range_++;
      return;
    }
    uint64_t bit = 1ull << (seq % 64);
    if (seen_[seq / 64] & bit) dups_++;
    seen_[seq / 64] |= bit;
    stream_++;
  }
  void take_churn(const char *d, unsigned int len) {
    uint32_t w[2];
    if (len < sizeof w) return;
    memcpy(w, d, sizeof w);
    if (w[0] != churn_magic || w[1] >= (uint32_t)churn_macs) {
      churn_bad_++;
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    churn_[w[1]]++;
    churn_total_++;
  }

  std::vector<uint64_t> seen_;
  uint64_t max_seq_ = 0;
  mutable std::mutex mu_;
  std::vector<uint64_t> churn_;
  int stream_fd_ = -1, churn_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> stream_{0}, dups_{0}, range_{0}, churn_total_{0}, churn_bad_{0};
  std::thread t_, t_churn_;
};

uint16_t ip_checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)~sum;
}

// 1000 client MACs 02:51:00:00:HH:LL, each sending `churn_frames` numbered
// UDP datagrams to the server per round, from c0 in one round and from c1 in
// the next (half of them start on each side), so every MAC moves every round.
class churner {
 public:
  churner(const e2e::netns &c0, const e2e::netns &c1, const uint8_t srv_mac[6]) {
    for (int side = 0; side < 2; side++) {
      e2e::ns_scope in(side ? c1 : c0);
      fd_[side] = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
      struct sockaddr_ll a = {};
      a.sll_family = AF_PACKET;
      a.sll_ifindex = (int)if_nametoindex("eth0");
      if (!in.ok() || fd_[side] < 0 || a.sll_ifindex == 0 || bind(fd_[side], (struct sockaddr *)&a, sizeof a) != 0)
        die("packet socket in the clients");
    }
    memcpy(dst_, srv_mac, 6);
    t_ = std::thread([this] { loop(); });
  }
  ~churner() {
    stop();
    close(fd_[0]);
    close(fd_[1]);
  }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  uint64_t sent() const { return sent_; }
  uint64_t errors() const { return errors_; }
  uint64_t rounds() const { return rounds_; }

 private:
  void frame(uint8_t *f, int mac, uint32_t round, uint16_t id) {
    memcpy(f, dst_, 6);
    const uint8_t src[6] = {0x02, 0x51, 0, 0, (uint8_t)(mac >> 8), (uint8_t)mac};
    memcpy(f + 6, src, 6);
    f[12] = 0x08, f[13] = 0x00;
    uint8_t *ip = f + 14;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    const uint16_t tot = 20 + 8 + 12;
    ip[2] = tot >> 8, ip[3] = tot & 0xff;
    ip[4] = id >> 8, ip[5] = id & 0xff;
    ip[8] = 64, ip[9] = IPPROTO_UDP;
    const uint8_t saddr[4] = {198, 51, 100, (uint8_t)(100 + mac % 100)}, daddr[4] = {198, 51, 100, 1};
    memcpy(ip + 12, saddr, 4);
    memcpy(ip + 16, daddr, 4);
    uint16_t c = ip_checksum(ip, 20);
    ip[10] = c >> 8, ip[11] = c & 0xff;
    uint8_t *udp = ip + 20;
    udp[0] = 0xc3, udp[1] = 0x50;  // source port 50000
    udp[2] = churn_port >> 8, udp[3] = churn_port & 0xff;
    udp[4] = 0, udp[5] = 8 + 12;
    udp[6] = udp[7] = 0;  // no UDP checksum (IPv4)
    const uint32_t w[3] = {churn_magic, (uint32_t)mac, round};
    memcpy(udp + 8, w, sizeof w);
  }
  void loop() {
    uint8_t f[60] = {};
    uint16_t id = 0;
    auto next = clk::now();
    for (uint32_t round = 0; !stop_; round++) {
      // The round's frames spread over its first half, in bursts of 50.
      for (int mac = 0; mac < churn_macs && !stop_; mac++) {
        int side = (int)((round + (uint32_t)mac) & 1);
        for (int k = 0; k < churn_frames; k++) {
          frame(f, mac, round, id++);
          if (send(fd_[side], f, sizeof f, 0) == (ssize_t)sizeof f) sent_++;
          else errors_++;
        }
        if (mac % 50 == 49) std::this_thread::sleep_for(churn_round / 2 / (churn_macs / 50));
      }
      rounds_++;
      // No catching up after a stall: rounds never come closer than the period.
      next = std::max(next + churn_round, clk::now());
      while (!stop_ && clk::now() < next) std::this_thread::sleep_for(10ms);
    }
  }

  int fd_[2] = {-1, -1};
  uint8_t dst_[6] = {};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, errors_{0}, rounds_{0};
  std::thread t_;
};

// Pings and a rate-limited TCP stream now and then, from c0 and c1 in turn.
class prober {
 public:
  explicit prober(e2e::site &s) : s_(s) {
    t_ = std::thread([this] { loop(); });
  }
  ~prober() { stop(); }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  int pings_sent = 0, pings_received = 0, tcp_runs = 0;
  std::vector<std::string> failures;
  std::vector<std::string> events;  // when each probe ran

 private:
  void loop() {
    auto t0 = clk::now();
    auto when = [&] {
      char b[32];
      snprintf(b, sizeof b, "%.1f", std::chrono::duration<double>(clk::now() - t0).count());
      return std::string(b);
    };
    for (int i = 0; !stop_; i++) {
      const e2e::netns &c = i % 2 ? s_.c1 : s_.c0;
      events.push_back("ping:" + c.label() + "@" + when());
      result r = c.run("ping -n -q -c 10 -i 0.1 -W 2 198.51.100.1", 30s);
      int tx = 0, rx = 0;
      size_t at = r.out.find(" packets transmitted, ");
      if (at != std::string::npos) {
        size_t line = r.out.rfind('\n', at);
        sscanf(r.out.c_str() + (line == std::string::npos ? 0 : line + 1), "%d packets transmitted, %d", &tx, &rx);
      }
      pings_sent += tx;
      pings_received += rx;
      if (tx == 0 || rx != tx) record("ping from " + c.label() + ": " + r.out);
      if (stop_) break;
      // A TCP stream of 2 s at 50 Mb/s, each way in turn.
      events.push_back(std::string(i / 2 % 2 ? "tcp<-" : "tcp->") + c.label() + "@" + when());
      // A server of its own for each stream (-1: it serves one test and
      // exits): a long-lived iperf3 server was once seen stuck after a test,
      // never listening again, which says nothing of the AP.
      iperf_ = std::make_unique<e2e::process>(
          s_.srv, std::vector<std::string>{"iperf3", "-s", "-1", "-p", std::to_string(iperf_port)});
      if (!e2e::wait_until([&] { return s_.srv.run("ss -ltn | grep -q :" + std::to_string(iperf_port)).ok(); })) {
        record("iperf3 server did not listen: " + iperf_->output());
        continue;
      }
      r = c.run("iperf3 -c 198.51.100.1 -p " + std::to_string(iperf_port) + " -t 2 -b 50M" + (i / 2 % 2 ? " -R" : "") +
                    " --repeating-payload",
                30s);
      tcp_runs++;
      if (!r.ok()) {
        // Its exit status (-1: it hung past the limit) and both ends' words.
        std::string srv = iperf_->output();
        if (srv.size() > 600) srv = "..." + srv.substr(srv.size() - 600);
        record("iperf3 from " + c.label() + (i / 2 % 2 ? " -R" : "") + " exit status " + std::to_string(r.status) +
               ": " + (r.out.empty() ? "(no output)" : r.out) + "\n      iperf3 server's last output: " + srv);
      }
      iperf_->stop(5s);
      for (int k = 0; k < 30 && !stop_; k++) std::this_thread::sleep_for(100ms);
    }
  }
  void record(const std::string &why) {
    std::lock_guard<std::mutex> g(mu_);
    failures.push_back(why);
  }

  e2e::site &s_;
  std::unique_ptr<e2e::process> iperf_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// The daemon's per-port counters (qelctl proc net/qel_vynad): port ->
// column -> value.
using port_table = std::map<std::string, std::map<std::string, uint64_t>>;
port_table port_counters(const std::string &text) {
  port_table t;
  std::istringstream in(text);
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> cols;
  std::istringstream h(header);
  for (std::string c; h >> c;) cols.push_back(c);
  while (std::getline(in, line)) {
    std::istringstream v(line);
    std::string port;
    if (!(v >> port)) continue;
    uint64_t x;
    for (size_t i = 1; i < cols.size() && v >> x; i++) t[port][cols[i]] = x;
  }
  return t;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) v.push_back(l);
  return v;
}

// The lines a soak may log: the daemon's start, the module's load and
// hooks, the upstream, and tunnels added, updated and deleted. Anything else
// (a refusal, a flap, a full table, a datapath warning) fails the soak.
const std::vector<std::regex> &expected_lines() {
  static const std::vector<std::regex> r = [] {
    std::vector<std::regex> v;
    for (const char *p : {
             R"(qel_vyna: module loaded \(unified ingress, timeout=\d+s\))",
             R"(qel_vyna: hooks initialized \(unified ingress\))",
             R"(qel_vyna: eth ingress hook registered on up0 \(mtu \d+\))",
             R"(qel_vyna: diag-anchor sourced from up0 \(([0-9a-f]{2}:){5}[0-9a-f]{2}\))",
             R"(qel_vyna: ingress hook registered on wlan[01]-v20 \(vlan 20, mtu \d+\))",
             R"(qel_vyna: wlan interface wlan[01]-v20 registered \(vlan 20\))",
             // At the start, before VLAN 20 has its tunnel.
             R"(qel_vyna: wlan[01]-v20 \(vlan 20\) unconfigured, traffic will be dropped)",
             R"(qel_vyna: ethernet interface set to up0)",
             R"(qel_vyna: tunnel (added|updated) vlan=\d+ encap=\d remote=192\.0\.2\.1 local_switch=\d)",
             R"(qel_vyna: tunnel deleted vlan=\d+)",
             R"(qel_vynad: .*)",
         })
      v.emplace_back(std::string(".*") + p + "\\s*");
    return v;
  }();
  return r;
}

bool expected(const std::string &line) {
  for (const std::regex &r : expected_lines())
    if (std::regex_match(line, r)) return true;
  return false;
}

void usage() {
  fprintf(stderr,
          "usage: e2e_soak [--minutes N] [--quick] [--load FRACTION] [--cpus N] [--daemon PATH] [--qelctl PATH]\n");
  exit(2);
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
      o.minutes = 1;
      o.warmup = 20;
      o.probe_window = 1;
    } else if (a == "--minutes") {
      o.minutes = atof(next().c_str());
      if (o.minutes <= 0) usage();
    } else if (a == "--load") {
      o.load = atof(next().c_str());
      if (o.load <= 0 || o.load > 1) usage();
    } else if (a == "--cpus") o.cpus = std::max(1, atoi(next().c_str()));
    else if (a == "--daemon") daemon_path = next();
    else if (a == "--qelctl") qelctl_path = next();
    else usage();
  }
  if (daemon_path.empty() || access(daemon_path.c_str(), X_OK) != 0) die("qel_vynad not found: " + daemon_path);
  if (qelctl_path.empty() || access(qelctl_path.c_str(), X_OK) != 0) die("qelctl not found: " + qelctl_path);
  signal(SIGPIPE, SIG_IGN);
  std::string why = e2e::netns_unavailable();
  if (!why.empty()) die(why);
  const double seconds = o.minutes * 60;
  o.warmup = std::min(o.warmup, seconds / 3);

  e2e::site s;
  std::string err = s.build();
  if (!err.empty()) die("site: " + err);
  // The gateway's second VXLAN device, VNI 21, in the same bridge: VLAN 20's
  // tunnel flips between the two and the server stays reachable through both.
  result r = s.gw.run(
      "ip link add vx21 type vxlan id 21 local 192.0.2.1 remote 192.0.2.2 dstport 4789 dev gw0 && "
      "ip link set vx21 master br20 && ip link set vx21 up");
  if (!r.ok()) die("gw: vx21: " + r.out);
  err = s.start_daemon({"--cpus", std::to_string(o.cpus)});
  if (!err.empty()) die(err);
  pid_t daemon = s.daemon->pid();
  auto qelctl = [&](const std::string &cmd) { return s.ap.run(qelctl_path + " -socket " + s.sock + " " + cmd); };
  for (const char *cmd : {"set upstream up0", "tunnel add vlan 20 vxlan remote 192.0.2.1 vni 20"}) {
    r = qelctl(cmd);
    if (!r.ok()) die(std::string("qelctl ") + cmd + ": " + r.out);
  }
  const uint32_t server = e2e::ip4(198, 51, 100, 1);
  if (!e2e::wait_until([&] { return s.c0.run("ping -n -c1 -W1 198.51.100.1").ok(); }, 20s, 50ms) ||
      !e2e::wait_until([&] { return s.c1.run("ping -n -c1 -W1 198.51.100.1").ok(); }, 20s, 50ms))
    die("the clients do not reach the server: " + s.daemon->output());
  uint8_t srv_mac[6];
  r = s.srv.run("ip -o link show eth0");
  size_t at = r.out.find("link/ether ");
  if (at == std::string::npos || sscanf(r.out.c_str() + at + 11, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &srv_mac[0],
                                        &srv_mac[1], &srv_mac[2], &srv_mac[3], &srv_mac[4], &srv_mac[5]) != 6)
    die("the server's MAC: " + r.out);

  // Capacity: 64-byte datagrams as fast as c0 sends them, counted as the
  // server's interface receives them (a socket sinks them).
  double capacity = 0;
  {
    int sink = udp_socket(s.srv, capacity_port);
    stream_sender flood(s.c0, server, capacity_port, 0);
    uint64_t base = dev_counters(s.srv.pid(), "eth0").value_or(devstat{}).rx;
    if (!e2e::wait_until([&] { return dev_counters(s.srv.pid(), "eth0").value_or(devstat{}).rx > base + 1000; }, 20s))
      die("the flood does not reach the server");
    uint64_t p0 = dev_counters(s.srv.pid(), "eth0")->rx;
    auto t0 = clk::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.probe_window));
    uint64_t p1 = dev_counters(s.srv.pid(), "eth0")->rx;
    capacity = double(p1 - p0) / std::chrono::duration<double>(clk::now() - t0).count();
    flood.stop();
    // The flood's backlog drains before the numbered stream starts: the
    // server's counter stands still.
    uint64_t last = ~0ull;
    e2e::wait_until(
        [&] {
          uint64_t now = dev_counters(s.srv.pid(), "eth0").value_or(devstat{}).rx;
          bool still = now == last;
          last = now;
          return still;
        },
        20s, 200ms);
    close(sink);
  }
  const double rate = capacity * o.load;
  printf("capacity %.0f pps (64-byte UDP c0 -> server); stream at %.0f%%: %.0f pps for %.0f s\n", capacity,
         o.load * 100, rate, seconds);
  fflush(stdout);

  const char *devs[][2] = {{"c0", "eth0"}, {"c1", "eth0"}, {"ap", "wlan0-v20"}, {"ap", "wlan1-v20"},
                           {"ap", "up0"},  {"gw", "gw0"},  {"srv", "eth0"}};
  auto holder = [&](const std::string &ns) {
    for (const e2e::netns *n : {&s.c0, &s.c1, &s.ap, &s.gw, &s.srv})
      if (n->label() == ns) return n->pid();
    return (pid_t)-1;
  };
  std::vector<devstat> before;
  for (auto &d : devs) before.push_back(dev_counters(holder(d[0]), d[1]).value_or(devstat{}));
  auto udp_counters = [&] { return s.srv.run("grep Udp: /proc/net/snmp").out; };
  const std::string udp_before = udp_counters();
  const port_table ports_before = port_counters(qelctl("proc net/qel_vynad").out);

  receiver rx(s.srv, (uint64_t)(rate * (seconds + 60)) + 1000000);
  auto stream = std::make_unique<stream_sender>(s.c0, server, stream_port, rate);
  auto churn = std::make_unique<churner>(s.c0, s.c1, srv_mac);
  auto probes = std::make_unique<prober>(s);

  struct sample {
    double t;
    long kb;
  };
  std::vector<sample> rss;
  std::vector<double> flip_at;  // seconds into the soak
  std::vector<std::string> failures;
  int flips = 0, other_adds = 0, other_dels = 0, cmd_failures = 0;
  int vni = 20;
  bool other_present[8] = {};
  const char *other_encap[] = {"vxlan", "geneve", "softgre"};
  auto t0 = clk::now();
  auto next_flip = t0 + flip_period, next_rss = t0;
  for (int step = 0;; step++) {
    auto now = clk::now();
    double t = std::chrono::duration<double>(now - t0).count();
    if (now >= next_rss) {
      rss.push_back({t, vm_rss_kb(daemon).value_or(-1)});
      next_rss += rss_period;
    }
    if (t >= seconds) break;
    if (now >= next_flip) {
      vni = vni == 20 ? 21 : 20;
      flip_at.push_back(t);
      r = qelctl("tunnel add vlan 20 vxlan remote 192.0.2.1 vni " + std::to_string(vni));
      flips++;
      if (!r.ok()) cmd_failures++, failures.push_back("flip to vni " + std::to_string(vni) + ": " + r.out);
      // Another VLAN's tunnel added or deleted, its encapsulation in turn.
      int k = flips % 8, vlan = 30 + k;
      std::string cmd = other_present[k]
                            ? "tunnel del vlan " + std::to_string(vlan)
                            : "tunnel add vlan " + std::to_string(vlan) + " " + other_encap[flips / 8 % 3] +
                                  " remote 192.0.2.1 " + (flips / 8 % 3 == 2 ? "key " : "vni ") + std::to_string(vlan);
      r = qelctl(cmd);
      if (!r.ok()) cmd_failures++, failures.push_back(cmd + ": " + r.out);
      else (other_present[k] ? other_dels : other_adds)++, other_present[k] = !other_present[k];
      next_flip += flip_period;
    }
    if (!s.daemon->running()) die("qel_vynad exited: " + s.daemon->output());
    std::this_thread::sleep_until(std::min(next_flip, next_rss));
  }

  probes->stop();
  churn->stop();
  stream->stop();
  const uint64_t sent = stream->sent(), churn_sent = churn->sent();
  // What is in flight arrives within moments; wait for it, not a fixed time.
  e2e::wait_until([&] { return rx.stream() + rx.duplicates() >= sent && rx.churn() >= churn_sent; }, 10s);
  std::this_thread::sleep_for(200ms);  // late duplicates, if any, are counted too
  std::vector<devstat> after;
  for (auto &d : devs) after.push_back(dev_counters(holder(d[0]), d[1]).value_or(devstat{}));

  // The logs: the daemon's output and the module's log ring.
  r = qelctl("dmesg");
  std::vector<std::string> log = lines(s.daemon->output());
  std::vector<std::string> ring = lines(r.out);
  if (!r.ok()) failures.push_back("qelctl dmesg: " + r.out);
  const std::string udp_after = udp_counters();
  const port_table ports_after = port_counters(qelctl("proc net/qel_vynad").out);
  std::string status = qelctl("-s status").out;
  std::string macs = qelctl("mac show").out;
  int mac_lines = (int)lines(macs).size() - 1;

  // The report.
  bool ok = true;
  auto check = [&](bool pass, const std::string &what) {
    printf("%s  %s\n", pass ? "ok  " : "FAIL", what.c_str());
    ok = ok && pass;
  };
  printf("\nsoak of %.1f min, qel_vynad --cpus %d\n", o.minutes, o.cpus);
  uint64_t missing = rx.stream_missing(sent);
  char b[512];
  snprintf(b, sizeof b,
           "stream: %" PRIu64 " datagrams sent at %.0f pps, %" PRIu64 " received, %" PRIu64 " lost, %" PRIu64
           " duplicated (send errors %" PRIu64 ")",
           sent, rate, rx.stream(), missing, rx.duplicates(), stream->errors());
  check(sent > 0 && missing == 0 && rx.duplicates() == 0 && rx.out_of_range() == 0, b);
  if (missing) {
    // Where the losses sit in time (a datagram's number over the rate is
    // when it was sent), beside the flips.
    printf("      lost runs (s into the soak: count):");
    for (auto [first, last] : rx.stream_gaps(sent, 20))
      printf(" %.3f:%" PRIu64, double(first) / rate, last - first + 1);
    printf("\n      flips at (s):");
    for (size_t i = 0; i < flip_at.size() && i < 20; i++) printf(" %.3f", flip_at[i]);
    printf("\n");
  }
  std::vector<uint64_t> per_mac = rx.churn_per_mac();
  int unseen = (int)std::count(per_mac.begin(), per_mac.end(), 0);
  snprintf(b, sizeof b,
           "churn: %d MACs, %" PRIu64 " rounds, %" PRIu64 " frames sent, %" PRIu64
           " received (%d MACs never seen, send errors %" PRIu64 ")",
           churn_macs, churn->rounds(), churn_sent, rx.churn(), unseen, churn->errors());
  check(churn_sent > 0 && rx.churn() == churn_sent && unseen == 0 && rx.churn_foreign() == 0, b);
  snprintf(b, sizeof b, "probes: %d/%d pings answered, %d TCP streams", probes->pings_received, probes->pings_sent,
           probes->tcp_runs);
  check(probes->failures.empty() && probes->pings_sent > 0, b);
  for (const std::string &f : probes->failures) printf("      %s\n", f.c_str());
  snprintf(b, sizeof b, "tunnels: %d flips of vlan 20 (vni 20 <-> 21), %d adds and %d deletes of vlans 30-37", flips,
           other_adds, other_dels);
  check(cmd_failures == 0 && flips > 0, b);
  for (const std::string &f : failures) printf("      %s\n", f.c_str());
  // RSS after the warm-up against the end.
  long warm = -1;
  for (const sample &x : rss)
    if (warm < 0 && x.t >= o.warmup - 1) warm = x.kb;
  long end = rss.empty() ? -1 : rss.back().kb, lo = end, hi = end;
  for (const sample &x : rss)
    if (x.t >= o.warmup - 1) lo = std::min(lo, x.kb), hi = std::max(hi, x.kb);
  snprintf(b, sizeof b, "rss: %ld kB after the %.0f s warm-up, %ld kB at the end (%+.1f%%; %ld..%ld kB since)", warm,
           o.warmup, end, warm > 0 ? 100.0 * double(end - warm) / double(warm) : 0.0, lo, hi);
  check(warm > 0 && end > 0 && std::abs(end - warm) * 20 <= warm, b);
  printf("      samples (s: kB):");
  for (const sample &x : rss) printf(" %.0f:%ld", x.t, x.kb);
  printf("\n");
  std::vector<std::string> odd;
  for (const std::string &l : log)
    if (!expected(l)) odd.push_back("daemon: " + l);
  for (const std::string &l : ring)
    if (!expected(l)) odd.push_back("dmesg: " + l);
  snprintf(b, sizeof b, "logs: %zu daemon lines, %zu dmesg lines, %zu unexpected", log.size(), ring.size(), odd.size());
  check(odd.empty() && !ring.empty(), b);
  for (size_t i = 0; i < odd.size() && i < 20; i++) printf("      %s\n", odd[i].c_str());
  printf("\nmac table: %d entries at the end\n", mac_lines);
  printf("interface counters over the soak (packets; drops):\n");
  for (size_t i = 0; i < after.size(); i++)
    printf("  %-3s %-10s rx %10" PRIu64 " (%" PRIu64 ")  tx %10" PRIu64 " (%" PRIu64 ")\n", devs[i][0], devs[i][1],
           after[i].rx - before[i].rx, after[i].rx_drop - before[i].rx_drop, after[i].tx - before[i].tx,
           after[i].tx_drop - before[i].tx_drop);
  printf("the daemon's ports over the soak (qelctl proc net/qel_vynad):\n  %-10s", "port");
  std::vector<std::string> cols;
  if (!ports_after.empty())
    for (auto &[c, v] : ports_after.begin()->second) cols.push_back(c);
  for (const std::string &c : cols) printf(" %12s", c.c_str());
  printf("\n");
  for (auto &[port, after_row] : ports_after) {
    printf("  %-10s", port.c_str());
    auto was = ports_before.find(port);
    for (const std::string &c : cols) {
      uint64_t base = 0;
      if (was != ports_before.end() && was->second.count(c)) base = was->second.at(c);
      printf(" %12" PRIu64, after_row.at(c) - base);
    }
    printf("\n");
  }
  printf("probes (s into the soak):");
  for (const std::string &e : probes->events) printf(" %s", e.c_str());
  printf("\n");
  // Over the soak only (the capacity flood's sink overflows by design).
  printf("server's UDP counters before and after the soak:\n%s%s", udp_before.c_str(), udp_after.c_str());
  printf("qelctl -s status:\n%s", status.c_str());
  printf("\n%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
