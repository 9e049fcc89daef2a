#pragma once
// Durations from outside values (configuration, messages) that saturate instead of
// overflowing the clock arithmetic, and the wall clock as the protocol writes times.

#include <chrono>
#include <cstdint>

namespace common {

// The longest wait anything in this program asks for: a century.
inline constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// Whole seconds as milliseconds, clamped to [0, limit].
constexpr std::chrono::milliseconds seconds_to_ms(std::int64_t seconds,
                                                  std::chrono::milliseconds limit = kLongestWait) {
  if (seconds <= 0) return std::chrono::milliseconds::zero();
  if (seconds >= limit.count() / 1000) return limit;
  return std::chrono::milliseconds(seconds * 1000);
}

// `now + delay`, with the delay clamped to [0, kLongestWait].
template <class Clock, class Duration>
std::chrono::time_point<Clock, Duration> saturating_deadline(std::chrono::time_point<Clock, Duration> now,
                                                             std::chrono::milliseconds delay) {
  if (delay < std::chrono::milliseconds::zero()) delay = std::chrono::milliseconds::zero();
  if (delay > kLongestWait) delay = kLongestWait;
  return now + std::chrono::duration_cast<Duration>(delay);
}

// Seconds since the Unix epoch, with fractions: the times of messages, records and logs.
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace common
