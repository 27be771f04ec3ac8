// The usermode helper as a caller of /sbin/ip relies on it: the program's
// scripted outcome comes back with the kernel's result convention, argv and
// envp are recorded exactly, devices the program creates are registered
// (their notifier events handled) by the time the call returns, and the
// call may sleep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/netdevice.h"
#include "kern/notifier.h"
#include "kern/rcupdate.h"
#include "kern/umh.h"
#include "qtest.h"

namespace {

// Scripts what a program run will do on a simulated host, calls call_usermodehelper and checks the
// returned status, the recorded runs and the changes to the host's devices. A step queued with
// exec_push is used up by one call, in queue order; once the queue is empty the exec_default
// outcome applies, or -ENOENT if there is none. The fixture builds a new host for each test, so
// queued steps and recorded runs do not carry over, while the argument vectors below are shared by
// all tests.
char path[] = "/sbin/ip";
char a1[] = "link", a2[] = "add", a3[] = "qel-v10", a4[] = "type", a5[] = "veth", a6[] = "peer", a7[] = "name",
     a8[] = "qel-ns-v10";
// The kernel's prototype takes char **, so the strings are writable arrays rather than literals,
// and the null entry ends the vector.
char *argv_create[] = {path, a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
char e1[] = "HOME=/", e2[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
char *envp[] = {e1, e2, nullptr};

class umh : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
};

TEST_F(umh, scripted_outcomes_come_back_with_the_kernels_result_convention) {
  struct {
    const char *what;
    sim::exec_fn step;  // nullptr: nothing scripted
    int wait;
    // A positive value is a wait status: the exit code sits above the low eight bits, so exit 2
    // gives 2 << 8 = 512, while death by signal 9 gives plain 9. A negative value is an errno.
    int result;
  } cases[] = {
      {"exit 0", sim::exits(0), UMH_WAIT_PROC, 0},
      {"exit 1", sim::exits(1), UMH_WAIT_PROC, 1 << 8},
      {"exit 2", sim::exits(2), UMH_WAIT_PROC, 2 << 8},
      {"killed by SIGKILL", sim::killed(9), UMH_WAIT_PROC, 9},
      {"no such program", sim::not_found(), UMH_WAIT_PROC, -ENOENT},
      {"nothing scripted: no program", nullptr, UMH_WAIT_PROC, -ENOENT},
      {"killable wait", sim::exits(1), UMH_WAIT_PROC | UMH_KILLABLE, 1 << 8},
      {"wait for exec only: exit 1", sim::exits(1), UMH_WAIT_EXEC, 0},
      {"wait for exec only: missing", sim::not_found(), UMH_WAIT_EXEC, -ENOENT},
      {"no wait", sim::not_found(), UMH_NO_WAIT, 0},
  };
  for (auto &c : cases) {
    // The row without a step relies on an empty queue, which holds because each earlier row's call
    // has used up its own step.
    if (c.step) h.exec_push(c.step);
    EXPECT_EQ(call_usermodehelper(path, argv_create, envp, c.wait), c.result) << c.what;
  }
  auto runs = h.execs();
  // Rows that return -ENOENT leave a record too, so the count equals the number of rows.
  ASSERT_EQ(runs.size(), ARRAY_SIZE(cases));
  for (auto &r : runs) {
    EXPECT_EQ(r.path, "/sbin/ip");
    EXPECT_EQ(r.argv, (std::vector<std::string>{"/sbin/ip", "link", "add", "qel-v10", "type", "veth", "peer", "name",
                                                "qel-ns-v10"}));
    EXPECT_EQ(r.envp, (std::vector<std::string>{"HOME=/", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"}));
  }
  EXPECT_EQ(runs.front().wait, UMH_WAIT_PROC);
  EXPECT_EQ(runs.back().wait, UMH_NO_WAIT);
}

TEST_F(umh, steps_run_in_order_then_the_default) {
  h.exec_push(sim::exits(0));
  h.exec_push(sim::exits(3));
  h.exec_default(sim::killed(15));
  EXPECT_EQ(call_usermodehelper(path, argv_create, envp, UMH_WAIT_PROC), 0);
  EXPECT_EQ(call_usermodehelper(path, argv_create, envp, UMH_WAIT_PROC), 3 << 8);
  // Both pushed steps are spent here. This call and the next one each return 15, which shows that
  // the default is not used up.
  EXPECT_EQ(call_usermodehelper(path, argv_create, envp, UMH_WAIT_PROC), 15);
  EXPECT_EQ(call_usermodehelper(path, argv_create, nullptr, UMH_WAIT_PROC), 15);
  EXPECT_TRUE(h.execs().back().envp.empty());
}

// Devices the program creates are registered, and every notifier has heard
// of them, when the call returns.
std::vector<std::string> registered;
int note(struct notifier_block *, unsigned long what, void *ptr) {
  // The notifier payload is an info structure, not the device itself, so the device has to be
  // taken out of it. Other events are ignored.
  if (what == NETDEV_REGISTER) registered.push_back(netdev_notifier_info_to_dev(ptr)->name);
  return NOTIFY_DONE;
}

TEST_F(umh, devices_the_program_creates_exist_when_the_call_returns) {
  struct notifier_block nb = {};
  nb.notifier_call = note;
  ASSERT_EQ(register_netdevice_notifier(&nb), 0);
  // The kernel replays NETDEV_REGISTER for existing devices to a new notifier, and this vector is
  // global, so it is emptied to leave only what the program creates.
  registered.clear();
  h.exec_push(h.creates({"qel-v10", "qel-ns-v10"}));
  EXPECT_EQ(call_usermodehelper(path, argv_create, envp, UMH_WAIT_PROC), 0);
  EXPECT_EQ(registered, (std::vector<std::string>{"qel-v10", "qel-ns-v10"}));
  EXPECT_TRUE(h.dev("qel-v10") && h.dev("qel-ns-v10"));

  // The deletion takes effect although the program exits with 1: the status and the side effects
  // are independent.
  h.exec_push(h.deletes({"qel-v10"}, 1));
  EXPECT_EQ(call_usermodehelper(path, argv_create, envp, UMH_WAIT_PROC), 1 << 8);
  EXPECT_FALSE(h.dev("qel-v10"));
  EXPECT_TRUE(h.dev("qel-ns-v10"));
  // nb lives on the stack, so it must leave the notifier chain before this function returns.
  ASSERT_EQ(unregister_netdevice_notifier(&nb), 0);
}

TEST_F(umh, the_setup_can_fail_and_nothing_runs) {
  h.exec_push(sim::exits(0));
  h.fail_next(sim::fault::alloc_kernel);
  EXPECT_EQ(call_usermodehelper(path, argv_create, envp, UMH_WAIT_PROC), -ENOMEM);
  EXPECT_TRUE(h.execs().empty());
  // The failed call did not consume the queued step. Had it done so, this call would find nothing
  // scripted and return -ENOENT instead of 0.
  EXPECT_EQ(call_usermodehelper(path, argv_create, envp, UMH_WAIT_PROC), 0);
}

TEST(umh_context, waiting_for_a_program_inside_a_read_section_is_a_sleeping_bug) {
  std::vector<std::string> failures;
  sim::host_opts o = qtest::opts();
  // The handler has to be in the options before the host is built, which is why this test does not
  // use the fixture.
  o.on_failure = [&](const std::string &what) { failures.push_back(what); };
  sim::host h{o};
  h.exec_default(sim::exits(0));
  rcu_read_lock();
  call_usermodehelper(path, argv_create, envp, UMH_WAIT_PROC);
  // A call that does not wait is allowed inside the read section, so the single failure counted
  // below comes from the waiting call above.
  EXPECT_EQ(call_usermodehelper(path, argv_create, envp, UMH_NO_WAIT), 0);
  rcu_read_unlock();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("sleeping function"), std::string::npos) << failures[0];
}

// Recording is a test instrument a host turns on (the virtual host does):
// with it off the program still runs and its result comes back, and nothing
// is kept.
TEST_F(umh, runs_are_kept_only_while_the_host_records_them) {
  struct {
    const char *what;
    bool record;
    size_t kept;
  } cases[] = {
      {"off, as a long-running host leaves it", false, 0},
      {"on, as the virtual host sets it", true, 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    kern::host::umh_record(c.record);
    for (int status : {0, 1, 2}) {
      h.exec_push(sim::exits(status));
      EXPECT_EQ(call_usermodehelper(path, argv_create, envp, UMH_WAIT_PROC), status << 8);
    }
    // The row with recording off runs first and keeps nothing, so the second row counts from zero
    // and ends at exactly 3.
    EXPECT_EQ(h.execs().size(), c.kept);
  }
  kern::host::umh_record(false);
  EXPECT_TRUE(h.execs().empty()) << "turning it off forgets the runs";
}

}  // namespace
