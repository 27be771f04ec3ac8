// Status as the agent and a human read it: the status reply compared as
// bytes, the effective MTU, the tunnel listing and the MAC dump over several
// reads (resumed where they stopped), and the whole text of
// /proc/net/qel_vyna.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "genl_fixture.h"
#include "kern/atomic.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "qel_vyna.h"
#include "qel_vyna_build.h"

namespace {

using qgenl::ask;
using sim::nl::bytes;
using sim::nl::message;
using sim::nl::msg;

constexpr u32 ip(u8 a, u8 b, u8 c, u8 d) { return (u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d; }

class status : public qgenl::loaded {
 protected:
  // The status request, without an acknowledgement: the reply alone.
  message get_status(kern::host::netlink_socket &s) {
    // Leaving out the acknowledgement makes the reply the only message, so the count can be
    // exactly one.
    auto r = ask(s, msg(id).seq(11).genl(QEL_CMD_GET_STATUS));
    EXPECT_EQ(r.size(), 1u);
    // The size check above is not fatal, so an empty answer has to be handled here before
    // indexing.
    return r.empty() ? message{} : r[0];
  }
  // A fatal assertion in a helper ends only the helper. The test goes on after a failed add and
  // the failure is reported.
  void add_tunnel(msg m) { ASSERT_EQ(call(m), 0); }
  // The result is one byte string per datagram received, left unparsed so that tests can check
  // where one part ends and the next begins.
  std::vector<bytes> dump(kern::host::netlink_socket &s, u8 cmd) {
    EXPECT_GT(s.send(msg(id).seq(21).dump().genl(cmd)), 0);
    return s.recv_all();
  }
};

// The reply as the agent's bytes: header, generic header with version 5,
// the 26 attributes in their order.
msg expected_status(u16 id, u32 portid, const std::string &eth, u32 link, u32 cap, u32 eff, u32 timeout_s, u32 macs,
                    u32 tunnels, u32 hooks, u8 ls_default, u32 max_age) {
  // The reply is compared byte for byte, so order, widths and padding count as much as values.
  // Sequence 11 has to match get_status(). The traffic counters are 0 because these tests send no
  // packets.
  return msg(id, 0)
      .seq(11)
      .pid(portid)
      .genl(QEL_CMD_GET_STATUS, 5)
      .u32(QEL_ATTR_MAC_TIMEOUT, timeout_s)
      .u64(QEL_ATTR_PKT_COUNT, 0)
      .u64(QEL_ATTR_BYTE_COUNT, 0)
      .str(QEL_ATTR_ETH_IFNAME, eth)
      .u32(QEL_ATTR_NUM_MACS, macs)
      .u32(QEL_ATTR_NUM_TUNNELS, tunnels)
      .u32(QEL_ATTR_NUM_HOOKS, hooks)
      .u64(QEL_ATTR_TUNNEL_TX_PKTS, 0)
      .u64(QEL_ATTR_TUNNEL_TX_BYTES, 0)
      .u64(QEL_ATTR_PPE_HW_TX_PKTS, 0)
      .u64(QEL_ATTR_PPE_CPU_SUBMIT_PKTS, 0)
      .u64(QEL_ATTR_PPE_CPU_SUBMIT_BYTES, 0)
      .u32(QEL_ATTR_LINK_MTU, link)
      .u32(QEL_ATTR_TUNNEL_MTU, cap)
      .u32(QEL_ATTR_EFFECTIVE_MTU, eff)
      .str(QEL_ATTR_MODULE_VERSION, QEL_BUILD_VERSION)
      .str(QEL_ATTR_MODULE_GIT_HASH, QEL_BUILD_GIT_HASH)
      .u8(QEL_ATTR_PPE_AVAILABLE, 0)
      .u8(QEL_ATTR_PPE_OFFLOAD_ON, 0)
      .u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, ls_default)
      .u32(QEL_ATTR_LOCAL_SW_MAX_AGE, max_age)
      .u64(QEL_ATTR_LOCAL_SW_PKTS, 0)
      .u64(QEL_ATTR_LOCAL_SW_BYTES, 0)
      .u64(QEL_ATTR_LOCAL_SW_FLOOD_PKTS, 0)
      .u64(QEL_ATTR_MAC_FLAPS, 0)
      .u32(QEL_ATTR_ABI_VERSION, 5);
}

TEST_F(status, without_upstream_the_reply_says_none_with_its_nul_and_mtu_0) {
  message r = get_status(user);
  // After the ids, the arguments are the defaults of a fresh load: no link MTU, a cap of 1500, an
  // effective MTU of 0, a 300 s timeout, no MACs, tunnels or hooks, local switching on and a
  // maximum age of 30 s.
  EXPECT_EQ(r.raw, bytes(expected_status(id, user.portid(), "(none)", 0, 1500, 0, 300, 0, 0, 0, 1, 30)));
  auto eth = r.find(QEL_ATTR_ETH_IFNAME);
  ASSERT_TRUE(eth);
  // Seven bytes: six characters and the terminating NUL.
  EXPECT_EQ(eth->payload, (bytes{'(', 'n', 'o', 'n', 'e', ')', 0}));
}

TEST_F(status, reply_follows_the_configuration) {
  h.add_dev("eth0", {.mtu = 1500});
  h.add_dev("wlan0-v20");
  h.add_dev("wlan1-v20");
  ASSERT_EQ(call(req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "eth0")), 0);
  // Both WLAN interfaces end in -v20, so this one tunnel accounts for the two hooks expected
  // below.
  add_tunnel(req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 20).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN));
  ASSERT_EQ(call(req(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 45)), 0);
  ASSERT_EQ(call(req(QEL_CMD_SET_LOCAL_SWITCH).u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 0).u32(QEL_ATTR_LOCAL_SW_MAX_AGE, 90)),
            0);
  const u8 m[ETH_ALEN] = {0x02, 0, 0, 0, 0, 9};
  // The entry is learned on CPU 1 and has to show up in the total all the same.
  h.on_cpu(1, [&] { qel_mac_learn(m, h.dev("wlan0-v20"), 20, false); });
  message r = get_status(admin);
  EXPECT_EQ(r.raw, bytes(expected_status(id, admin.portid(), "eth0", 1500, 1500, 1500, 45, 1, 1, 2, 0, 90)));
}

