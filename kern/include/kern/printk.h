// printk into the kernel log ring. A message starts with a level marker
// (KERN_*); lines are stored as (level, text) with the trailing newline cut.
// Formats are printf's plus the kernel extensions %pM (aa:bb:cc:dd:ee:ff)
// and %pI4 (dotted quad from a pointer to a network-order address).
#pragma once
#include "kern/ratelimit.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7
#define LOGLEVEL_DEFAULT 4  // a line without a marker

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args);

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning pr_warn
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
// Continues the current thread's last line if it did not end in a newline,
// at that line's level; otherwise starts a line at the default level.
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define no_printk(fmt, ...)            \
  ({                                   \
    if (0) printk(fmt, ##__VA_ARGS__); \
    0;                                 \
  })
#define pr_debug(fmt, ...) no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)

// One rate-limit state per call site, kernel defaults (10 per 5 s).
#define printk_ratelimited(fmt, ...)                                                         \
  ({                                                                                         \
    static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST); \
    if (__ratelimit(&_rs)) printk(fmt, ##__VA_ARGS__);                                       \
  })
#define pr_emerg_ratelimited(fmt, ...) printk_ratelimited(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_ratelimited(fmt, ...) printk_ratelimited(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

#define WARN_ON(c)                                                                          \
  ({                                                                                        \
    bool w__ = !!(c);                                                                       \
    if (unlikely(w__)) printk(KERN_WARNING "WARNING: %s:%d: %s\n", __FILE__, __LINE__, #c); \
    w__;                                                                                    \
  })
// Warns the first time the condition holds at this call site only; returns
// the condition every time.
#define WARN_ON_ONCE(c)                                                           \
  ({                                                                              \
    static bool warned__;                                                         \
    bool w__ = !!(c);                                                             \
    if (unlikely(w__) && !__atomic_exchange_n(&warned__, true, __ATOMIC_RELAXED)) \
      printk(KERN_WARNING "WARNING: %s:%d: %s\n", __FILE__, __LINE__, #c);        \
    w__;                                                                          \
  })
