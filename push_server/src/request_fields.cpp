/*
 * Turns request input into checked values, whether it arrives as a JSON object or as query
 * parameters. The shared readers `text` and `whole` call `raw_text` and `raw_whole`, which each
 * source implements in its own way, then apply the limits common to both. An absent value travels
 * as `nullopt`, while a malformed one ends the call through `bad_request`. Standalone helpers
 * compare tokens, generate random ids and escape text for HTML.
 */
#include "request_fields.h"

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <random>

#include "common/json_read.h"
#include "common/utf8.h"

namespace push_server {

common::Json body_object(std::string_view body) {
  auto parsed = common::try_parse_json(body);
  if (!parsed) bad_request("正文不是 JSON");
  if (!parsed->is_object()) bad_request("正文不是 JSON 对象");
  return std::move(*parsed);
}

// Missing and empty are treated alike: both give an empty string, or a rejection when `required`
// is set.
std::string Fields::text(std::string_view key, std::size_t max_chars, bool required) const {
  auto value = raw_text(key);
  if (!value || value->empty()) {
    if (required) bad_request(std::string(key) + " 不能为空");
    return {};
  }
  // Validity comes before length, so characters are counted only in well-formed text.
  if (!common::valid_utf8(*value)) bad_request(std::string(key) + " 不是有效的 UTF-8");
  if (common::utf8_length(*value) > max_chars) bad_request(std::string(key) + " 超过 " + std::to_string(max_chars) + " 个字符");
  return std::move(*value);
}

// Both bounds are inclusive. `fallback` is returned as given, without a range check, so it may lie
// outside `lo..hi` to signal absence.
std::int64_t Fields::whole(std::string_view key, std::int64_t lo, std::int64_t hi, std::int64_t fallback) const {
  auto value = raw_whole(key);
  if (!value) return fallback;
  if (*value < lo || *value > hi) {
    bad_request(std::string(key) + " 超出范围 " + std::to_string(lo) + ".." + std::to_string(hi));
  }
  return *value;
}

std::optional<std::string> JsonFields::raw_text(std::string_view key) const {
  const auto& value = common::member(object_, key);
  if (value.is_null()) return std::nullopt;
  if (value.is_string() || value.is_number()) return common::text_of(value);
  bad_request(std::string(key) + " 应为文本");
}

std::optional<std::int64_t> JsonFields::raw_whole(std::string_view key) const {
  const auto& value = common::member(object_, key);
  if (value.is_null()) return std::nullopt;
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Out-of-range floats are refused before any conversion (which would be undefined).
    if (!(d > -9.0e18 && d < 9.0e18) || d != std::trunc(d)) bad_request(std::string(key) + " 应为整数");
  }
  auto whole = value.is_number() || value.is_string() ? common::to_whole_number(value) : std::nullopt;
  if (!whole) bad_request(std::string(key) + " 应为整数");
  return whole;
}

bool JsonFields::truth(std::string_view key) const { return common::truth(common::member(object_, key)); }

std::optional<std::string> QueryFields::raw_text(std::string_view key) const {
  auto it = params_.find(std::string(key));
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> QueryFields::raw_whole(std::string_view key) const {
  auto text = raw_text(key);
  // An empty parameter, as in `?n=`, counts as absent, so `whole` uses its fallback.
  if (!text || text->empty()) return std::nullopt;
  auto whole = common::to_whole_number(common::Json(*text));
  if (!whole) bad_request(std::string(key) + " 应为整数");
  return whole;
}

// The comparison is exact and case-sensitive: "0", "false" and empty are false, but "False" and
// "no" are true.
bool QueryFields::truth(std::string_view key) const {
  auto text = raw_text(key);
  return text && !text->empty() && *text != "0" && *text != "false";
}

bool tokens_equal(std::string_view given, std::string_view expected) {
  // Walks the whole expected token whatever `given` holds; the length mismatch is folded in.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  // An empty expected token matches nothing, not even an empty `given`.
  return diff == 0 && !expected.empty();
}

std::string random_hex_id() {
  // Viewer tokens are secrets: straight from the system's random source, not a seeded engine.
  static std::mutex mutex;
  static std::random_device source;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // The random source is shared by all callers, and concurrent draws from one `random_device` are
  // not synchronized by the library.
  std::lock_guard lock(mutex);
  for (int quarter = 0; quarter < 4; ++quarter) {
    std::uint32_t bits = source();
    // Each draw yields eight digits, lowest four bits first: 0x1234ABCD becomes "dcba4321". Four
    // draws make 32 characters.
    for (int k = 0; k < 8; ++k) {
      id.push_back(kHex[bits & 0xF]);
      bits >>= 4;
    }
  }
  return id;
}

// One pass over the input, so the ampersands it writes are not escaped again. Calling it twice
// does: `<` becomes `&lt;`, then `&amp;lt;`.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace push_server
