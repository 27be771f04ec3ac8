// The qel_host family through kern's real genl core: the controller
// resolves it, procfs reads by path (refusing paths that leave /proc),
// parameters read, written (admin only, the ops' errors as the ack) and
// listed, and the log read from a sequence number so a reader can follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/genetlink.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/moduleparam.h"
#include "kern/proc_fs.h"
#include "kern/seq_file.h"
#include "qel_host_uapi.h"
#include "qel_linux/ctl_host_family.h"
#include "sim/netlink.h"

namespace {

using sim::nl::bytes;
using sim::nl::message;
using sim::nl::msg;

int qtest_count = 5;
module_param(qtest_count, int, 0644);
unsigned int qtest_fixed = 9;
module_param(qtest_fixed, uint, 0444);
bool qtest_hidden = true;
module_param(qtest_hidden, bool, 0);

std::string file_text;
int show_text(struct seq_file *m, void *) {
  seq_puts(m, file_text.c_str());
  return 0;
}

std::vector<message> ask(kern::host::netlink_socket &s, const bytes &req) {
  EXPECT_GE(s.send(req), 0);
  bool whole = false;
  auto all = sim::nl::parse_each(s.recv_all(), &whole);
  EXPECT_TRUE(whole);
  return all;
}

class host_family : public ::testing::Test {
 protected:
  kern::host::thread_scope scope{-1};
  std::vector<qel::ctl::log_entry> ring;  // what the log seam serves
  struct proc_dir_entry *pde = nullptr;
  uint16_t id = 0;

  void SetUp() override {
    static bool once = (kern::host::set_cpus(1), true);
    (void)once;
    kern::host::set_failure_handler([](const std::string &w) { ADD_FAILURE() << "kernel world: " << w; });
    kern::host::params_reset();
    ASSERT_EQ(qel::ctl::host_family_register([this](uint64_t from, size_t max) {
                std::vector<qel::ctl::log_entry> out;
                for (auto &e : ring)
                  if (e.seq >= from && out.size() < max) out.push_back(e);
                return out;
              }),
              0);
    id = (uint16_t)qel::ctl::host_family_id();
    pde = proc_create_single_data("qtest_host", 0444, init_net.proc_net, show_text, nullptr);
    ASSERT_TRUE(pde);
  }
  void TearDown() override {
    proc_remove(pde);
    EXPECT_EQ(qel::ctl::host_family_unregister(), 0);
    EXPECT_EQ(qel::ctl::host_family_id(), 0);
  }
  msg req(uint8_t cmd, uint32_t seq) { return msg(id).seq(seq).genl(cmd); }
  bytes ack(uint32_t seq, uint32_t pid, int err, const bytes &request) {
    // The kernel's ack: an error echoes the whole request, a success its header.
    msg m = msg(NLMSG_ERROR, err ? 0 : NLM_F_CAPPED).seq(seq).pid(pid).append(&err, sizeof(err));
    m.append(request.data(), err ? request.size() : NLMSG_HDRLEN);
    return m;
  }
  bytes done(uint32_t seq, uint32_t pid) {
    int zero = 0;
    return msg(NLMSG_DONE, NLM_F_MULTI).seq(seq).pid(pid).append(&zero, sizeof(zero));
  }
};

TEST_F(host_family, the_controller_resolves_it_by_name) {
  kern::host::netlink_socket s({.portid = 50});
  auto r = ask(s, msg(GENL_ID_CTRL).seq(1).genl(CTRL_CMD_GETFAMILY, 2).str(CTRL_ATTR_FAMILY_NAME, QEL_HOST_GENL_NAME));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_FALSE(r[0].is_error());
  EXPECT_EQ(r[0].find(CTRL_ATTR_FAMILY_ID)->u16(), id);
  EXPECT_EQ(r[0].find(CTRL_ATTR_VERSION)->u32(), (uint32_t)QEL_HOST_GENL_VERSION);
  EXPECT_EQ(qel::ctl::host_family_register(), -EEXIST);
}

// The file comes back whole, in order, in messages of offset and data;
// paths that would leave /proc and files that do not exist are refused.
TEST_F(host_family, proc_read_returns_the_file_and_refuses_bad_paths) {
  kern::host::netlink_socket s({.portid = 51});
  file_text.clear();
  for (int i = 0; file_text.size() < 5000; i++) file_text += "line " + std::to_string(i) + "\n";
  auto r = ask(s, req(QEL_HOST_CMD_PROC_READ, 3).dump().str(QEL_HOST_A_PROC_PATH, "net/qtest_host"));
  ASSERT_GE(r.size(), 3u);
  std::vector<bytes> expected;
  for (size_t off = 0; off < file_text.size(); off += 1024) {
    std::string part = file_text.substr(off, 1024);
    expected.push_back(msg(id, NLM_F_MULTI)
                           .seq(3)
                           .pid(51)
                           .genl(QEL_HOST_CMD_PROC_READ, 1)
                           .u32(QEL_HOST_A_PROC_OFFSET, (uint32_t)off)
                           .chars(QEL_HOST_A_PROC_DATA, part));
  }
  expected.push_back(done(3, 51));
  bytes got;
  for (auto &m : r) got.insert(got.end(), m.raw.begin(), m.raw.end());
  EXPECT_EQ(got, sim::nl::concat(expected));

  struct tcase {
    const char *path;
    int err;
  } cases[] = {
      {"/net/qtest_host", -EINVAL},
      {"net/../net/qtest_host", -EINVAL},
      {"..", -EINVAL},
      {"net//qtest_host", -EINVAL},
      {"", -EINVAL},
      {"net/nothing", -ENOENT},
      {"net", -EISDIR},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    bytes rq = req(QEL_HOST_CMD_PROC_READ, 4).dump().str(QEL_HOST_A_PROC_PATH, c.path);
    auto e = ask(s, rq);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].raw, ack(4, 51, c.err, rq));
  }
  bytes no_path = req(QEL_HOST_CMD_PROC_READ, 5).dump();
  auto e = ask(s, no_path);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].raw, ack(5, 51, -EINVAL, no_path));
}

