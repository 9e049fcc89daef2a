// The `main` of the suites that need no toolkit.

#include <gtest/gtest.h>

#include "run_tests.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return test_support::run_all_tests();
}
