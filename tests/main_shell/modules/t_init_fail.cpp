/*
 * Throws during initialisation; its main would leave a mark if run.
 */
#include <stdexcept>

#include "common.h"
#include "main_shell/module_abi.h"

MAIN_SHELL_MODULE_INIT([] { throw std::runtime_error("初始化失败：测试"); })
MAIN_SHELL_MODULE_MAIN([] { test_module::mark("main_ran"); })
