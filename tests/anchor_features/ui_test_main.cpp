// Runs the widget suite with a Qt application on the offscreen platform, so it needs no
// display; the test's main thread is the UI thread.

#include <QApplication>

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "log_capture.h"
#include "queue_host.h"
#include "run_tests.h"

std::shared_ptr<CaptureSink> anchor_log;

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  anchor_log = capture_logger(common::kAnchorLogger);  // before any thread logs
  QApplication app(argc, argv);
  QueueHost::process_events = [] { QCoreApplication::processEvents(); };
  ::testing::InitGoogleTest(&argc, argv);
  return test_support::run_all_tests();
}
