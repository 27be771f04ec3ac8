// Shared test fixture: a fresh virtual host whose kernel-world failures
// (leaked device references, BUG(), work left pending) fail the test.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "sim/host.h"

namespace qtest {

inline sim::host_opts opts(unsigned int cpus = 4) {
  sim::host_opts o;
  o.cpus = cpus;
  o.on_failure = [](const std::string &what) { ADD_FAILURE() << "kernel world: " << what; };
  return o;
}

// A host with the module loaded.
class loaded : public ::testing::Test {
 protected:
  sim::host h{opts()};
  void SetUp() override { ASSERT_EQ(h.load(), 0); }
};

}  // namespace qtest
