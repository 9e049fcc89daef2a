// The local draft file as found on disk: any bytes are read without a failure, and a draft that
// is read back after it was saved again gives the same record.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shared_note/draft.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("fuzz_draft_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  const auto file = shared_note::_draft_path(dir);
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const common::Json loaded = shared_note::load_draft(dir);
  if (!loaded.is_object()) std::abort();
  if (!loaded.empty()) {
    shared_note::save_draft(dir, loaded);
    if (shared_note::load_draft(dir) != loaded) std::abort();
  }
  shared_note::clear_draft(dir);
  return 0;
}
