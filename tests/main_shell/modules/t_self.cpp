// Asks for `receiver` by name while it is being initialised.

#include "main_shell/modules.h"

namespace {
const void* seen = nullptr;
}

MAIN_SHELL_MODULE_INIT([] { seen = main_shell::import_module("receiver").get(); })
MAIN_SHELL_MODULE_MAIN([] {})
MAIN_SHELL_EXPORT const void* seen_during_init() { return seen; }
