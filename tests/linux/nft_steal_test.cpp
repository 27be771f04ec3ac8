// The steal table: its rule text for a table of configurations (golden
// strings), the same rule as a predicate over packets, and the table in a
// real private namespace (root; skipped otherwise): it lives exactly as
// long as its context, a stale one is replaced, applying replaces the rule
// set in one transaction (or changes nothing), and what it drops still
// reaches an ETH_P_ALL AF_PACKET socket while the host's stack never sees it.
#include <gtest/gtest.h>

#include <poll.h>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/skbuff.h"
#include "pkt_netns.h"
#include "qel_linux/nft_steal.h"
#include "qel_linux/pkt_io.h"
#include "sim/frame.h"

namespace {

namespace fr = sim::frame;
using qel_linux::nft_steal_config;
using qel_linux::nft_steal_pkt;

// The first two serve as gateways in the configurations below. kOther is in none of them, so
// packets from it show that the source address decides, not the protocol alone.
constexpr std::uint32_t kGw = fr::ip4("192.0.2.1");
constexpr std::uint32_t kGw2 = fr::ip4("198.51.100.9");
constexpr std::uint32_t kOther = fr::ip4("192.0.2.3");

// The whole chain expected for a stolen client: one drop without a condition. It is compared byte
// for byte, tabs included, so a change in the generator's layout has to be made here too.
std::string chain_client(const std::string &dev) {
  return "\tchain in_" + dev + " {\n\t\ttype filter hook ingress device \"" + dev +
         "\" priority -500; policy accept;\n\t\tdrop\n\t}\n";
}

// One configuration with the return value and the exact text it must give. Rows with an error
// expect an empty text.
struct text_case {
  std::string name;
  nft_steal_config cfg;
  int err;
  std::string text;
};
// gtest prints a failing parameter through this; without it the message would show the struct's
// raw bytes.
std::ostream &operator<<(std::ostream &o, const text_case &c) { return o << c.name; }

class nft_text : public ::testing::TestWithParam<text_case> {};

TEST_P(nft_text, rule_set_text) {
  const text_case &c = GetParam();
  // Not empty on purpose: the function has to replace what the string held, not append to it, and
  // has to clear it when it refuses a configuration.
  std::string text = "stale";
  EXPECT_EQ(qel_linux::nft_steal_ruleset(c.cfg, &text), c.err);
  EXPECT_EQ(text, c.text);
}

// The upstream chain for two gateways. The last rule is needed because only a datagram's first
// fragment carries the UDP header, so the port rules cannot match the later ones. Its mask 0x3fff
// takes in the more-fragments bit (0x2000) and the 13 offset bits (0x1fff) but not don't-fragment
// (0x4000).
const std::string kUpstreamTwoGateways =
    "\tchain in_eth0 {\n"
    "\t\ttype filter hook ingress device \"eth0\" priority -500; policy accept;\n"
    "\t\tip saddr { 192.0.2.1, 198.51.100.9 } ip protocol gre drop\n"
    "\t\tip saddr { 192.0.2.1, 198.51.100.9 } udp dport { 4789, 6081 } drop\n"
    "\t\tip saddr { 192.0.2.1, 198.51.100.9 } udp sport { 4789, 6081 } drop\n"
    "\t\tip saddr { 192.0.2.1, 198.51.100.9 } ip frag-off & 0x3fff != 0 drop\n"
    "\t}\n";

INSTANTIATE_TEST_SUITE_P(
    cases, nft_text,
    ::testing::Values(text_case{"empty", {"qel_vyna", {}, {}, {}}, 0, "table netdev qel_vyna {\n\tflags owner\n}\n"},
                      text_case{"one_client",
                                {"qel_vyna", {{"wlan0-v20", 5}}, {}, {}},
                                0,
                                "table netdev qel_vyna {\n\tflags owner\n" + chain_client("wlan0-v20") + "}\n"},
                      text_case{"clients_and_upstream",
                                {"t1", {{"wlan0-v20", 5}, {"wlan1.7", 6}}, {"eth0", 2}, {kGw2, kGw, kGw2}},
                                0,
                                "table netdev t1 {\n\tflags owner\n" + chain_client("wlan0-v20") +
                                    chain_client("wlan1.7") + kUpstreamTwoGateways + "}\n"},
                      text_case{"one_gateway",
                                {"t1", {}, {"eth0", 2}, {kGw}},
                                0,
                                "table netdev t1 {\n\tflags owner\n\tchain in_eth0 {\n"
                                "\t\ttype filter hook ingress device \"eth0\" priority -500; policy accept;\n"
                                "\t\tip saddr { 192.0.2.1 } ip protocol gre drop\n"
                                "\t\tip saddr { 192.0.2.1 } udp dport { 4789, 6081 } drop\n"
                                "\t\tip saddr { 192.0.2.1 } udp sport { 4789, 6081 } drop\n"
                                "\t\tip saddr { 192.0.2.1 } ip frag-off & 0x3fff != 0 drop\n\t}\n}\n"},
                      // No gateway: nothing on the upstream is stolen.
                      text_case{"upstream_without_gateways",
                                {"t1", {{"wlan0", 3}}, {"eth0", 2}, {}},
                                0,
                                "table netdev t1 {\n\tflags owner\n" + chain_client("wlan0") + "}\n"},
                      // A device once; an upstream that is also a stolen client drops everything.
                      text_case{
                          "duplicates_once",
                          {"t1", {{"wlan0", 3}, {"eth0", 2}, {"wlan0", 3}}, {"eth0", 2}, {kGw}},
                          0,
                          "table netdev t1 {\n\tflags owner\n" + chain_client("wlan0") + chain_client("eth0") + "}\n"},
                      text_case{"longest_device_name",
                                {"t1", {{"abcdefghijklmno", 3}}, {}, {}},
                                0,
                                "table netdev t1 {\n\tflags owner\n" + chain_client("abcdefghijklmno") + "}\n"},
                      text_case{"device_name_too_long", {"t1", {{"abcdefghijklmnop", 3}}, {}, {}}, -EINVAL, ""},
                      text_case{"device_name_with_a_quote", {"t1", {{"wl\"an", 3}}, {}, {}}, -EINVAL, ""},
                      text_case{"device_name_with_a_space", {"t1", {}, {"et h0", 2}, {kGw}}, -EINVAL, ""},
                      text_case{"empty_device_name", {"t1", {{"", 3}}, {}, {}}, -EINVAL, ""},
                      text_case{"table_name_with_a_brace", {"t1}", {}, {}, {}}, -EINVAL, ""},
                      text_case{"empty_table_name", {"", {}, {}, {}}, -EINVAL, ""}),
    [](const auto &info) { return info.param.name; });

// --- the predicate

nft_steal_pkt ip(std::uint32_t saddr, std::uint8_t proto, std::uint16_t frag_off = 0, std::uint16_t sport = 0,
                 std::uint16_t dport = 0) {
  nft_steal_pkt p;
  // Fields that a case does not name stay 0, so a GRE or ICMP packet has no ports, and one without
  // frag_off is a whole datagram.
  p.ipv4 = true;
  p.saddr = saddr;
  p.protocol = proto;
  p.frag_off = frag_off;
  p.sport = sport;
  p.dport = dport;
  return p;
}

// A packet arriving on dev, and whether the rule set must drop it.
struct drop_case {
  std::string name;
  std::string dev;
  nft_steal_pkt pkt;
  bool drops;
};
std::ostream &operator<<(std::ostream &o, const drop_case &c) { return o << c.name; }

class nft_drops : public ::testing::TestWithParam<drop_case> {};

TEST_P(nft_drops, predicate) {
  // The same configuration for each case: wlan0 is a client and eth0 the upstream with two
  // gateways. eth1 is neither, so even GRE from a gateway passes there.
  const nft_steal_config cfg{"t1", {{"wlan0", 3}}, {"eth0", 2}, {kGw, kGw2}};
  const drop_case &c = GetParam();
  EXPECT_EQ(qel_linux::nft_steal_drops(cfg, c.dev, c.pkt), c.drops);
}

// Flag bits of the IPv4 fragment field in host byte order; the low 13 bits hold the offset in
// units of 8 bytes.
constexpr std::uint16_t DF = 0x4000, MF = 0x2000;
// These cases follow the rule text above, so a change to the rules has to reach both. The last
// fragment has MF clear and is known by its offset alone: 185 units are 1480 bytes, and 185 &
// 0x3fff is not 0. With DF alone the mask gives 0x4000 & 0x3fff = 0, so an unfragmented ICMP
// packet passes. TCP to port 4789 passes too, as the port rules are for UDP only.
INSTANTIATE_TEST_SUITE_P(cases, nft_drops,
                         ::testing::Values(drop_case{"client_anything", "wlan0", nft_steal_pkt{}, true},
                                           drop_case{"client_ipv4", "wlan0", ip(kOther, 1), true},
                                           drop_case{"gre_from_gateway", "eth0", ip(kGw, 47), true},
                                           drop_case{"gre_from_second_gateway", "eth0", ip(kGw2, 47, DF), true},
                                           drop_case{"gre_from_other", "eth0", ip(kOther, 47), false},
                                           drop_case{"vxlan_to", "eth0", ip(kGw, 17, 0, 40000, 4789), true},
                                           drop_case{"geneve_to", "eth0", ip(kGw, 17, 0, 40000, 6081), true},
                                           drop_case{"vxlan_from", "eth0", ip(kGw, 17, 0, 4789, 40000), true},
                                           drop_case{"geneve_from", "eth0", ip(kGw, 17, 0, 6081, 40000), true},
                                           drop_case{"other_udp", "eth0", ip(kGw, 17, DF, 40000, 53), false},
                                           drop_case{"tcp_to_4789", "eth0", ip(kGw, 6, 0, 40000, 4789), false},
                                           drop_case{"vxlan_from_other", "eth0", ip(kOther, 17, 0, 40000, 4789), false},
                                           drop_case{"first_fragment", "eth0", ip(kGw, 1, MF), true},
                                           drop_case{"last_fragment", "eth0", ip(kGw, 1, 185), true},
                                           drop_case{"middle_fragment_df_clear", "eth0", ip(kGw, 17, MF | 1), true},
                                           drop_case{"df_only_is_no_fragment", "eth0", ip(kGw, 1, DF), false},
                                           drop_case{"fragment_from_other", "eth0", ip(kOther, 17, MF), false},
                                           drop_case{"icmp_from_gateway", "eth0", ip(kGw, 1), false},
                                           drop_case{"not_ipv4", "eth0", nft_steal_pkt{false, kGw, 47, 0, 0, 0}, false},
                                           drop_case{"other_device", "eth1", ip(kGw, 47), false}),
                         [](const auto &info) { return info.param.name; });

TEST(nft_pkt, fields_from_an_ipv4_header) {
  using fr::ip4;
  // A first fragment: more-fragments is set but the offset is 0, so the UDP header is there and
  // its ports must be read.
  auto udp = fr::eth(fr::mac("02:00:00:00:00:01"), fr::mac("02:00:00:00:00:02"))
                 .ipv4(kGw, ip4("192.0.2.2"), {.id = 1, .mf = true})
                 .udp(40000, 4789)
                 .payload(10)
                 .build();
  nft_steal_pkt p;
  // The function wants the IP header first, so the 14 bytes of Ethernet header are skipped.
  ASSERT_TRUE(qel_linux::nft_steal_pkt_from_ipv4(udp.data() + 14, udp.size() - 14, &p));
  EXPECT_TRUE(p.ipv4);
  EXPECT_EQ(p.saddr, kGw);
  EXPECT_EQ(p.protocol, 17);
  EXPECT_EQ(p.frag_off, 0x2000);
  EXPECT_EQ(p.sport, 40000);
  EXPECT_EQ(p.dport, 4789);
  // A non-first fragment carries no ports.
  auto later = fr::eth(fr::mac("02:00:00:00:00:01"), fr::mac("02:00:00:00:00:02"))
                   .ipv4(kGw, ip4("192.0.2.2"), {.frag_off = 3, .proto = 17})
                   .payload(16)
                   .build();
  // p still holds the ports of the packet before, so the zeros expected below show that they are
  // cleared, not just left unread. The offset of 3 means byte 24 of the datagram.
  ASSERT_TRUE(qel_linux::nft_steal_pkt_from_ipv4(later.data() + 14, later.size() - 14, &p));
  EXPECT_EQ(p.frag_off, 3);
  EXPECT_EQ(p.sport, 0);
  EXPECT_EQ(p.dport, 0);
  // Not a whole IPv4 header.
  EXPECT_FALSE(qel_linux::nft_steal_pkt_from_ipv4(udp.data() + 14, 19, &p));
  // 40 bytes are enough for an IPv4 header, so only the version, 6 in the top four bits, can be
  // what refuses this one.
  std::vector<std::uint8_t> v6(40, 0);
  v6[0] = 0x60;
  EXPECT_FALSE(qel_linux::nft_steal_pkt_from_ipv4(v6.data(), v6.size(), &p));
  std::vector<std::uint8_t> short_ihl(20, 0);
  // Version 4 with a header length of 4 words, which is 16 bytes and below the 20 an IPv4 header
  // needs. The buffer itself has all 20.
  short_ihl[0] = 0x44;
  EXPECT_FALSE(qel_linux::nft_steal_pkt_from_ipv4(short_ihl.data(), short_ihl.size(), &p));
}

// --- the table in the host

const std::string kTable = "qtest_steal";

bool table_listed() { return pkt_test::sh("nft list table netdev " + kTable + " >/dev/null 2>&1") == 0; }
// Errors from nft are merged in, so a check that fails because the table is gone prints the
// reason.
std::string listing() { return pkt_test::out("nft list table netdev " + kTable + " 2>&1"); }
size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// Two veth pairs per test, qa-qb and qc-qd. qa plays the upstream and qc, where a test steals one,
// the client.
class nft_host : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = pkt_test::private_netns();
    // Without a private namespace the test must stop here, before it creates links or tables in
    // the host's own.
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(pkt_test::sh("ip link add qa type veth peer name qb && ip link add qc type veth peer name qd && "
                           "ip link set qa up && ip link set qb up && ip link set qc up && ip link set qd up"),
              0);
  }
  // The upstream is qa with kGw as its only gateway, so each successful apply gives chain in_qa
  // with four rules, whatever the clients. The index of qa is looked up on each call.
  nft_steal_config cfg(std::vector<qel_linux::nft_steal_dev> clients) {
    return {kTable, std::move(clients), {"qa", pkt_test::ifindex("qa")}, {kGw}};
  }
};

