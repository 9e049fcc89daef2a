// Business module that logs and leaves background work running when its `main` returns: the
// launcher must still end promptly.

#include <chrono>
#include <thread>

#include "common.h"
#include "common/background.h"
#include "common/logging.h"
#include "main_shell/module_abi.h"

MAIN_SHELL_MODULE_MAIN([] {
  common::logger("t_background")->info("business module running");
  common::run_background([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  test_module::mark("main_ran");
})
