#include "rtc/pacer.h"

#include <algorithm>

namespace webrtc_remote::rtc {

namespace {

Pacer::Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Pacer::Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

Pacer::Clock::time_point Pacer::release_time(std::size_t bytes, Clock::time_point now) {
  const auto target = target_bps_.load();
  if (target <= 0) {
    next_free_.reset();
    return now;
  }
  const double rate = PACING_FACTOR * static_cast<double>(target);
  // Idle time gives credit for a short burst, no more.
  auto start = std::max(next_free_.value_or(Clock::time_point::min()), now - seconds(BURST_S));
  // Far behind: the content needs more than the target says; catch up rather than delay.
  start = std::min(start, now + seconds(MAX_LAG_S));
  next_free_ = start + seconds(static_cast<double>(bytes) * 8.0 / rate);
  return std::max(start, now);
}

}  // namespace webrtc_remote::rtc
