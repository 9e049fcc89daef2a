#pragma once
// The host's configuration file `config.json` in the application directory.

#include <filesystem>
#include <optional>
#include <string>

#include "common/lenient.h"

namespace receiver {

inline constexpr const char* kConfigFileName = "config.json";

struct LoadedConfig {
  common::Json cfg = common::Json::object();
  // Where an unreadable file was moved to, so nothing in it is lost.
  std::optional<std::filesystem::path> set_aside;
  // Why the file could not be used; empty when it was read or did not exist.
  std::string problem;
};

// Reads the configuration. A missing file gives an empty configuration. A file that cannot be
// read, is not JSON or does not hold a mapping is renamed aside (`config.json.bad-<time>`)
// before anything is written, and an empty configuration is given.
LoadedConfig load_config_file(const std::filesystem::path& file);

// Writes the whole configuration in one step (UTF-8, 2-space indent, non-ASCII as is).
void save_config_file(const std::filesystem::path& file, const common::Json& cfg);

// Points the configuration at a push-server room: the cloud entry's `server`, `topic` and
// `token`, switched on (`enabled`, which the shared note asks for), and the viewer page's origin.
// Every other setting, in the cloud entry too, is kept; a cloud entry that is not a mapping is
// replaced.
void configure_room(common::Json& cfg, const std::string& server, const std::string& topic, const std::string& token,
                    const std::string& viewer_origin);

}  // namespace receiver
