// 64-bit statistics snapshots. On a 64-bit machine a u64 load is atomic, so
// the protocol is empty: begin returns 0 and retry never asks to retry.
#pragma once

struct u64_stats_sync {};

static inline void u64_stats_init(struct u64_stats_sync *) {}
static inline void u64_stats_update_begin(struct u64_stats_sync *) {}
static inline void u64_stats_update_end(struct u64_stats_sync *) {}
static inline unsigned int u64_stats_fetch_begin(const struct u64_stats_sync *) { return 0; }
static inline bool u64_stats_fetch_retry(const struct u64_stats_sync *, unsigned int) { return false; }
#define u64_stats_fetch_begin_irq u64_stats_fetch_begin
#define u64_stats_fetch_retry_irq u64_stats_fetch_retry
