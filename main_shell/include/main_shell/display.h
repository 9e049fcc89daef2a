#pragma once
// Whether a GUI can be started. The toolkit aborts the process when its display cannot be
// opened, so the launcher and the business module ask first.

namespace main_shell {

// True when the toolkit would get a usable display: on Linux a platform chosen through
// QT_QPA_PLATFORM other than a headless one, a Wayland display, or an X display that can
// really be opened now (a stale DISPLAY counts as none). Always true on Windows.
bool display_usable();

// True when QT_QPA_PLATFORM asks for a headless platform (offscreen, minimal), where the
// toolkit runs but nobody can see or dismiss a window.
bool headless_platform();

}  // namespace main_shell
