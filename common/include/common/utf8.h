#pragma once
// UTF-8 clean-up for text that comes from outside (server answers).

#include <string>
#include <string_view>

namespace common {

// `bytes` without the bytes that do not form valid UTF-8 (stray continuation bytes, cut or
// overlong sequences, surrogates, code points beyond U+10FFFF).
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace common
