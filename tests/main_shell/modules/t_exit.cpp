/*
 * As the business module, ends the process with status 3 from main.
 */
#include <cstdlib>

#include "main_shell/module_abi.h"

MAIN_SHELL_MODULE_MAIN([] { std::exit(3); })
