// procfs and seq_file as a status file relies on them: a single-show file
// under init_net.proc_net read whole by path, the show rerun into a bigger
// buffer when its text outgrows the one it had, the writers' overflow
// rules, errors, and removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kern/host.h"
#include "kern/proc_fs.h"
#include "qtest.h"

namespace {

// What the show functions below write, and how they were called.
struct show_state {
  std::string text;  // written with seq_puts
  int lines = 0;     // formatted lines (show_lines)
  int calls = 0;
  std::vector<size_t> sizes;     // buffer size at each call
  std::vector<bool> overflowed;  // seq_has_overflowed after each call
  void *private_seen = nullptr;
  int result = 0;
};

int show_text(struct seq_file *m, void *v) {
  auto *st = (show_state *)m->private_data;
  st->calls++;
  st->sizes.push_back(m->size);
  st->private_seen = m->private_data;
  EXPECT_EQ(v, SEQ_START_TOKEN);
  seq_puts(m, st->text.c_str());
  st->overflowed.push_back(seq_has_overflowed(m));
  return st->result;
}

// Formatted lines in the kernel's conversions, as a status file writes them.
int show_lines(struct seq_file *m, void *) {
  auto *st = (show_state *)m->private_data;
  st->calls++;
  st->sizes.push_back(m->size);
  seq_printf(m, "vlan_pkts: %llu  macs: %u  timeout: %lus\n", 123456789012ull, 4096u, 300ul);
  for (int i = 0; i < st->lines; i++) {
    u8 mac[6] = {0x02, 0x11, 0x22, 0x33, (u8)(i >> 8), (u8)i};
    u8 ip[4] = {10, 0, (u8)(i >> 8), (u8)i};
    seq_printf(m, "%pM   %-14s %-5u %pI4 %s/%d\n", mac, "wlan0-v20", (unsigned)i, ip, "off", -1);
  }
  seq_putc(m, '.');
  seq_write(m, "\n", 1);
  return 0;
}

std::string expected_lines(int n) {
  std::string s = "vlan_pkts: 123456789012  macs: 4096  timeout: 300s\n";
  char buf[128];
  for (int i = 0; i < n; i++) {
    snprintf(buf, sizeof(buf), "02:11:22:33:%02x:%02x   %-14s %-5u 10.0.%u.%u %s/%d\n", (i >> 8) & 0xff, i & 0xff,
             "wlan0-v20", (unsigned)i, (unsigned)((i >> 8) & 0xff), (unsigned)(i & 0xff), "off", -1);
    s += buf;
  }
  return s + ".\n";
}

class procfs : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  show_state st;
  struct proc_dir_entry *pde = nullptr;
  void TearDown() override { proc_remove(pde); }
};

TEST_F(procfs, a_single_show_file_in_proc_net_is_read_whole_by_path) {
  st.text = "eth: (none)  link_mtu: 0\n";
  pde = proc_create_single_data("qtest", 0444, init_net.proc_net, show_text, &st);
  ASSERT_TRUE(pde);
  std::string out;
  EXPECT_EQ(kern::host::proc_read("net/qtest", &out), 0);
  EXPECT_EQ(out, st.text);
  EXPECT_EQ(st.calls, 1);
  EXPECT_EQ(st.private_seen, &st);
  EXPECT_EQ(h.proc("/net/qtest"), st.text);
  unsigned int mode = 0;
  ASSERT_EQ(kern::host::proc_mode("net/qtest", &mode), 0);
  EXPECT_EQ(mode, (unsigned)(S_IFREG | 0444));
  EXPECT_EQ(kern::host::proc_list("net"), std::vector<std::string>{"qtest"});

  // A second entry of that name is refused with the kernel's warning.
  EXPECT_EQ(proc_create_single_data("qtest", 0444, init_net.proc_net, show_text, &st), nullptr);
  EXPECT_TRUE(h.log_has("proc_dir_entry 'net/qtest' already registered"));
  EXPECT_EQ(proc_create_single("", 0444, nullptr, show_text), nullptr);
  EXPECT_EQ(proc_create_single("a/b", 0444, nullptr, show_text), nullptr);

  proc_remove(pde);
  pde = nullptr;
  EXPECT_EQ(kern::host::proc_read("net/qtest", &out), -ENOENT);
  EXPECT_EQ(kern::host::proc_read("net", &out), -EISDIR);
  EXPECT_TRUE(kern::host::proc_list("net").empty());
  proc_remove(nullptr);
}

