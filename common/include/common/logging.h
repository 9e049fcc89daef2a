#pragma once
// Named loggers. Every logger writes to standard error and, once `init_logging` has been given
// a directory, to a rotating log file there as well.

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace common {

inline constexpr const char* kAnchorLogger = "anchor_receiver";
inline constexpr const char* kRemoteLogger = "webrtc_remote";

// Adds the file sink `<log_dir>/<file_name>` to every logger, present and future. Safe to call
// again; later calls replace the file sink.
void init_logging(const std::filesystem::path& log_dir, const std::string& file_name);

// The logger with this name, created on first use with the shared sinks.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

}  // namespace common
