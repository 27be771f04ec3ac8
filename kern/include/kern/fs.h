// Files opened from inside the kernel: filp_open, kernel_read, filp_close.
//
// What can be opened is what the kernel's pseudo file systems serve; here
// that is sysfs's network-device attributes, /sys/class/net/<name>/mtu and
// /sys/class/net/<name>/address, for every device registered in init_net.
// Their text is produced when the file is opened, from the device as it is
// then ("1500\n", "02:00:00:00:00:01\n"), and a later read returns that
// snapshot, as sysfs returns the text of its first show.
//
// Context. Opening and reading may sleep (process context only; might_sleep
// checks it). A struct file is used by one thread at a time.
#pragma once
#include <sys/types.h>

#include "kern/kernel.h"

struct file;
typedef unsigned short umode_t;
typedef void *fl_owner_t;

#ifndef O_RDONLY
#define O_RDONLY 00
#define O_WRONLY 01
#define O_RDWR 02
#endif
#ifndef O_ACCMODE
#define O_ACCMODE 0003
#endif

// The file, or ERR_PTR: -ENOENT (no such file, or the device is not
// registered), -EACCES (write access to a read-only attribute), -EINVAL (a
// NULL name), -ENOMEM (no memory for the open file).
struct file *filp_open(const char *filename, int flags, umode_t mode);
// Closes a file from filp_open; 0.
int filp_close(struct file *filp, fl_owner_t id);
// Reads up to count bytes at *pos and advances *pos by what was read; 0 at
// the end, -EBADF for a file not opened for reading, -EINVAL for a
// negative position.
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
