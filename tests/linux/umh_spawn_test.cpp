// The Linux usermode helper: what a program run by the module sees, and
// what the module is told of its end.
#include "qel_linux/umh_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct outcome_case {
  const char *script;
  int expect;
};

TEST(umh_spawn, results_are_what_call_usermodehelper_reports) {
  const outcome_case cases[] = {
      {"exit 0", 0}, {"exit 1", 1 << 8}, {"exit 255", 255 << 8}, {"kill -TERM $$", SIGTERM}, {"kill -KILL $$", SIGKILL},
  };
  for (const outcome_case &c : cases)
    EXPECT_EQ(qel_linux::umh_spawn("/bin/sh", {"sh", "-c", c.script}, {}), c.expect) << c.script;
}

TEST(umh_spawn, a_program_that_does_not_exist_is_enoent) {
  EXPECT_EQ(qel_linux::umh_spawn("/nonexistent/ip", {"ip"}, {}), -ENOENT);
  EXPECT_EQ(qel_linux::umh_spawn("/etc/passwd", {"passwd"}, {}), -EACCES);
}

TEST(umh_spawn, argv_and_envp_are_passed_exactly_without_a_shell) {
  std::string out = ::testing::TempDir() + "umh_args";
  std::string script = "printf '%s|' \"$0\" \"$@\" > " + out + "; tr '\\0' '#' < /proc/$$/environ >> " + out;
  ASSERT_EQ(qel_linux::umh_spawn("/bin/sh", {"/bin/sh", "-c", script, "arg0", "a b", "$(x)", ""}, {"E=v w", "HOME=/"}),
            0);
  EXPECT_EQ(slurp(out), "arg0|a b|$(x)||E=v w#HOME=/#");
}

TEST(umh_spawn, the_program_gets_no_descriptor_and_no_signal_state_of_the_daemon) {
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  signal(SIGUSR2, SIG_IGN);
  std::string fd = std::to_string(leaked);
  // The descriptor is closed in the child; SIGUSR1 is not blocked (the
  // shell dies of it) and SIGUSR2 not ignored.
  EXPECT_EQ(qel_linux::umh_spawn("/bin/sh", {"sh", "-c", "[ -e /proc/self/fd/" + fd + " ] && exit 7; exit 0"}, {}), 0);
  EXPECT_EQ(qel_linux::umh_spawn("/bin/sh", {"sh", "-c", "kill -USR1 $$; exit 0"}, {}), SIGUSR1);
  EXPECT_EQ(qel_linux::umh_spawn("/bin/sh", {"sh", "-c", "kill -USR2 $$; exit 0"}, {}), SIGUSR2);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGUSR2, SIG_DFL);
  close(leaked);
}

}  // namespace
