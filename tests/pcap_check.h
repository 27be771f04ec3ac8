// The dissection check for tests: every frame a test emits, written to a
// pcap, must dissect clean in tshark. Tests that use it call
// QTEST_REQUIRE_TSHARK() first (a skip where tshark is missing; ./run deps
// installs it).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/pcap.h"

#define QTEST_REQUIRE_TSHARK()                                                \
  do {                                                                        \
    if (!::qtest::tshark_available()) GTEST_SKIP() << "tshark not installed"; \
  } while (0)

namespace qtest {

inline bool tshark_available() {
  static const bool have = sim::pcap::have_tshark();
  return have;
}

// EXPECT_TRUE(qtest::dissects_clean(frames)): tshark read every frame and
// found nothing malformed, no expert error and no bad checksum.
template <typename Frames>
::testing::AssertionResult dissects_clean(const Frames &frames) {
  sim::pcap::dissection d = sim::pcap::check(frames);
  if (!d.ran) return ::testing::AssertionFailure() << d.problems;
  if (d.frames != static_cast<int>(frames.size()))
    return ::testing::AssertionFailure() << "tshark read " << d.frames << " of " << frames.size() << " frames";
  if (!d.problems.empty()) return ::testing::AssertionFailure() << "bad frames (number|messages):\n" << d.problems;
  return ::testing::AssertionSuccess();
}

}  // namespace qtest
