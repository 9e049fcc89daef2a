#include "common/json_read.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "common/utf8_path.h"

namespace common {
namespace {

// Deepest nesting of arrays and objects in `text`, counted outside strings; stops counting as
// soon as `limit` is passed. The parser itself is iterative, but copies, writes and
// destruction of the parsed value recurse, so the depth is bounded before parsing.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

Json parse_json(std::string_view text) {
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    throw JsonReadError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw JsonReadError(e.what());
  }
}

std::optional<Json> try_parse_json(std::string_view text) noexcept {
  try {
    return parse_json(text);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

#if defined(_WIN32)
// Opened sharing reads, writes and deletion, so a save that replaces the file at the same time
// (write_file_atomically) is not refused while this read holds it.
void read_at_most(const std::filesystem::path& file, std::size_t limit, std::string& text) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw JsonFileError(path_to_utf8(file) + ": cannot be opened: error " + std::to_string(GetLastError()), false);
  }
  text.resize(limit);
  std::size_t got = 0;
  bool ok = true;
  while (got < limit) {
    DWORD n = 0;
    ok = ReadFile(handle, text.data() + got, static_cast<DWORD>(std::min<std::size_t>(limit - got, 1u << 20)), &n,
                  nullptr) != 0;
    if (!ok || n == 0) break;
    got += n;
  }
  CloseHandle(handle);
  if (!ok) throw JsonFileError(path_to_utf8(file) + ": cannot be read", false);
  text.resize(got);
}
#else
void read_at_most(const std::filesystem::path& file, std::size_t limit, std::string& text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw JsonFileError(file.string() + ": cannot be opened: " + std::strerror(errno), false);
  text.resize(limit);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw JsonFileError(file.string() + ": cannot be read", false);
  text.resize(static_cast<std::size_t>(in.gcount()));
}
#endif

}  // namespace

Json read_json_file(const std::filesystem::path& file) {
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) {
    throw JsonFileError(path_to_utf8(file) + ": no such file", true);
  }
  if (!std::filesystem::is_regular_file(status)) throw JsonFileError(path_to_utf8(file) + ": not a regular file", false);
  auto size = std::filesystem::file_size(file, ec);
  if (ec) throw JsonFileError(path_to_utf8(file) + ": cannot be read: " + ec.message(), false);
  if (size > kMaxJsonFileBytes) {
    throw JsonFileError(path_to_utf8(file) + ": larger than " + std::to_string(kMaxJsonFileBytes) + " bytes", false);
  }
  std::string text;
  // Read at most one byte more than allowed, in case the file grew since it was measured.
  read_at_most(file, static_cast<std::size_t>(size) + 1, text);
  if (text.size() > kMaxJsonFileBytes) {
    throw JsonFileError(path_to_utf8(file) + ": larger than " + std::to_string(kMaxJsonFileBytes) + " bytes", false);
  }
  try {
    return parse_json(text);
  } catch (const JsonReadError& e) {
    throw JsonFileError(path_to_utf8(file) + ": " + e.what(), false);
  }
}

std::optional<Json> read_json_file_if_present(const std::filesystem::path& file) {
  try {
    return read_json_file(file);
  } catch (const JsonFileError& e) {
    if (e.file_missing()) return std::nullopt;
    throw;
  }
}

}  // namespace common
