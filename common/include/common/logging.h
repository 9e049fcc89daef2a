#pragma once
// Named loggers. Every logger writes to standard error and, once `init_logging` has been given
// a directory, to a rotating log file there as well.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace common {

inline constexpr const char* kAnchorLogger = "anchor_receiver";
inline constexpr const char* kRemoteLogger = "webrtc_remote";

// Adds the file sink `<log_dir>/<file_name>` to every logger, present and future. Safe to call
// again; later calls replace the file sink.
void init_logging(const std::filesystem::path& log_dir, const std::string& file_name);

// The logger with this name, created on first use with the shared sinks.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Inside a catch block: the current exception's type and text, then the stack at this point.
std::string describe_current_exception();

// Inside a catch block: the current exception's own text (`what()`), "unknown failure" for an
// exception that is no std::exception. For status texts shown to the user.
std::string current_exception_text();

// Inside a catch block: logs "<context> failed: <description>" at error level.
void log_current_exception(const std::string& logger_name, std::string_view context) noexcept;

// Registers a logger made elsewhere (a test's capturing logger) under its name, so `logger`
// gives it. One registry serves the executable and every library: on Windows each module that
// used spdlog's own registry would get a registry of its own.
void register_logger(std::shared_ptr<spdlog::logger> made);

// Flushes every logger and stops the periodic flush thread. Called by `main` before it returns:
// on Windows the threads are gone once the process starts to end, and joining one from a
// library's teardown never returns. Later log lines still reach the sinks.
void shutdown_logging() noexcept;

// Writes buffered lines out now (also done at once for warnings and errors, and every second).
void flush_logs() noexcept;

}  // namespace common
