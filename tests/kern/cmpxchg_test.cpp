// cmpxchg on plain words: stores only over the expected value and always
// returns what was there, for integers, enumerations and pointers; among
// racing deciders exactly one wins.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kern/atomic.h"

namespace {

enum state { UNDECIDED, LEFT, RIGHT };

TEST(cmpxchg, stores_only_over_the_expected_value) {
  int i = 5;
  EXPECT_EQ(cmpxchg(&i, 4, 9), 5);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(cmpxchg(&i, 5, 9), 5);
  EXPECT_EQ(i, 9);

  enum state s = UNDECIDED;
  EXPECT_EQ(cmpxchg(&s, UNDECIDED, LEFT), UNDECIDED);
  EXPECT_EQ(cmpxchg(&s, UNDECIDED, RIGHT), LEFT);
  EXPECT_EQ(s, LEFT);

  int a = 0, b = 0;
  int *p = &a;
  EXPECT_EQ(cmpxchg(&p, &b, &b), &a);
  EXPECT_EQ(p, &a);
  EXPECT_EQ(cmpxchg(&p, &a, &b), &a);
  EXPECT_EQ(p, &b);
}

TEST(cmpxchg, one_of_many_racing_deciders_wins) {
  enum state s = UNDECIDED;
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      if (cmpxchg(&s, UNDECIDED, t & 1 ? RIGHT : LEFT) == UNDECIDED) winners++;
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_NE(s, UNDECIDED);
}

}  // namespace
