// jhash must reproduce the kernel's values exactly: encapsulation source
// ports and flow hashes are derived from it and compared byte for byte.
//
// Where the vectors come from:
//  - "published": the values printed by Bob Jenkins' lookup3.c driver
//    (driver5) for hashlittle.
//  - everything else: a separate Python model of lookup3 (hashlittle,
//    hashword) and of the kernel's __jhash_nwords, written for this test and
//    checked first against the published values; its output is pasted here.
//    The model also confirmed jhash_Nwords(...) == hashword of the same words.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kern/jhash.h"

namespace {

// Pattern bytes (i * 7 + 1) & 0xff, so every tail length sees distinct bytes.
std::vector<u8> pattern(size_t n) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (u8)(i * 7 + 1);
  return v;
}

TEST(jhash, published_lookup3_vectors) {
  const char *s = "Four score and seven years ago";
  EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
  EXPECT_EQ(jhash("", 0, 0xdeadbeef), 0xbd5b7ddeu);
  EXPECT_EQ(jhash(s, 30, 0), 0x17770551u);
  EXPECT_EQ(jhash(s, 30, 1), 0xcd628161u);
}

// Every tail length 0..12, the 12-byte boundary (last full block goes through
// the final mix, not the loop), and multi-block keys.
TEST(jhash, every_tail_length_and_block_boundary) {
  struct Case {
    u32 len, h0, h9e;  // seeds 0 and 0x9e3779b9
  } cases[] = {
      {0, 0xdeadbeef, 0x7ce538a8},  {1, 0x04ec883b, 0x0aeb48f2},  {2, 0x022bc7fb, 0x33881125},
      {3, 0x96c2fd10, 0x484261d3},  {4, 0x46f8eec9, 0xc1e2d895},  {5, 0xb21735c1, 0x20596213},
      {6, 0x2779a0dd, 0xac74cc45},  {7, 0x098fbe6f, 0x93c68e9d},  {8, 0x9afdb1b3, 0xe4d585a0},
      {9, 0xdd6e13f5, 0x6ab05a8f},  {10, 0x3a58a365, 0xac19b354}, {11, 0x75299b1b, 0x47b2d5ea},
      {12, 0x38919c27, 0x46ba289e}, {13, 0xe1f0cbae, 0xe6c07cf9}, {23, 0x9abf08a7, 0x9625cd61},
      {24, 0xff0cb32c, 0x7a92e4bf}, {25, 0x0abb8113, 0xf9cd0fe1}, {36, 0x6508c67b, 0x00d4db7a},
      {37, 0x119d4e58, 0x27347ca3},
  };
  auto data = pattern(40);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(jhash(data.data(), c.len, 0), c.h0);
    EXPECT_EQ(jhash(data.data(), c.len, 0x9e3779b9), c.h9e);
  }
}

// The key may sit at any alignment; the value must not depend on it.
TEST(jhash, value_does_not_depend_on_alignment) {
  auto data = pattern(40);
  alignas(8) u8 buf[64];
  for (size_t off = 0; off < 8; off++) {
    memcpy(buf + off, data.data(), 37);
    EXPECT_EQ(jhash(buf + off, 37, 0), 0x119d4e58u) << "offset " << off;
  }
}

// A MAC address as the encapsulation code hashes it (6 bytes, seed 0).
TEST(jhash, mac_address) {
  const u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  EXPECT_EQ(jhash(mac, 6, 0), 0xf3194e00u);
}

TEST(jhash, jhash2_over_words) {
  const u32 words[] = {0x01234567, 0x89abcdef, 0xdeadbeef, 0x00000001, 0xffffffff, 0x80000000, 0x7fffffff};
  struct Case {
    u32 n, h0, h1234;  // seeds 0 and 0x12345678
  } cases[] = {
      {0, 0xdeadbeef, 0xf0e21567}, {1, 0x57a99fad, 0x278db690}, {2, 0xb944c435, 0x47441566},
      {3, 0xe00d82a0, 0xde913ffb}, {4, 0x5b478220, 0x52f49c7f}, {5, 0xde9b9dfe, 0x54c0bd34},
      {6, 0xe415e6ab, 0xd99079a3}, {7, 0x3dea58af, 0xc4cde4f7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(jhash2(words, c.n, 0), c.h0);
    EXPECT_EQ(jhash2(words, c.n, 0x12345678), c.h1234);
    // On this little-endian machine the byte form over the same memory agrees.
    EXPECT_EQ(jhash(words, c.n * 4, 0), c.h0);
  }
}

TEST(jhash, one_two_three_word_forms) {
  struct Case3 {
    u32 a, b, c, iv, want;
  } c3[] = {
      {0, 0, 0, 0, 0x1b68e557},
      {1, 2, 3, 0, 0xa46158f5},
      {0x0100000a, 0x0200000a, 17, 0, 0xe6318a87},  // inner flow hash: saddr, daddr, proto
      {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xc343af0b},
      {0xc0a80001, 0xc0a80002, 6, 0x5bd1e995, 0x526bb68f},
  };
  for (const auto &c : c3) {
    EXPECT_EQ(jhash_3words(c.a, c.b, c.c, c.iv), c.want) << std::hex << c.a << " " << c.b << " " << c.c;
    const u32 w[3] = {c.a, c.b, c.c};
    EXPECT_EQ(jhash2(w, 3, c.iv), c.want);
  }
  struct Case2 {
    u32 a, b, iv, want;
  } c2[] = {
      {0, 0, 0, 0x58c184bf},
      {1, 2, 0, 0x8b4c7979},
      {0xdeadbeef, 0xcafebabe, 7, 0x69abe6b8},
      {0xffffffff, 0, 0xffffffff, 0xb90085bf},
  };
  for (const auto &c : c2) EXPECT_EQ(jhash_2words(c.a, c.b, c.iv), c.want) << std::hex << c.a << " " << c.b;
  struct Case1 {
    u32 a, iv, want;
  } c1[] = {
      {0, 0, 0x049396b8},
      {1, 0, 0x72a82a9b},
      {0x12345678, 0x9abcdef0, 0x7509aa6d},
      {0xffffffff, 1, 0x78d174e3},
  };
  for (const auto &c : c1) EXPECT_EQ(jhash_1word(c.a, c.iv), c.want) << std::hex << c.a;
}

TEST(jhash, rotations) {
  EXPECT_EQ(rol32(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(rol32(0x12345678u, 0), 0x12345678u);
  EXPECT_EQ(rol32(0x12345678u, 32), 0x12345678u);  // shift taken mod 32, no UB
  EXPECT_EQ(rol32(0x12345678u, 8), 0x34567812u);
  EXPECT_EQ(ror32(0x12345678u, 8), 0x78123456u);
}

}  // namespace
