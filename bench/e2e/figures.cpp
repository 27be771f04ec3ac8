// End-to-end figures: ping latency and 64-byte packets per second from a
// client to the server, through qel_vynad and through the kernel's own data
// plane (a bridge and a VXLAN device in the AP namespace), on one site of
// namespaces (tests/e2e/site.h), interleaved A B A B ... in one run.
//
// Everything it makes is held by child processes that die with it (see
// tests/e2e/netns.h): an error, Ctrl-C or a kill leaves nothing behind.
// Not a test: it measures, and prints a table. Run it through bench/e2e/run.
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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef QEL_VYNAD_BUILT
#define QEL_VYNAD_BUILT ""
#endif

// The daemon site.h starts: the one built beside this program, or --daemon.
static std::string daemon_path = QEL_VYNAD_BUILT;
#define QEL_VYNAD_PATH daemon_path.c_str()

#include "e2e/site.h"
#include "qel_vyna_uapi.h"

namespace {

using namespace std::chrono_literals;
using e2e::ip4;
using e2e::msg;
using e2e::result;
using clk = std::chrono::steady_clock;

struct options {
  int rounds = 3;
  int pings = 1000;
  double ping_interval = 0.01;  // seconds
  double pps_window = 5;        // seconds
  int cpus = 2;
  std::string perf;  // perf.data path: the daemon recorded in the first pps window
};

// The server's UDP port for the packet flood; a socket is bound there so that
// the server's stack drops the flood at the socket instead of answering with
// port-unreachable errors that would cross the AP the other way.
constexpr uint16_t flood_port = 9999;
constexpr size_t flood_payload = 18;  // 14 + 20 + 8 + 18 + 4 (FCS) = 64 bytes on the wire

[[noreturn]] void die(const std::string &why) {
  fprintf(stderr, "e2e_figures: %s\n", why.c_str());
  exit(1);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A packet counter of dev as the namespace held by pid counts it: the
// received (rx) or the sent (tx) packets of /proc/net/dev.
enum class dir { rx, tx };
std::optional<uint64_t> packets(pid_t holder, const std::string &dev, dir d) {
  std::istringstream in(read_file("/proc/" + std::to_string(holder) + "/net/dev"));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != dev) continue;
    // rx: bytes packets errs drop fifo frame compressed multicast; then tx: bytes packets ...
    std::istringstream f(line.substr(colon + 1));
    uint64_t v[10] = {};
    for (uint64_t &x : v)
      if (!(f >> x)) return std::nullopt;
    return d == dir::rx ? v[1] : v[9];
  }
  return std::nullopt;
}

