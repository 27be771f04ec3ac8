// printk: formatting with the kernel's %p extensions, and the log ring.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/format.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/kernel.h"
#include "kern/printk.h"

namespace {
// The log ring: every line is a record with a sequence number, so that a
// reader can follow it (log_read) and learn how many lines it missed when
// the oldest were dropped to keep within both limits.
constexpr size_t kLogMaxLines = 65536;
constexpr size_t kLogMaxBytes = 4u << 20;

std::mutex log_mu;  // inner to sink_mu
std::deque<kern::host::log_entry> log_ring;
size_t ring_bytes;  // text bytes held by log_ring
size_t max_lines = kLogMaxLines, max_bytes = kLogMaxBytes;
unsigned long long next_seq;   // the seq the next record gets
unsigned long long clear_seq;  // log() shows records from this seq on
// The last record is still open when its message did not end in a newline:
// a continuation (KERN_CONT) from the same thread is appended to it. An open
// record is not yet handed to the sink nor to log_read's readers.
bool last_open;
std::thread::id last_owner;

// The host's sink hears each line once it is whole, in sequence order (the
// whole store runs under sink_mu). A sink that logs itself is not called
// again for those lines (they still go to the ring).
std::mutex sink_mu;
kern::host::log_sink_fn sink;  // sink_mu
thread_local bool in_sink;

void append_fmt(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append_fmt(std::string &out, const char *fmt, ...) {
  char small[128];
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if ((size_t)n < sizeof(small)) {
    out.append(small, (size_t)n);
  } else {
    std::string big((size_t)n + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap2);
    out.append(big.data(), (size_t)n);
  }
  va_end(ap2);
}

// Formats like vsnprintf, plus %pM (MAC) and %pI4 (IPv4 from network order).
// Each ordinary conversion is handed to vsnprintf on its own.
void format_into(std::string &out, const char *fmt, va_list args) {
  const char *p = fmt;
  while (*p) {
    if (*p != '%') {
      const char *q = strchr(p, '%');
      size_t n = q ? (size_t)(q - p) : strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    const char *start = p++;
    if (*p == '%') {
      out.push_back('%');
      p++;
      continue;
    }
    while (*p && strchr("-+ #0", *p)) p++;
    bool star_width = false, star_prec = false;
    if (*p == '*') {
      star_width = true;
      p++;
    } else {
      while (*p >= '0' && *p <= '9') p++;
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        star_prec = true;
        p++;
      } else {
        while (*p >= '0' && *p <= '9') p++;
      }
    }
    // The length modifier: which argument type the conversion reads.
    enum { L_INT, L_CHAR, L_SHORT, L_LONG, L_LLONG, L_SIZE, L_PTRDIFF, L_MAX } length_mod = L_INT;
    if (p[0] == 'h' && p[1] == 'h') {
      length_mod = L_CHAR;
      p += 2;
    } else if (p[0] == 'h') {
      length_mod = L_SHORT;
      p++;
    } else if (p[0] == 'l' && p[1] == 'l') {
      length_mod = L_LLONG;
      p += 2;
    } else if (p[0] == 'l') {
      length_mod = L_LONG;
      p++;
    } else if (p[0] == 'z') {
      length_mod = L_SIZE;
      p++;
    } else if (p[0] == 't') {
      length_mod = L_PTRDIFF;
      p++;
    } else if (p[0] == 'j') {
      length_mod = L_MAX;
      p++;
    }
    char conv = *p;
    if (!conv) {
      out.append(start);
      break;
    }
    p++;
    // The whole conversion directive, "%" to the conversion character,
    // handed to vsnprintf as its format.
    std::string conv_spec(start, (size_t)(p - start));
    int width = star_width ? va_arg(args, int) : 0;
    int prec = star_prec ? va_arg(args, int) : 0;

    if (conv == 'p') {
      const void *ptr = va_arg(args, const void *);
      if (p[0] == 'M') {
        p++;
        if (*p == 'F' || *p == 'R') p++;
        if (!ptr) {
          out.append("(null)");
          continue;
        }
        const u8 *m = (const u8 *)ptr;
        append_fmt(out, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        continue;
      }
      if (p[0] == 'I' && p[1] == '4') {
        p += 2;
        if (!ptr) {
          out.append("(null)");
          continue;
        }
        const u8 *a = (const u8 *)ptr;
        append_fmt(out, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        continue;
      }
      // Other %p extensions are not used; skip their letters and print the pointer.
      while (*p && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) p++;
      if (!ptr) {
        out.append("(null)");
      } else {
        append_fmt(out, "%p", ptr);
      }
      continue;
    }

    auto emit = [&](auto value) {
      if (star_width && star_prec) append_fmt(out, conv_spec.c_str(), width, prec, value);
      else if (star_width) append_fmt(out, conv_spec.c_str(), width, value);
      else if (star_prec) append_fmt(out, conv_spec.c_str(), prec, value);
      else append_fmt(out, conv_spec.c_str(), value);
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    switch (conv) {
      case 'd':
      case 'i':
        switch (length_mod) {
          case L_LONG: emit(va_arg(args, long)); break;
          case L_LLONG: emit(va_arg(args, long long)); break;
          case L_SIZE: emit(va_arg(args, ssize_t)); break;
          case L_PTRDIFF: emit(va_arg(args, ptrdiff_t)); break;
          case L_MAX: emit(va_arg(args, intmax_t)); break;
          default: emit(va_arg(args, int)); break;
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        switch (length_mod) {
          case L_LONG: emit(va_arg(args, unsigned long)); break;
          case L_LLONG: emit(va_arg(args, unsigned long long)); break;
          case L_SIZE: emit(va_arg(args, size_t)); break;
          case L_PTRDIFF: emit(va_arg(args, ptrdiff_t)); break;
          case L_MAX: emit(va_arg(args, uintmax_t)); break;
          default: emit(va_arg(args, unsigned int)); break;
        }
        break;
      case 'c': emit(va_arg(args, int)); break;
      case 's': {
        const char *s = va_arg(args, const char *);
        emit(s ? s : "(null)");
        break;
      }
      default:
        out.append(conv_spec);  // unknown conversion: shown as written
        break;
    }
#pragma GCC diagnostic pop
  }
}

// Drops the oldest records (never the last) until both limits hold; a last
// record that alone is over the byte limit loses its tail.
void trim_locked() {
  while (log_ring.size() > 1 && (log_ring.size() > max_lines || ring_bytes > max_bytes)) {
    ring_bytes -= log_ring.front().text.size();
    log_ring.pop_front();
  }
  if (!log_ring.empty() && ring_bytes > max_bytes) {
    std::string &t = log_ring.back().text;
    ring_bytes -= t.size() - max_bytes;
    t.resize(max_bytes);
  }
}

// The record just closed goes to the sink (after log_mu is released).
void closed_locked(std::vector<kern::host::log_entry> *out) {
  if (!log_ring.empty()) out->push_back(log_ring.back());
}

void push_locked(int level, std::string text, std::vector<kern::host::log_entry> *closed) {
  if (last_open) closed_locked(closed);  // a new record closes the open one
  ring_bytes += text.size();
  log_ring.push_back({next_seq++, level, std::move(text)});
  trim_locked();
}

// Stores one message: each line is a record of its own. A continuation goes
// on the open last record of the same thread, at that record's level;
// without one it starts a record at the level given (the default).
void store_locked(int level, bool cont, const std::string &text, std::vector<kern::host::log_entry> *closed) {
  size_t pos = 0;
  if (cont && last_open && last_owner == std::this_thread::get_id() && !log_ring.empty()) {
    size_t nl = text.find('\n');
    size_t n = nl == std::string::npos ? text.size() : nl;
    log_ring.back().text.append(text, 0, n);
    ring_bytes += n;
    trim_locked();
    level = log_ring.back().level;
    pos = nl == std::string::npos ? text.size() : nl + 1;
    last_open = nl == std::string::npos;
    if (!last_open) closed_locked(closed);
  } else if (text.empty()) {
    return;
  }
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    bool open = nl == std::string::npos;
    if (open) nl = text.size();
    push_locked(level, text.substr(pos, nl - pos), closed);
    last_open = open;
    if (!open) closed_locked(closed);
    pos = nl + 1;
  }
  last_owner = std::this_thread::get_id();
}

void emit(const std::vector<kern::host::log_entry> &closed) {
  if (closed.empty() || !sink) return;
  in_sink = true;
  for (const auto &e : closed) sink(e.level, e.text);
  in_sink = false;
}

void store(int level, bool cont, const std::string &text) {
  std::vector<kern::host::log_entry> closed;
  if (in_sink) {
    std::lock_guard<std::mutex> g(log_mu);
    store_locked(level, cont, text, &closed);
    return;
  }
  std::lock_guard<std::mutex> s(sink_mu);
  {
    std::lock_guard<std::mutex> g(log_mu);
    store_locked(level, cont, text, &closed);
  }
  emit(closed);
}
}  // namespace

namespace kern {
void vformat(std::string &out, const char *fmt, va_list args) {
  va_list ap;
  va_copy(ap, args);
  format_into(out, fmt, ap);
  va_end(ap);
}
}  // namespace kern

int vprintk(const char *fmt, va_list args) {
  int level = LOGLEVEL_DEFAULT;
  bool cont = false;
  while (fmt[0] == KERN_SOH[0] && fmt[1]) {
    char c = fmt[1];
    if (c >= '0' && c <= '7') level = c - '0';
    if (c == 'c') cont = true;
    fmt += 2;
  }
  std::string text;
  va_list ap;
  va_copy(ap, args);
  format_into(text, fmt, ap);
  va_end(ap);
  store(level, cont, text);
  return (int)text.size();
}

int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
  if (size == 0) return 0;
  std::string text;
  va_list ap;
  va_start(ap, fmt);
  format_into(text, fmt, ap);
  va_end(ap);
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return (int)n;
}

size_t strscpy(char *dst, const char *src, size_t count) {
  if (count == 0) return (size_t)-E2BIG;
  size_t n = strnlen(src, count);
  if (n == count) {
    memcpy(dst, src, count - 1);
    dst[count - 1] = '\0';
    return (size_t)-E2BIG;
  }
  memcpy(dst, src, n + 1);
  return n;
}

namespace kern::host {
std::vector<log_line> log() {
  std::lock_guard<std::mutex> g(log_mu);
  std::vector<log_line> out;
  for (const auto &e : log_ring)
    if (e.seq >= clear_seq) out.push_back({e.level, e.text});
  return out;
}

void log_clear() {
  std::vector<log_entry> closed;
  std::lock_guard<std::mutex> s(sink_mu);
  {
    std::lock_guard<std::mutex> g(log_mu);
    if (last_open) closed_locked(&closed);
    last_open = false;
    clear_seq = next_seq;
  }
  emit(closed);
}

log_chunk log_read(unsigned long long from_seq, size_t max) {
  std::lock_guard<std::mutex> g(log_mu);
  log_chunk c{};
  unsigned long long first = log_ring.empty() ? next_seq : log_ring.front().seq;
  if (from_seq < first) {
    c.missed = first - from_seq;
    from_seq = first;
  }
  c.next_seq = from_seq;
  for (const auto &e : log_ring) {
    if (e.seq < from_seq) continue;
    if (c.lines.size() >= max || (last_open && &e == &log_ring.back())) break;
    c.lines.push_back(e);
    c.next_seq = e.seq + 1;
  }
  return c;
}

void set_log_sink(log_sink_fn fn) {
  std::lock_guard<std::mutex> s(sink_mu);
  sink = std::move(fn);
}

void set_log_limits(size_t lines, size_t bytes) {
  std::lock_guard<std::mutex> g(log_mu);
  max_lines = lines ? lines : kLogMaxLines;
  max_bytes = bytes ? bytes : kLogMaxBytes;
  trim_locked();
}

log_usage log_held() {
  std::lock_guard<std::mutex> g(log_mu);
  return {log_ring.size(), ring_bytes};
}
}  // namespace kern::host