TEST_F(nft_host, table_lives_exactly_as_long_as_its_context) {
  {
    qel_linux::nft_steal_table t;
    ASSERT_EQ(t.open(kTable), 0) << t.error();
    EXPECT_TRUE(table_listed());
    ASSERT_EQ(t.apply(cfg({{"qc", pkt_test::ifindex("qc")}})), 0) << t.error();
    // The same configuration a second time must leave the same table; the counts below would
    // double if apply added to the rules already there.
    ASSERT_EQ(t.apply(cfg({{"qc", pkt_test::ifindex("qc")}})), 0) << t.error();
    std::string l = pkt_test::out("nft list tables");
    EXPECT_EQ(count(l, "table netdev " + kTable), 1u) << l;
    l = listing();
    EXPECT_EQ(count(l, "flags owner"), 1u) << l;
    EXPECT_EQ(count(l, "chain in_qc"), 1u) << l;
    EXPECT_EQ(count(l, "chain in_qa"), 1u) << l;
    // Four rules on the upstream and one on the client make 5.
    EXPECT_EQ(count(l, "drop\n"), 5u) << l;  // the rules once, not once per apply
    // Closed by hand while t is still in scope, so that the check after it sees the work of
    // close() and not of the destructor.
    t.close();
    EXPECT_FALSE(table_listed());
  }
  {
    qel_linux::nft_steal_table t;  // the destructor closes too
    ASSERT_EQ(t.open(kTable), 0) << t.error();
  }
  EXPECT_FALSE(table_listed());
}

