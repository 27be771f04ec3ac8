// Diagnostic veth pairs: the /sbin/ip runs with their exact vectors and
// environment, the peer's address from the anchor, the refusals and the
// rollback, and the host end hooked by the time create returns. The program
// is scripted per run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "genl_fixture.h"
#include "kern/umh.h"
#include "qel_vyna.h"

namespace {

using lines = std::vector<std::string>;
using argv_t = std::vector<std::string>;

// argvs() compares this list whole with the environment of each run, so an added, missing or
// reordered variable fails the test that ran it.
const argv_t env = {"HOME=/", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"};

class diag : public qgenl::loaded {
 protected:
  // The anchor is written after the base set-up, which replaces whatever the context held by then.
  // The expected peer addresses below are worked out from these six bytes, so changing one means
  // recomputing them.
  void SetUp() override {
    qgenl::loaded::SetUp();
    const u8 anchor[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(qel_ctx.diag_anchor, anchor, ETH_ALEN);
  }
  int create(u16 vlan) { return call(req(QEL_CMD_CREATE_DIAG).u16(QEL_ATTR_VLAN_ID, vlan)); }
  int destroy(u16 vlan) { return call(req(QEL_CMD_DESTROY_DIAG).u16(QEL_ATTR_VLAN_ID, vlan)); }
  // The runs since the first `from`.
  std::vector<argv_t> argvs(size_t from = 0) {
    // The host keeps one growing list of runs. A test that creates more than once notes the size
    // of the list first and passes it as `from`; with nothing run since then the result is empty.
    std::vector<argv_t> out;
    auto all = h.execs();
    for (size_t i = from; i < all.size(); i++) {
      const auto &c = all[i];
      // These checks are EXPECT and not ASSERT because gtest's fatal assertions need a function
      // returning void. A wrong path is reported and the vector is still collected.
      EXPECT_EQ(c.path, "/sbin/ip");
      EXPECT_EQ(c.envp, env);
      // Waiting for the process to end is what makes its exit status available, and the error
      // tests below depend on that status.
      EXPECT_EQ(c.wait, UMH_WAIT_PROC);
      out.push_back(c.argv);
    }
    return out;
  }
};

TEST_F(diag, create_runs_the_five_vectors_and_gives_the_peer_its_address) {
  // The peer address is 00:00:5e and the anchor's last three octets, 33:44:55, with the VLAN XORed
  // into the lowest two. VLAN 10 gives 55^0a = 5f, VLAN 256 touches only the middle octet (44^01 =
  // 45), and 65535 inverts both (bb:aa).
  struct {
    u16 vlan;
    const char *host, *peer, *mac;
  } const cases[] = {
      {10, "qel-v10", "qel-ns-v10", "00:00:5e:33:44:5f"},
      {256, "qel-v256", "qel-ns-v256", "00:00:5e:33:45:55"},
      {65535, "qel-v65535", "qel-ns-v65535", "00:00:5e:33:bb:aa"},
  };
  for (const auto &c : cases) {
    size_t base = h.execs().size();
    // The pushed script answers the first run, the add, and makes both devices appear. The default
    // then answers the four runs that follow with exit status 0.
    h.exec_push(h.creates({c.host, c.peer}));
    h.exec_default(sim::exits(0));
    // Starting at 1 keeps a create that did not run from passing as success.
    int result = 1;
    lines log = logged([&] { result = create(c.vlan); });
    EXPECT_EQ(result, 0) << c.vlan;
    std::string host = c.host, peer = c.peer;
    EXPECT_EQ(argvs(base), (std::vector<argv_t>{
                               {"/sbin/ip", "link", "add", host, "type", "veth", "peer", "name", peer},
                               {"/sbin/ip", "link", "set", peer, "address", c.mac},
                               {"/sbin/ip", "link", "set", host, "mtu", "1400"},
                               {"/sbin/ip", "link", "set", peer, "mtu", "1400"},
                               {"/sbin/ip", "link", "set", host, "up"},
                           }))
        << c.vlan;
    // The leading digit is the kernel log level that logged() puts before the text; 6 is
    // informational.
    lines want = {"6 " + peer + " assigned " + c.mac,
                  "6 diag veth created: " + host + " + " + peer + " (vlan " + std::to_string(c.vlan) + ", mtu 1400)"};
    // The netdevice events of the new pair may log too; ours come in order.
    lines ours;
    for (const auto &l : log)
      if (l.find("assigned") != std::string::npos || l.find("diag veth") != std::string::npos) ours.push_back(l);
    EXPECT_EQ(ours, want) << c.vlan;
    // An interface name has room for 15 characters and a NUL. The longest peer name here, for VLAN
    // 65535, takes 13.
    EXPECT_LE(strlen(c.peer), 15u);
  }
}

TEST_F(diag, the_oui_is_universally_administered_unicast) {
  u8 mac[ETH_ALEN];
  qel_diag_compute_peer_mac(10, mac);
  // Bit 0 of the first octet marks multicast and bit 1 a locally administered address; both have
  // to be clear.
  EXPECT_EQ(mac[0] & 0x03, 0);
  u8 other[ETH_ALEN];
  // With the anchor all ones, an octet taken from it shows up as ff. The first three stay as they
  // were, and the last becomes ff^0a = f5.
  memset(qel_ctx.diag_anchor, 0xff, ETH_ALEN);
  qel_diag_compute_peer_mac(10, other);
  EXPECT_EQ(memcmp(mac, other, 3), 0) << "the first three octets do not depend on the anchor";
  EXPECT_EQ(other[3], 0xff);
  EXPECT_EQ(other[4], 0xff);
  EXPECT_EQ(other[5], 0xff ^ 10);
}

TEST_F(diag, an_existing_host_end_is_refused_without_running_anything) {
  // Only the host end exists here, so its name alone is enough for the refusal.
  h.add_dev("qel-v10");
  lines log = logged([&] { EXPECT_EQ(create(10), -EEXIST); });
  EXPECT_EQ(log, (lines{"6 diag interface qel-v10 already exists"}));
  EXPECT_TRUE(h.execs().empty());
}

TEST_F(diag, failed_creates_answer_eio_with_the_raw_result_and_roll_back_what_appeared) {
  // The logged err is the raw wait status, with the exit code in its second byte: exit 1 reads as
  // 256. A program that could not be started gives a negative errno instead, here -2. Both are
  // answered to the sender as -EIO.
  struct {
    const char *what;
    sim::exec_fn create;
    lines log;
    size_t runs;  // the create, and the delete of a rollback
  } cases[] = {
      {"exit status 1", sim::exits(1), {"3 failed to create veth pair qel-v10/qel-ns-v10 (err=256)"}, 1},
      {"no /sbin/ip", sim::not_found(), {"3 failed to create veth pair qel-v10/qel-ns-v10 (err=-2)"}, 1},
      {"exit 0 but no host end", sim::exits(0), {"3 qel-v10 not visible after create, rolling back"}, 2},
      {"only the host end", h.creates({"qel-v10"}), {"3 qel-ns-v10 not visible after create, rolling back"}, 2},
  };
  for (auto &c : cases) {
    size_t base = h.execs().size();
    h.exec_push(c.create);
    // A rollback is scripted for the two cases where the add exits 0 but an end is missing. The
    // delete is run even when no host end is visible.
    if (c.runs == 2) h.exec_push(h.deletes({"qel-v10"}));  // the rollback's delete
    int result = 0;
    lines log = logged([&] { result = create(10); });
    EXPECT_EQ(result, -EIO) << c.what;
    lines errors;
    // Lower levels are more severe, so this keeps warnings and errors and drops informational
    // lines, such as those about a device appearing.
    for (const auto &l : log)
      if (l[0] <= '4') errors.push_back(l);
    EXPECT_EQ(errors, c.log) << c.what;
    auto runs = argvs(base);
    // This one is fatal because runs[1] is read below.
    ASSERT_EQ(runs.size(), c.runs) << c.what;
    if (c.runs == 2) {
      EXPECT_EQ(runs[1], (argv_t{"/sbin/ip", "link", "del", "qel-v10"})) << c.what;
    }
    // The next case needs this too: a qel-v10 left behind would be refused with -EEXIST before
    // anything runs.
    EXPECT_EQ(h.dev("qel-v10"), nullptr) << c.what;
  }
}

TEST_F(diag, failures_after_the_pair_exists_are_warnings_and_the_create_succeeds) {
  // The scripts are used in the order of the runs: add, peer address, host MTU, peer MTU, host up.
  // Each of the last four fails in its own way, so the warnings show which step each result
  // belongs to: exit 2 is 512, exit 3 is 768.
  h.exec_push(h.creates({"qel-v20", "qel-ns-v20"}));
  h.exec_push(sim::exits(2));
  h.exec_push(sim::exits(3));
  h.exec_push(sim::not_found());
  h.exec_push(sim::exits(1));
  int result = 1;
  lines log = logged([&] { result = create(20); });
  EXPECT_EQ(result, 0);
  lines warnings;
  for (const auto &l : log)
    if (l[0] <= '4') warnings.push_back(l);
  EXPECT_EQ(warnings, (lines{"4 qel-ns-v20 mac set failed (err=512)", "4 qel-v20 mtu set failed (err=768)",
                             "4 qel-ns-v20 mtu set failed (err=-2)", "4 qel-v20 link up failed (err=256)"}));
  // The success line is still logged after four warnings, in agreement with the result 0.
  EXPECT_TRUE(h.log_has("qel_vyna: diag veth created: qel-v20 + qel-ns-v20 (vlan 20, mtu 1400)"));
}

TEST_F(diag, destroy_is_idempotent_and_reports_a_failed_delete) {
  lines log = logged([&] { EXPECT_EQ(destroy(10), 0); });
  EXPECT_EQ(log, (lines{"6 qel-v10 already gone (idempotent destroy)"}));
  EXPECT_TRUE(h.execs().empty());

  h.add_dev("qel-v10");
  h.add_dev("qel-ns-v10");
  h.exec_push(sim::exits(1));
  // A failed delete answers -ENODEV, unlike a failed create with its -EIO. The script removes no
  // device, so the next destroy finds the pair and can try again.
  log = logged([&] { EXPECT_EQ(destroy(10), -ENODEV); });
  EXPECT_EQ(log, (lines{"3 failed to delete qel-v10 (err=256)"}));

  h.exec_push(h.deletes({"qel-v10", "qel-ns-v10"}));
  log = logged([&] { EXPECT_EQ(destroy(10), 0); });
  EXPECT_TRUE(h.log_has("qel_vyna: diag veth destroyed: qel-v10 (vlan 10)"));
  // The failed attempt is in the list as well, so only the last run is looked at.
  EXPECT_EQ(argvs().back(), (argv_t{"/sbin/ip", "link", "del", "qel-v10"}));
  EXPECT_EQ(h.dev("qel-v10"), nullptr);
  log = logged([&] { EXPECT_EQ(destroy(10), 0); });
  EXPECT_EQ(log, (lines{"6 qel-v10 already gone (idempotent destroy)"}));
}

TEST_F(diag, the_host_end_of_a_vlan_with_a_tunnel_is_hooked_when_create_returns) {
  // The tunnel comes first: the host end is hooked for a VLAN that has one.
  ASSERT_EQ(call(req(QEL_CMD_ADD_TUNNEL).u16(QEL_ATTR_VLAN_ID, 10).u8(QEL_ATTR_ENCAP_TYPE, QEL_ENCAP_VLAN)), 0);
  h.exec_push(h.creates({"qel-v10", "qel-ns-v10"}));
  h.exec_default(sim::exits(0));
  ASSERT_EQ(create(10), 0);
  // A count of one, with the peer absent from the text below, shows that only the host end is
  // hooked.
  EXPECT_EQ(qel_count_hooks(), 1u);
  std::string text = h.proc("net/qel_vyna");
  EXPECT_NE(text.find("  qel-v10 (vlan 10)\n"), std::string::npos);
  EXPECT_EQ(text.find("qel-ns-v10"), std::string::npos);
  // Destroying it unhooks it.
  h.exec_push(h.deletes({"qel-v10", "qel-ns-v10"}));
  ASSERT_EQ(destroy(10), 0);
  EXPECT_EQ(qel_count_hooks(), 0u);
}

TEST_F(diag, commands_without_a_vlan_are_refused) {
  EXPECT_EQ(call(req(QEL_CMD_CREATE_DIAG)), -EINVAL);
  EXPECT_EQ(call(req(QEL_CMD_DESTROY_DIAG)), -EINVAL);
  // Neither request got as far as running the program.
  EXPECT_TRUE(h.execs().empty());
}

}  // namespace
