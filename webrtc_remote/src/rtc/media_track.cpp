#include "webrtc_remote/media_track.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace webrtc_remote::rtc {

asio::awaitable<VideoStreamTrack::Timestamp> VideoStreamTrack::next_timestamp() {
  if (!live()) throw MediaStreamError();
  const auto now = std::chrono::steady_clock::now();
  if (!start_) {
    start_ = now;
    timestamp_ = 0;
    co_return Timestamp{timestamp_, VIDEO_TIME_BASE};
  }
  timestamp_ += VIDEO_TICKS_PER_FRAME;
  const auto due = *start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::microseconds(timestamp_ * 1'000'000 / VIDEO_CLOCK_RATE));
  if (due > now) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  } else {
    // Late (capture or encoding took longer than a slot): take the latest slot already due,
    // so the timestamps keep to the wall clock and the viewer's jitter buffer does not grow.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - *start_).count();
    const std::int64_t latest = elapsed * VIDEO_CLOCK_RATE / 1'000'000 / VIDEO_TICKS_PER_FRAME * VIDEO_TICKS_PER_FRAME;
    if (latest > timestamp_) timestamp_ = latest;
  }
  co_return Timestamp{timestamp_, VIDEO_TIME_BASE};
}

}  // namespace webrtc_remote::rtc
