// procfs: the entry tree (/proc and the initial namespace's /proc/net),
// single-show files over seq_file, removal that waits for readers, and the
// host's reads by path.
//
// tree_mu guards the tree and every entry's reader count; show functions
// run without it.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "core/format.h"
#include "kern/host.h"
#include "kern/proc_fs.h"
#include "kern/slab.h"

struct proc_dir_entry {
  std::string name;
  umode_t mode;
  struct proc_dir_entry *parent;
  std::vector<struct proc_dir_entry *> children;  // creation order
  int (*single_show)(struct seq_file *, void *);
  void *data;
  int readers;   // reads in progress
  bool removed;  // out of the tree, freed when the last reader leaves
  bool is_static;
};

namespace {
std::mutex tree_mu;
std::condition_variable readers_gone;

struct proc_dir_entry proc_root = {"", S_IFDIR | 0555, nullptr, {}, nullptr, nullptr, 0, false, true};
struct proc_dir_entry proc_net_dir = {"net", S_IFDIR | 0555, &proc_root, {}, nullptr, nullptr, 0, false, true};

[[maybe_unused]] const bool tree_ready =
    (proc_root.children.push_back(&proc_net_dir), init_net.proc_net = &proc_net_dir, true);

bool valid_name(const char *name) { return name && *name && !strchr(name, '/'); }

struct proc_dir_entry *child_locked(struct proc_dir_entry *dir, const std::string &name) {
  for (struct proc_dir_entry *c : dir->children)
    if (c->name == name) return c;
  return nullptr;
}

std::string path_of(const struct proc_dir_entry *de) {
  std::string p;
  for (; de && de != &proc_root; de = de->parent) p = "/" + de->name + p;
  return p.empty() ? "/proc" : "/proc" + p;
}

struct proc_dir_entry *add(const char *name, umode_t mode, struct proc_dir_entry *parent,
                           int (*show)(struct seq_file *, void *), void *data) {
  if (!parent) parent = &proc_root;
  if (!valid_name(name)) {
    pr_warn("proc: invalid name '%s'\n", name ? name : "(null)");
    return nullptr;
  }
  void *mem = kmalloc(sizeof(struct proc_dir_entry), GFP_KERNEL);
  if (!mem) return nullptr;
  kfree(mem);  // the entry itself is a C++ object; the attempt stands for the kernel's allocation
  std::lock_guard<std::mutex> g(tree_mu);
  if (parent->removed) return nullptr;
  if (child_locked(parent, name)) {
    pr_warn("proc_dir_entry '%s/%s' already registered\n", path_of(parent).c_str() + 6, name);
    return nullptr;
  }
  auto *de = new proc_dir_entry{name, mode, parent, {}, show, data, 0, false, false};
  parent->children.push_back(de);
  return de;
}

// Marks de's subtree removed (tree_mu held): no new reader, no new child.
void mark_removed(struct proc_dir_entry *de) {
  de->removed = true;
  for (struct proc_dir_entry *c : de->children) mark_removed(c);
}

// Frees a removed subtree once every reader has left (tree_mu held by lk;
// the subtree is no longer reachable, so nothing else changes it).
void wait_and_free(std::unique_lock<std::mutex> &lk, struct proc_dir_entry *de) {
  readers_gone.wait(lk, [de] { return de->readers == 0; });
  for (struct proc_dir_entry *c : de->children) wait_and_free(lk, c);
  if (!de->is_static) delete de;
}

// The entry at path ("net/qel_vyna"), or NULL.
struct proc_dir_entry *lookup_locked(const std::string &path) {
  struct proc_dir_entry *de = &proc_root;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    if (part.empty()) continue;
    de = child_locked(de, part);
    if (!de) return nullptr;
  }
  return de;
}

// --- seq_file reads of a single-show file
void *single_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void *single_next(struct seq_file *, void *, loff_t *pos) {
  ++*pos;
  return nullptr;
}
void single_stop(struct seq_file *, void *) {}
int single_show(struct seq_file *m, void *v) { return m->single_show(m, v); }
const struct seq_operations single_ops = {single_start, single_stop, single_next, single_show};

