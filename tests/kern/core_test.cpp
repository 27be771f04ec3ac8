// Contracts of the core kernel services that the module relies on: log
// formatting and levels, rate limiting, jiffies arithmetic, string
// conversions, allocation faults, per-CPU memory and delayed work.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kern/byteorder.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "kern/jiffies.h"
#include "kern/kernel.h"
#include "kern/percpu.h"
#include "kern/printk.h"
#include "kern/ratelimit.h"
#include "kern/seqlock.h"
#include "kern/slab.h"
#include "kern/workqueue.h"
#include "qtest.h"

namespace {

// Exercises the kernel services through a simulated host: a test calls a kernel API, moves the
// host's virtual clock or arms a fault, then reads back the captured log, the return values or a
// work item's counters. The fixture gives each of its tests its own host, so log counts and clock
// readings are taken from a known start. The sequence counter and number parsing tests use no host
// and are plain TESTs. State kept per call site, as for one-time warnings and rate limits, is why
// some tests go through small paired functions instead of calling the macro in place.
class core : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
};

// A reader retries exactly when a writer was inside or went through its
// section since the reader began, and never begins on an odd count.
TEST(seqcount, readers_retry_when_a_writer_came_between) {
  // A sequence count is even at rest and odd while a writer is inside: here it goes 0, 1, 2, and a
  // reader holding 0 must retry at both 1 and 2.
  seqcount_t s = SEQCNT_ZERO(s);
  unsigned int start = read_seqcount_begin(&s);
  EXPECT_FALSE(read_seqcount_retry(&s, start)) << "nobody wrote";
  write_seqcount_begin(&s);
  EXPECT_TRUE(read_seqcount_retry(&s, start)) << "a writer is inside";
  write_seqcount_end(&s);
  // The count is even again here, so a retry check that looked at parity alone would miss this
  // writer; it has to compare with the value the reader started from.
  EXPECT_TRUE(read_seqcount_retry(&s, start)) << "a writer went through";
  unsigned int again = read_seqcount_begin(&s);
  EXPECT_EQ(again & 1, 0u);
  EXPECT_NE(again, start);
  EXPECT_FALSE(read_seqcount_retry(&s, again));
}

TEST_F(core, printk_levels_and_kernel_formats) {
  const u8 mac[6] = {0x02, 0xab, 0x00, 0x10, 0xff, 0x7e};
  // %pI4 takes a pointer to an address in network byte order, hence the htonl and the &ip below.
  __be32 ip = htonl(0xc0000201);  // 192.0.2.1
  pr_info("qel: mac %pM ip %pI4 n=%u s=%s\n", mac, &ip, 7u, "x");
  // The padding and precision show in the expected text: %-4s fills "ab" to four columns, %*d
  // takes its width 3 from the arguments, %05x gives 0beef and %.2s cuts "xyz" to "xy".
  pr_warn("w %lu %-4s| %*d %05x %.2s %c %%\n", 123456789012UL, "ab", 3, 5, 0xbeefu, "xyz", 'q');
  // One message with an inner newline becomes two log entries at the same level, so the four calls
  // here yield five entries, stored without their newlines.
  pr_err("e1\ne2\n");
  printk("plain\n");
  auto log = h.log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].level, LOGLEVEL_INFO);
  EXPECT_EQ(log[0].text, "qel: mac 02:ab:00:10:ff:7e ip 192.0.2.1 n=7 s=x");
  EXPECT_EQ(log[1].level, LOGLEVEL_WARNING);
  EXPECT_EQ(log[1].text, "w 123456789012 ab  |   5 0beef xy q %");
  EXPECT_EQ(log[2].level, LOGLEVEL_ERR);
  EXPECT_EQ(log[2].text, "e1");
  EXPECT_EQ(log[3].text, "e2");
  EXPECT_EQ(log[4].level, LOGLEVEL_DEFAULT);
  EXPECT_EQ(log[4].text, "plain");
}