TEST_F(status, effective_mtu_is_the_cap_below_the_link_and_the_link_otherwise) {
  h.add_dev("eth0", {.mtu = 1500});
  ASSERT_EQ(call(req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "eth0")), 0);
  // A cap of 0 means no cap, so the link's 1500 applies. 1400 and 68 lie below the link and win,
  // 1500 equals it, and 9000 is above it and has no effect.
  struct {
    u32 cap, eff;
  } const cases[] = {{0, 1500}, {1400, 1400}, {1500, 1500}, {9000, 1500}, {68, 68}};
  for (const auto &c : cases) {
    ASSERT_EQ(call(req(QEL_CMD_SET_TUNNEL_MTU).u32(QEL_ATTR_TUNNEL_MTU, c.cap)), 0);
    message r = get_status(admin);
    EXPECT_EQ(r.find(QEL_ATTR_LINK_MTU)->u32(), 1500u) << c.cap;
    // The cap is reported as it was set, even where it has no effect; only the effective value
    // combines the two.
    EXPECT_EQ(r.find(QEL_ATTR_TUNNEL_MTU)->u32(), c.cap);
    EXPECT_EQ(r.find(QEL_ATTR_EFFECTIVE_MTU)->u32(), c.eff) << c.cap;
    // The status file has to show the same three numbers as the netlink reply.
    std::string line = "eth: eth0  link_mtu: 1500  tunnel_mtu: " + std::to_string(c.cap) +
                       "  effective: " + std::to_string(c.eff) + "\n";
    EXPECT_NE(h.proc("net/qel_vyna").find(line), std::string::npos) << line;
  }
  // The upstream goes away: no interface, MTU 0 whatever the cap.
  h.del_dev("eth0");
  // The last cap of the loop, 68, is still set. With no upstream the effective MTU is 0 and not
  // the cap.
  message r = get_status(admin);
  EXPECT_EQ(r.find(QEL_ATTR_ETH_IFNAME)->str(), "(none)");
  EXPECT_EQ(r.find(QEL_ATTR_LINK_MTU)->u32(), 0u);
  EXPECT_EQ(r.find(QEL_ATTR_EFFECTIVE_MTU)->u32(), 0u);
}

