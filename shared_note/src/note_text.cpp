/*
 * Turns loosely typed answer values into plain numbers and epoch seconds into local text, giving 0
 * or an empty string for values it cannot use.
 */
#include "note_text.h"

#include <cmath>
#include <ctime>

namespace shared_note::detail {

std::string local_time(double seconds, const char* format) {
  // Far beyond any real time (and beyond what time_t and the calendar hold): not shown.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 3.0e11) return {};
  // Rounds toward the earlier second, so -0.5 becomes -1, not 0.
  auto t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) return {};
#else
  if (localtime_r(&t, &tm) == nullptr) return {};
#endif
  char buf[64];
  // A result too long for the buffer makes n 0, hence an empty string.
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
