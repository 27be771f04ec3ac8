// The family as the core serves it: what the controller says about it,
// which commands exist, who may send them, what validation refuses before
// a handler runs, malformed requests, and the load that cannot register it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "genl_fixture.h"
#include "kern/genetlink.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "qel_vyna.h"
#include "qtest.h"

namespace {

using qgenl::ask;
using sim::nl::attrs;
using sim::nl::bytes;
using sim::nl::msg;

class protocol : public qgenl::loaded {};

TEST_F(protocol, controller_answers_name_version_maxattr_and_the_fifteen_operations) {
  auto r = qgenl::ask(admin, msg(GENL_ID_CTRL).seq(1).genl(CTRL_CMD_GETFAMILY).str(CTRL_ATTR_FAMILY_NAME, "qel_vyna"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].find(CTRL_ATTR_FAMILY_NAME)->str(), "qel_vyna");
  EXPECT_EQ(r[0].find(CTRL_ATTR_VERSION)->u32(), 5u);
  EXPECT_EQ(r[0].find(CTRL_ATTR_HDRSIZE)->u32(), 0u);
  EXPECT_EQ(r[0].find(CTRL_ATTR_MAXATTR)->u32(), 44u);
  auto ops = r[0].find(CTRL_ATTR_OPS);
  ASSERT_TRUE(ops);
  // The map sorts by command number, so the comparison below does not depend on the order in which
  // the controller lists the operations.
  std::map<u32, u32> flags;  // command -> flags
  // The operations are nested two deep: each element of the list is itself a set of attributes
  // holding the command number and its flags.
  for (const auto &op : sim::nl::parse_attrs(ops->payload)) {
    u32 cmd = 0, f = 0;
    for (const auto &a : sim::nl::parse_attrs(op.payload)) {
      if (a.type == CTRL_ATTR_OP_ID) cmd = a.u32();
      if (a.type == CTRL_ATTR_OP_FLAGS) f = a.u32();
    }
    flags[cmd] = f;
  }
  std::vector<u32> cmds;
  for (auto &[c, f] : flags) cmds.push_back(c);
  // There is no 9: the set-bridge command has a number but no operation.
  EXPECT_EQ(cmds, (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16}));
  for (auto &[c, f] : flags) {
    bool read = c == QEL_CMD_GET_STATUS || c == QEL_CMD_DUMP_MACS || c == QEL_CMD_LIST_TUNNELS;
    EXPECT_EQ((f & GENL_ADMIN_PERM) != 0, !read) << "command " << c;
    // An operation is either a dump or a plain request and not both. The two listings are dumps;
    // status is the one read that is a plain request.
    bool dump = c == QEL_CMD_DUMP_MACS || c == QEL_CMD_LIST_TUNNELS;
    EXPECT_EQ((f & GENL_CMD_CAP_DUMP) != 0, dump) << "command " << c;
    EXPECT_EQ((f & GENL_CMD_CAP_DO) != 0, !dump) << "command " << c;
  }
}

TEST_F(protocol, commands_without_an_operation_and_the_wrong_kind_of_request_are_unsupported) {
  // Two kinds of request end in the same error: numbers with no operation behind them, and
  // commands that exist but are asked for in the form they do not serve. The last four rows are of
  // the second kind.
  struct {
    const char *what;
    bytes req;
  } const cases[] = {
      {"command 0", req(QEL_CMD_UNSPEC)},
      {"command 9 (set-bridge)", req(QEL_CMD_SET_BRIDGE).str(QEL_ATTR_BRIDGE_IFNAME, "br0")},
      {"command 17", req(17)},
      {"command 255", req(255)},
      {"dump of a doit command", req(QEL_CMD_GET_STATUS).dump()},
      {"dump of flush", req(QEL_CMD_FLUSH_MACS).dump()},
      {"plain request for the MAC dump", req(QEL_CMD_DUMP_MACS)},
      {"plain request for the tunnel listing", req(QEL_CMD_LIST_TUNNELS)},
  };
  for (const auto &c : cases) EXPECT_EQ(call(c.req), -EOPNOTSUPP) << c.what;
}

