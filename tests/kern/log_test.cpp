// The kernel log as a host sees it: a bounded ring of sequenced lines that
// a reader follows, whole lines handed to the host's sink, failure reports
// taken as warnings on a host that asks for it, and BUG() ending the
// process with its message on every host.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "kern/bug.h"
#include "kern/host.h"
#include "kern/printk.h"
#include "qtest.h"

namespace {

using kern::host::log_chunk;
using kern::host::log_read;

class klog : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  // Where a reader starting now begins.
  static unsigned long long end_seq() { return log_read(0).next_seq; }
  static std::vector<std::string> texts(const log_chunk &c) {
    std::vector<std::string> t;
    for (auto &e : c.lines) t.push_back(e.text);
    return t;
  }
};

TEST_F(klog, a_reader_follows_the_ring_by_sequence_and_learns_how_many_it_missed) {
  kern::host::set_log_limits(4, 0);
  unsigned long long at = end_seq();
  pr_info("one\n");
  pr_warn("two\nthree\n");
  log_chunk c = log_read(at);
  EXPECT_EQ(texts(c), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_EQ(c.lines.size(), 3u);
  for (unsigned i = 0; i < 3; i++) EXPECT_EQ(c.lines[i].seq, at + i);
  EXPECT_EQ(c.lines[0].level, LOGLEVEL_INFO);
  EXPECT_EQ(c.lines[2].level, LOGLEVEL_WARNING);
  EXPECT_EQ(c.next_seq, at + 3);
  EXPECT_EQ(c.missed, 0u);

  // Six more lines into a ring of four: the reader at at+3 missed two.
  for (int i = 4; i <= 9; i++) pr_info("line %d\n", i);
  c = log_read(at + 3);
  EXPECT_EQ(c.missed, 2u);
  EXPECT_EQ(texts(c), (std::vector<std::string>{"line 6", "line 7", "line 8", "line 9"}));
  EXPECT_EQ(c.lines.front().seq, at + 5);
  EXPECT_EQ(c.next_seq, at + 9);

  // At most max lines; the next read goes on where this one stopped.
  c = log_read(at + 6, 2);
  EXPECT_EQ(texts(c), (std::vector<std::string>{"line 7", "line 8"}));
  EXPECT_EQ(log_read(c.next_seq).lines.size(), 1u);

  // A line still open is read once it is whole, with what continued it.
  unsigned long long next = end_seq();
  pr_info("partial");
  c = log_read(next);
  EXPECT_TRUE(c.lines.empty());
  EXPECT_EQ(c.next_seq, next);
  pr_cont(" and the rest\n");
  EXPECT_EQ(texts(log_read(next)), (std::vector<std::string>{"partial and the rest"}));
  EXPECT_TRUE(log_read(end_seq()).lines.empty()) << "nothing after the end";
}

TEST_F(klog, the_ring_holds_within_its_line_and_byte_limits) {
  struct {
    const char *what;
    size_t max_lines, max_bytes;
    int lines;          // printed, each "NNNNNNNNN" (9 characters)
    bool one_open;      // one open line continued `lines` times instead
    size_t held_lines;  // what the ring holds after
    size_t held_bytes;
  } cases[] = {
      {"the line limit", 10, 1 << 20, 100, false, 10, 90},
      {"the byte limit", 1000, 100, 100, false, 11, 99},
      {"the default line limit", 0, 0, 70000, false, 65536, 65536 * 9},
      {"a continued line is cut at the byte limit", 1000, 40, 10, true, 1, 40},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    kern::host::set_log_limits(c.max_lines, c.max_bytes);
    // Each row starts from a ring of one line, which its own lines push out.
    kern::host::set_log_limits(1, c.max_bytes);
    pr_info("x\n");
    kern::host::set_log_limits(c.max_lines, c.max_bytes);
    if (c.one_open) {
      pr_info("start");
      for (int i = 0; i < c.lines; i++) pr_cont("%09d", i);
    } else {
      for (int i = 0; i < c.lines; i++) pr_info("%09d\n", i);
    }
    auto held = kern::host::log_held();
    EXPECT_EQ(held.lines, c.held_lines);
    EXPECT_EQ(held.bytes, c.held_bytes);
    EXPECT_LE(held.bytes, c.max_bytes ? c.max_bytes : 4u << 20);
    auto log = h.log();
    ASSERT_FALSE(log.empty());
    if (c.one_open)
      EXPECT_EQ(log.back().text, std::string("start000000000000000001000000002000000003000").substr(0, 40));
    else EXPECT_EQ(log.back().text, std::to_string(c.lines - 1).insert(0, 9 - std::to_string(c.lines - 1).size(), '0'));
  }
}

TEST_F(klog, a_line_longer_than_the_byte_limit_is_cut_to_it) {
  kern::host::set_log_limits(100, 16);
  pr_info("0123456789abcdefghijklmnop\n");
  auto log = h.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().text, "0123456789abcdef");
  EXPECT_EQ(kern::host::log_held().lines, 1u);
  EXPECT_EQ(kern::host::log_held().bytes, 16u);
}

