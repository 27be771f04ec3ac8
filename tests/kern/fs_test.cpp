// Files opened from kernel code: sysfs's network-device attributes through
// filp_open / kernel_read / filp_close, and the host's overrides of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/fs.h"
#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "qtest.h"
#include "sim/host.h"

namespace {

// The whole text of path, or the open's errno as "errno N".
std::string read_all(const std::string &path, size_t chunk = 7) {
  // Returns the open error as text, so a caller compares one string whether it expects contents or
  // a failure. PTR_ERR is negative, so a missing file reads "errno " followed by -ENOENT with its
  // minus sign. chunk must not exceed the 64 bytes of buf.
  struct file *f = filp_open(path.c_str(), O_RDONLY, 0);
  if (IS_ERR(f)) return "errno " + std::to_string(PTR_ERR(f));
  std::string out;
  loff_t pos = 0;
  char buf[64];
  for (;;) {
    // kernel_read moves pos itself, so the loop never adds to it. With the default chunk of 7, the
    // 18 bytes of an address come as 7, 7 and 4, and a fourth read returns 0 and ends the loop. A
    // negative result also leaves the loop, so the file is still closed.
    ssize_t n = kernel_read(f, buf, chunk, &pos);
    EXPECT_GE(n, 0);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
    EXPECT_EQ(pos, (loff_t)out.size());
  }
  EXPECT_EQ(filp_close(f, nullptr), 0);
  return out;
}

TEST(fs, sysfs_attributes_follow_the_device) {
  sim::host h{qtest::opts()};
  struct net_device &d = h.add_dev("eth0", {.mtu = 1500, .mac = {0x02, 0xab, 0x00, 0x10, 0xfe, 0x01}});
  EXPECT_EQ(read_all("/sys/class/net/eth0/mtu"), "1500\n");
  EXPECT_EQ(read_all("/sys/class/net/eth0/address"), "02:ab:00:10:fe:01\n");
  ASSERT_EQ(h.set_mtu(d, 1400), 0);
  // A chunk of 1 makes five reads of one byte each, which shows that the position carries over
  // between calls.
  EXPECT_EQ(read_all("/sys/class/net/eth0/mtu", 1), "1400\n");
  // The device behind d is gone after this, so d must not be used below.
  h.del_dev(d);
  EXPECT_EQ(read_all("/sys/class/net/eth0/mtu"), "errno " + std::to_string(-ENOENT));
}

TEST(fs, what_cannot_be_opened) {
  sim::host h{qtest::opts()};
  h.add_dev("eth0");
  struct {
    const char *path;
    int flags;
    int err;
  } cases[] = {
      {"/sys/class/net/eth1/mtu", O_RDONLY, -ENOENT},    // no such device
      {"/sys/class/net/eth0/speed", O_RDONLY, -ENOENT},  // no such attribute
      {"/sys/class/net/eth0/mtu/x", O_RDONLY, -ENOENT},  // below a file
      {"/sys/class/net/eth0", O_RDONLY, -ENOENT},        // the directory
      {"/sys/class/net//mtu", O_RDONLY, -ENOENT},        // no name
      {"/sys/class/net/eth0/mtu", O_WRONLY, -EACCES},    // read-only
      {"/sys/class/net/eth0/mtu", O_RDWR, -EACCES},
      {"/etc/passwd", O_RDONLY, -ENOENT},                              // only what kern serves
      {"/sys/class/net/aaaaaaaaaaaaaaaaaaaa/mtu", O_RDONLY, -ENOENT},  // name longer than IFNAMSIZ
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    struct file *f = filp_open(c.path, c.flags, 0);
    // An assertion, because PTR_ERR means something only for an error pointer.
    ASSERT_TRUE(IS_ERR(f));
    EXPECT_EQ(PTR_ERR(f), c.err);
  }
  EXPECT_EQ(PTR_ERR(filp_open(nullptr, O_RDONLY, 0)), -EINVAL);
}

TEST(fs, reads_from_a_position) {
  sim::host h{qtest::opts()};
  h.add_dev("eth0", {.mtu = 9000});
  struct file *f = filp_open("/sys/class/net/eth0/mtu", O_RDONLY, 0);
  ASSERT_FALSE(IS_ERR(f));
  char buf[16] = {};
  // Position 2 in "9000\n" leaves three bytes, fewer than the buffer holds, so the read is short
  // and pos ends at 5.
  loff_t pos = 2;
  EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 3);
  EXPECT_EQ(std::string(buf, 3), "00\n");
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0);
  // A position beyond the end counts as end of file, just as 5 does; only a negative one is an
  // error.
  pos = 100;
  EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0);
  pos = -1;
  EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -EINVAL);
  filp_close(f, nullptr);
}

