// The usermode helper on Linux: a program run with exactly the argv and envp
// the module gave, as the kernel's call_usermodehelper runs it (no shell,
// signal mask and dispositions reset, none of the daemon's descriptors), and
// waited for.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace qel_linux {

// Runs path with argv and envp and waits for it. The result is what
// call_usermodehelper reports with UMH_WAIT_PROC: 0 for exit 0, the raw
// wait status (n << 8) for exit n, the signal number when a signal killed
// it, a negative errno when it could not be started (-ENOENT: no such
// program). Only the child it started is waited for: other children of the
// daemon are not reaped here.
int umh_spawn(const std::string &path, const std::vector<std::string> &argv, const std::vector<std::string> &envp);

}  // namespace qel_linux
