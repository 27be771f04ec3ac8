/*
 * Runs one program and blocks until it ends, passing it the given arguments and environment with a
 * reset signal state, and returns its end in the form of a wait status or a negative errno.
 */
#include "qel_linux/umh_spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qel_linux {

int umh_spawn(const std::string &path, const std::vector<std::string> &argv, const std::vector<std::string> &envp) {
  std::vector<char *> a, e;
  // The pointers borrow the strings' storage, which lasts through the spawn.
  for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  for (const std::string &s : envp) e.push_back(const_cast<char *>(s.c_str()));
  e.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  if (posix_spawnattr_init(&attr) != 0) return -ENOMEM;
  if (posix_spawn_file_actions_init(&fa) != 0) {
    posix_spawnattr_destroy(&attr);
    return -ENOMEM;
  }
  sigset_t none, all;
  // The daemon blocks SIGINT and SIGTERM and ignores SIGPIPE; a child would inherit both, so its
  // mask is emptied and its signals go back to their defaults.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Descriptors 0-2 are the daemon's (stdin, the journal); nothing else
  // reaches the program, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  pid_t pid = -1;
  int err = posix_spawn(&pid, path.c_str(), &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return -err;

  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -ECHILD;
  }
  // Exit code 2 returns 512, death by signal 9 returns 9, and success returns 0.
  if (WIFEXITED(st)) return WEXITSTATUS(st) ? (WEXITSTATUS(st) << 8) : 0;
  if (WIFSIGNALED(st)) return WTERMSIG(st);
  return st;
}

}  // namespace qel_linux
