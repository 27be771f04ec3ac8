// pcap files and the tshark dissection check (see sim/pcap.h).
#include "sim/pcap.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kern/jiffies.h"

namespace sim::pcap {

namespace {

void put_le32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_le16(std::vector<std::uint8_t> &out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

constexpr std::uint32_t kSnapLen = 65535;
constexpr std::uint32_t kLinktypeEthernet = 1;

// Runs a shell command; its standard output, and its exit status in `status`
// (-1 when it could not be started or did not exit normally).
std::string run(const std::string &cmd, int &status) {
  std::string out;
  status = -1;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (st != -1 && WIFEXITED(st)) status = WEXITSTATUS(st);
  return out;
}

std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// What makes a frame bad. Checksums are verified where tshark does not by
// default; every layer's field matches, so inner headers count too.
// A TCP checksum written as 0xffff where tshark computes 0x0000 is the same
// one's-complement value (a receiver's sum checks either way); the kernel's
// own checksum completion writes it so for every protocol, and tshark reports
// it as an error, which is not one. An ICMP error quotes only the start of the
// datagram it answers: tshark checksums the cut TCP or UDP segment it quotes
// and reports a mismatch, so transport checksums (and the errors they raise)
// are not judged in frames that carry an ICMP error; its own checksum is.
const char kFilter[] =
    "_ws.malformed || "
    "(_ws.expert.severity == \"Error\" && !tcp.checksum.ffff && !(icmp.type in {3, 4, 5, 11, 12})) || "
    "ip.checksum.status == \"Bad\" || icmp.checksum.status == \"Bad\" || icmpv6.checksum.status == \"Bad\" || "
    "((udp.checksum.status == \"Bad\" || (tcp.checksum.status == \"Bad\" && !tcp.checksum.ffff)) && "
    "!(icmp.type in {3, 4, 5, 11, 12}))";
// Payloads are whatever a test's traffic carries (iperf3's random bytes):
// a heuristic dissector that guesses a protocol in them reports its own
// errors, which say nothing of the frame. Thrift's is the one that guesses.
const char kPrefs[] =
    "-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE --disable-protocol thrift";

}  // namespace

std::vector<std::uint8_t> serialize(const std::vector<frame> &frames) {
  std::vector<std::uint8_t> out;
  put_le32(out, 0xa1b2c3d4);  // microsecond timestamps, written little-endian
  put_le16(out, 2);
  put_le16(out, 4);
  put_le32(out, 0);  // thiszone
  put_le32(out, 0);  // sigfigs
  put_le32(out, kSnapLen);
  put_le32(out, kLinktypeEthernet);
  for (const auto &f : frames) {
    // Unsigned difference: the clock starts below the 32-bit wrap on purpose.
    unsigned long t = f.at - INITIAL_JIFFIES;
    put_le32(out, static_cast<std::uint32_t>(t / HZ));
    put_le32(out, static_cast<std::uint32_t>((t % HZ) * (1000000 / HZ)));
    auto len = static_cast<std::uint32_t>(f.data.size());
    put_le32(out, len);
    put_le32(out, len);
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  return out;
}

std::string write(const std::string &path, const std::vector<frame> &frames) {
  for (const auto &f : frames)
    if (f.data.size() > kSnapLen) return "frame of " + std::to_string(f.data.size()) + " bytes exceeds the snap length";
  auto bytes = serialize(frames);
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp) return path + ": " + strerror(errno);
  size_t n = fwrite(bytes.data(), 1, bytes.size(), fp);
  int err = ferror(fp);
  if (fclose(fp) != 0 || n != bytes.size() || err) return path + ": write failed";
  return "";
}

bool have_tshark() {
  int status;
  run("tshark --version >/dev/null 2>&1", status);
  return status == 0;
}

dissection check_file(const std::string &path) {
  dissection d;
  int status;
  std::string count = run("tshark -r " + quoted(path) + " -T fields -e frame.number 2>&1", status);
  if (status != 0) {
    d.problems = "tshark could not read " + path + ": " + count;
    return d;
  }
  // Lines of digits only: tshark's own warnings (running as root) share the stream.
  bool digits = false, other = false;
  for (char c : count) {
    if (c == '\n') {
      d.frames += digits && !other;
      digits = other = false;
    } else if (c >= '0' && c <= '9') {
      digits = true;
    } else {
      other = true;
    }
  }
  std::string cmd = "tshark -r " + quoted(path) + " " + kPrefs + " -Y " + quoted(kFilter) +
                    " -T fields -e frame.number -e _ws.expert.message -E separator='|' 2>&1";
  std::string bad = run(cmd, status);
  if (status != 0) {
    d.problems = "tshark failed on " + path + ": " + bad;
    return d;
  }
  d.ran = true;
  // Keep the "number|messages" lines; drop tshark's own notices.
  size_t pos = 0;
  while (pos < bad.size()) {
    size_t nl = bad.find('\n', pos);
    std::string line = bad.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? bad.size() : nl + 1;
    size_t bar = line.find('|');
    if (bar != 0 && bar != std::string::npos && line.find_first_not_of("0123456789") == bar) d.problems += line + "\n";
  }
  return d;
}

dissection check(const std::vector<frame> &frames) {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel_capture_XXXXXX.pcap";
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  int fd = mkstemps(path.data(), 5);
  dissection d;
  if (fd < 0) {
    d.problems = "cannot create " + tmpl + ": " + strerror(errno);
    return d;
  }
  close(fd);
  std::string p(path.data());
  std::string err = write(p, frames);
  if (!err.empty()) {
    unlink(p.c_str());
    d.problems = err;
    return d;
  }
  d = check_file(p);
  if (d.clean()) unlink(p.c_str());
  else d.problems += "(capture kept in " + p + ")\n";
  return d;
}

dissection check(const std::vector<std::vector<std::uint8_t>> &frames) {
  std::vector<frame> fs;
  fs.reserve(frames.size());
  for (const auto &f : frames) fs.push_back({f, INITIAL_JIFFIES});
  return check(fs);
}

}  // namespace sim::pcap