// pr_cont continues the last line of its thread when that line is still
// open (its message had no newline), at that line's level; otherwise it
// starts a line of its own at the default level.
TEST_F(core, pr_cont_continues_the_open_line_at_its_level) {
  // The want list is the complete log a case may leave, so a line too many fails as surely as a
  // wrong one.
  struct Case {
    const char *what;
    std::function<void()> emit;
    std::vector<kern::host::log_line> want;
  } cases[] = {
      {"appended to an open line",
       [] {
         pr_info("vlans:");
         pr_cont(" %u", 10u);
         pr_cont(" %u\n", 20u);
       },
       {{LOGLEVEL_INFO, "vlans: 10 20"}}},
      {"after a closed line it starts a default-level line",
       [] {
         pr_err("done\n");
         pr_cont("more\n");
       },
       {{LOGLEVEL_ERR, "done"}, {LOGLEVEL_DEFAULT, "more"}}},
      {"a continuation's later lines keep the continued level",
       [] {
         // The open "a" takes "b"; the newline closes that line, "c" gets its own at the same
         // level, and since "c\n" is closed too, "d" falls back to the default level.
         pr_notice("a");
         pr_cont("b\nc\n");
         pr_cont("d\n");
       },
       {{LOGLEVEL_NOTICE, "ab"}, {LOGLEVEL_NOTICE, "c"}, {LOGLEVEL_DEFAULT, "d"}}},
      {"a new message closes the open line",
       [] {
         pr_warn("first");
         pr_info("second\n");
         pr_cont("third\n");
       },
       {{LOGLEVEL_WARNING, "first"}, {LOGLEVEL_INFO, "second"}, {LOGLEVEL_DEFAULT, "third"}}},
      {"only the thread's own last line is continued",
       [] {
         // Another thread logs between this message and its continuation, so " and mine" is
         // expected on a separate line at the default level, leading space kept, not joined to
         // "mine". The join on the next line fixes the order of the three calls.
         pr_info("mine");
         std::thread([] { pr_cont("theirs\n"); }).join();
         pr_cont(" and mine\n");
       },
       {{LOGLEVEL_INFO, "mine"}, {LOGLEVEL_DEFAULT, "theirs"}, {LOGLEVEL_DEFAULT, " and mine"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one host, so lines left by the previous case would upset the size check.
    kern::host::log_clear();
    c.emit();
    auto log = h.log();
    // Must be an ASSERT: the loop indexes c.want by the log's size.
    ASSERT_EQ(log.size(), c.want.size());
    for (size_t i = 0; i < log.size(); i++) {
      EXPECT_EQ(log[i].level, c.want[i].level) << i;
      EXPECT_EQ(log[i].text, c.want[i].text) << i;
    }
  }
}

// WARN_ON_ONCE returns its condition each time but warns only the first
// time it holds at each call site.
int warn_once_site_a(int v) { return WARN_ON_ONCE(v > 1) ? 1 : 0; }
// Same body as the first function on purpose: the macro expands at a second place and so has a
// separate warned-once state.
int warn_once_site_b(int v) { return WARN_ON_ONCE(v > 1) ? 1 : 0; }

TEST_F(core, warn_on_once_warns_once_per_call_site) {
  int held = 0;
  // The condition holds for 2, 3 and 5, so it is returned as true three times while only the 2
  // produces a warning.
  for (int v : {0, 2, 3, 0, 5}) held += warn_once_site_a(v);
  EXPECT_EQ(held, 3);
  EXPECT_EQ(h.log_count("WARNING:"), 1u);
  EXPECT_EQ(h.log_count(": v > 1"), 1u);
  // A false condition must not use up the site's single warning; the 7 below still has to produce
  // it.
  EXPECT_EQ(warn_once_site_b(0), 0);
  EXPECT_EQ(h.log_count("WARNING:"), 1u) << "false conditions never warn";
  EXPECT_EQ(warn_once_site_b(7), 1);
  EXPECT_EQ(h.log_count("WARNING:"), 2u) << "a second site warns on its own";
  for (int i = 0; i < 3; i++) EXPECT_TRUE(WARN_ON(true));
  EXPECT_EQ(h.log_count("WARNING:"), 5u) << "WARN_ON warns every time";
}

TEST_F(core, scnprintf_truncates_and_counts_what_it_wrote) {
  char buf[8];
  // The result is what was stored, without the terminator: 7 characters in 8 bytes, where snprintf
  // would return the full length, 10.
  EXPECT_EQ(scnprintf(buf, sizeof(buf), "%s", "abcdefghij"), 7);
  EXPECT_STREQ(buf, "abcdefg");
  char small[4];
  EXPECT_EQ(strscpy(small, "abc", sizeof(small)), 3u);
  // "abcd" needs five bytes with its terminator. The copy reports -E2BIG instead of a length but
  // still leaves a terminated string; the cast makes the comparison signed.
  EXPECT_EQ((long)strscpy(small, "abcd", sizeof(small)), -E2BIG);
  EXPECT_STREQ(small, "abc");
}

// Each call site of a _ratelimited macro has its own state.
void site_a(int i) { pr_warn_ratelimited("site a %d\n", i); }
void site_b(int i) { pr_warn_ratelimited("site b %d\n", i); }

TEST_F(core, ratelimit_allows_ten_per_five_seconds_per_site) {
  // With a burst of 10, 25 calls leave 15 suppressed at either site.
  for (int i = 0; i < 25; i++) {
    site_a(i);
    site_b(i);
  }
  EXPECT_EQ(h.log_count("site a"), 10u);
  EXPECT_EQ(h.log_count("site b"), 10u);
  h.advance(500);  // exactly the interval: still inside the window
  site_a(100);
  EXPECT_EQ(h.log_count("site a"), 10u);
  h.advance(1);
  // The first call past the interval opens a new window and is printed itself. The report it
  // triggers says "site_a", with an underscore, so it does not add to the "site a" count.
  site_a(101);
  EXPECT_EQ(h.log_count("site a"), 11u);
  // The reopening reports what the closed window suppressed.
  EXPECT_EQ(h.log_count("callbacks suppressed"), 1u);
  // 15 misses from the loop plus the one at exactly 500 ticks make 16. Site b was not called
  // again, so its misses are still unreported.
  EXPECT_TRUE(h.log_has("site_a: 16 callbacks suppressed"));
}

TEST_F(core, ratelimit_msg_on_release_defers_the_suppressed_report) {
  DEFINE_RATELIMIT_STATE(rs, 100, 2);
  // Set before the first window closes; without the flag the reopening call below would print the
  // report itself.
  ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE);
  int allowed = 0;
  for (int i = 0; i < 5; i++) allowed += __ratelimit(&rs);
  EXPECT_EQ(allowed, 2);
  h.advance(101);
  // This call reopens the window and is the first of its burst of 2.
  EXPECT_EQ(__ratelimit(&rs), 1);
  EXPECT_EQ(h.log_count("suppressed"), 0u);
  // The misses of every window add up until the state is released.
  EXPECT_EQ(__ratelimit(&rs), 1);
  EXPECT_EQ(__ratelimit(&rs), 0);
  ratelimit_state_exit(&rs);
  EXPECT_EQ(h.log_count("suppressed"), 1u);
  // Three misses in the first window (5 calls, 2 allowed) and one in the second.
  EXPECT_TRUE(h.log_has("ratelimit: 4 output lines suppressed due to ratelimiting"));
  // The first release cleared the miss count, so a second one has nothing to report.
  ratelimit_state_exit(&rs);
  EXPECT_EQ(h.log_count("suppressed"), 1u);
}

TEST_F(core, ratelimit_refuses_when_the_state_is_busy) {
  DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
  raw_spin_trylock(&rs.lock);  // another CPU is inside
  // A caller that finds the lock taken is refused at once instead of spinning; this thread holds
  // the lock itself, so waiting would never end.
  EXPECT_EQ(__ratelimit(&rs), 0);
  raw_spin_unlock(&rs.lock);
  EXPECT_EQ(__ratelimit(&rs), 1);
  DEFINE_RATELIMIT_STATE(off, 0, 0);  // interval 0: no limit
  for (int i = 0; i < 100; i++) EXPECT_EQ(__ratelimit(&off), 1);
}

TEST_F(core, jiffies_start_early_and_compare_across_the_wrap) {
  // 2^32 - 30000; at 100 ticks a second, 30000 ticks are 300 seconds.
  EXPECT_EQ(h.now(), 4294937296UL);  // five minutes before the 32-bit wrap
  EXPECT_EQ(jiffies, INITIAL_JIFFIES);
  h.advance(30000);
  // jiffies is an unsigned long, 64 bits wide here, so it passes 2^32 without going back to zero.
  EXPECT_EQ(jiffies, 1UL << 32);
  // b comes out as 4, which a plain comparison would put before a. The macros judge the signed
  // difference, here 10, and so still order them correctly.
  const unsigned long a = ~0UL - 5, b = a + 10;  // b wrapped past zero
  EXPECT_TRUE(time_after(b, a));
  EXPECT_TRUE(time_before(a, b));
  EXPECT_TRUE(time_after_eq(a, a));
  EXPECT_FALSE(time_after(a, a));
  EXPECT_EQ(jiffies_to_msecs(250), 2500u);
  EXPECT_EQ(HZ, 100);
}

// The Linux host's clock: counted from INITIAL_JIFFIES at the switch, in
// 10 ms ticks, never going back. (The bound only rules out a clock that
// starts elsewhere; nothing here is timed.)
TEST_F(core, real_clock_starts_at_initial_jiffies_and_never_goes_back) {
  kern::host::clock_use_real();
  unsigned long first = jiffies;
  EXPECT_TRUE(time_after_eq(first, INITIAL_JIFFIES));
  EXPECT_TRUE(time_before(first, INITIAL_JIFFIES + 60 * HZ));
  unsigned long prev = first;
  for (int i = 0; i < 1000; i++) {
    unsigned long now = jiffies;
    // Equal readings are accepted, since many reads fall within one 10 ms tick.
    EXPECT_TRUE(time_after_eq(now, prev));
    prev = now;
  }
  kern::host::clock_set(INITIAL_JIFFIES);  // back to the virtual clock
  EXPECT_EQ(jiffies, INITIAL_JIFFIES);
}

// Base 0 lets the prefix choose: 0x for hex, a leading 0 for octal, otherwise decimal. val has no
// meaning when err is set.
struct conv_case {
  const char *in;
  unsigned int base;
  int err;
  unsigned long long val;
};

TEST(kstrtox, unsigned_conversions_follow_the_kernel_rules) {
  // Under base 0 "010" is octal 8, while "08" fails because 8 is no octal digit. One trailing
  // newline is tolerated, a second or a leading space is not. 4294967295 is the largest 32-bit
  // value, so one more gives -ERANGE, not -EINVAL.
  const conv_case cases[] = {
      {"3600", 0, 0, 3600},
      {"0x10", 0, 0, 16},
      {"0X1f", 0, 0, 31},
      {"010", 0, 0, 8},
      {"0", 0, 0, 0},
      {"+5", 0, 0, 5},
      {"7\n", 0, 0, 7},
      {"7\n\n", 0, -EINVAL, 0},
      {"-1", 0, -EINVAL, 0},
      {"", 0, -EINVAL, 0},
      {"abc", 0, -EINVAL, 0},
      {"12a", 10, -EINVAL, 0},
      {" 1", 0, -EINVAL, 0},
      {"08", 0, -EINVAL, 0},
      {"0x", 0, -EINVAL, 0},
      {"ff", 16, 0, 255},
      {"0xff", 16, 0, 255},
      {"4294967295", 0, 0, 4294967295ULL},
      {"4294967296", 0, -ERANGE, 0},
  };
  for (const auto &c : cases) {
    // A marker that no successful case produces, so a write on the error path would show.
    unsigned int v = 12345;
    int err = kstrtouint(c.in, c.base, &v);
    EXPECT_EQ(err, c.err) << "'" << c.in << "'";
    EXPECT_EQ(v, err ? 12345u : c.val) << "'" << c.in << "' (output untouched on error)";
  }
  unsigned long long big;
  EXPECT_EQ(kstrtoull("18446744073709551616", 0, &big), -ERANGE);
  int si;
  // The magnitude 2^31 is accepted only with the minus sign; the same digits without it exceed
  // INT32_MAX and are refused below.
  EXPECT_EQ(kstrtoint("-2147483648", 0, &si), 0);
  EXPECT_EQ(si, INT32_MIN);
  EXPECT_EQ(kstrtoint("2147483648", 0, &si), -ERANGE);
  EXPECT_EQ(kstrtoint("-0x10", 0, &si), 0);
  EXPECT_EQ(si, -16);
}

TEST(kstrtox, booleans_are_judged_by_their_first_characters) {
  // An "o" is decided by the character after it, so "o" alone is an error; "yes" passes on its y,
  // and "true" fails because t is not an accepted first character.
  const struct {
    const char *in;
    int err;
    bool val;
  } cases[] = {{"y", 0, true},    {"Y", 0, true},    {"1", 0, true},   {"yes", 0, true},  {"on", 0, true},
               {"n", 0, false},   {"N", 0, false},   {"0", 0, false},  {"off", 0, false}, {"no", 0, false},
               {"o", -EINVAL, 0}, {"x", -EINVAL, 0}, {"", -EINVAL, 0}, {"2", -EINVAL, 0}, {"true", -EINVAL, 0}};
  for (const auto &c : cases) {
    // Starts as the opposite of the expected value, so a success that stored nothing is caught.
    bool v = !c.val;
    EXPECT_EQ(kstrtobool(c.in, &v), c.err) << c.in;
    if (!c.err) {
      EXPECT_EQ(v, c.val) << c.in;
    }
  }
}

TEST_F(core, allocation_faults_hit_only_their_kind) {
  h.fail_next(sim::fault::alloc_atomic, 2);
  // A GFP_KERNEL allocation neither fails nor uses up one of the two armed faults; the two atomic
  // calls after it do, and the third atomic call succeeds.
  void *k = kmalloc(16, GFP_KERNEL);
  EXPECT_NE(k, nullptr);
  EXPECT_EQ(kmalloc(16, GFP_ATOMIC), nullptr);
  EXPECT_EQ(kzalloc(16, GFP_ATOMIC), nullptr);
  void *a = kzalloc(16, GFP_ATOMIC);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(((char *)a)[15], 0);
  kfree(a);
  kfree(k);
  // Without a count one failure is armed: the next allocation fails, the one after succeeds.
  h.fail_next(sim::fault::alloc_percpu);
  EXPECT_EQ(alloc_percpu(u64), nullptr);
  u64 *p = alloc_percpu(u64);
  ASSERT_NE(p, nullptr);
  free_percpu(p);
}

// 24 bytes, well under a 64-byte cache line, so slots merely packed together would fail the
// alignment check.
struct three {
  u64 a, b, c;
};

TEST_F(core, percpu_slots_are_separate_zeroed_and_cache_aligned) {
  three *p = alloc_percpu(three);
  ASSERT_NE(p, nullptr);
  int cpu;
  for_each_possible_cpu(cpu) {
    three *s = per_cpu_ptr(p, cpu);
    EXPECT_EQ((uintptr_t)s % 64, 0u);
    // Checked before this slot is written: if two CPUs shared memory, the value stored for the
    // earlier one would show up here.
    EXPECT_EQ(s->a + s->b + s->c, 0u);
    s->a = (u64)cpu + 1;
  }
  // The loop leaves cpu one past the last possible CPU, which confirms the host has four.
  EXPECT_EQ(cpu, 4);
  h.on_cpu(2, [&] { EXPECT_EQ(this_cpu_ptr(p)->a, 3u); });
  h.on_cpu(0, [&] { EXPECT_EQ(this_cpu_ptr(p)->a, 1u); });
  free_percpu(p);
}

// --- delayed work
struct counted_work {
  struct delayed_work dw;
  int runs = 0;
  unsigned long last_run = 0;
  unsigned long rearm = 0;  // re-arm delay, 0 = none
};

void counted_fn(struct work_struct *w) {
  // The callback receives the inner work_struct; two steps outward, first to the delayed_work and
  // then to the enclosing struct, reach the counters.
  auto *cw = container_of(to_delayed_work(w), counted_work, dw);
  cw->runs++;
  cw->last_run = jiffies;
  // The delay counts from the current run, so with 6000 the runs fall at start + 6000, + 12000 and
  // + 18000.
  if (cw->rearm) schedule_delayed_work(&cw->dw, cw->rearm);
}

TEST_F(core, delayed_work_runs_at_its_time_and_rearms) {
  counted_work cw;
  INIT_DELAYED_WORK(&cw.dw, counted_fn);
  cw.rearm = 6000;
  unsigned long start = h.now();
  EXPECT_TRUE(schedule_delayed_work(&cw.dw, 6000));
  EXPECT_FALSE(schedule_delayed_work(&cw.dw, 10));  // already pending: unchanged
  h.advance(5999);
  EXPECT_EQ(cw.runs, 0);
  h.advance(1);
  EXPECT_EQ(cw.runs, 1);
  EXPECT_EQ(cw.last_run, start + 6000);
  // Two runs fall within this one advance, and the second is armed only by the first, so the clock
  // has to stop at each due time on the way.
  h.advance(12000);
  EXPECT_EQ(cw.runs, 3);
  EXPECT_EQ(cw.last_run, start + 18000);
  // True because the third run armed a fourth. The item lives on this stack frame and must not
  // stay queued after the test returns.
  EXPECT_TRUE(cancel_delayed_work_sync(&cw.dw));
  h.advance(60000);
  EXPECT_EQ(cw.runs, 3);
}

TEST_F(core, mod_delayed_work_replaces_a_pending_timer) {
  counted_work cw;
  INIT_DELAYED_WORK(&cw.dw, counted_fn);
  schedule_delayed_work(&cw.dw, 6000);
  // True means a pending timer was replaced: the delay drops from 6000 ticks to none, and the item
  // runs once, not a second time for the old deadline.
  EXPECT_TRUE(mod_delayed_work(system_wq, &cw.dw, 0));
  h.run_pending();
  EXPECT_EQ(cw.runs, 1);
  EXPECT_FALSE(mod_delayed_work(system_wq, &cw.dw, 50));  // not pending: queued anew
  h.advance(50);
  EXPECT_EQ(cw.runs, 2);
  EXPECT_FALSE(cancel_delayed_work_sync(&cw.dw));
}

// cancel_delayed_work_sync waits for a running instance and defeats its
// re-arming.
struct blocking_work {
  struct delayed_work dw;
  // The two flags form a handshake: the callback sets entered, then blocks until the test sets
  // release. The test can thus hold the item mid-run without relying on timing.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
};

void blocking_fn(struct work_struct *w) {
  auto *bw = container_of(to_delayed_work(w), blocking_work, dw);
  bw->entered = true;
  bw->entered.notify_all();
  // Blocks while the value is still false and returns at once if release was set earlier, so a
  // notification sent before the wait is not lost.
  bw->release.wait(false);
  bw->runs++;
  schedule_delayed_work(&bw->dw, 0);  // re-arm at once
}

TEST_F(core, cancel_sync_waits_for_a_running_item) {
  blocking_work bw;
  INIT_DELAYED_WORK(&bw.dw, blocking_fn);
  schedule_delayed_work(&bw.dw, 0);
  unsigned long now = h.now();
  std::thread runner([&] {
    kern::host::thread_scope control;  // process context, no CPU
    kern::host::wq_run_due(now);       // runs once: the re-armed item is not due before cancel takes it away
  });
  // The canceller may start only once the item is running; earlier, it could remove the item while
  // merely pending, and the callback would never be entered.
  bw.entered.wait(false);
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    cancel_delayed_work_sync(&bw.dw);
    cancelled = true;
  });
  // The canceller cannot return while the item runs.
  EXPECT_FALSE(cancelled.load());
  // From here the callback finishes and re-arms itself, which is the re-arming the cancel has to
  // defeat. Without this store neither join below would return.
  bw.release = true;
  bw.release.notify_all();
  canceller.join();
  runner.join();
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(delayed_work_pending(&bw.dw));
  int runs = bw.runs;
  // Would run a re-armed item that had survived the cancel; release stays true, so such a run
  // would not block but show up in the count.
  h.advance(1000);
  EXPECT_EQ(bw.runs, runs);
}

}  // namespace
