// Worker task: writes argv[1] into the file argv[0] and ends with status 7.

#include <fstream>

#include "common.h"
#include "main_shell/module_abi.h"

MAIN_SHELL_EXPORT int write_file(int argc, const char* const* argv) {
  if (argc < 2) return 2;
  std::ofstream(argv[0]) << argv[1];
  return 7;
}

MAIN_SHELL_MODULE_MAIN([] { test_module::mark("main_ran"); })
