#pragma once
// Text helpers of the shared note: trimming, UTF-8 clean-up and cutting by characters, local
// time formatting, lenient reading of revisions and times from answers.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/lenient.h"

namespace shared_note::detail {

// Surrounding white space (ASCII blanks and line ends) removed.
std::string trim(std::string_view text);

// The first `max_chars` characters (code points) of UTF-8 `text`.
std::string first_chars(const std::string& text, std::size_t max_chars);

// Number of characters (code points) of UTF-8 `text`.
std::size_t char_count(const std::string& text);

// `seconds` since the epoch as local time in `format` (strftime); "" when it cannot be shown.
std::string local_time(double seconds, const char* format);

// A revision: a whole number, 0 when missing, null, false, 0 or not a number.
std::int64_t rev_of(const common::Json& value);

// A time in seconds: a number, 0 when missing or not a number.
double seconds_of(const common::Json& value);

}  // namespace shared_note::detail
