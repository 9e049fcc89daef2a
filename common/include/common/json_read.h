#pragma once
// The one way JSON enters this program: configuration files, server answers, control messages.
// Input nested deeper than kMaxJsonDepth, or a file larger than kMaxJsonFileBytes, is refused
// like malformed input, so no later copy, write or destruction can run out of stack.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/lenient.h"

namespace common {

inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonFileBytes = 8u << 20;

// Malformed, too deep, too large, not UTF-8, or (for files) unreadable.
class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws JsonReadError.
Json parse_json(std::string_view text);

// No value instead of a failure.
std::optional<Json> try_parse_json(std::string_view text) noexcept;

// Reads and parses a whole file of at most kMaxJsonFileBytes. Throws JsonReadError; a missing
// file is reported as such (see `file_missing`).
class JsonFileError : public JsonReadError {
 public:
  JsonFileError(const std::string& what, bool missing) : JsonReadError(what), missing_(missing) {}
  bool file_missing() const noexcept { return missing_; }

 private:
  bool missing_;
};
Json read_json_file(const std::filesystem::path& file);

// `read_json_file`, with no value for a file that does not exist; other failures throw.
std::optional<Json> read_json_file_if_present(const std::filesystem::path& file);

}  // namespace common
