// The usermode helper: running a program of the system from the kernel.
#pragma once
#include "kern/kernel.h"

#define UMH_NO_WAIT 0    // do not wait: 0 once the program is on its way
#define UMH_WAIT_EXEC 1  // wait until it started: 0 or the error of starting it
#define UMH_WAIT_PROC 2  // wait until it exited
#define UMH_KILLABLE 4   // the wait may be interrupted by a fatal signal

// Runs path with argv (NULL-terminated, argv[0] included) and envp
// (NULL-terminated; NULL for none). With UMH_WAIT_PROC the result is 0 when
// the program exited with status 0, otherwise its raw wait status (exit
// status n: n << 8; killed by signal s: s), or a negative errno when it
// could not be run (-ENOENT: no such program; -ENOMEM). May sleep unless
// UMH_NO_WAIT.
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