TEST_F(nft_host, stale_table_is_replaced_and_a_live_owner_is_refused) {
  // The table left by the nft command has no owner, as that process has ended and did not set the
  // flag. Its chain "old" makes a leftover visible if open() were to keep the contents.
  ASSERT_EQ(pkt_test::sh("nft add table netdev " + kTable + " && nft add chain netdev " + kTable +
                         " old '{ type filter hook ingress device \"qa\" priority 0; policy drop; }'"),
            0);
  qel_linux::nft_steal_table t;
  ASSERT_EQ(t.open(kTable), 0) << t.error();
  std::string l = listing();
  EXPECT_EQ(count(l, "flags owner"), 1u) << l;
  EXPECT_EQ(count(l, "chain old"), 0u) << l;

  qel_linux::nft_steal_table second;
  // t holds the table through the owner flag, so another socket may neither change nor delete it,
  // and the kernel's answer is -EPERM. This is the difference from the ownerless table above,
  // which open() replaces.
  EXPECT_EQ(second.open(kTable), -EPERM) << second.error();
  EXPECT_FALSE(second.error().empty());
  EXPECT_EQ(second.apply(cfg({})), -EINVAL);  // never opened
  EXPECT_TRUE(table_listed());                // the owner's table is untouched
  // The refused attempt must not have cost the first owner its hold on the table.
  ASSERT_EQ(t.apply(cfg({})), 0) << t.error();
}

