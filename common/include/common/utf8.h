#pragma once
// UTF-8 checks, clean-up and cutting by characters, and trimming, for text that comes from
// outside (requests, server answers, the editor).

#include <string>
#include <string_view>

namespace common {

// `bytes` without the bytes that do not form valid UTF-8 (stray continuation bytes, cut or
// overlong sequences, surrogates, code points beyond U+10FFFF).
std::string drop_invalid_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8 throughout (by the same rules).
bool valid_utf8(std::string_view bytes);

// Number of characters (code points) of valid UTF-8 `text`.
std::size_t utf8_length(std::string_view text);

// The first `max_chars` characters (code points) of valid UTF-8 `text`; never cuts a character.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// `text` without surrounding ASCII white space (blanks, tabs, line ends).
std::string trim(std::string_view text);

}  // namespace common
