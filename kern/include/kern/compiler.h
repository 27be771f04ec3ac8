// Compiler helpers with the kernel's names.
#pragma once
#include <type_traits>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define __must_check __attribute__((warn_unused_result))
#define __maybe_unused __attribute__((unused))
#define __cold __attribute__((cold))
#define noinline __attribute__((__noinline__))
#define __percpu
#define __rcu
#define __user
#define __read_mostly
#define ____cacheline_aligned_in_smp alignas(64)
#define barrier() __asm__ __volatile__("" ::: "memory")

// The execution-context checks (might_sleep, lock usage, RCU dereference
// conditions, CPU ids) run in the debug and sanitizer builds and cost nothing
// in release (NDEBUG).
#ifndef NDEBUG
#define KERN_CHECKS 1
#else
#define KERN_CHECKS 0
#endif

// Clang's thread-safety analysis on kern's lock types (-Wthread-safety).
// Empty under gcc, which has no such analysis.
#if defined(__clang__)
#define KERN_TSA(...) __attribute__((__VA_ARGS__))
#else
#define KERN_TSA(...)
#endif
#define __capability(name) KERN_TSA(capability(name))
#define __scoped_capability KERN_TSA(scoped_lockable)
#define __guarded_by(l) KERN_TSA(guarded_by(l))
#define __pt_guarded_by(l) KERN_TSA(pt_guarded_by(l))
#define __acquires(...) KERN_TSA(acquire_capability(__VA_ARGS__))
#define __releases(...) KERN_TSA(release_capability(__VA_ARGS__))
#define __try_acquires(...) KERN_TSA(try_acquire_capability(__VA_ARGS__))
#define __must_hold(...) KERN_TSA(requires_capability(__VA_ARGS__))
#define __must_not_hold(...) KERN_TSA(locks_excluded(__VA_ARGS__))
#define __asserts_held(...) KERN_TSA(assert_capability(__VA_ARGS__))
#define __returns_lock(l) KERN_TSA(lock_returned(l))
#define __no_lock_analysis KERN_TSA(no_thread_safety_analysis)

namespace kern::detail {
template <class T>
inline T read_once(const T &x) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "READ_ONCE on a word");
  return __atomic_load_n(&x, __ATOMIC_RELAXED);
}
template <class T, class V>
inline void write_once(T &x, V v) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "WRITE_ONCE on a word");
  __atomic_store_n(&x, static_cast<T>(v), __ATOMIC_RELAXED);
}
}  // namespace kern::detail

// Single-word accesses that the compiler may neither tear nor fuse. Relaxed
// atomics give exactly that and are visible to ThreadSanitizer.
#define READ_ONCE(x) (::kern::detail::read_once(x))
#define WRITE_ONCE(x, v) (::kern::detail::write_once((x), (v)))

#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
