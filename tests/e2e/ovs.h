// A private Open vSwitch for end-to-end tests: ovsdb-server and ovs-vswitchd
// (userspace datapath, no kernel module) run inside one of the test's
// namespaces as children of the test, not daemonized, so they die with it
// however it ends. Their database, sockets and logs live in a directory of
// their own under the temporary directory, removed when the switch goes out
// of scope; one left behind by a killed test (its owner's pid no longer
// running) is removed by the next switch made on this machine.
//
//   e2e::ovs sw(gw);
//   ASSERT_EQ(sw.start(), "");
//   ASSERT_TRUE(sw.vsctl("add-br br0 -- set bridge br0 datapath_type=netdev").ok());
//
// Bridges must be datapath_type=netdev. Its ports read their interfaces with
// AF_PACKET: keep the namespace's own stack off them with an nftables
// ingress drop chain (add_port_guard), as the kernel would otherwise answer
// ARP for them and send unreachables of its own.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e/netns.h"

namespace e2e {

// Why Open vSwitch cannot be used here ("" when it can): cases skip with it.
inline std::string ovs_unavailable() {
  for (const char *prog : {"/usr/sbin/ovs-vswitchd", "/usr/sbin/ovsdb-server", "/usr/bin/ovs-vsctl",
                           "/usr/bin/ovsdb-tool", "/usr/bin/ovs-appctl", "/usr/bin/ovs-ofctl"})
    if (access(prog, X_OK) != 0)
      return std::string("Open vSwitch is not installed (Debian package openvswitch-switch): no ") + prog;
  if (access("/usr/share/openvswitch/vswitch.ovsschema", R_OK) != 0)
    return "Open vSwitch's schema is missing (Debian package openvswitch-switch)";
  return "";
}

class ovs {
 public:
  explicit ovs(const netns &ns) : ns_(ns) {
    remove_stale();
    static int serial = 0;
    const char *tmp = getenv("TMPDIR");
    dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel_ovs_" + std::to_string(getpid()) + "_" +
           std::to_string(serial++);
  }
  ~ovs() {
    // vswitchd first: it holds the database open.
    vswitchd_.reset();
    dbserver_.reset();
    remove_tree(dir_);
  }
  ovs(const ovs &) = delete;
  ovs &operator=(const ovs &) = delete;

  // Creates the database and starts both daemons; "" or what failed.
  std::string start() {
    std::string why = ovs_unavailable();
    if (!why.empty()) return why;
    remove_tree(dir_);
    for (const char *sub : {"", "/run", "/log", "/db", "/etc"})
      if (mkdir((dir_ + sub).c_str(), 0700) != 0) return "mkdir " + dir_ + sub + ": " + strerror(errno);
    result r = ns_.exec({"ovsdb-tool", "create", dir_ + "/db/conf.db", "/usr/share/openvswitch/vswitch.ovsschema"});
    if (!r.ok()) return "ovsdb-tool create: " + r.out;
    std::vector<std::string> env = environment();
    dbserver_ = std::make_unique<process>(
        ns_,
        std::vector<std::string>{"ovsdb-server", dir_ + "/db/conf.db", "--remote=punix:" + db(),
                                 "--unixctl=" + dir_ + "/run/ovsdb-server.ctl",
                                 "--log-file=" + dir_ + "/log/ovsdb-server.log", "-vconsole:off", "--no-chdir"},
        env);
    if (!wait_until([&] { return exists(db()) || !dbserver_->running(); }, std::chrono::seconds(20)) ||
        !dbserver_->running())
      return "ovsdb-server did not start: " + dbserver_->output() + log("ovsdb-server");
    r = vsctl("--no-wait init");
    if (!r.ok()) return "ovs-vsctl init: " + r.out;
    vswitchd_ = std::make_unique<process>(
        ns_,
        std::vector<std::string>{"ovs-vswitchd", "unix:" + db(), "--unixctl=" + ctl(),
                                 "--log-file=" + dir_ + "/log/ovs-vswitchd.log", "-vconsole:off", "--no-chdir"},
        env);
    if (!wait_until([&] { return exists(ctl()) || !vswitchd_->running(); }, std::chrono::seconds(20)) ||
        !vswitchd_->running())
      return "ovs-vswitchd did not start: " + vswitchd_->output() + log("ovs-vswitchd");
    // The first reconfiguration done: vsctl calls that wait for it work.
    r = vsctl("set open_vswitch . other_config:qel-started=1");
    if (!r.ok()) return "ovs-vswitchd does not answer: " + r.out + log("ovs-vswitchd");
    return "";
  }