// The listing message of one tunnel as the agent sees it.
bytes tunnel_msg(u16 id, u32 portid, u16 vlan, u8 encap, u32 remote, u32 key, u8 ls, u8 ls_eff, u16 port) {
  // Sequence 21 is the one dump() sends, and records of a dump carry the multipart flag.
  msg m = msg(id, NLM_F_MULTI).seq(21).pid(portid).genl(QEL_CMD_LIST_TUNNELS, 5);
  m.u16(QEL_ATTR_VLAN_ID, vlan).u8(QEL_ATTR_ENCAP_TYPE, encap);
  // A zero remote address, key or port means that the attribute is absent from the message, not
  // that it is sent as 0.
  if (remote) m.u32(QEL_ATTR_REMOTE_IP, remote);
  if (key) m.u32(QEL_ATTR_TUNNEL_KEY, key);
  m.u8(QEL_ATTR_LOCAL_SWITCH, ls)
      .u8(QEL_ATTR_LOCAL_SWITCH_EFF, ls_eff)
      .u64(QEL_ATTR_LOCAL_SW_PKTS, 0)
      .u64(QEL_ATTR_LOCAL_SW_BYTES, 0)
      .u64(QEL_ATTR_LOCAL_SW_FLOOD_PKTS, 0);
  if (port) m.u16(QEL_ATTR_DST_PORT, port);
  // All ones in this field is the -1 that the status file prints in its PPE column.
  m.u8(QEL_ATTR_PPE_STATE, 0).u8(QEL_ATTR_PPE_REASON, QEL_PPE_REASON_NO_STACK).u32(QEL_ATTR_PPE_VP, 0xffffffffu);
  return m;
}

bytes done_msg(u32 portid) {
  // The closing message of a dump carries an int result; 0 says that it ended without error.
  int zero = 0;
  return msg(NLMSG_DONE, NLM_F_MULTI).seq(21).pid(portid).append(&zero, sizeof(zero));
}

TEST_F(status, empty_listings_end_at_once) {
  for (u8 cmd : {QEL_CMD_LIST_TUNNELS, QEL_CMD_DUMP_MACS}) {
    auto parts = dump(user, cmd);
    // With no records there is just the closing message, in a datagram of its own.
    ASSERT_EQ(parts.size(), 1u) << (int)cmd;
    EXPECT_EQ(parts[0], done_msg(user.portid())) << (int)cmd;
  }
}

TEST_F(status, tunnel_listing_in_list_order_with_only_the_attributes_that_apply) {
  // All four tunnels are given this remote address. The VLAN one is listed without it, so the
  // listing depends on the encapsulation and not only on what was sent.
  const u32 gw = ip(192, 0, 2, 1);
  add_tunnel(req(QEL_CMD_ADD_TUNNEL)
                 .u16(QEL_ATTR_VLAN_ID, 10)
                 .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN)
                 .u32(QEL_ATTR_REMOTE_IP, gw));
  add_tunnel(req(QEL_CMD_ADD_TUNNEL)
                 .u16(QEL_ATTR_VLAN_ID, 20)
                 .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_SOFTGRE)
                 .u32(QEL_ATTR_REMOTE_IP, gw)
                 .u32(QEL_ATTR_LOCAL_IP, ip(10, 0, 0, 2))
                 .u8(QEL_ATTR_LOCAL_SWITCH, QEL_LS_OFF));
  add_tunnel(req(QEL_CMD_ADD_TUNNEL)
                 .u16(QEL_ATTR_VLAN_ID, 30)
                 .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VXLAN)
                 .u32(QEL_ATTR_REMOTE_IP, gw)
                 .u8(QEL_ATTR_LOCAL_SWITCH, QEL_LS_ON));
  add_tunnel(req(QEL_CMD_ADD_TUNNEL)
                 .u16(QEL_ATTR_VLAN_ID, 40)
                 .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_GENEVE)
                 .u32(QEL_ATTR_REMOTE_IP, gw));
  // Turning the global default off separates the two switching attributes: tunnels left unset are
  // in effect off, while VLAN 30, explicitly on, stays on.
  ASSERT_EQ(call(req(QEL_CMD_SET_LOCAL_SWITCH).u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 0)), 0);

  const u32 p = user.portid();
  // The local address is listed after the remote one.
  msg m20 = msg(id, NLM_F_MULTI).seq(21).pid(p).genl(QEL_CMD_LIST_TUNNELS, 5);
  // This record is written out by hand because tunnel_msg() has no place for a local address. It
  // has no key and no port: no key was given for this softgre tunnel.
  m20.u16(QEL_ATTR_VLAN_ID, 20)
      .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_SOFTGRE)
      .u32(QEL_ATTR_REMOTE_IP, gw)
      .u32(QEL_ATTR_LOCAL_IP, ip(10, 0, 0, 2))
      .u8(QEL_ATTR_LOCAL_SWITCH, QEL_LS_OFF)
      .u8(QEL_ATTR_LOCAL_SWITCH_EFF, 0)
      .u64(QEL_ATTR_LOCAL_SW_PKTS, 0)
      .u64(QEL_ATTR_LOCAL_SW_BYTES, 0)
      .u64(QEL_ATTR_LOCAL_SW_FLOOD_PKTS, 0)
      .u8(QEL_ATTR_PPE_STATE, 0)
      .u8(QEL_ATTR_PPE_REASON, QEL_PPE_REASON_NO_STACK)
      .u32(QEL_ATTR_PPE_VP, 0xffffffffu);
  // VLAN mode: no REMOTE_IP, TUNNEL_KEY or DST_PORT; unset local switching
  // lists 0 with the global default in force.
  std::vector<bytes> want = {tunnel_msg(id, p, 10, QEL_ENCAP_VLAN, 0, 0, QEL_LS_UNSET, 0, 0), m20,
                             tunnel_msg(id, p, 30, QEL_ENCAP_VXLAN, gw, 30, QEL_LS_ON, 1, 4789),
                             tunnel_msg(id, p, 40, QEL_ENCAP_GENEVE, gw, 40, QEL_LS_UNSET, 0, 6081)};
  auto parts = dump(user, QEL_CMD_LIST_TUNNELS);
  // The four records fit in one part and the closing message follows alone.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], sim::nl::concat(want));
  EXPECT_EQ(parts[1], done_msg(p));
}