TEST_F(protocol, admin_commands_need_cap_net_admin_and_the_three_reads_do_not) {
  h.add_dev("eth0");
  for (u8 cmd = 1; cmd <= QEL_CMD_MAX; cmd++) {
    // This number has no operation and would answer -EOPNOTSUPP, which says nothing about
    // permission.
    if (cmd == QEL_CMD_SET_BRIDGE) continue;
    bool read = cmd == QEL_CMD_GET_STATUS || cmd == QEL_CMD_DUMP_MACS || cmd == QEL_CMD_LIST_TUNNELS;
    // The requests carry no attributes. The answer -EPERM instead of -EINVAL therefore also shows
    // that permission is checked before the content.
    msg m = req(cmd);
    // Without the dump flag the two listings would be refused as unsupported.
    if (cmd == QEL_CMD_DUMP_MACS || cmd == QEL_CMD_LIST_TUNNELS) m.dump();
    auto replies = ask(user, m);
    ASSERT_FALSE(replies.empty()) << "command " << (int)cmd;
    if (read) {
      // A permitted read may begin with data, with an acknowledgement of 0 or with the end of a
      // dump; only a real error counts as a refusal.
      EXPECT_FALSE(replies[0].is_error() && replies[0].error() != 0) << "command " << (int)cmd;
    } else {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].error(), -EPERM) << "command " << (int)cmd;
    }
  }
  // Nothing an unprivileged sender asked for happened.
  EXPECT_EQ(qel_count_tunnels(), 0u);
  // The timeout is kept in ticks, 100 to the second here, so the default of 300 seconds reads
  // 30000.
  EXPECT_EQ(READ_ONCE(qel_ctx.mac_timeout), 30000ul);
}

TEST_F(protocol, validation_refuses_before_the_handler_runs) {
  // This request is valid by itself and would set the timeout to 10 seconds. Most cases add one
  // bad attribute to it, so the refusal can only come from that attribute.
  auto base = [&] { return req(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 10); };
  // The length cases sit on either side of the limit: a u32 sent as two or eight bytes, a name one
  // character over fifteen, a MAC one byte over six. The last case appends a header that, read
  // little-endian, claims 64 bytes where only four are present.
  struct {
    const char *what;
    bytes req;
  } const cases[] = {
      {"PPE_STATE (no policy entry)", base().u8(QEL_ATTR_PPE_STATE, 0)},
      {"PPE_VP (no policy entry)", base().u32(QEL_ATTR_PPE_VP, 0)},
      {"MAC_ENTRY (no policy entry)", base().u32(QEL_ATTR_MAC_ENTRY, 0)},
      {"PPE_AVAILABLE (no policy entry)", base().u8(QEL_ATTR_PPE_AVAILABLE, 0)},
      {"attribute 0", base().u32(QEL_ATTR_UNSPEC, 0)},
      {"attribute 45, above maxattr", base().u32(45, 0)},
      {"a u32 of two bytes", req(QEL_CMD_SET_TIMEOUT).u16(QEL_ATTR_MAC_TIMEOUT, 10)},
      {"a u32 of eight bytes", req(QEL_CMD_SET_TIMEOUT).u64(QEL_ATTR_MAC_TIMEOUT, 10)},
      {"a name without its NUL", base().chars(QEL_ATTR_BRIDGE_IFNAME, "br0")},
      {"a 16-character name", base().str(QEL_ATTR_BRIDGE_IFNAME, "abcdefghijklmnop")},
      {"a MAC of 7 bytes", base().raw(QEL_ATTR_MAC_ADDR, bytes{1, 2, 3, 4, 5, 6, 7})},
      {"a nested garbage attribute", base().nest(QEL_ATTR_VLAN_ID, attrs().u32(1, 2))},
      {"an attribute longer than the message", base().append("\x40\x00\x04\x00", 4)},
  };
  for (const auto &c : cases) {
    h.log_clear();
    EXPECT_EQ(call(c.req), -EINVAL) << c.what;
    // The log and the stored value are both checked, since a handler that ran would leave its mark
    // in each.
    EXPECT_EQ(h.log_count("MAC timeout set"), 0u) << c.what << ": the handler ran";
    EXPECT_EQ(READ_ONCE(qel_ctx.mac_timeout), 30000ul) << c.what;
  }
}

