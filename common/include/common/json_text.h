#pragma once
// The three JSON text forms that leave this program. Invalid UTF-8 inside texts is written as
// U+FFFD rather than failing.

#include <string>

#include "common/lenient.h"

namespace common {

// One line, ", " and ": " as separators, characters outside ASCII as they are
// (data-channel messages, requests to the push server for remote views).
std::string dump_compact(const Json& value);

// One line, ", " and ": " as separators, characters outside ASCII as \uXXXX escapes
// (surrogate pairs beyond the basic plane), so the text is pure ASCII.
std::string dump_ascii(const Json& value);

// Indented by 2 spaces per level, characters outside ASCII as they are (files on disk).
std::string dump_pretty(const Json& value);

}  // namespace common
