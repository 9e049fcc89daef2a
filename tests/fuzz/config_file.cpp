// The configuration file as found on disk: any bytes give a mapping (unreadable files are set
// aside, never lost), and a configuration read back after it was saved is the same.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("fuzz_config_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  const auto file = dir / "config.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto loaded = receiver::load_config_file(file);
  if (!loaded.cfg.is_object()) std::abort();
  if (loaded.set_aside) {
    if (!std::filesystem::exists(*loaded.set_aside)) std::abort();  // the unreadable file is kept
    std::filesystem::remove(*loaded.set_aside);
  } else if (!loaded.cfg.empty()) {
    receiver::save_config_file(file, loaded.cfg);
    if (receiver::load_config_file(file).cfg != loaded.cfg) std::abort();
  }
  return 0;
}
