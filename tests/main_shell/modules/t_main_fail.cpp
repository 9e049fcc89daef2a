/*
 * Throws from its main, so the failure comes after initialisation.
 */
#include <stdexcept>

#include "main_shell/module_abi.h"

MAIN_SHELL_MODULE_MAIN([] { throw std::runtime_error("运行失败：测试"); })
