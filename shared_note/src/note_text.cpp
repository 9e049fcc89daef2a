#include "note_text.h"

#include <cmath>
#include <ctime>

namespace shared_note::detail {

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string first_chars(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::size_t char_count(const std::string& text) {
  std::size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

std::string local_time(double seconds, const char* format) {
  // Far beyond any real time (and beyond what time_t and the calendar hold): not shown.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 3.0e11) return {};
  auto t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) return {};
#else
  if (localtime_r(&t, &tm) == nullptr) return {};
#endif
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::int64_t rev_of(const common::Json& value) {
  if (value.is_string() || value.is_boolean() || value.is_number()) return common::to_whole_number(value).value_or(0);
  return 0;
}

double seconds_of(const common::Json& value) {
  if (value.is_number() && !value.is_boolean()) return value.get<double>();
  return 0.0;
}

}  // namespace shared_note::detail
