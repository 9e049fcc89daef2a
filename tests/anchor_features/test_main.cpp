// Runs the engine suite: no toolkit, no display.

#include <gtest/gtest.h>

#include "common/logging.h"
#include "log_capture.h"
#include "run_tests.h"

std::shared_ptr<CaptureSink> anchor_log;

int main(int argc, char** argv) {
  anchor_log = capture_logger(common::kAnchorLogger);  // before any thread logs
  ::testing::InitGoogleTest(&argc, argv);
  return test_support::run_all_tests();
}