// utime + stime of pid, in seconds.
std::optional<double> cpu_seconds(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = s.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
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

// A sender in ns that floods dst:port with 18-byte UDP datagrams through
// sendmmsg until it is killed; it dies with this process.
class flood {
 public:
  flood(const e2e::netns &ns, uint32_t dst, uint16_t port) {
    pid_ = fork();
    if (pid_ != 0) return;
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
  ~flood() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  bool running() const { return pid_ > 0; }
  flood(const flood &) = delete;
  flood &operator=(const flood &) = delete;

 private:
  pid_t pid_ = -1;
};

// One data plane's figures from one round.
struct figures {
  double p50 = 0, p99 = 0;  // ms
  double pps = 0;
  double offered = 0;        // what the client's interface sent meanwhile, per second
  double cpu_per_mpkt = -1;  // daemon CPU seconds per million packets (qel_vynad only)
  size_t replies = 0;
};

class bench {
 public:
  explicit bench(options o) : o_(std::move(o)) {
    std::string why = e2e::netns_unavailable();
    if (!why.empty()) die(why);
    std::string err = s_.build();
    if (!err.empty()) die("site: " + err);
    // The flood's sink on the server (see flood_port).
    e2e::ns_scope in(s_.srv);
    sink_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(flood_port);
    if (!in.ok() || sink_ < 0 || bind(sink_, (struct sockaddr *)&a, sizeof a) != 0) die("server socket");
  }
  ~bench() {
    if (sink_ >= 0) close(sink_);
  }

  figures daemon_round(bool first) {
    std::string err = s_.start_daemon({"--cpus", std::to_string(o_.cpus)});
    if (!err.empty()) die(err);
    auto c = s_.connect();
    if (!c->connected()) die("control socket: " + std::to_string(c->connect_error()));
    uint16_t fam = c->resolve("qel_vyna");
    if (!fam) die("the qel_vyna family is not registered");
    auto req = [&](uint8_t cmd) { return msg(fam).seq(c->next_seq()).ack().genl(cmd); };
    if (int e = c->call(req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "up0")); e != 0)
      die("SET_ETH up0: " + std::to_string(e));
    if (int e = c->call(req(QEL_CMD_ADD_TUNNEL)
                            .u16(QEL_ATTR_VLAN_ID, 20)
                            .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VXLAN)
                            .u32(QEL_ATTR_REMOTE_IP, ip4(192, 0, 2, 1))
                            .u32(QEL_ATTR_TUNNEL_KEY, 20));
        e != 0)
      die("ADD_TUNNEL vlan 20: " + std::to_string(e));
    figures f = measure(s_.daemon->pid(), first && !o_.perf.empty());
    int st = s_.daemon->stop(10s);
    if (st != 0) die("qel_vynad exited " + std::to_string(st) + ": " + s_.daemon->output());
    s_.daemon.reset();
    return f;
  }

  figures kernel_round() {
    const char *up =
        "ip link add br20 type bridge && "
        "ip link add vx20 type vxlan id 20 local 192.0.2.2 remote 192.0.2.1 dstport 4789 dev up0 && "
        "ip link set wlan0-v20 master br20 && ip link set wlan1-v20 master br20 && ip link set vx20 master br20 && "
        "ip link set vx20 up && ip link set br20 up";
    result r = s_.ap.run(up);
    if (!r.ok()) die(std::string("ap: ") + up + ": " + r.out);
    figures f = measure(0, false);
    r = s_.ap.run("ip link del vx20 && ip link del br20");
    if (!r.ok()) die("ap: removing the bridge: " + r.out);
    return f;
  }

 private:
  figures measure(pid_t daemon, bool record) {
    figures f;
    const std::string srv = "198.51.100.1";
    if (!e2e::wait_until([&] { return s_.c0.run("ping -n -c1 -W1 " + srv).ok(); }, 20s, 50ms))
      die("the client does not reach the server: " + (s_.daemon ? s_.daemon->output() : s_.c0.run("ip neigh").out));

    char iv[32];
    snprintf(iv, sizeof iv, "%.3f", o_.ping_interval);
    result r = s_.c0.run("ping -n -W1 -i " + std::string(iv) + " -c " + std::to_string(o_.pings) + " " + srv,
                         std::chrono::seconds(60 + (int)(o_.pings * o_.ping_interval * 2)));
    std::vector<double> ms = rtts(r.out);
    if (ms.empty()) die("ping gave no replies: " + r.out);
    f.replies = ms.size();
    f.p50 = percentile(ms, 0.50);
    f.p99 = percentile(ms, 0.99);

    flood sender(s_.c0, ip4(198, 51, 100, 1), flood_port);
    if (!sender.running()) die("fork");
    auto received = [&] { return packets(s_.srv.pid(), "eth0", dir::rx); };
    auto sent = [&] { return packets(s_.c0.pid(), "eth0", dir::tx); };
    std::optional<uint64_t> start = received();
    if (!start) die("no eth0 counters on the server");
    // The flood is flowing once the server's counter moves well past what the
    // ARP and the last pings account for.
    if (!e2e::wait_until([&] { return received().value_or(0) > *start + 1000; }, 20s))
      die("the flood does not reach the server");

    std::unique_ptr<e2e::process> perf;
    if (record) {
      perf = std::make_unique<e2e::process>(
          s_.ap, std::vector<std::string>{"perf", "record", "-q", "-g", "-o", o_.perf, "-p", std::to_string(daemon)});
    }
    uint64_t p0 = received().value_or(0), s0 = sent().value_or(0);
    double c0 = daemon ? cpu_seconds(daemon).value_or(0) : 0;
    auto t0 = clk::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o_.pps_window));
    uint64_t p1 = received().value_or(0), s1 = sent().value_or(0);
    double c1 = daemon ? cpu_seconds(daemon).value_or(0) : 0;
    auto t1 = clk::now();
    if (perf) {
      // perf ends its record on SIGINT; its exit status then tells nothing.
      perf->stop(30s, SIGINT);
      struct stat st;
      if (stat(o_.perf.c_str(), &st) != 0 || st.st_size == 0)
        fprintf(stderr, "e2e_figures: perf record wrote nothing: %s\n", perf->output().c_str());
    }
    double secs = std::chrono::duration<double>(t1 - t0).count();
    f.pps = double(p1 - p0) / secs;
    f.offered = double(s1 - s0) / secs;
    if (daemon && p1 > p0) f.cpu_per_mpkt = (c1 - c0) / (double(p1 - p0) / 1e6);
    return f;
  }

  options o_;
  e2e::site s_;
  int sink_ = -1;
};