TEST_F(nft_host, apply_replaces_the_rule_set_in_one_transaction) {
  qel_linux::nft_steal_table t;
  ASSERT_EQ(t.open(kTable), 0) << t.error();
  ASSERT_EQ(t.apply(cfg({{"qc", pkt_test::ifindex("qc")}})), 0) << t.error();
  // A device that does not exist: kernels before 6.16 refuse the chain, and
  // the whole transaction with it (nothing changes); later ones hook it
  // when the device appears.
  std::string before = listing();
  // qc is valid and already hooked; only nosuch0 can fail. If the chains were sent one by one,
  // qc's could be replaced before the error, which the comparison with the earlier listing is
  // there to notice.
  int err = t.apply(cfg({{"qc", pkt_test::ifindex("qc")}, {"nosuch0", 99}}));
  // The kernel decides which branch runs, so both outcomes are accepted, but each is checked in
  // full.
  if (err) {
    EXPECT_EQ(err, -ENODEV) << t.error();
    EXPECT_FALSE(t.error().empty());
    EXPECT_EQ(listing(), before);
  } else {
    EXPECT_EQ(count(listing(), "chain in_nosuch0"), 1u);
  }
  // A client no longer stolen loses its chain.
  ASSERT_EQ(t.apply(cfg({})), 0) << t.error();
  std::string l = listing();
  EXPECT_EQ(count(l, "chain in_qc"), 0u) << l;
  EXPECT_EQ(count(l, "chain in_qa"), 1u) << l;
  // A name the rule text refuses changes nothing either.
  EXPECT_EQ(t.apply(cfg({{"bad\"name", 5}})), -EINVAL);
  // l was taken after the last successful apply, so equality means the refused one did not touch
  // the table.
  EXPECT_EQ(listing(), l);
  nft_steal_config other = cfg({});
  // The table's name is settled by open(); a configuration for another table is refused, not
  // redirected.
  other.table = "another";
  EXPECT_EQ(t.apply(other), -EINVAL);
}

