// The build strings the module reports: the commit as 8 hexadecimal digits
// (or "unknown" outside git) and a `git describe` line, from the header
// the build regenerates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qel_vyna_build.h"

namespace {

TEST(build_strings, hash_is_eight_hex_digits_or_says_unknown) {
  const std::string hash = QEL_BUILD_GIT_HASH;
  const std::string version = QEL_BUILD_VERSION;
  if (hash == "unknown") {
    EXPECT_EQ(version, "not built from git");
    return;
  }
  ASSERT_EQ(hash.size(), 8u) << hash;
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version.find_first_of("\n\r\""), std::string::npos) << version;
  // Fits the status attribute (a string of at most 63 bytes).
  EXPECT_LE(version.size(), 63u);
}

}  // namespace
