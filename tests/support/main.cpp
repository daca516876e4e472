// Main of every C++ test binary. Each test process gets its own random DDS
// domain id unless the caller fixed one, so parallel tests and other DDS
// programs on the machine never hear each other.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/child_process.h"

int main(int argc, char** argv) {
  if (std::getenv("QUOR_DOMAIN_ID") == nullptr) {
    setenv("QUOR_DOMAIN_ID", testsupport::randomDomainId().c_str(), 1);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