TEST_F(status, tunnel_listing_interrupted_after_k_tunnels_resumes_at_k) {
  const int n = 5;
  for (int v = 101; v < 101 + n; v++)
    add_tunnel(req(QEL_CMD_ADD_TUNNEL)
                   .u16(QEL_ATTR_VLAN_ID, (u16)v)
                   .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VXLAN)
                   .u32(QEL_ATTR_REMOTE_IP, ip(192, 0, 2, 1)));
  for (size_t k = 1; k <= 3; k++) {
    // The size of the parts depends on the size of a record, which has to be known before the
    // socket with that limit is opened. The expected records are therefore built with this
    // socket's port id first.
    kern::host::netlink_socket s{kern::host::netlink_opts{.portid = 0, .net_admin = false, .dump_size = 0}};
    const u32 p = s.portid();
    std::vector<bytes> want;
    for (int v = 101; v < 101 + n; v++)
      want.push_back(tunnel_msg(id, p, (u16)v, QEL_ENCAP_VXLAN, ip(192, 0, 2, 1), (u32)v, QEL_LS_UNSET, 1, 4789));
    kern::host::netlink_socket small{
        kern::host::netlink_opts{.portid = 0, .net_admin = false, .dump_size = (unsigned)(k * want[0].size() + 8)}};
    const u32 q = small.portid();
    // Bytes 12 to 15 of a netlink header hold the port id. The records are patched to the id of
    // the socket that really does the dump.
    for (auto &w : want) memcpy(&w[12], &q, 4);
    auto got = dump(small, QEL_CMD_LIST_TUNNELS);
    // The division rounds up and one is added for the closing message: five tunnels make 6
    // datagrams for k=1, 4 for k=2 and 3 for k=3.
    ASSERT_EQ(got.size(), (n + k - 1) / k + 1) << "k=" << k;
    for (size_t i = 0; i + 1 < got.size(); i++) {
      // The end is clipped to n because the last part may be short: for k=2 the third part holds
      // only the fifth tunnel. Comparing slices catches a tunnel that is repeated or skipped when
      // the dump resumes.
      std::vector<bytes> slice(want.begin() + (long)(i * k), want.begin() + (long)std::min(n * 1ul, (i + 1) * k));
      EXPECT_EQ(got[i], sim::nl::concat(slice)) << "k=" << k << " part " << i;
    }
    EXPECT_EQ(got.back(), done_msg(q)) << "k=" << k;
  }
}

