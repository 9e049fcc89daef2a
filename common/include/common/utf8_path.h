#pragma once
// File-system paths to and from UTF-8 text. Texts in this program are UTF-8; on Windows a
// path built from a plain std::string (or read back with `string()`) goes through the ANSI
// code page instead, which loses every character outside it ("直播" becomes "??").

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace common
