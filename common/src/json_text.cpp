/*
 * Turns JSON values into text: two single-line forms share one recursive writer, and the indented
 * form is left to the library. Invalid UTF-8 in a string is replaced rather than thrown on.
 */
#include "common/json_text.h"

namespace common {
namespace {

// The library's own single-line dump gives {"a":[1,2]}; this writer gives {"a": [1, 2]}.
void write_inline(const Json& value, bool ensure_ascii, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      // Dumping the key as a JSON string gives it quotes and escapes.
      out += Json(key).dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
      out += ": ";
      write_inline(item, ensure_ascii, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_inline(item, ensure_ascii, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_compact(const Json& value) {
  std::string out;
  write_inline(value, false, out);
  return out;
}

std::string dump_ascii(const Json& value) {
  std::string out;
  write_inline(value, true, out);
  return out;
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace common