TEST_F(status, mac_dump_resumes_and_reports_age_in_whole_seconds) {
  h.add_dev("wlan0-v20");
  h.add_dev("wlan1-v30");
  const int n = 7;
  for (int i = 0; i < n; i++) {
    u8 m[ETH_ALEN] = {0x02, 0, 0, 0, 1, (u8)i};
    // Even entries go to CPU 0, wlan0-v20 and VLAN 20, odd ones to CPU 1, wlan1-v30 and VLAN 30,
    // so the dump has to gather entries learned on both CPUs.
    h.on_cpu(i % 2, [&] { qel_mac_learn(m, h.dev(i % 2 ? "wlan1-v30" : "wlan0-v20"), i % 2 ? 30 : 20, false); });
  }
  h.advance(250);  // 2.5 s
  {
    u8 fresh[ETH_ALEN] = {0x02, 0, 0, 0, 1, 99};
    h.on_cpu(0, [&] { qel_mac_learn(fresh, h.dev("wlan0-v20"), 20, false); });
  }
  h.advance(50);  // the fresh one is 0.5 s old, the others 3 s
  // One read: every entry once, five attributes in order.
  auto parts = dump(user, QEL_CMD_DUMP_MACS);
  ASSERT_EQ(parts.size(), 2u);
  auto all = sim::nl::parse(parts[0]);
  // Seven entries and the fresh one.
  ASSERT_EQ(all.size(), (size_t)n + 1);
  std::vector<bytes> whole;
  for (const auto &m : all) {
    whole.push_back(m.raw);
    auto a = m.attrs();
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0].type, QEL_ATTR_MAC_ADDR);
    EXPECT_EQ(a[1].type, QEL_ATTR_WLAN_IFNAME);
    EXPECT_EQ(a[2].type, QEL_ATTR_MAC_AGE);
    EXPECT_EQ(a[3].type, QEL_ATTR_VLAN_ID);
    EXPECT_EQ(a[4].type, QEL_ATTR_MAC_HW_STATE);
    EXPECT_EQ(a[4].payload, bytes{0});
    ASSERT_EQ(a[0].payload.size(), 6u);
    // The order of the dump is not assumed. The last octet identifies the entry, and the
    // interface, VLAN and age expected for it are derived from that.
    u8 last = a[0].payload[5];
    // The fresh entry needs its own test because 99 is odd, yet it was learned on wlan0-v20. Its
    // half second counts as age 0, while the others are exactly 3 s old.
    bytes want = msg(id, NLM_F_MULTI)
                     .seq(21)
                     .pid(user.portid())
                     .genl(QEL_CMD_DUMP_MACS, 5)
                     .raw(QEL_ATTR_MAC_ADDR, bytes{0x02, 0, 0, 0, 1, last})
                     .str(QEL_ATTR_WLAN_IFNAME, last == 99 || last % 2 == 0 ? "wlan0-v20" : "wlan1-v30")
                     .u32(QEL_ATTR_MAC_AGE, last == 99 ? 0 : 3)
                     .u16(QEL_ATTR_VLAN_ID, last == 99 || last % 2 == 0 ? 20 : 30)
                     .u8(QEL_ATTR_MAC_HW_STATE, 0);
    EXPECT_EQ(m.raw, want) << (int)last;
  }
  // Parts with room for three: the same messages in the same order.
  kern::host::netlink_socket small{
      kern::host::netlink_opts{.portid = 0, .net_admin = false, .dump_size = (unsigned)(3 * whole[0].size() + 8)}};
  auto got = dump(small, QEL_CMD_DUMP_MACS);
  // Both interface names have nine characters, so all the records are of equal size and the first
  // can set the limit: three fit, and the 8 spare bytes hold no fourth.
  ASSERT_EQ(got.size(), 4u);  // 3 + 3 + 2, then done
  std::vector<bytes> seen;
  for (size_t i = 0; i + 1 < got.size(); i++)
    for (auto &m : sim::nl::parse(got[i])) {
      memcpy(&m.raw[12], &whole[0][12], 4);  // the other socket's port id
      seen.push_back(m.raw);
    }
  // Having the same records in the same order as the single read rules out both a lost and a
  // repeated entry at the part boundaries.
  EXPECT_EQ(seen, whole);
  EXPECT_EQ(got.back(), done_msg(small.portid()));
}

