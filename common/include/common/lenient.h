#pragma once
// Lenient reading of configuration values, server answers and control messages.
//
// A value is *empty* when it is missing or null, false, the number 0, an empty text, or an
// empty mapping or sequence. Its *truth value* is "not empty" (so the text "false" is true).
// *The text of* a value is the text itself for a text and its decimal form for a number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

using Json = nlohmann::ordered_json;

bool is_empty(const Json& value);
inline bool truth(const Json& value) { return !is_empty(value); }

// The text of a value. Texts stand as they are, numbers in decimal; other kinds (which never
// equal a known keyword) are given as their JSON text.
std::string text_of(const Json& value);

// "X, D when empty": the text of `value`, or `fallback` when the value is empty.
std::string text_or(const Json& value, std::string_view fallback);

// The member `key` of a mapping, or a null value when `object` is not a mapping or lacks it.
const Json& member(const Json& object, std::string_view key);

// The member `key` when it is a non-empty mapping, else an empty mapping.
const Json& mapping_member(const Json& object, std::string_view key);

// True for a number whose value equals `n` (integers and floats alike; booleans are not numbers).
bool number_equals(const Json& value, double n);

// Whole seconds and similar counts: a number loses its fraction (cut towards zero), a text must
// hold a decimal whole number with optional blanks around it, a boolean counts as 1 or 0.
// Values out of range saturate; anything else gives no value.
std::optional<std::int64_t> to_whole_number(const Json& value);

// ASCII lower case; the keywords compared against are all ASCII.
std::string ascii_lower(std::string_view text);

}  // namespace common
