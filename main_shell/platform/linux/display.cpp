/*
 * Tells from environment variables, and for X11 from a trial connection, whether a dialog could be
 * shown; an unset variable counts the same as an empty one.
 */
#include "main_shell/display.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string_view>

namespace main_shell {
namespace {

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

bool headless_platform() {
  auto platform = env("QT_QPA_PLATFORM");
  return platform.starts_with("offscreen") || platform.starts_with("minimal");
}

bool display_usable() {
  if (headless_platform()) return false;
  auto platform = env("QT_QPA_PLATFORM");
  if (!platform.empty() && !platform.starts_with("xcb")) return true;
  if (platform.empty() && !env("WAYLAND_DISPLAY").empty()) return true;
  if (env("DISPLAY").empty()) return false;
  // DISPLAY may name a server that is gone or refuses us; only connecting shows that.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace main_shell