void usage() {
  fprintf(stderr,
          "usage: e2e_figures [--quick] [--rounds N] [--pings N] [--window SECONDS] [--cpus N]\n"
          "                   [--daemon PATH] [--perf FILE]\n");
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
      o.pings = 200;
      o.pps_window = 1;
    } else if (a == "--rounds") o.rounds = std::max(1, atoi(next().c_str()));
    else if (a == "--pings") o.pings = std::max(1, atoi(next().c_str()));
    else if (a == "--window") o.pps_window = std::max(0.1, atof(next().c_str()));
    else if (a == "--cpus") o.cpus = std::max(1, atoi(next().c_str()));
    else if (a == "--daemon") daemon_path = next();
    else if (a == "--perf") o.perf = next();
    else usage();
  }
  if (daemon_path.empty() || access(daemon_path.c_str(), X_OK) != 0) die("qel_vynad not found: " + daemon_path);
  // Ctrl-C and SIGTERM end the run through the normal exit: the children
  // holding namespaces die with this process in any case.
  signal(SIGPIPE, SIG_IGN);

  bench b(o);
  std::vector<figures> a, k;
  for (int r = 0; r < o.rounds; r++) {
    a.push_back(b.daemon_round(r == 0));
    fprintf(stderr,
            "round %d qel_vynad: p50 %.3f ms p99 %.3f ms (%zu replies), %.0f pps of %.0f sent, %.3f CPU s/Mpkt\n",
            r + 1, a.back().p50, a.back().p99, a.back().replies, a.back().pps, a.back().offered, a.back().cpu_per_mpkt);
    k.push_back(b.kernel_round());
    fprintf(stderr, "round %d kernel:    p50 %.3f ms p99 %.3f ms (%zu replies), %.0f pps of %.0f sent\n", r + 1,
            k.back().p50, k.back().p99, k.back().replies, k.back().pps, k.back().offered);
  }

  auto med = [](const std::vector<figures> &v, double figures::*field) {
    std::vector<double> x;
    for (const figures &f : v) x.push_back(f.*field);
    return median(x);
  };
  printf(
      "\nmedian of %d interleaved rounds; %d pings at %.0f ms; %.1f s windows of 64-byte UDP frames; "
      "qel_vynad --cpus %d\n\n",
      o.rounds, o.pings, o.ping_interval * 1000, o.pps_window, o.cpus);
  printf("%-30s %14s %14s %10s\n", "client -> server", "(a) qel_vynad", "(b) kernel", "a/b");
  auto row = [&](const char *name, double figures::*field, const char *fmt) {
    double va = med(a, field), vb = med(k, field);
    char sa[32], sb[32];
    snprintf(sa, sizeof sa, fmt, va);
    snprintf(sb, sizeof sb, fmt, vb);
    printf("%-30s %14s %14s %10.2f\n", name, sa, sb, vb > 0 ? va / vb : 0.0);
  };
  row("ping RTT p50 (ms)", &figures::p50, "%.3f");
  row("ping RTT p99 (ms)", &figures::p99, "%.3f");
  row("64-byte UDP (packets/s)", &figures::pps, "%.0f");
  row("  offered by the client (/s)", &figures::offered, "%.0f");
  printf("%-30s %14.3f\n", "qel_vynad CPU s per Mpkt", med(a, &figures::cpu_per_mpkt));
  if (!o.perf.empty()) printf("\nperf record of qel_vynad's first pps window: %s\n", o.perf.c_str());
  return 0;
}
