#pragma once
// Spreads a video frame's packets over time instead of sending them as one burst at line rate.
// A home uplink's buffer is short: the tail of a large frame (a key frame, a full-screen
// change) overflows it even when the mean rate is well under the link, and every lost packet
// costs a retransmission or a frozen picture. Packets leave at PACING_FACTOR times the
// encoder's target, the first few of a frame at once (BURST_S of credit); a frame is never
// held back more than MAX_LAG_S (the rate is raised instead, as the target may lag the
// content).
//
// Threads: `set_rate` from any thread; `release_time` from the one streaming thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace webrtc_remote::rtc {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double PACING_FACTOR = 2.5;
  static constexpr double BURST_S = 0.010;
  static constexpr double MAX_LAG_S = 0.250;

  // The encoder's target, bit/s; 0 (the start) sends at once.
  void set_rate(std::int64_t target_bps) noexcept { target_bps_.store(target_bps); }
  // Packets of frames stamped before `running_time_ns` that are still held are dropped, not sent
  // (the link has narrowed: what was queued at the old rate would overfill it again).
  void drop_older_than(std::uint64_t running_time_ns) noexcept { drop_before_ns_.store(running_time_ns); }
  bool dropped(std::uint64_t stamp_ns) const noexcept { return stamp_ns < drop_before_ns_.load(); }

  // When a packet of `bytes` that is ready at `now` may leave (`now` or later); counts it as sent then.
  Clock::time_point release_time(std::size_t bytes, Clock::time_point now);

 private:
  std::atomic<std::int64_t> target_bps_{0};
  std::atomic<std::uint64_t> drop_before_ns_{0};
  std::optional<Clock::time_point> next_free_;  // when the packets let go so far have left
};

}  // namespace webrtc_remote::rtc
