/*
 * The module that succeeds: its main just leaves the main_ran mark.
 */
#include "common.h"
#include "main_shell/module_abi.h"

MAIN_SHELL_MODULE_MAIN([] { test_module::mark("main_ran"); })