// The rule text names devices and holds no index, so it is the same for both applies here although
// qc is a new interface the second time. An apply that skipped unchanged text could leave the new
// qc without a chain.
TEST_F(nft_host, recreated_device_gets_its_chain_hooked_again) {
  qel_linux::nft_steal_table t;
  ASSERT_EQ(t.open(kTable), 0) << t.error();
  ASSERT_EQ(t.apply(cfg({{"qc", pkt_test::ifindex("qc")}})), 0) << t.error();
  ASSERT_EQ(pkt_test::sh("ip link del qc && ip link add qc type veth peer name qd && ip link set qc up && "
                         "ip link set qd up"),
            0);
  // The index has to be looked up again: the recreated qc has another one, and it is the only part
  // of the configuration that differs.
  ASSERT_EQ(t.apply(cfg({{"qc", pkt_test::ifindex("qc")}})), 0) << t.error() << "\n" << t.last_commands();
  std::string l = listing();
  EXPECT_EQ(count(l, "chain in_qc"), 1u) << l;
  EXPECT_EQ(count(l, "device \"qc\""), 1u) << l;  // hooked on the new device
}

// What the table drops still reaches a socket bound with ETH_P_ALL, and the
// host's stack does not answer it; what it leaves alone is answered.
TEST_F(nft_host, dropped_frames_reach_af_packet_but_not_the_stack) {
  // The far ends need a namespace of their own. Between two addresses of one namespace the kernel
  // would deliver the pings over loopback, and they would never arrive on qa or qc.
  pkt_test::peer_ns gw;
  ASSERT_TRUE(gw.ok());
  ASSERT_EQ(
      pkt_test::sh("ip link set qb netns " + std::to_string(gw.pid()) + " && ip link set qd netns " +
                   std::to_string(gw.pid()) + " && ip addr add 192.0.2.2/24 dev qa && ip addr add 10.9.0.1/24 dev qc"),
      0);
  // Moving an interface to another namespace takes it down, so both are set up again. qb gets the
  // gateway's address and a second one that is no gateway, so that later pings over the same link
  // differ only in their source.
  ASSERT_EQ(gw.run("ip link set qb up && ip link set qd up && ip addr add 192.0.2.1/24 dev qb && "
                   "ip addr add 192.0.2.3/24 dev qb && ip addr add 10.9.0.2/24 dev qd"),
            0);
  // Returns 0 when the echo is answered within a second. A size of 3000 does not fit the veth's
  // MTU of 1500: with the ICMP header it is 3008 bytes, sent as fragments of 1480, 1480 and 48.
  auto ping = [&](const std::string &from, const std::string &to, int size) {
    return gw.run("ping -q -c1 -W1 -I " + from + " -s " + std::to_string(size) + " " + to + " >/dev/null 2>&1");
  };
  // Before the table: everything is answered.
  ASSERT_TRUE(pkt_test::wait_for([&] { return ping("192.0.2.1", "192.0.2.2", 56) == 0; }));
  // The large ping and the one to the client side must work now, or their failure further down
  // would not show that the table is the cause.
  ASSERT_EQ(ping("192.0.2.1", "192.0.2.2", 3000), 0);
  ASSERT_EQ(ping("10.9.0.2", "10.9.0.1", 56), 0);

  kern::host::thread_scope control;
  qel_linux::pkt_port *port = nullptr;
  // Both sockets are open before the table is applied, so they can see what the pings below send
  // while the rules are in force.
  ASSERT_EQ(qel_linux::pkt_port_open(pkt_test::ifindex("qa"), 1, 1, {}, &port), 0);
  qel_linux::pkt_port *cport = nullptr;
  ASSERT_EQ(qel_linux::pkt_port_open(pkt_test::ifindex("qc"), 1, 2, {}, &cport), 0);
  // Only a device for the received buffers to belong to; it is never registered.
  struct net_device *dev = alloc_etherdev(0);

  qel_linux::nft_steal_table t;
  ASSERT_EQ(t.open(kTable), 0) << t.error();
  ASSERT_EQ(t.apply(cfg({{"qc", pkt_test::ifindex("qc")}})), 0) << t.error();

  struct seen_t {
    int fragments_from_gw = 0;
    int from_client = 0;
  } seen;
  // Waits up to 10 ms for either socket, then reads both. The counts add up over calls, so
  // wait_for can repeat it until enough has arrived. The callbacks capture nothing and reach seen
  // through ctx, and each one owns the skb it is given and has to free it.
  auto drain = [&] {
    struct pollfd fds[2] = {{qel_linux::pkt_port_fd(port, 0), POLLIN, 0},
                            {qel_linux::pkt_port_fd(cport, 0), POLLIN, 0}};
    poll(fds, 2, 10);
    qel_linux::pkt_port_rx(
        port, 0, dev,
        [](void *ctx, struct sk_buff *skb) {
          nft_steal_pkt p;
          // The data starts at the IP header here, so no Ethernet header is skipped. The mask is
          // the one from the rule text, so what is counted is just what the fragment rule drops,
          // first fragment included.
          if (ntohs(skb->protocol) == ETH_P_IP && qel_linux::nft_steal_pkt_from_ipv4(skb->data, skb->len, &p) &&
              p.saddr == kGw && (p.frag_off & 0x3fff))
            static_cast<seen_t *>(ctx)->fragments_from_gw++;
          kfree_skb(skb);
        },
        &seen);
    qel_linux::pkt_port_rx(
        cport, 0, dev,
        [](void *ctx, struct sk_buff *skb) {
          static_cast<seen_t *>(ctx)->from_client++;
          kfree_skb(skb);
        },
        &seen);
  };

  // A fragmented echo request from the gateway: dropped for the stack...
  EXPECT_NE(ping("192.0.2.1", "192.0.2.2", 3000), 0);
  // ... but every fragment of it reached the socket.
  EXPECT_TRUE(pkt_test::wait_for([&] {
    drain();
    // 3000 bytes make three fragments, so fewer than 3 would mean the drop had also kept some from
    // the socket.
    return seen.fragments_from_gw >= 3;
  }));
  // Not tunnel traffic, or not from a gateway: the stack answers.
  EXPECT_EQ(ping("192.0.2.1", "192.0.2.2", 56), 0);
  EXPECT_EQ(ping("192.0.2.3", "192.0.2.2", 3000), 0);
  // A stolen client interface: nothing reaches the stack (not even ARP).
  EXPECT_NE(ping("10.9.0.2", "10.9.0.1", 56), 0);
  EXPECT_TRUE(pkt_test::wait_for([&] {
    drain();
    // One frame is enough. If the sender has to resolve the address first, its unanswered ARP
    // request is what arrives, and no echo follows.
    return seen.from_client >= 1;
  }));

  // With the table gone, the stack answers again.
  t.close();
  // The same ping that failed under the table, so its success now puts that failure down to the
  // rules.
  EXPECT_EQ(ping("192.0.2.1", "192.0.2.2", 3000), 0);
  // The ports go first and the device last, as the receive calls on both ports were given dev.
  qel_linux::pkt_port_close(port);
  qel_linux::pkt_port_close(cport);
  free_netdev(dev);
}

}  // namespace
