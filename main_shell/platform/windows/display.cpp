/*
 * Reports a usable, non-headless display without checking anything.
 */
#include "main_shell/display.h"

namespace main_shell {

bool headless_platform() { return false; }
bool display_usable() { return true; }

}  // namespace main_shell
