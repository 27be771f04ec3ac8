// Per-CPU records and their members: CPU n's copy of a member, reached from
// a pointer to CPU 0's member, must be the member of CPU n's record. Shared
// by the kern contract and the module's counter records.
#pragma once
#include <gtest/gtest.h>

#include "kern/percpu.h"

namespace qtest {

// For every possible CPU and each named member of T: the address matches,
// and a value stored through the member pointer shows in that CPU's record
// and in no other CPU's.
template <class T, class... M>
void expect_members_follow_cpu(T *p, M T::*...members) {
  ASSERT_NE(p, nullptr);
  auto one = [&](auto T::*m, const char *what) {
    int cpu;
    for_each_possible_cpu(cpu) {
      EXPECT_EQ((void *)per_cpu_ptr(&(p->*m), cpu), (void *)&(per_cpu_ptr(p, cpu)->*m))
          << what << " member at offset " << ((char *)&(p->*m) - (char *)p) << ", cpu " << cpu;
    }
  };
  (one(members, "record"), ...);
  // Values: one distinct byte per CPU in the first byte of each member.
  auto fill = [&](auto T::*m) {
    int cpu;
    for_each_possible_cpu(cpu) *(unsigned char *)per_cpu_ptr(&(p->*m), cpu) = (unsigned char)(0x40 + cpu);
    for_each_possible_cpu(cpu) {
      EXPECT_EQ(*(unsigned char *)&(per_cpu_ptr(p, cpu)->*m), 0x40 + cpu) << "cpu " << cpu;
    }
  };
  (fill(members), ...);
}

}  // namespace qtest