// seq_read: fills the buffer with whole records (a record that overflows an
// empty buffer is shown again into one twice the size; one that overflows a
// partly filled buffer waits for the next read), then copies out.
ssize_t seq_read(struct seq_file *m, char *ubuf, size_t size) {
  size_t copied = 0;
  if (!m->buf) {
    m->size = PAGE_SIZE;
    m->buf = (char *)kmalloc(m->size, GFP_KERNEL);
    if (!m->buf) return -ENOMEM;
  }
  // What the last read left in the buffer goes first.
  if (m->count) {
    size_t n = min_t(size_t, m->count, size);
    memcpy(ubuf, m->buf + m->from, n);
    m->count -= n;
    m->from += n;
    size -= n;
    copied += n;
    if (!size) return (ssize_t)copied;
  }
  // At least one record into the buffer.
  m->from = 0;
  void *p = m->op->start(m, &m->index);
  for (;;) {
    if (!p) {
      m->op->stop(m, p);
      m->count = 0;
      return (ssize_t)copied;
    }
    int err = m->op->show(m, p);
    if (err < 0) {
      m->op->stop(m, p);
      m->count = 0;
      return copied ? (ssize_t)copied : err;
    }
    if (err) m->count = 0;  // SEQ_SKIP
    if (!m->count) {
      p = m->op->next(m, p, &m->index);
      continue;
    }
    if (m->count < m->size) break;
    // Overflowed an empty buffer: again, from the start, with twice the room.
    m->op->stop(m, p);
    kfree(m->buf);
    m->count = 0;
    m->size <<= 1;
    m->buf = (char *)kmalloc(m->size, GFP_KERNEL);
    if (!m->buf) {
      m->size = 0;
      return copied ? (ssize_t)copied : -ENOMEM;
    }
    p = m->op->start(m, &m->index);
  }
  // More whole records while the reader wants more.
  for (;;) {
    size_t offs = m->count;
    loff_t pos = m->index;
    p = m->op->next(m, p, &m->index);
    if (pos == m->index) m->index++;  // a next that does not move on
    if (!p || m->count >= size) break;
    int err = m->op->show(m, p);
    if (seq_has_overflowed(m) || err) {
      m->count = offs;
      if (err <= 0) break;
    }
  }
  m->op->stop(m, p);
  size_t n = min_t(size_t, m->count, size);
  memcpy(ubuf + copied, m->buf, n);
  copied += n;
  m->count -= n;
  m->from = n;
  return (ssize_t)copied;
}
}  // namespace

// --- writers
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args) {
  if (m->count < m->size) {
    std::string text;
    kern::vformat(text, fmt, args);
    if (m->count + text.size() < m->size) {
      memcpy(m->buf + m->count, text.data(), text.size());
      m->count += text.size();
      return;
    }
  }
  m->count = m->size;
}

void seq_printf(struct seq_file *m, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  seq_vprintf(m, fmt, ap);
  va_end(ap);
}

void seq_puts(struct seq_file *m, const char *s) {
  size_t len = strlen(s);
  if (m->count + len >= m->size) {
    m->count = m->size;
    return;
  }
  memcpy(m->buf + m->count, s, len);
  m->count += len;
}

void seq_putc(struct seq_file *m, char c) {
  if (m->count >= m->size) return;
  m->buf[m->count++] = c;
}

int seq_write(struct seq_file *m, const void *data, size_t len) {
  if (m->count + len < m->size) {
    memcpy(m->buf + m->count, data, len);
    m->count += len;
    return 0;
  }
  m->count = m->size;
  return -1;
}

// --- entries
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                               int (*show)(struct seq_file *, void *), void *data) {
  if (!(mode & S_IFMT)) mode |= S_IFREG;
  if (!(mode & 0777)) mode |= 0444;
  return add(name, mode, parent, show, data);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) {
  return add(name, S_IFDIR | 0555, parent, nullptr, nullptr);
}

void proc_remove(struct proc_dir_entry *de) {
  if (!de) return;
  might_sleep();
  std::unique_lock<std::mutex> lk(tree_mu);
  if (de->is_static || de->removed) return;
  auto &sib = de->parent->children;
  for (size_t i = 0; i < sib.size(); i++)
    if (sib[i] == de) {
      sib.erase(sib.begin() + (long)i);
      break;
    }
  mark_removed(de);
  wait_and_free(lk, de);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {
  struct proc_dir_entry *de;
  {
    std::lock_guard<std::mutex> g(tree_mu);
    de = child_locked(parent ? parent : &proc_root, name ? name : "");
  }
  if (!de) {
    pr_warn("remove_proc_entry: removing non-empty or missing entry '%s'\n", name ? name : "(null)");
    return;
  }
  proc_remove(de);
}

// --- the host's reads
namespace kern::host {

int proc_read(const std::string &path, std::string *out, size_t chunk) {
  out->clear();
  struct proc_dir_entry *de;
  {
    std::lock_guard<std::mutex> g(tree_mu);
    de = lookup_locked(path);
    if (!de) return -ENOENT;
    if (S_ISDIR(de->mode)) return -EISDIR;
    de->readers++;
  }
  struct seq_file m {};
  m.op = &single_ops;
  m.private_data = de->data;
  m.single_show = de->single_show;
  std::vector<char> buf(chunk ? chunk : 1);
  int err = 0;
  for (;;) {
    ssize_t n = seq_read(&m, buf.data(), buf.size());
    if (n < 0) {
      err = (int)n;
      break;
    }
    if (n == 0) break;
    out->append(buf.data(), (size_t)n);
  }
  kfree(m.buf);
  {
    std::lock_guard<std::mutex> g(tree_mu);
    de->readers--;
  }
  readers_gone.notify_all();
  return err;
}

int proc_mode(const std::string &path, unsigned int *mode) {
  std::lock_guard<std::mutex> g(tree_mu);
  struct proc_dir_entry *de = lookup_locked(path);
  if (!de) return -ENOENT;
  *mode = de->mode;
  return 0;
}

std::vector<std::string> proc_list(const std::string &dir) {
  std::lock_guard<std::mutex> g(tree_mu);
  std::vector<std::string> names;
  struct proc_dir_entry *de = lookup_locked(dir);
  if (de)
    for (struct proc_dir_entry *c : de->children) names.push_back(c->name);
  return names;
}

}  // namespace kern::host
