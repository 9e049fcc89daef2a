/*
 * Turns setting words into numbers and decides for each offered packet whether it is dropped or
 * when it leaves. offer() takes a packet through loss, the rate cap, and delay with jitter, in
 * that order, and a packet dropped at one stage never reaches the next. No packets are stored: the
 * queue at the cap is just the time link_free_at_, from which the backlog in bytes is worked out.
 * last_release_ carries the ordering rule from one packet to the next.
 */
#include "link_shaper.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

namespace link_emulator {
namespace {

// Splits "12.5ms" into 12.5 and "ms"; nothing when the number is missing or malformed.
std::optional<std::pair<double, std::string>> number_and_unit(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", so the finite test is needed besides the sign test.
  if (ec != std::errc{} || end == text.data() || !std::isfinite(value) || value < 0) return std::nullopt;
  std::string unit(end, text.data() + text.size());
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::pair{value, unit};
}

// The factor of a unit from `units`, or nothing for an unknown unit.
std::optional<double> unit_factor(const std::string& unit, std::initializer_list<std::pair<const char*, double>> units) {
  for (const auto& [name, factor] : units) {
    if (unit == name) return factor;
  }
  return std::nullopt;
}

// An upper limit keeps the conversion well inside 64-bit nanoseconds: 3600 s is 3.6e12 ns.
constexpr double max_seconds = 3600.0;

std::optional<Duration> parse_duration(std::string_view text) {
  auto parsed = number_and_unit(text);
  if (!parsed) return std::nullopt;
  // A bare number counts as milliseconds, so "40" and "40ms" both give 0.04 s.
  auto factor = unit_factor(parsed->second, {{"", 1e-3}, {"ms", 1e-3}, {"s", 1.0}, {"us", 1e-6}});
  if (!factor) return std::nullopt;
  double seconds = parsed->first * *factor;
  if (seconds > max_seconds) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

std::string format_duration(Duration d) {
  std::ostringstream out;
  out << std::chrono::duration<double, std::milli>(d).count() << "ms";
  return out.str();
}

}  // namespace

std::optional<std::string> parse_settings(std::string_view text, LinkSettings& settings) {
  // Changes go into a copy that is stored at the end, so an error in a later word also undoes the
  // earlier ones. If a key comes twice, the last one wins.
  LinkSettings next = settings;
  std::string words(text);
  std::replace(words.begin(), words.end(), ',', ' ');
  std::istringstream in(words);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return "expected key=value, got \"" + word + "\"";
    std::string key = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    auto bad = [&] { return std::optional<std::string>("bad value for " + key + ": \"" + value + "\""); };
    if (key == "delay" || key == "jitter") {
      auto d = parse_duration(value);
      if (!d) return bad();
      (key == "delay" ? next.delay : next.jitter) = *d;
    } else if (key == "reorder") {
      if (value == "on" || value == "1" || value == "true") {
        next.reorder = true;
      } else if (value == "off" || value == "0" || value == "false") {
        next.reorder = false;
      } else {
        return bad();
      }
    } else if (key == "loss") {
      // The percent sign is optional: "1%" and "1" both end as 0.01.
      if (!value.empty() && value.back() == '%') value.pop_back();
      auto parsed = number_and_unit(value);
      if (!parsed || !parsed->second.empty() || parsed->first > 100.0) return bad();
      next.loss = parsed->first / 100.0;
    } else if (key == "rate") {
      if (value == "off") {
        next.rate_bps = 0;
        continue;
      }
      auto parsed = number_and_unit(value);
      if (!parsed) return bad();
      auto factor = unit_factor(parsed->second, {{"", 1}, {"bit", 1}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}});
      // The limit also keeps llround within range. "8mbit" gives 8 * 1e6 = 8000000.
      if (!factor || parsed->first * *factor > 1e12) return bad();
      next.rate_bps = static_cast<uint64_t>(std::llround(parsed->first * *factor));
    } else if (key == "buffer") {
      auto parsed = number_and_unit(value);
      if (!parsed) return bad();
      // parse_duration also accepts a bare number, so the unit is checked as well: "50ms" is a
      // time, "64" is 64 bytes. A time clears buffer_bytes, which would otherwise take precedence.
      if (auto d = parse_duration(value); d && (parsed->second == "ms" || parsed->second == "s" || parsed->second == "us")) {
        next.buffer_time = *d;
        next.buffer_bytes = 0;
      } else {
        auto factor = unit_factor(parsed->second,
                                  {{"", 1}, {"b", 1}, {"kb", 1e3}, {"kib", 1024}, {"mb", 1e6}, {"mib", 1048576}});
        // Less than one byte is refused, because a stored 0 means that buffer_time applies.
        if (!factor || parsed->first * *factor > 1e10 || parsed->first * *factor < 1) return bad();
        next.buffer_bytes = static_cast<uint64_t>(std::llround(parsed->first * *factor));
      }
    } else if (key == "seed") {
      uint64_t seed = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      // The whole value must be digits; "12x" stops early and is refused.
      if (ec != std::errc{} || end != value.data() + value.size()) return bad();
      next.seed = seed;
    } else {
      return "unknown setting \"" + key + "\"";
    }
  }
  settings = next;
  return std::nullopt;
}

