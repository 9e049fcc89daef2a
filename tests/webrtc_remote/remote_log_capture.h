#pragma once
// What this test program's code logs to the remote logger. One capture per process: whichever
// test file is initialised first registers it, during static initialisation, before any thread
// logs.

#include "log_capture.h"

inline const std::shared_ptr<CaptureSink>& remote_log_capture() {
  static const std::shared_ptr<CaptureSink> capture = capture_logger(common::kRemoteLogger);
  return capture;
}
