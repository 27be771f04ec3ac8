// qel_vynad's command line and its start-up checks, apart from the program
// so that they are tested on their own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qel_linux {

struct daemon_opts {
  std::string socket = "qel_vyna";  // abstract control-socket name
  unsigned int cpus = 0;            // datapath workers; 0: online CPUs, at most 8
  unsigned int busy_poll_us = 0;    // a worker looks again without sleeping this long after a frame
  std::string params;               // "name=value ..." as a module load takes them
};

// Parses `qel_vynad [--socket NAME] [--cpus N] [--busy-poll USEC] [param=value ...]`
// (also --socket=NAME, --cpus=N, --busy-poll=USEC). Returns "" or a one-line usage error.
std::string parse_daemon_args(const std::vector<std::string> &args, daemon_opts *out);

// The worker count for `requested` (0: default) on a machine with `online` CPUs.
unsigned int worker_count(unsigned int requested, unsigned int online);

// Capabilities the daemon needs, from the effective set (the CapEff line of
// /proc/self/status, hexadecimal): "" when both are there, else what lacks,
// e.g. "CAP_NET_ADMIN and CAP_NET_RAW".
std::string missing_capabilities(uint64_t cap_eff);
// The CapEff value of /proc/<pid>/status text; false when there is none.
bool parse_cap_eff(const std::string &status_text, uint64_t *out);

// Tells the service manager (NOTIFY_SOCKET, a path or an abstract "@name")
// the state text, e.g. "READY=1". Nothing without NOTIFY_SOCKET. 0 or -errno.
int notify_service_manager(const char *notify_socket, const std::string &state);

}  // namespace qel_linux
