// The qel_host generic netlink family (numbering: qel_host_uapi.h):
// procfs reads, module parameters and the kernel log ring, served through
// kern's genl core like any family, so the controller resolves it and the
// control socket reaches it as it reaches the module's family.
//
// Handlers run under genl_mutex (the family has no parallel_ops), so the
// log source is called with genl_mutex held and must not take it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qel::ctl {

struct log_entry {
  uint64_t seq;
  int level;
  std::string text;
};
// The kernel log from a sequence number: the lines with seq >= from, in
// order, at most `max` of them. default_log_source() reads kern's log ring
// (kern::host::log_read), whose lines carry their own sequence numbers.
using log_source = std::function<std::vector<log_entry>(uint64_t from, size_t max)>;
log_source default_log_source();

// Registers the family (once per process at a time): 0 or the error of
// genl_register_family (-EEXIST when it is registered already).
int host_family_register(log_source logs = default_log_source());
// Unregisters it (waits for running handlers): 0 or -ENOENT.
int host_family_unregister();
// The family id while registered, else 0.
int host_family_id();

// A procfs path the family reads: relative, no empty or ".." component.
bool host_proc_path_ok(const std::string &path);

}  // namespace qel::ctl
