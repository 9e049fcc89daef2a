#pragma once
// Helpers of the shared note: local time formatting, lenient reading of revisions and times
// from answers.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/lenient.h"

namespace shared_note::detail {

// `seconds` since the epoch as local time in `format` (strftime); "" when it cannot be shown.
std::string local_time(double seconds, const char* format);

// A revision: a whole number, 0 when missing, null, false, 0 or not a number.
std::int64_t rev_of(const common::Json& value);

// A time in seconds: a number, 0 when missing or not a number.
double seconds_of(const common::Json& value);

}  // namespace shared_note::detail
