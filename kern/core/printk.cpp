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
#include "kern/kernel.h"
#include "kern/printk.h"

namespace {
constexpr size_t kLogMax = 65536;  // lines kept; the oldest go first

std::mutex log_mu;
std::deque<kern::host::log_line> log_ring;
// The last record is still open when its message did not end in a newline:
// a continuation (KERN_CONT) from the same thread is appended to it.
bool last_open;
std::thread::id last_owner;

void append_fmt(std::string &out, const char *spec, ...) __attribute__((format(printf, 2, 3)));
void append_fmt(std::string &out, const char *spec, ...) {
  char small[128];
  va_list ap, ap2;
  va_start(ap, spec);
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof(small), spec, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if ((size_t)n < sizeof(small)) {
    out.append(small, (size_t)n);
  } else {
    std::string big((size_t)n + 1, '\0');
    vsnprintf(big.data(), big.size(), spec, ap2);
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
    enum { L_INT, L_CHAR, L_SHORT, L_LONG, L_LLONG, L_SIZE, L_PTRDIFF, L_MAX } len = L_INT;
    if (p[0] == 'h' && p[1] == 'h') {
      len = L_CHAR;
      p += 2;
    } else if (p[0] == 'h') {
      len = L_SHORT;
      p++;
    } else if (p[0] == 'l' && p[1] == 'l') {
      len = L_LLONG;
      p += 2;
    } else if (p[0] == 'l') {
      len = L_LONG;
      p++;
    } else if (p[0] == 'z') {
      len = L_SIZE;
      p++;
    } else if (p[0] == 't') {
      len = L_PTRDIFF;
      p++;
    } else if (p[0] == 'j') {
      len = L_MAX;
      p++;
    }
    char conv = *p;
    if (!conv) {
      out.append(start);
      break;
    }
    p++;
    std::string spec(start, (size_t)(p - start));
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
      if (star_width && star_prec) append_fmt(out, spec.c_str(), width, prec, value);
      else if (star_width) append_fmt(out, spec.c_str(), width, value);
      else if (star_prec) append_fmt(out, spec.c_str(), prec, value);
      else append_fmt(out, spec.c_str(), value);
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    switch (conv) {
      case 'd':
      case 'i':
        switch (len) {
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
        switch (len) {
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
        out.append(spec);  // unknown conversion: shown as written
        break;
    }
#pragma GCC diagnostic pop
  }
}

void push_locked(int level, std::string text) {
  log_ring.push_back({level, std::move(text)});
  if (log_ring.size() > kLogMax) log_ring.pop_front();
}

// Stores one message: each line is a record of its own. A continuation goes
// on the open last record of the same thread, at that record's level;
// without one it starts a record at the level given (the default).
void store(int level, bool cont, const std::string &text) {
  std::lock_guard<std::mutex> g(log_mu);
  size_t pos = 0;
  if (cont && last_open && last_owner == std::this_thread::get_id() && !log_ring.empty()) {
    size_t nl = text.find('\n');
    log_ring.back().text.append(text, 0, nl == std::string::npos ? text.size() : nl);
    level = log_ring.back().level;
    pos = nl == std::string::npos ? text.size() : nl + 1;
    last_open = nl == std::string::npos;
  } else if (text.empty()) {
    return;
  } else {
    last_open = false;
  }
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    bool open = nl == std::string::npos;
    if (open) nl = text.size();
    push_locked(level, text.substr(pos, nl - pos));
    last_open = open;
    pos = nl + 1;
  }
  last_owner = std::this_thread::get_id();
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
  return std::vector<log_line>(log_ring.begin(), log_ring.end());
}
void log_clear() {
  std::lock_guard<std::mutex> g(log_mu);
  log_ring.clear();
  last_open = false;
}
}  // namespace kern::host