// A text larger than a page: the show runs again, from the beginning, into
// twice the buffer until it fits; every read size gives the same text.
TEST_F(procfs, a_show_that_outgrows_its_buffer_runs_again_with_a_bigger_one) {
  st.lines = 250;  // about 14 KiB
  std::string want = expected_lines(st.lines);
  ASSERT_GT(want.size(), 2 * PAGE_SIZE);
  pde = proc_create_single_data("qtest", 0444, init_net.proc_net, show_lines, &st);
  ASSERT_TRUE(pde);
  for (size_t chunk : {size_t(1), size_t(7), size_t(PAGE_SIZE), size_t(131072)}) {
    st.calls = 0;
    st.sizes.clear();
    std::string out;
    ASSERT_EQ(h.proc_read("net/qtest", &out, chunk), 0) << chunk;
    EXPECT_EQ(out, want) << chunk;
    EXPECT_EQ(st.calls, 3) << chunk;
    EXPECT_EQ(st.sizes, (std::vector<size_t>{PAGE_SIZE, 2 * PAGE_SIZE, 4 * PAGE_SIZE})) << chunk;
  }
}

// The writers' rule: a text fits only with at least one byte to spare; a
// buffer filled to its end counts as overflowed.
TEST_F(procfs, a_text_of_exactly_one_page_is_an_overflow) {
  struct {
    size_t len;
    int calls;
  } cases[] = {{PAGE_SIZE - 1, 1}, {PAGE_SIZE, 2}, {2 * PAGE_SIZE - 1, 2}, {2 * PAGE_SIZE, 3}};
  pde = proc_create_single_data("qtest", 0444, init_net.proc_net, show_text, &st);
  for (auto &c : cases) {
    st = show_state{};
    st.text = std::string(c.len, 'x');
    EXPECT_EQ(h.proc("net/qtest"), st.text) << c.len;
    EXPECT_EQ(st.calls, c.calls) << c.len;
    EXPECT_TRUE(st.overflowed.front() == (c.calls > 1)) << c.len;
    EXPECT_FALSE(st.overflowed.back()) << c.len;
  }
}

TEST_F(procfs, errors_of_show_and_of_the_buffer_reach_the_reader) {
  st.text = "partial";
  st.result = -EIO;
  pde = proc_create_single_data("qtest", 0444, init_net.proc_net, show_text, &st);
  std::string out;
  EXPECT_EQ(h.proc_read("net/qtest", &out), -EIO);
  EXPECT_EQ(out, "");

  st = show_state{};
  st.text = std::string(PAGE_SIZE + 10, 'y');
  h.fail_next(sim::fault::alloc_kernel, 1);  // the first page
  EXPECT_EQ(h.proc_read("net/qtest", &out), -ENOMEM);
  EXPECT_EQ(st.calls, 0);
  h.fail_nth(2);  // the regrown buffer
  EXPECT_EQ(h.proc_read("net/qtest", &out), -ENOMEM);
  EXPECT_EQ(st.calls, 1);
  EXPECT_EQ(h.proc("net/qtest"), st.text);
}

TEST_F(procfs, removing_a_directory_removes_what_is_inside) {
  struct proc_dir_entry *dir = proc_mkdir("qdir", init_net.proc_net);
  ASSERT_TRUE(dir);
  st.text = "inner\n";
  ASSERT_TRUE(proc_create_single_data("inner", 0400, dir, show_text, &st));
  EXPECT_EQ(h.proc("net/qdir/inner"), "inner\n");
  unsigned int mode = 0;
  ASSERT_EQ(kern::host::proc_mode("net/qdir/inner", &mode), 0);
  EXPECT_EQ(mode, (unsigned)(S_IFREG | 0400));
  remove_proc_entry("qdir", init_net.proc_net);
  std::string out;
  EXPECT_EQ(h.proc_read("net/qdir/inner", &out), -ENOENT);
  EXPECT_TRUE(kern::host::proc_list("net").empty());
}

// proc_remove waits for a reader inside the show: the show here holds on
// until the entry has left the tree (the remover is then waiting), so
// proc_remove can only return after it.
std::atomic<bool> show_done;
std::latch *in_show;
int show_until_removed(struct seq_file *m, void *) {
  in_show->count_down();
  while (!kern::host::proc_list("net").empty()) std::this_thread::yield();
  seq_puts(m, "done\n");
  show_done = true;
  return 0;
}

TEST_F(procfs, removal_waits_for_a_reader_inside_the_show) {
  std::latch entered(1);
  in_show = &entered;
  show_done = false;
  struct proc_dir_entry *e = proc_create_single("qtest", 0444, init_net.proc_net, show_until_removed);
  ASSERT_TRUE(e);
  std::string out;
  std::thread reader([&] {
    kern::host::thread_scope control;
    EXPECT_EQ(kern::host::proc_read("net/qtest", &out), 0);
  });
  entered.wait();
  proc_remove(e);
  EXPECT_TRUE(show_done.load());
  reader.join();
  EXPECT_EQ(out, "done\n");
}

}  // namespace
