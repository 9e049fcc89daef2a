// The shaping logic of the emulated link: what happens to one packet offered to a link with a
// one-way delay and jitter, random loss and a rate cap with a drop-tail buffer. No I/O and no
// clock of its own: the caller passes the arrival time and releases the packet at the time the
// shaper answers, so the logic runs the same under a test's made-up times and under nfqueue.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace link_emulator {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

struct LinkSettings {
  Duration delay{0};          // one-way delay added after the rate cap
  Duration jitter{0};         // the delay varies uniformly within delay ± jitter (never below 0)
  bool reorder = false;       // false: a packet never leaves before one that came before it
  double loss = 0.0;          // probability (0..1) that a packet is lost, drawn per packet
  uint64_t rate_bps = 0;      // rate cap in bit/s of IP packet size; 0 = no cap
  uint64_t buffer_bytes = 0;  // drop-tail buffer in front of the cap, in bytes (when not 0)...
  Duration buffer_time{std::chrono::milliseconds(100)};  // ...else as the time it takes to drain
  uint64_t seed = 1;          // seeds the loss and jitter draws

  bool operator==(const LinkSettings&) const = default;
};

// Reads "key=value" words separated by spaces or commas into `settings`, changing only the keys
// given. Keys: delay, jitter (ms unless a unit s/ms/us is given), reorder (on/off), loss (percent,
// "2" or "2%"), rate (bit/s; units kbit, mbit, gbit; 0 or off for none), buffer (bytes; units b,
// kb, kib, mb, mib; or a time with ms/s), seed. Returns an error text, or nothing on success;
// on an error `settings` is left as it was.
std::optional<std::string> parse_settings(std::string_view text, LinkSettings& settings);

// The settings as the words parse_settings reads.
std::string format_settings(const LinkSettings& settings);

struct ShaperCounters {
  uint64_t offered = 0;
  uint64_t offered_bytes = 0;   // IP bytes: what the sender sent, whatever became of it
  uint64_t scheduled = 0;       // accepted and given a release time
  uint64_t scheduled_bytes = 0;
  uint64_t dropped_loss = 0;
  uint64_t dropped_buffer = 0;
  Duration queue_delay_sum{0};  // time spent in the rate-cap buffer (waiting + sending)
  Duration queue_delay_max{0};
};

struct Verdict {
  enum class Kind { release, drop_loss, drop_buffer } kind = Kind::release;
  Clock::time_point release_at{};  // for `release`
  Duration queue_delay{0};         // for `release`: waiting + sending time at the rate cap
};

class LinkShaper {
 public:
  explicit LinkShaper(const LinkSettings& settings = {});

  // A new packet of `ip_bytes` bytes arriving at `now`; arrival times passed must not go back.
  Verdict offer(uint32_t ip_bytes, Clock::time_point now);

  // New settings for packets offered from now on; packets already scheduled keep their times.
  // A new seed restarts the random draws.
  void apply(const LinkSettings& settings);

  const LinkSettings& settings() const { return settings_; }
  const ShaperCounters& counters() const { return counters_; }
  void reset_counters() { counters_ = {}; }

  // Bytes waiting at the rate cap at `now` (0 without a cap).
  uint64_t backlog_bytes(Clock::time_point now) const;

 private:
  Duration send_time(uint64_t bytes) const;
  uint64_t buffer_limit_bytes() const;

  LinkSettings settings_;
  std::mt19937_64 loss_rng_;
  std::mt19937_64 jitter_rng_;
  Clock::time_point link_free_at_{};  // when the rate-capped link has sent all it holds
  Clock::time_point last_release_{};  // the latest release time handed out
  ShaperCounters counters_;
  bool seeded_ = false;
};

}  // namespace link_emulator
