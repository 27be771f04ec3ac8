// filp_open / kernel_read / filp_close over the pseudo files kern serves:
// sysfs's network-device attributes. A host may override what a path serves
// (other text, or no file at all), as a host whose kernel and module
// disagree about a device would show it.
//
// Lock rules. The override table is guarded by file_overrides_mutex (a
// leaf; never held while calling out). An open file is a private snapshot:
// reads take no lock.
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "kern/context.h"
#include "kern/fs.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/mutex.h"
#include "kern/netdevice.h"
#include "kern/rcupdate.h"
#include "kern/slab.h"

struct file {
  int flags;
  size_t len;
  char data[];
};

namespace {

DEFINE_MUTEX(file_overrides_mutex);
// path -> the text served instead of the kernel's own, or nullopt: no file.
std::map<std::string, std::optional<std::string>> overrides;

constexpr const char sysfs_net[] = "/sys/class/net/";
// A sysfs attribute's text fits a page; ours are short.
constexpr size_t max_text = 64;

// The kernel's own text for an attribute of a registered device.
int net_sysfs_show(const char *rest, std::string *out) {
  const char *slash = strchr(rest, '/');
  if (!slash || slash == rest || (size_t)(slash - rest) >= IFNAMSIZ) return -ENOENT;
  char name[IFNAMSIZ] = {};
  memcpy(name, rest, (size_t)(slash - rest));
  const char *attr = slash + 1;
  kern::rcu_guard g;
  struct net_device *dev = dev_get_by_name_rcu(&init_net, name);
  if (!dev || READ_ONCE(dev->reg_state) != NETREG_REGISTERED) return -ENOENT;
  char buf[max_text];
  if (!strcmp(attr, "mtu")) {
    snprintf(buf, sizeof(buf), "%u\n", READ_ONCE(dev->mtu));
  } else if (!strcmp(attr, "address")) {
    size_t n = 0;
    unsigned int len = dev->addr_len < MAX_ADDR_LEN ? dev->addr_len : MAX_ADDR_LEN;
    for (unsigned int i = 0; i < len; i++)
      n += (size_t)snprintf(buf + n, sizeof(buf) - n, i + 1 < len ? "%02x:" : "%02x", dev->dev_addr[i]);
    snprintf(buf + n, sizeof(buf) - n, "\n");
  } else {
    return -ENOENT;
  }
  *out = buf;
  return 0;
}

// What path serves: 0 and its text, or a negative errno.
int serve(const char *path, std::string *text) {
  {
    kern::mutex_guard g(&file_overrides_mutex);
    auto it = overrides.find(path);
    if (it != overrides.end()) {
      if (!it->second) return -ENOENT;
      *text = *it->second;
      return 0;
    }
  }
  if (!strncmp(path, sysfs_net, sizeof(sysfs_net) - 1)) return net_sysfs_show(path + sizeof(sysfs_net) - 1, text);
  return -ENOENT;
}

}  // namespace

struct file *filp_open(const char *filename, int flags, umode_t mode) {
  (void)mode;
  might_sleep();
  if (!filename) return (struct file *)ERR_PTR(-EINVAL);
  std::string text;
  int err = serve(filename, &text);
  if (err) return (struct file *)ERR_PTR(err);
  // sysfs attributes are read-only (0444).
  if ((flags & O_ACCMODE) != O_RDONLY) return (struct file *)ERR_PTR(-EACCES);
  auto *f = static_cast<struct file *>(kmalloc(sizeof(struct file) + text.size(), GFP_KERNEL));
  if (!f) return (struct file *)ERR_PTR(-ENOMEM);
  f->flags = flags;
  f->len = text.size();
  memcpy(f->data, text.data(), text.size());
  return f;
}

int filp_close(struct file *filp, fl_owner_t id) {
  (void)id;
  kfree(filp);
  return 0;
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos) {
  might_sleep();
  if ((file->flags & O_ACCMODE) == O_WRONLY) return -EBADF;
  if (*pos < 0) return -EINVAL;
  if ((size_t)*pos >= file->len) return 0;
  size_t n = file->len - (size_t)*pos;
  if (n > count) n = count;
  memcpy(buf, file->data + *pos, n);
  *pos += (loff_t)n;
  return (ssize_t)n;
}

namespace kern::host {

void file_set(const std::string &path, const std::string &text) {
  kern::mutex_guard g(&file_overrides_mutex);
  overrides[path] = text;
}

void file_remove(const std::string &path) {
  kern::mutex_guard g(&file_overrides_mutex);
  overrides[path] = std::nullopt;
}

void file_restore(const std::string &path) {
  kern::mutex_guard g(&file_overrides_mutex);
  overrides.erase(path);
}

void files_reset() {
  kern::mutex_guard g(&file_overrides_mutex);
  overrides.clear();
}

}  // namespace kern::host