// A record larger than a whole dump part: the dump ends with the error in
// its NLMSG_DONE instead of looking complete with nothing sent.
TEST_F(status, a_record_that_fits_no_part_ends_the_dump_with_emsgsize) {
  h.add_dev("wlan0-v20");
  u8 m[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1};
  h.on_cpu(0, [&] { qel_mac_learn(m, h.dev("wlan0-v20"), 20, false); });
  // With one MAC and one tunnel, each dump has a record that it must try to place.
  add_tunnel(req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 20).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN));
  for (u8 cmd : {QEL_CMD_DUMP_MACS, QEL_CMD_LIST_TUNNELS}) {
    // The two headers take 20 of the 40 bytes. In a MAC record the address takes 12 more and the
    // interface name needs 16, which makes 48.
    kern::host::netlink_socket tiny{kern::host::netlink_opts{.portid = 0, .net_admin = false, .dump_size = 40}};
    auto got = dump(tiny, cmd);
    ASSERT_EQ(got.size(), 1u) << (int)cmd;
    auto msgs = sim::nl::parse(got[0]);
    ASSERT_EQ(msgs.size(), 1u) << (int)cmd;
    EXPECT_TRUE(msgs[0].is_done()) << (int)cmd;
    // The error travels in the closing message, so an agent can tell this from an empty table,
    // whose closing message carries 0.
    EXPECT_EQ(msgs[0].error(), -EMSGSIZE) << (int)cmd;
  }
}

TEST_F(status, a_mac_seen_2_5_seconds_ago_is_2_seconds_old) {
  h.add_dev("wlan0-v20");
  u8 m[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1};
  h.on_cpu(0, [&] { qel_mac_learn(m, h.dev("wlan0-v20"), 20, false); });
  // 250 ticks are 2.5 s, and the age is cut to whole seconds, not rounded.
  h.advance(250);
  auto parts = dump(user, QEL_CMD_DUMP_MACS);
  ASSERT_EQ(parts.size(), 2u);
  auto msgs = sim::nl::parse(parts[0]);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].find(QEL_ATTR_MAC_AGE)->u32(), 2u);
  // The status file has to cut the age in the same way.
  EXPECT_NE(h.proc("net/qel_vyna").find("02:00:00:00:00:01   wlan0-v20      20    2\n"), std::string::npos);
}

// Empty lines are kept, so indexes match the lines of the file. A missing newline at the end would
// go unnoticed here, which is why the caller checks the last character itself.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

TEST_F(status, the_status_file_for_a_small_configuration) {
  h.add_dev("eth0", {.mtu = 1500});
  h.add_dev("wlan0-v20");
  // This interface has no VLAN in its name and is hooked only because it is added as a port below;
  // it is then listed with the [port] mark.
  h.add_dev("eth1");
  ASSERT_EQ(call(req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "eth0")), 0);
  ASSERT_EQ(call(req(QEL_CMD_SET_TUNNEL_MTU).u32(QEL_ATTR_TUNNEL_MTU, 1400)), 0);
  add_tunnel(req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 10).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN));
  add_tunnel(req(QEL_CMD_ADD_TUNNEL)
                 .u16(QEL_ATTR_VLAN_ID, 20)
                 .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_SOFTGRE)
                 .u32(QEL_ATTR_REMOTE_IP, ip(192, 0, 2, 1))
                 .u32(QEL_ATTR_TUNNEL_KEY, 20)
                 .u8(QEL_ATTR_LOCAL_SWITCH, QEL_LS_OFF));
  add_tunnel(req(QEL_CMD_ADD_TUNNEL)
                 .u16(QEL_ATTR_VLAN_ID, 30)
                 .u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VXLAN)
                 .u32(QEL_ATTR_REMOTE_IP, ip(198, 51, 100, 7))
                 .u8(QEL_ATTR_LOCAL_SWITCH, QEL_LS_ON));
  ASSERT_EQ(call(req(QEL_CMD_ADD_PORT).str(QEL_ATTR_PORT_IFNAME, "eth1").u16(QEL_ATTR_VLAN_ID, 10)), 0);
  u8 m[ETH_ALEN] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
  h.on_cpu(0, [&] { qel_mac_learn(m, h.dev("wlan0-v20"), 20, false); });
  // 1234 ticks are 12.34 s, shown as age 12.
  h.advance(1234);

  std::vector<std::string> want = {
      "vlan_pkts: 0  vlan_bytes: 0  macs: 1  timeout: 300s",
      "mac_table_max: 4096  mac_table_full_drops: 0",
      "tunnel_tx_pkts: 0  tunnel_tx_bytes: 0",
      "ppe_cpu_submit_pkts: 0  ppe_cpu_submit_bytes: 0  ppe_hw_tx_pkts: 0",
      "tunnel_hw_pkts: 0  tunnel_sw_pkts: 0",
      "eth: eth0  link_mtu: 1500  tunnel_mtu: 1400  effective: 1400",
      "ppe: not built for this platform \xe2\x80\x94 software encap path",
      "local_switch: true (global default)  max_age: 30s",
      "local_sw_pkts: 0  local_sw_bytes: 0  local_sw_flood: 0  mac_flaps: 0",
      "",
      "Tunnels:",
      "  VLAN  Type      Remote           Key       Port   LocalSw           Pkts       Bytes      Flood      PPE",
      "  10    vlan      0.0.0.0  0         0      true (inherited)  0          0          0          off/-1",
      "  20    softgre   192.0.2.1  20        0      false (explicit)  0          0          0          off/-1",
      "  30    vxlan     198.51.100.7  30        4789   true (explicit)   0          0          0          off/-1",
      "",
      "Ingress hooks:",
      "  wlan0-v20 (vlan 20)",
      "  eth1 (vlan 10) [port]",
      "",
      "MAC                Interface      VLAN  Age(s)",
      "02:aa:bb:cc:dd:01   wlan0-v20      20    12",
  };
  std::string text = h.proc("net/qel_vyna");
  // split_lines() gives the same result with or without the final newline, so it is checked
  // separately.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(split_lines(text), want);
  // The default changes what the inherited tunnel says.
  ASSERT_EQ(call(req(QEL_CMD_SET_LOCAL_SWITCH).u8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, 0)), 0);
  auto after = split_lines(h.proc("net/qel_vyna"));
  ASSERT_EQ(after.size(), want.size());
  EXPECT_EQ(after[7], "local_switch: false (global default)  max_age: 30s");
  EXPECT_EQ(after[12],
            "  10    vlan      0.0.0.0  0         0      false (inherited) 0          0          0          off/-1");
}