TEST_F(protocol, names_of_fifteen_characters_pass_and_bridge_ifname_is_ignored) {
  h.add_dev("abcdefghijklmno");
  // Fifteen characters and the NUL fill the 16 bytes of an interface name exactly; one more is
  // refused below.
  EXPECT_EQ(call(req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "abcdefghijklmno")), 0);
  EXPECT_EQ(call(req(QEL_CMD_SET_ETH).str(QEL_ATTR_ETH_IFNAME, "abcdefghijklmnop")), -EINVAL);
  // The refused request left the device of the first one in place.
  EXPECT_EQ(READ_ONCE(qel_ctx.eth_dev), h.dev("abcdefghijklmno"));
  // BRIDGE_IFNAME passes in any request and changes nothing.
  EXPECT_EQ(call(req(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 5).str(QEL_ATTR_BRIDGE_IFNAME, "br-lan")), 0);
  // Five seconds at 100 ticks each.
  EXPECT_EQ(READ_ONCE(qel_ctx.mac_timeout), 500ul);
}

TEST_F(protocol, every_message_sent_carries_version_5_and_the_requests_command) {
  h.add_dev("wlan0-v10");
  // One tunnel and one learned MAC give each dump exactly one record, so each of the three
  // commands brings back one data message.
  ASSERT_EQ(call(req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 10).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN)), 0);
  h.on_cpu(0, [&] {
    u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1};
    qel_mac_learn(mac, h.dev("wlan0-v10"), 10, false);
  });
  struct {
    u8 cmd;
    bool dump;
  } const cases[] = {{QEL_CMD_GET_STATUS, false}, {QEL_CMD_DUMP_MACS, true}, {QEL_CMD_LIST_TUNNELS, true}};
  for (const auto &c : cases) {
    // No acknowledgement is asked for, so a status request brings back its data alone.
    msg m = msg(id).seq(31).genl(c.cmd, 1);  // the request's own version byte does not matter
    if (c.dump) m.dump();
    auto r = ask(user, m);
    size_t data = 0;
    for (const auto &x : r) {
      // The end of a dump and errors are the core's own messages and have no generic header of the
      // family to check.
      if (x.is_done() || x.is_error()) continue;
      data++;
      EXPECT_EQ(x.genl().version, 5) << (int)c.cmd;
      EXPECT_EQ(x.genl().cmd, c.cmd);
      EXPECT_EQ(x.hdr.nlmsg_seq, 31u);
      EXPECT_EQ(x.hdr.nlmsg_pid, user.portid());
      EXPECT_EQ(x.hdr.nlmsg_type, id);
      // Dump records carry the multipart flag because a closing message follows; the status reply
      // stands alone and has no flags.
      EXPECT_EQ(x.hdr.nlmsg_flags, c.dump ? NLM_F_MULTI : 0) << (int)c.cmd;
    }
    EXPECT_EQ(data, 1u) << (int)c.cmd;
  }
}

TEST_F(protocol, malformed_requests_get_an_error_never_a_crash) {
  bytes good = req(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 10);
  // No generic header at all: the core refuses the message.
  EXPECT_EQ(call(msg(id).seq(3).ack()), -EINVAL);
  // Truncated datagrams: no whole message, dropped by the core.
  for (size_t n : {1ul, 8ul, 15ul}) {
    // A netlink header is 16 bytes, so even the longest cut, 15, is one byte short of it.
    bytes cut(good.begin(), good.begin() + (long)n);
    EXPECT_LT(admin.send(cut), 0) << n;
    // Nothing comes back either: the refusal shows in the result of the send and not as a reply.
    EXPECT_EQ(admin.queued(), 0u) << n;
  }
  // nlmsg_len beyond the datagram.
  bytes over = msg(id).seq(3).ack().genl(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 10).len(200);
  // The header claims 200 bytes, more than was sent.
  EXPECT_LT(admin.send(over), 0);
  // Trailing bytes that are no attribute.
  EXPECT_EQ(call(req(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 10).append("\x01\x00", 2)), -EINVAL);
  // The default is still in force, so none of the malformed requests reached the setting. The good
  // one then succeeds on the same socket, which shows that the socket and the family survived
  // them.
  EXPECT_EQ(READ_ONCE(qel_ctx.mac_timeout), 30000ul);
  EXPECT_EQ(call(good), 0);
}

