// procfs: entries under /proc made of seq_file show functions.
//
// Lifetime. A reader holds the entry while it reads: proc_remove() takes the
// entry (and everything below it) out of the tree at once, then waits for
// readers inside it to finish, so once it returns no show function of the
// entry runs and its data can go. proc_remove() may therefore sleep.
#pragma once
#include "kern/netdevice.h"
#include "kern/seq_file.h"

typedef unsigned short umode_t;

struct proc_dir_entry;

// A file whose whole text is one call of show (seq_file's single-record
// form) with m->private_data = data. parent NULL: /proc itself. NULL when
// the name is empty, holds '/', or is taken in parent (with a warning in
// the log), or on allocation failure.
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                               int (*show)(struct seq_file *, void *), void *data);
static inline struct proc_dir_entry *proc_create_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                        int (*show)(struct seq_file *, void *)) {
  return proc_create_single_data(name, mode, parent, show, nullptr);
}
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
// Removes de with everything below it; NULL is allowed.
void proc_remove(struct proc_dir_entry *de);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
