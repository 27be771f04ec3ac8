// seq_file: text files made by show functions into a buffer that the read
// side grows. A show that fills the buffer has overflowed: its output is
// thrown away and it runs again, from the beginning, into a buffer twice the
// size (starting at one page), so a show always writes its whole text and
// never needs to know how much room there is.
#pragma once
#include <sys/types.h>

#include "kern/kernel.h"

struct seq_file;

struct seq_operations {
  void *(*start)(struct seq_file *m, loff_t *pos);
  void (*stop)(struct seq_file *m, void *v);
  void *(*next)(struct seq_file *m, void *v, loff_t *pos);
  int (*show)(struct seq_file *m, void *v);
};

struct seq_file {
  char *buf;
  size_t size;   // of buf
  size_t from;   // where the next read copies from
  size_t count;  // bytes in buf; == size: overflowed
  loff_t index;  // the record being shown
  loff_t read_pos;
  const struct seq_operations *op;
  void *private_data;                               // the kernel calls it `private`, a C++ keyword
  int (*single_show)(struct seq_file *m, void *v);  // single_open files
};

// The value a single-record file's show is called with.
#define SEQ_START_TOKEN ((void *)1)
// A show returning this drops what it wrote for the record.
#define SEQ_SKIP 1

void seq_printf(struct seq_file *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
void seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);
int seq_write(struct seq_file *m, const void *data, size_t len);
static inline bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size; }
