#pragma once
// UTF-8 clean-up for text that comes from outside (server replies).

#include <string>
#include <string_view>

namespace anchor_features {

// `text` without the bytes that do not form valid UTF-8 (stray continuation bytes, cut or
// overlong sequences, surrogates, code points beyond U+10FFFF).
inline std::string drop_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      unsigned b = byte(i + k);
      unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      valid = b >= min && b <= max;
    }
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      ++i;  // drop this byte and look again at the next
    }
  }
  return out;
}

}  // namespace anchor_features
