#include "webrtc_remote/media_track.h"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace webrtc_remote::rtc {

namespace {

using std::chrono::steady_clock;

std::int64_t ticks_between(steady_clock::time_point from, steady_clock::time_point to) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return elapsed * VIDEO_CLOCK_RATE / 1'000'000;
}

}  // namespace

steady_clock::time_point VideoStreamTrack::start() {
  return steady_clock::time_point(steady_clock::duration(start_ns_.load()));
}

std::optional<steady_clock::time_point> VideoStreamTrack::time_of(std::int64_t pts) const {
  const std::int64_t start_ns = start_ns_.load();
  if (start_ns == 0) return std::nullopt;
  return steady_clock::time_point(std::chrono::duration_cast<steady_clock::duration>(
      std::chrono::nanoseconds(start_ns) + std::chrono::microseconds(pts * 1'000'000 / VIDEO_CLOCK_RATE)));
}

VideoStreamTrack::Timestamp VideoStreamTrack::timestamp_now() {
  const auto now = steady_clock::now();
  if (start_ns_.load() == 0) {
    start_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    timestamp_ = 0;
    return Timestamp{timestamp_, VIDEO_TIME_BASE};
  }
  timestamp_ = std::max(timestamp_ + 1, ticks_between(start(), now));
  return Timestamp{timestamp_, VIDEO_TIME_BASE};
}

asio::awaitable<VideoStreamTrack::Timestamp> VideoStreamTrack::next_timestamp() {
  if (!live()) throw MediaStreamError();
  if (start_ns_.load() == 0) co_return timestamp_now();
  const auto now = steady_clock::now();
  // The next slot on the grid of whole frames; a timestamp taken by `timestamp_now` in between
  // moves the grid's next slot past it.
  timestamp_ = (timestamp_ / VIDEO_TICKS_PER_FRAME + 1) * VIDEO_TICKS_PER_FRAME;
  const auto due = start() + std::chrono::duration_cast<steady_clock::duration>(
                                 std::chrono::microseconds(timestamp_ * 1'000'000 / VIDEO_CLOCK_RATE));
  if (due > now) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  } else {
    // Late (capture or encoding took longer than a slot): take the latest slot already due,
    // so the timestamps keep to the wall clock and the viewer's jitter buffer does not grow.
    const std::int64_t latest = ticks_between(start(), now) / VIDEO_TICKS_PER_FRAME * VIDEO_TICKS_PER_FRAME;
    if (latest > timestamp_) timestamp_ = latest;
  }
  co_return Timestamp{timestamp_, VIDEO_TIME_BASE};
}

}  // namespace webrtc_remote::rtc
