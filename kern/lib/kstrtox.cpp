// String to integer conversions with the kernel's rules: the whole string
// must convert, except for one trailing newline; a leading '+' is allowed;
// base 0 picks hexadecimal for "0x", octal for a leading 0, else decimal;
// -EINVAL for a malformed string, -ERANGE for a value out of range.
#include <cctype>
#include <climits>

#include "kern/kernel.h"

namespace {
// Settles base 0 in place for the caller and returns the first digit. An octal leading 0 is left
// in the string, so a plain "0" still has a digit to convert.
const char *base_prefix(const char *s, unsigned int *base) {
  if (*base == 0) {
    if (s[0] == '0') {
      // The digit after the x is required: "0x" alone becomes octal, and parse_ull then stops at
      // the x with -EINVAL.
      if ((s[1] == 'x' || s[1] == 'X') && isxdigit((unsigned char)s[2])) *base = 16;
      else *base = 8;
    } else {
      *base = 10;
    }
  }
  if (*base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  return s;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 exceeds every base parse_ull accepts, so any other character, the terminator included, ends
  // the digits.
  return 99;
}

// Writes *res only on success. Signs are the callers' business: one seen here is no digit and
// gives -EINVAL.
int parse_ull(const char *s, unsigned int base, unsigned long long *res) {
  if (base == 1 || base > 16) return -EINVAL;
  s = base_prefix(s, &base);
  unsigned long long v = 0;
  bool overflow = false;
  const char *digits = s;
  while (*s) {
    int d = digit_value(*s);
    if (d >= (int)base) break;
    // Tests before multiplying, since v * base + d may wrap. In base 10, v may reach
    // 1844674407370955161 if the next digit is at most 5. Scanning goes on after an overflow so
    // that a malformed tail still yields -EINVAL rather than -ERANGE.
    if (v > (ULLONG_MAX - (unsigned)d) / base) overflow = true;
    v = v * base + (unsigned)d;
    s++;
  }
  if (s == digits) return -EINVAL;
  if (*s == '\n') s++;
  if (*s) return -EINVAL;
  if (overflow) return -ERANGE;
  *res = v;
  return 0;
}
}  // namespace

int kstrtoull(const char *s, unsigned int base, unsigned long long *res) {
  if (!s) return -EINVAL;
  if (s[0] == '+') s++;
  return parse_ull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res) {
  if (!s) return -EINVAL;
  unsigned long long v;
  int err;
  // Goes straight to parse_ull, so "-+5" is refused; kstrtoull would have skipped the plus.
  if (s[0] == '-') {
    err = parse_ull(s + 1, base, &v);
    if (err) return err;
    // The magnitude may be one above LLONG_MAX: 9223372036854775808 negated is LLONG_MIN. Negating
    // in unsigned arithmetic avoids signed overflow.
    if (v > (unsigned long long)LLONG_MAX + 1) return -ERANGE;
    *res = (long long)(0 - v);
    return 0;
  }
  err = kstrtoull(s, base, &v);
  if (err) return err;
  if (v > (unsigned long long)LLONG_MAX) return -ERANGE;
  *res = (long long)v;
  return 0;
}

int kstrtoul(const char *s, unsigned int base, unsigned long *res) {
  unsigned long long v;
  int err = kstrtoull(s, base, &v);
  if (err) return err;
  if (v > ULONG_MAX) return -ERANGE;
  *res = (unsigned long)v;
  return 0;
}

// Has no range check of its own, so it relies on long being as wide as long long.
int kstrtol(const char *s, unsigned int base, long *res) {
  long long v;
  int err = kstrtoll(s, base, &v);
  if (err) return err;
  *res = (long)v;
  return 0;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res) {
  unsigned long long v;
  int err = kstrtoull(s, base, &v);
  if (err) return err;
  if (v > UINT_MAX) return -ERANGE;
  *res = (unsigned int)v;
  return 0;
}

int kstrtoint(const char *s, unsigned int base, int *res) {
  long long v;
  int err = kstrtoll(s, base, &v);
  if (err) return err;
  if (v < INT_MIN || v > INT_MAX) return -ERANGE;
  *res = (int)v;
  return 0;
}

// A minus sign is -EINVAL, not -ERANGE; "65536" is -ERANGE.
int kstrtou16(const char *s, unsigned int base, u16 *res) {
  unsigned long long v;
  int err = kstrtoull(s, base, &v);
  if (err) return err;
  if (v > 0xffff) return -ERANGE;
  *res = (u16)v;
  return 0;
}

int kstrtou8(const char *s, unsigned int base, u8 *res) {
  unsigned long long v;
  int err = kstrtoull(s, base, &v);
  if (err) return err;
  if (v > 0xff) return -ERANGE;
  *res = (u8)v;
  return 0;
}

// Booleans are judged by their first characters: y/Y/1 and "on" are true,
// n/N/0 and "off" are false; anything else is -EINVAL.
int kstrtobool(const char *s, bool *res) {
  if (!s) return -EINVAL;
  switch (s[0]) {
    case 'y':
    case 'Y':
    case '1': *res = true; return 0;
    case 'n':
    case 'N':
    case '0': *res = false; return 0;
    case 'o':
    case 'O':
      // A lone "o" reads the terminator here and falls through to -EINVAL.
      switch (s[1]) {
        case 'n':
        case 'N': *res = true; return 0;
        case 'f':
        case 'F': *res = false; return 0;
        default: break;
      }
      break;
    default: break;
  }
  return -EINVAL;
}