  // ovs-vsctl against this switch; it waits until ovs-vswitchd has applied
  // the change (unless args start with --no-wait). args is shell words.
  result vsctl(const std::string &args, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return tool("ovs-vsctl --timeout=20 --db=unix:" + db() + " " + args, limit);
  }
  // ovs-ofctl (it finds the bridge's management socket in the run directory).
  result ofctl(const std::string &args) const { return tool("ovs-ofctl " + args); }
  // ovs-appctl to ovs-vswitchd.
  result appctl(const std::string &args) const { return tool("ovs-appctl -t " + ctl() + " " + args); }

  // An internal port's interface is a tap device ovs-vswitchd makes; it
  // exists some time after vsctl returns. Waits for it.
  bool wait_interface(const std::string &ifname, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until([&] { return ns_.run("ip link show " + ifname + " >/dev/null 2>&1").ok(); }, limit,
                      std::chrono::milliseconds(20));
  }

  // Keeps the namespace's own stack off the interfaces ports read (frames
  // still reach OVS's AF_PACKET sockets, bound to every protocol).
  result add_port_guard(const std::vector<std::string> &ifnames) const {
    std::string nft = "table netdev qel_ovs_ports {\n";
    for (const std::string &i : ifnames)
      nft += "  chain in_" + i + " { type filter hook ingress device \"" + i + "\" priority 0; policy drop; }\n";
    nft += "}\n";
    return ns_.run("nft -f - <<'EOF'\n" + nft + "EOF");
  }

  // The last lines of ovs-vswitchd's log, for a failure message.
  std::string log(const std::string &daemon = "ovs-vswitchd") const {
    result r = ns_.run("tail -n 40 " + dir_ + "/log/" + daemon + ".log 2>/dev/null");
    return "\n--- " + daemon + ".log:\n" + r.out;
  }

  const std::string &dir() const { return dir_; }
  pid_t vswitchd_pid() const { return vswitchd_ ? vswitchd_->pid() : -1; }

 private:
  std::string db() const { return dir_ + "/run/db.sock"; }
  std::string ctl() const { return dir_ + "/run/ovs-vswitchd.ctl"; }
  std::vector<std::string> environment() const {
    return {"OVS_RUNDIR=" + dir_ + "/run", "OVS_LOGDIR=" + dir_ + "/log", "OVS_DBDIR=" + dir_ + "/db",
            "OVS_SYSCONFDIR=" + dir_ + "/etc", "OVS_PKGDATADIR=/usr/share/openvswitch"};
  }
  result tool(const std::string &cmd, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::string envs;
    for (const std::string &e : environment()) envs += e + " ";
    return ns_.run("env " + envs + cmd, limit);
  }
  static bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  static void remove_tree(const std::string &path) {
    if (path.empty()) return;
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  // Directories of switches whose test process is gone.
  static void remove_stale() {
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    DIR *d = opendir(base.c_str());
    if (!d) return;
    std::vector<std::string> gone;
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("qel_ovs_", 0) != 0) continue;
      long pid = strtol(name.c_str() + 8, nullptr, 10);
      if (pid <= 0 || pid == getpid()) continue;
      if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) gone.push_back(base + "/" + name);
    }
    closedir(d);
    for (const std::string &g : gone) remove_tree(g);
  }

  const netns &ns_;
  std::string dir_;
  std::unique_ptr<process> dbserver_, vswitchd_;
};

}  // namespace e2e
