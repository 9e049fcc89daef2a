/*
 * Reads and writes the configuration as one JSON object, and edits its room settings in memory.
 * Loading separates a missing file, which is normal and reports no problem, from an unusable one,
 * which is renamed so that a later save cannot overwrite it. configure_room() only changes the
 * object it is given; the caller has to pass it to save_config_file() to keep the change.
 */
#include "config_file.h"

#include <chrono>
#include <ctime>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_text.h"

namespace receiver {
namespace {

std::string timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The two platforms take the same arguments in opposite order.
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return buffer;
}

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file) {
  auto base = file.string() + ".bad-" + timestamp();
  auto target = std::filesystem::path(base);
  std::error_code ec;
  // A rename can replace an existing file, so a free name is sought first: a second bad file
  // within the same second gets "-1" after the timestamp, a third "-2".
  for (int n = 1; std::filesystem::exists(target, ec) && n < 1000; ++n) target = base + "-" + std::to_string(n);
  std::filesystem::rename(file, target, ec);
  // The bad file is then still at its old path, and the caller sees a problem without a set_aside
  // path.
  if (ec) return std::nullopt;
  return target;
}

}  // namespace

LoadedConfig load_config_file(const std::filesystem::path& file) {
  LoadedConfig loaded;
  std::error_code ec;
  // The link itself is examined, not its target: a link that points nowhere counts as present,
  // fails to be read and is moved aside.
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) return loaded;

  std::string problem;
  try {
    auto parsed = common::read_json_file(file);
    if (parsed.is_object()) {
      loaded.cfg = std::move(parsed);
      return loaded;
    }
    // Valid JSON such as a list also ends up here, since the callers need keys to look up.
    problem = "does not hold a mapping";
  } catch (const common::JsonReadError& e) {
    // Unreadable, not JSON, not UTF-8, nested too deep or too large.
    problem = e.what();
  }
  loaded.problem = problem;
  loaded.set_aside = set_aside(file);
  return loaded;
}

void save_config_file(const std::filesystem::path& file, const common::Json& cfg) {
  common::write_file_atomically(file, common::dump_pretty(cfg) + "\n");
}

void configure_room(common::Json& cfg, const std::string& server, const std::string& topic, const std::string& token,
                    const std::string& viewer_origin) {
  if (!cfg.is_object()) cfg = common::Json::object();
  // No reference into `cfg` is held across an insert into it.
  common::Json cloud = common::member(cfg, "cloud");
  if (!cloud.is_object()) cloud = common::Json::object();
  cloud["server"] = server;
  cloud["topic"] = topic;
  cloud["token"] = token;
  cloud["enabled"] = true;
  cfg["cloud"] = std::move(cloud);
  cfg["viewer_page_host"] = viewer_origin;
}

}  // namespace receiver