TEST_F(status, a_status_file_larger_than_a_page_is_read_whole) {
  h.add_dev("wlan0-v20");
  // At about 45 bytes each the rows alone come to some 9000 bytes, more than two pages of 4096.
  const int n = 200;  // about 45 bytes each
  for (int i = 0; i < n; i++) {
    u8 m[ETH_ALEN] = {0x02, 0, 0, 0, (u8)(i >> 8), (u8)i};
    // The entries are spread over four CPUs, and the file has to list them all in one table.
    h.on_cpu(i % 4, [&] { qel_mac_learn(m, h.dev("wlan0-v20"), 20, false); });
  }
  // The buffer sizes run from one that takes the whole text at once down to a single byte, so a
  // read has to resume in the middle of a row without losing or repeating anything.
  for (size_t chunk : {131072ul, 100ul, 1ul}) {
    std::string text;
    ASSERT_EQ(h.proc_read("net/qel_vyna", &text, chunk), 0);
    EXPECT_GT(text.size(), 2 * PAGE_SIZE);
    auto lines = split_lines(text);
    // Sixteen lines come before the first entry when there are no tunnels and no hooks: nine of
    // totals and settings, then the section titles, column headings and blank lines.
    ASSERT_EQ(lines.size(), 16u + n) << chunk;
    EXPECT_EQ(lines[0], "vlan_pkts: 0  vlan_bytes: 0  macs: 200  timeout: 300s");
    EXPECT_EQ(lines[15], "MAC                Interface      VLAN  Age(s)");
    int macs = 0;
    // A MAC address is 17 characters long, so in a whole row the rest starts at position 17. A row
    // that was cut or merged would not be counted.
    for (size_t i = 16; i < lines.size(); i++) macs += lines[i].find("   wlan0-v20      20    0") == 17;
    EXPECT_EQ(macs, n) << chunk;
  }
}

TEST_F(status, the_status_file_exists_while_loaded_with_mode_0444) {
  unsigned int mode = 0;
  ASSERT_EQ(kern::host::proc_mode("net/qel_vyna", &mode), 0);
  // The mask keeps the permission bits only: readable by everyone, writable by no one.
  EXPECT_EQ(mode & 0777, 0444u);
  ASSERT_EQ(h.unload(), 0);
  // The entry has to go with the module, since a read after the unload would otherwise call into
  // code that is no longer there.
  EXPECT_EQ(kern::host::proc_mode("net/qel_vyna", &mode), -ENOENT);
  EXPECT_TRUE(kern::host::genl_families().empty());
}

}  // namespace
