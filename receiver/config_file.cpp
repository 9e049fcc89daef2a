#include "config_file.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json_text.h"

namespace receiver {
namespace {

std::string timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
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
  for (int n = 1; std::filesystem::exists(target, ec) && n < 1000; ++n) target = base + "-" + std::to_string(n);
  std::filesystem::rename(file, target, ec);
  if (ec) return std::nullopt;
  return target;
}

}  // namespace

LoadedConfig load_config_file(const std::filesystem::path& file) {
  LoadedConfig loaded;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return loaded;

  std::string problem;
  if (!std::filesystem::is_regular_file(file, ec)) {
    problem = "not a regular file";
  } else {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      problem = "cannot be read";
    } else {
      auto parsed = common::Json::parse(text, nullptr, false);
      if (parsed.is_discarded()) {
        problem = "not valid JSON";
      } else if (!parsed.is_object()) {
        problem = "does not hold a mapping";
      } else {
        loaded.cfg = std::move(parsed);
        return loaded;
      }
    }
  }
  loaded.problem = problem;
  loaded.set_aside = set_aside(file);
  return loaded;
}

void save_config_file(const std::filesystem::path& file, const common::Json& cfg) {
  common::write_file_atomically(file, common::dump_pretty(cfg) + "\n");
}

}  // namespace receiver
