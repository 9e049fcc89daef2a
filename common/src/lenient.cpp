/*
 * Reads JSON whose types cannot be relied on: a missing key or an unsuitable type gives an empty
 * value, a fallback or nullopt instead of an exception. Lookups return references, so they can be
 * chained without checks between them. Whole numbers outside the 64-bit range are clamped to its
 * nearest end.
 */
#include "common/lenient.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace common {

// Zero, false and empty containers count as empty, as null does. The strings "0" and " " do not,
// nor does NaN, which compares unequal to 0.0.
bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::object:
    case Json::value_t::array:
    case Json::value_t::binary:
      return value.empty();
  }
  return true;
}

std::string text_of(const Json& value) {
  // Taken directly because dump would add quotes and escapes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A value of 0 or false also gives the fallback, not "0" or "false".
std::string text_or(const Json& value, std::string_view fallback) {
  return is_empty(value) ? std::string(fallback) : text_of(value);
}

// The result points into `object` or at the static null, so it must not outlive `object`.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

const Json& mapping_member(const Json& object, std::string_view key) {
  static const Json empty_mapping = Json::object();
  const Json& found = member(object, key);
  // A member of another type, such as an array, is treated like a missing one.
  return found.is_object() ? found : empty_mapping;
}

bool number_equals(const Json& value, double n) {
  // true never equals 1 here, since a boolean is not a number. Integers beyond 2^53 may be rounded
  // before the comparison.
  return value.is_number() && value.get<double>() == n;
}

namespace {

// NaN must be kept out by the caller: it passes both comparisons and the cast would be undefined.
std::int64_t saturate(double d) {
  constexpr auto lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  // 2^63-1 has no exact double and rounds up to 2^63, so the test below needs >=; casting 2^63
  // itself would overflow.
  constexpr auto hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (d <= lo) return std::numeric_limits<std::int64_t>::min();
  if (d >= hi) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);  // truncates towards zero
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes one optional sign and then digits only: " -12 " gives -12, while "1.5" and "- 3" give
// nullopt.
std::optional<std::int64_t> parse_whole(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches blank text and a lone sign.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // On overflow from_chars leaves `magnitude` at 0, so the error code has to be tested as well.
  if (ec == std::errc::result_out_of_range || magnitude > max) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  (void)end;
  auto v = static_cast<std::int64_t>(magnitude);
  return negative ? -v : v;
}

}  // namespace

std::optional<std::int64_t> to_whole_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return static_cast<std::int64_t>(u > max ? max : u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return saturate(d);
    }
    case Json::value_t::string:
      return parse_whole(value.get_ref<const std::string&>());
    // Null, arrays, objects and binary values have no whole number.
    default:
      return std::nullopt;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and stay unchanged, whatever the
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace common