// get answers the parameter file's text; set takes the ops' result as its
// ack and needs CAP_NET_ADMIN; list names every readable parameter.
TEST_F(host_family, parameters_get_set_and_list) {
  kern::host::netlink_socket admin({.portid = 52});
  kern::host::netlink_socket user({.portid = 53, .net_admin = false});

  auto g = ask(user, req(QEL_HOST_CMD_PARAM_GET, 6).str(QEL_HOST_A_PARAM_NAME, "qtest_count"));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].raw, (bytes)msg(id, 0)
                          .seq(6)
                          .pid(53)
                          .genl(QEL_HOST_CMD_PARAM_GET, 1)
                          .str(QEL_HOST_A_PARAM_NAME, "qtest_count")
                          .str(QEL_HOST_A_PARAM_VALUE, "5"));

  struct tcase {
    const char *what;
    kern::host::netlink_socket *s;
    uint8_t cmd;
    const char *name;
    const char *value;  // nullptr: not sent
    int err;
  } cases[] = {
      {"set by a non-admin", &user, QEL_HOST_CMD_PARAM_SET, "qtest_count", "7", -EPERM},
      {"set", &admin, QEL_HOST_CMD_PARAM_SET, "qtest_count", "8", 0},
      {"set a bad value", &admin, QEL_HOST_CMD_PARAM_SET, "qtest_count", "eight", -EINVAL},
      {"set a read-only one", &admin, QEL_HOST_CMD_PARAM_SET, "qtest_fixed", "1", -EACCES},
      {"set an unknown one", &admin, QEL_HOST_CMD_PARAM_SET, "qtest_nothing", "1", -ENOENT},
      {"set without a value", &admin, QEL_HOST_CMD_PARAM_SET, "qtest_count", nullptr, -EINVAL},
      {"get an unknown one", &user, QEL_HOST_CMD_PARAM_GET, "qtest_nothing", nullptr, -ENOENT},
      {"get an unreadable one", &user, QEL_HOST_CMD_PARAM_GET, "qtest_hidden", nullptr, -EACCES},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    msg m = req(c.cmd, 7).ack().str(QEL_HOST_A_PARAM_NAME, c.name);
    if (c.value) m.str(QEL_HOST_A_PARAM_VALUE, c.value);
    bytes rq = m;
    auto r = ask(*c.s, rq);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].raw, ack(7, c.s->portid(), c.err, rq));
  }
  EXPECT_EQ(qtest_count, 8);

  auto l = ask(user, req(QEL_HOST_CMD_PARAM_LIST, 8).dump());
  std::vector<std::pair<std::string, std::string>> listed;
  for (auto &m : l)
    if (!m.is_done()) listed.push_back({m.find(QEL_HOST_A_PARAM_NAME)->str(), m.find(QEL_HOST_A_PARAM_VALUE)->str()});
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"qtest_count", "8"}, {"qtest_fixed", "9"}}));
  EXPECT_TRUE(l.back().is_done());
}