std::string format_settings(const LinkSettings& s) {
  std::ostringstream out;
  out << "delay=" << format_duration(s.delay) << " jitter=" << format_duration(s.jitter)
      << " reorder=" << (s.reorder ? "on" : "off") << " loss=" << s.loss * 100.0 << "%"
      << " rate=" << s.rate_bps << " buffer="
      << (s.buffer_bytes ? std::to_string(s.buffer_bytes) + "b" : format_duration(s.buffer_time))
      << " seed=" << s.seed;
  return out.str();
}

LinkShaper::LinkShaper(const LinkSettings& settings) { apply(settings); }

void LinkShaper::apply(const LinkSettings& settings) {
  // The generators restart on the first call and when the seed changes. A new delay or loss in
  // mid-run therefore continues the draws, and link_free_at_ and last_release_ also carry over.
  bool reseed = !seeded_ || settings.seed != settings_.seed;
  seeded_ = true;
  settings_ = settings;
  if (reseed) {
    // Two streams, so that changing the jitter does not change which packets are lost.
    loss_rng_.seed(settings.seed);
    jitter_rng_.seed(settings.seed ^ 0x9e3779b97f4a7c15ULL);
  }
}

Duration LinkShaper::send_time(uint64_t bytes) const {
  if (settings_.rate_bps == 0) return Duration{0};
  // Bits over rate, in nanoseconds: 1200 bytes at 8000000 bit/s take 1200000 ns, or 1.2 ms. long
  // double avoids integer overflow in the product.
  return Duration{static_cast<int64_t>(static_cast<long double>(bytes) * 8.0L * 1e9L /
                                       static_cast<long double>(settings_.rate_bps))};
}

uint64_t LinkShaper::buffer_limit_bytes() const {
  if (settings_.buffer_bytes) return settings_.buffer_bytes;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.buffer_time).count();
  // The bytes the link sends in buffer_time: 100 ms at 8000000 bit/s is 100000 bytes.
  return static_cast<uint64_t>(static_cast<long double>(settings_.rate_bps) * ns / 8e9L);
}

uint64_t LinkShaper::backlog_bytes(Clock::time_point now) const {
  if (settings_.rate_bps == 0 || link_free_at_ <= now) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(link_free_at_ - now).count();
  // The time until the link is free, turned back into bytes at the current rate. Rounding up keeps
  // the result above 0 while the link is busy, which offer() relies on to recognise an empty
  // buffer.
  return static_cast<uint64_t>(std::ceil(static_cast<long double>(settings_.rate_bps) * ns / 8e9L));
}

Verdict LinkShaper::offer(uint32_t ip_bytes, Clock::time_point now) {
  ++counters_.offered;
  counters_.offered_bytes += ip_bytes;
  if (settings_.loss > 0.0) {
    // Drawn for every packet once loss is on, so a seed gives the same pattern each run.
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // The draw is below 1, so a loss of 1.0 drops every packet. A lost packet takes no time at the
    // cap and no jitter draw.
    if (uniform(loss_rng_) < settings_.loss) {
      ++counters_.dropped_loss;
      return {Verdict::Kind::drop_loss, {}, {}};
    }
  }

  Clock::time_point sent_at = now;
  if (settings_.rate_bps != 0) {
    uint64_t backlog = backlog_bytes(now);
    // Drop-tail: a packet that does not fit is dropped, except into an empty buffer, so that a
    // buffer smaller than one packet still lets the link carry traffic.
    if (backlog > 0 && backlog + ip_bytes > buffer_limit_bytes()) {
      // With a limit of 100000 and a backlog of 99000, a packet of 1200 bytes would make 100200
      // and is dropped; link_free_at_ stays as it was.
      ++counters_.dropped_buffer;
      return {Verdict::Kind::drop_buffer, {}, {}};
    }
    // Sending starts when the link is free, or now if it is idle. If it is free at 10 ms and the
    // packet arrives at 9 ms, 1.2 ms of sending ends at 11.2 ms.
    sent_at = std::max(now, link_free_at_) + send_time(ip_bytes);
    link_free_at_ = sent_at;
  }

  Duration delay = settings_.delay;
  if (settings_.jitter > Duration{0}) {
    std::uniform_int_distribution<int64_t> spread(-settings_.jitter.count(), settings_.jitter.count());
    // A delay of 5 ms with 10 ms jitter draws from -5 to 15 ms; negative results become 0, so no
    // packet leaves before it is sent.
    delay = std::max(Duration{0}, delay + Duration{spread(jitter_rng_)});
  }
  Clock::time_point release = sent_at + delay;
  // If the previous packet leaves at 50 ms and this one would at 47 ms, it is moved to 50 ms as
  // well. The caller has to keep arrival order among equal times.
  if (!settings_.reorder) release = std::max(release, last_release_);
  // Kept up with reordering on too, where a release can be earlier than the last, so that
  // switching it off later starts from the latest time handed out.
  last_release_ = std::max(last_release_, release);

  // Waiting plus sending time at the cap, without delay and jitter; 0 when there is no cap.
  Duration queued = sent_at - now;
  ++counters_.scheduled;
  counters_.scheduled_bytes += ip_bytes;
  counters_.queue_delay_sum += queued;
  counters_.queue_delay_max = std::max(counters_.queue_delay_max, queued);
  return {Verdict::Kind::release, release, queued};
}

}  // namespace link_emulator