TEST_F(protocol, the_family_is_invisible_outside_the_initial_namespace) {
  kern::host::netlink_socket outside{kern::host::netlink_opts{.net = h.add_netns()}};
  // The controller does answer in this namespace; it just reports no such family.
  auto r = ask(outside, msg(GENL_ID_CTRL).seq(1).genl(CTRL_CMD_GETFAMILY).str(CTRL_ATTR_FAMILY_NAME, "qel_vyna"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error(), -ENOENT);
  // Knowing the id, resolved in the initial namespace by the fixture, does not help: a direct
  // request gets the same error.
  EXPECT_EQ(call(outside, req(QEL_CMD_SET_TIMEOUT).u32(QEL_ATTR_MAC_TIMEOUT, 10)), -ENOENT);
}

// Unload removes the family before it stops the aging work and the hook
// registry: a command sent while those are being torn down finds no family
// and cannot leave a tunnel or a hook behind them.
TEST_F(protocol, commands_during_unload_find_no_family) {
  h.add_dev("wlan0-v20");
  // No errno returned here is positive, so a callback that did not run is caught by the comparison
  // with -ENOENT.
  int during = 1;
  // The callback runs when the RTNL lock is next taken, which here happens inside the unload. That
  // places the request in the middle of the teardown.
  kern::host::on_next_lock(kern::host::rtnl_lock_id(), [&] {
    during = call(req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 20).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN));
  });
  ASSERT_EQ(h.unload(), 0);
  EXPECT_EQ(during, -ENOENT);
  EXPECT_TRUE(kern::host::genl_families().empty());
}

// A family of that name already registered: the load fails with the
// registration's error and leaves nothing of the module behind.
int taken_op(struct sk_buff *, struct genl_info *) { return 0; }
// The one operation gives the competing family something to register; no test sends it a request.
const struct genl_ops taken_ops[] = {{.doit = taken_op, .cmd = 1}};

TEST(load_without_family, unwinds_everything_before_it) {
  // This is a plain TEST with its own host because the fixture loads the module during set-up, and
  // here the name must be taken before the load.
  sim::host h{qtest::opts()};
  h.add_dev("eth0");
  h.add_dev("wlan0-v10");
  struct genl_family taken = {};
  strscpy(taken.name, "qel_vyna", sizeof(taken.name));
  taken.version = 1;
  taken.ops = taken_ops;
  taken.n_ops = 1;
  // The core keeps a pointer to this local structure, so it has to be unregistered before the test
  // returns.
  ASSERT_EQ(genl_register_family(&taken), 0);
  // Frees deferred through RCU by the set-up have to finish first, or they would shift the counts
  // taken next.
  rcu_barrier();
  auto before = h.allocations();
  // The module holds references to devices it uses. A count that is higher after the failed load
  // would mean that one was not given back.
  int refs_eth = netdev_refcnt_read(h.dev("eth0")), refs_wlan = netdev_refcnt_read(h.dev("wlan0-v10"));
  h.log_clear();

  EXPECT_EQ(h.load(), -EEXIST);
  EXPECT_FALSE(h.loaded());
  // The unwinding may free through RCU as well, so the allocations are compared only after those
  // callbacks have run.
  rcu_barrier();
  auto after = h.allocations();
  EXPECT_EQ(after.live_kmalloc, before.live_kmalloc);
  EXPECT_EQ(after.live_percpu, before.live_percpu);
  unsigned long due;
  EXPECT_FALSE(kern::host::wq_next_due(&due)) << "aging work left pending";
  // An entry that does not exist reads as an empty string.
  EXPECT_EQ(h.proc("net/qel_vyna"), "");
  EXPECT_EQ(h.log_count("module loaded"), 0u);
  // The notifier is gone: a new WLAN interface is not seen by the module.
  h.log_clear();
  h.add_dev("wlan1-v10");
  EXPECT_EQ(h.log_count("qel_vyna"), 0u);
  EXPECT_EQ(netdev_refcnt_read(h.dev("eth0")), refs_eth);
  EXPECT_EQ(netdev_refcnt_read(h.dev("wlan0-v10")), refs_wlan);

  // With the name free again the same host loads the module, which also shows that the failed
  // attempt left nothing registered that would stand in the way.
  ASSERT_EQ(genl_unregister_family(&taken), 0);
  ASSERT_EQ(h.load(), 0);
  EXPECT_NE(h.proc("net/qel_vyna"), "");
  EXPECT_EQ(h.unload(), 0);
  EXPECT_EQ(h.proc("net/qel_vyna"), "");
  EXPECT_EQ(kern::host::genl_families(), std::vector<std::string>{});
}

}  // namespace