// The text is taken at open: a change of the device afterwards does not
// tear a read in progress.
TEST(fs, an_open_file_keeps_its_snapshot) {
  sim::host h{qtest::opts()};
  struct net_device &d = h.add_dev("eth0", {.mtu = 1500});
  struct file *f = filp_open("/sys/class/net/eth0/mtu", O_RDONLY, 0);
  ASSERT_FALSE(IS_ERR(f));
  ASSERT_EQ(h.set_mtu(d, 9000), 0);
  char buf[16];
  loff_t pos = 0;
  ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
  // A negative n cast to size_t would become a huge length, hence the test before the cast.
  EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "1500\n");
  filp_close(f, nullptr);
}

TEST(fs, host_overrides_skew_or_remove_a_file) {
  sim::host h{qtest::opts()};
  h.add_dev("eth0", {.mtu = 1500});
  // The override changes only what the file shows. The device keeps its MTU of 1500, which
  // reappears after the restore.
  h.sysfs_set("eth0", "mtu", "1496\n");
  EXPECT_EQ(read_all("/sys/class/net/eth0/mtu"), "1496\n");
  h.sysfs_remove("eth0", "address");
  EXPECT_EQ(read_all("/sys/class/net/eth0/address"), "errno " + std::to_string(-ENOENT));
  h.sysfs_restore("eth0", "mtu");
  h.sysfs_restore("eth0", "address");
  EXPECT_EQ(read_all("/sys/class/net/eth0/mtu"), "1500\n");
  // Six pairs of hex digits, five colons and the newline: 12 + 5 + 1 = 18.
  EXPECT_EQ(read_all("/sys/class/net/eth0/address").size(), 18u);
}

TEST(fs, an_open_without_memory_fails_cleanly) {
  sim::host h{qtest::opts()};
  h.add_dev("eth0");
  // Counted after add_dev, so that what the device itself allocates is not mistaken for a leak of
  // the open.
  long live = h.allocations().live_kmalloc;
  h.fail_next(sim::fault::alloc_kernel);
  struct file *f = filp_open("/sys/class/net/eth0/mtu", O_RDONLY, 0);
  ASSERT_TRUE(IS_ERR(f));
  EXPECT_EQ(PTR_ERR(f), -ENOMEM);
  EXPECT_EQ(h.allocations().live_kmalloc, live);
  // The fault is used up by the one failed open, so this one succeeds, and its close must bring
  // the count back to the same level.
  EXPECT_EQ(read_all("/sys/class/net/eth0/mtu"), "1500\n");
  EXPECT_EQ(h.allocations().live_kmalloc, live);
}

#if KERN_CHECKS
// Opening and reading may sleep: from a read section (as from a packet
// hook) they are the kernel's sleeping-in-atomic bug.
TEST(fs, opening_or_reading_in_atomic_context_is_reported) {
  // Declared before the host, so it outlives it: the callback holds a reference to this vector.
  std::vector<std::string> failures;
  sim::host_opts o = qtest::opts();
  o.on_failure = [&](const std::string &what) { failures.push_back(what); };
  sim::host h{o};
  h.add_dev("eth0");
  {
    kern::rcu_guard g;
    struct file *f = filp_open("/sys/class/net/eth0/mtu", O_RDONLY, 0);
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures[0].find("sleeping function called from invalid context"), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find("kern/fs/file.cpp"), std::string::npos) << failures[0];
    // Cleared so that the count below covers kernel_read alone.
    failures.clear();
    // Either result of the open is accepted, since the test is about the report; the read can be
    // checked only with a real file.
    if (!IS_ERR(f)) {
      char buf[8];
      loff_t pos = 0;
      kernel_read(f, buf, sizeof(buf), &pos);
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_NE(failures[0].find("kern/fs/file.cpp"), std::string::npos) << failures[0];
      filp_close(f, nullptr);
    }
  }
}
#endif

}  // namespace
