#pragma once
// Opening a web page: the desktop shell, the web-browser service, browser programs.
// One implementation per OS in platform/<os>/browser.cpp.
//
// Threads: any thread; nothing here waits longer than a few seconds. Programs are started
// from an argument vector, never through a command interpreter, with standard output and
// error discarded; a started program is not waited for (it is reaped when it ends).

#include <filesystem>
#include <string>
#include <vector>

namespace anchor_features::browser {

// Windows: hands `url` to the shell's default handler; gives true on success, throws
// std::runtime_error with the system's text on failure. Elsewhere: gives false, does nothing.
bool shell_open(const std::string& url);

// The web-browser service. Gives true when a browser took the URL and false when none did;
// throws std::runtime_error when the service itself fails. `new_window` asks for a new window
// where the browser can be told so.
//
// Linux: each command of $BROWSER (separated by ":"; "%s" in a command stands for the URL,
// which is appended otherwise), then `xdg-open`. A command that exits with status 0, or is
// still running after a short wait, has taken the URL.
bool open(const std::string& url, bool new_window);

// Browser programs to try in order: Chrome and Edge found on the executable search path, then
// (Windows) their usual install places that exist. A program may appear twice.
std::vector<std::filesystem::path> candidate_programs();

// Starts `program` with `args` without waiting for it. Throws std::runtime_error when it
// cannot be started.
void start_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace anchor_features::browser
