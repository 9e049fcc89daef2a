#pragma once
// Runs the registered tests, then stops and joins background work as the application does
// before its `main` returns: a task still running while the process's libraries tear down
// their statics (TLS, the HTTP client) would fault at exit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "common/background.h"
#include "common/logging.h"
#include "common/tls_library.h"

namespace test_support {

inline int run_all_tests() {
  common::init_tls_library();
  int result = RUN_ALL_TESTS();
  if (!common::stop_background_work(std::chrono::seconds(15))) {
    std::fprintf(stderr, "background work still running after the suite\n");
  }
  // The log flush thread too: on Windows a thread joined from a library's teardown never ends.
  common::shutdown_logging();
  return result;
}

}  // namespace test_support
