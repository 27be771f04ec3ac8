// The end-to-end site: an access point running qel_vynad between two
// clients and a gateway, each in a namespace of its own.
//
//   c0: eth0 198.51.100.10 ── wlan0-v20 ┐
//                                        ├ ap: qel_vynad, up0 192.0.2.2 ── gw0 192.0.2.1 :gw
//   c1: eth0 198.51.100.11 ── wlan1-v20 ┘                                  vx20 (VXLAN VNI 20, to 192.0.2.2)
//                                                                           br20 ── srv0 ── eth0 198.51.100.1 :srv
//
// Clients keep the veth defaults (checksum and segmentation offloads on).
// The gateway's side of the tunnel has the VXLAN device's MTU, 1450.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/ctl.h"
#include "e2e/netns.h"
#include "qel_vyna_uapi.h"

#ifndef QEL_VYNAD_PATH
#define QEL_VYNAD_PATH ""
#endif

namespace e2e {

inline uint32_t ip4(int a, int b, int c, int d) {
  return (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | (uint32_t)d;
}

struct site {
  netns c0{"c0"}, c1{"c1"}, ap{"ap"}, gw{"gw"}, srv{"srv"};
  std::unique_ptr<process> daemon;
  std::string sock = "qel_e2e_" + std::to_string(getpid());

  // Builds the links and addresses; "" or what failed.
  std::string build() {
    for (const netns *n : {&c0, &c1, &ap, &gw, &srv})
      if (!n->valid()) return "namespace " + n->label() + " could not be made";
    if (!veth(c0, "eth0", ap, "wlan0-v20") || !veth(c1, "eth0", ap, "wlan1-v20") || !veth(ap, "up0", gw, "gw0") ||
        !veth(gw, "srv0", srv, "eth0"))
      return "veth pairs could not be made";
    const std::pair<const netns *, std::string> steps[] = {
        {&c0, "ip addr add 198.51.100.10/24 dev eth0 && ip link set eth0 up"},
        {&c1, "ip addr add 198.51.100.11/24 dev eth0 && ip link set eth0 up"},
        {&srv, "ip link set eth0 mtu 1450 && ip addr add 198.51.100.1/24 dev eth0 && ip link set eth0 up"},
        {&ap,
         "ip link set wlan0-v20 up && ip link set wlan1-v20 up && ip addr add 192.0.2.2/24 dev up0 && "
         "ip link set up0 up"},
        {&gw,
         "ip addr add 192.0.2.1/24 dev gw0 && ip link set gw0 up && "
         "ip link add vx20 type vxlan id 20 local 192.0.2.1 remote 192.0.2.2 dstport 4789 dev gw0 && "
         "ip link add br20 type bridge && "
         "ip link set srv0 mtu 1450 && ip link set vx20 master br20 && ip link set srv0 master br20 && "
         "ip link set vx20 up && ip link set srv0 up && ip link set br20 up"},
    };
    for (const auto &[ns, cmd] : steps) {
      result r = ns->run(cmd);
      if (!r.ok()) return ns->label() + ": " + cmd + ": " + r.out;
    }
    return "";
  }

  // Starts qel_vynad in the AP namespace and waits until it is ready.
  std::string start_daemon(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {QEL_VYNAD_PATH, "--socket", sock, "--cpus", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    daemon = std::make_unique<process>(ap, argv);
    if (!wait_until([&] { return daemon->output_has("qel_vynad: ready") || !daemon->running(); },
                    std::chrono::seconds(20)))
      return "qel_vynad did not become ready: " + daemon->output();
    if (!daemon->running()) return "qel_vynad exited: " + daemon->output();
    return "";
  }

  std::unique_ptr<ctl> connect() { return std::make_unique<ctl>(ap, sock); }
};

// A fixture with the site built and the daemon started; the test's own
// control connection is `c`, the module family's id `fam`.
class with_site : public ::testing::Test {
 protected:
  std::unique_ptr<site> s;
  std::unique_ptr<ctl> c;
  uint16_t fam = 0;

  virtual std::vector<std::string> daemon_args() { return {}; }

  void SetUp() override {
    std::string why = netns_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(*QEL_VYNAD_PATH) << "built without qel_vynad";
    s = std::make_unique<site>();
    std::string err = s->build();
    ASSERT_EQ(err, "");
    err = s->start_daemon(daemon_args());
    ASSERT_EQ(err, "");
    c = s->connect();
    ASSERT_TRUE(c->connected()) << c->connect_error();
    fam = c->resolve("qel_vyna");
    ASSERT_NE(fam, 0);
  }
  void TearDown() override {
    if (s && s->daemon && HasFailure()) fprintf(stderr, "--- qel_vynad said:\n%s\n", s->daemon->output().c_str());
  }

  msg req(uint8_t cmd) { return msg(fam).seq(c->next_seq()).ack().genl(cmd); }
  // ADD_TUNNEL as bytes: VLAN, encapsulation, gateway (host order), key.
  msg add_tunnel(uint16_t vlan, uint8_t encap, uint32_t remote, uint32_t key) {
    return req(QEL_CMD_ADD_TUNNEL)
        .u16(QEL_ATTR_VLAN_ID, vlan)
        .u8(QEL_ATTR_ENCAP_TYPE, encap)
        .u32(QEL_ATTR_REMOTE_IP, remote)
        .u32(QEL_ATTR_TUNNEL_KEY, key);
  }

  // The upstream and a VXLAN tunnel for VLAN 20 toward the gateway, set as
  // an operator sets them: with qelctl (built with the suite), else with the
  // requests themselves.
  void configure_vxlan() {
#ifdef QELCTL_PATH
    for (const char *cmd : {"set upstream up0", "tunnel add vlan 20 vxlan remote 192.0.2.1 vni 20"}) {
      result r = s->ap.run(std::string(QELCTL_PATH) + " -socket " + s->sock + " " + cmd);
      ASSERT_TRUE(r.ok()) << "qelctl " << cmd << ": " << r.out;
    }
#else
    ASSERT_EQ(c->call(req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "up0")), 0);
    ASSERT_EQ(c->call(add_tunnel(20, QEL_ENCAP_VXLAN, ip4(192, 0, 2, 1), 20)), 0);
#endif
  }

  std::vector<message> status() { return c->ask(msg(fam).seq(c->next_seq()).genl(QEL_CMD_GET_STATUS)); }
  uint64_t status_u64(uint16_t attr) {
    auto r = status();
    if (r.size() != 1) return ~0ull;
    auto a = r[0].find(attr);
    return a ? (a->payload.size() == 8 ? a->u64() : a->u32()) : ~0ull;
  }
};

}  // namespace e2e