// Lines from the sequence number asked for, across dump parts; a follower
// asking from the last seq + 1 gets only what came since; a gap in the
// ring shows as a first seq above the one asked for.
TEST_F(host_family, log_read_follows_from_a_sequence_number) {
  kern::host::netlink_socket s({.portid = 54, .net_admin = false});
  for (uint64_t i = 0; i < 300; i++) ring.push_back({i + 10, (int)(i % 8), "line " + std::to_string(i)});
  auto read_from = [&](std::optional<uint64_t> seq) {
    msg m = req(QEL_HOST_CMD_LOG_READ, 9).dump();
    if (seq) m.u64(QEL_HOST_A_LOG_SEQ, *seq);
    return ask(s, m);
  };
  auto all = read_from(std::nullopt);
  ASSERT_EQ(all.size(), 301u);
  for (size_t i = 0; i < 300; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].raw, (bytes)msg(id, NLM_F_MULTI)
                              .seq(9)
                              .pid(54)
                              .genl(QEL_HOST_CMD_LOG_READ, 1)
                              .u64(QEL_HOST_A_LOG_SEQ, i + 10)
                              .u32(QEL_HOST_A_LOG_LEVEL, (uint32_t)(i % 8))
                              .str(QEL_HOST_A_LOG_TEXT, "line " + std::to_string(i)));
  }
  EXPECT_EQ(all[300].raw, done(9, 54));

  EXPECT_EQ(read_from(310).size(), 1u);  // nothing new: only DONE
  ring.push_back({310, 6, "new"});
  auto more = read_from(310);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].find(QEL_HOST_A_LOG_SEQ)->u64(), 310u);
  EXPECT_EQ(more[0].find(QEL_HOST_A_LOG_TEXT)->str(), "new");
  auto gap = read_from(3);
  EXPECT_EQ(gap.at(0).find(QEL_HOST_A_LOG_SEQ)->u64(), 10u);
}

// The default source: kern's log ring, each line with its own sequence
// number, which log_clear (the tests' view) does not renumber.
TEST(host_family_log, default_source_follows_the_kernel_log_ring) {
  kern::host::thread_scope scope{-1};
  unsigned long long start = kern::host::log_read(0).next_seq;
  printk(KERN_WARNING "first\n");
  kern::host::log_clear();
  printk(KERN_INFO "second\n");
  auto lines = qel::ctl::default_log_source()(start, 10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].seq, start);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[1].seq, start + 1);
  EXPECT_EQ(lines[1].level, 6);
  EXPECT_EQ(lines[1].text, "second");
  EXPECT_EQ(qel::ctl::default_log_source()(start + 1, 10).size(), 1u);
  EXPECT_EQ(qel::ctl::default_log_source()(start, 1).size(), 1u);
}

}  // namespace