TEST_F(klog, whole_lines_go_to_the_hosts_sink_in_order) {
  unsigned long long at = end_seq();
  std::vector<std::pair<int, std::string>> got;
  kern::host::set_log_sink([&got](int level, const std::string &text) {
    got.emplace_back(level, text);
    if (text == "echo") pr_info("from the sink\n");  // to the ring, not back to the sink
  });
  pr_info("a\n");
  pr_warn("b");
  EXPECT_EQ(got.size(), 1u) << "an open line waits";
  pr_cont("c\n");
  pr_err("d");
  pr_info("e\necho\n");  // a new record closes the open one
  pr_notice("open");
  h.log_clear();  // closes it too
  kern::host::set_log_sink(nullptr);
  pr_info("after\n");
  std::vector<std::pair<int, std::string>> want = {
      {LOGLEVEL_INFO, "a"}, {LOGLEVEL_WARNING, "bc"}, {LOGLEVEL_ERR, "d"},
      {LOGLEVEL_INFO, "e"}, {LOGLEVEL_INFO, "echo"},  {LOGLEVEL_NOTICE, "open"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(texts(log_read(at)),
            (std::vector<std::string>{"a", "bc", "d", "e", "echo", "from the sink", "open", "after"}));
}

TEST_F(klog, log_clear_starts_the_tests_view_afresh_and_readers_lose_nothing) {
  unsigned long long at = end_seq();
  pr_info("before\n");
  h.log_clear();
  EXPECT_TRUE(h.log().empty());
  pr_info("after\n");
  ASSERT_EQ(h.log().size(), 1u);
  EXPECT_EQ(h.log()[0].text, "after");
  log_chunk c = log_read(at);
  EXPECT_EQ(texts(c), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(c.missed, 0u);
}

// A failure report goes to the handler, or on a host that asks for it
// becomes a warning with the place that reported it, and the caller goes on.
TEST(failure_reports, a_host_can_take_them_as_warnings_with_their_place) {
  struct {
    const char *what;
    kern::host::failure_mode mode;
    bool heard;
  } cases[] = {
      {"to the handler (the virtual host's choice)", kern::host::failure_mode::handler, true},
      {"as a warning", kern::host::failure_mode::warning, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> heard;
    sim::host_opts o = qtest::opts();
    o.on_failure = [&heard](const std::string &what) { heard.push_back(what); };
    sim::host h{o};
    kern::host::set_failure_mode(c.mode);
    kern::host::netlink_socket first({.portid = 5});
    kern::host::netlink_socket second({.portid = 5});  // refused: reported by the socket layer
    const std::string report = "netlink socket: port id 5 already bound";
    EXPECT_EQ(heard, c.heard ? std::vector<std::string>{report} : std::vector<std::string>{});
    auto log = h.log_texts();
    if (c.heard) {
      EXPECT_EQ(h.log_count("WARNING"), 0u);
      continue;
    }
    ASSERT_EQ(log.size(), 2u);
    // "WARNING: at FILE:LINE FUNC", the place being the socket layer's check.
    const std::string file = "kern/net/genetlink.cpp:", func = " kern::host::netlink_socket::netlink_socket";
    EXPECT_EQ(log[0].rfind("WARNING: at /", 0), 0u) << log[0];
    size_t at = log[0].find(file);
    ASSERT_NE(at, std::string::npos) << log[0];
    size_t digits = at + file.size();
    size_t end = log[0].find_first_not_of("0123456789", digits);
    EXPECT_GT(end, digits) << log[0];
    EXPECT_EQ(log[0].substr(end), func) << log[0];
    EXPECT_EQ(log[1], report);
    EXPECT_EQ(h.log()[0].level, LOGLEVEL_WARNING);
    EXPECT_EQ(h.log()[1].level, LOGLEVEL_WARNING);
  }
}

// BUG() on any host: the log line (the sink hears it), then the handler,
// then the message on stderr as the process ends, even when the handler
// returns as a test's does.
void bug_here() { BUG(); }

TEST(bug_death, bug_logs_tells_the_handler_and_ends_the_process_with_its_message) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::host_opts o;
        o.on_failure = [](const std::string &what) { fprintf(stderr, "handler: %s\n", what.c_str()); };
        sim::host h{o};
        kern::host::set_log_sink(
            [](int level, const std::string &text) { fprintf(stderr, "sink %d: %s\n", level, text.c_str()); });
        bug_here();
      },
      "sink 0: kernel BUG at [^\n]*log_test\\.cpp:[0-9]+: BUG\nhandler: kernel BUG at [^\n]*log_test\\.cpp:[0-9]+: "
      "BUG\nkern: kernel BUG at [^\n]*log_test\\.cpp:[0-9]+: BUG");
}

}  // namespace
