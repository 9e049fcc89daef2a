// The emulated link's shaping logic under made-up arrival times.

#include "link_shaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace std::chrono_literals;
using link_emulator::Clock;
using link_emulator::Duration;
using link_emulator::LinkSettings;
using link_emulator::LinkShaper;
using link_emulator::Verdict;

LinkSettings parsed(const char* text) {
  LinkSettings s;
  auto error = link_emulator::parse_settings(text, s);
  EXPECT_FALSE(error) << text << ": " << error.value_or("");
  return s;
}

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(LinkSettingsParse, ReadsUnitsAndKeepsUnnamedKeys) {
  LinkSettings s = parsed("delay=40ms,jitter=0.5s loss=2.5% rate=8mbit buffer=64kib seed=7 reorder=on");
  EXPECT_EQ(s.delay, 40ms);
  EXPECT_EQ(s.jitter, 500ms);
  EXPECT_DOUBLE_EQ(s.loss, 0.025);
  EXPECT_EQ(s.rate_bps, 8'000'000u);
  EXPECT_EQ(s.buffer_bytes, 65536u);
  EXPECT_EQ(s.seed, 7u);
  EXPECT_TRUE(s.reorder);

  // A later change names only some keys; a buffer given as time replaces one given in bytes.
  ASSERT_FALSE(link_emulator::parse_settings("delay=250us buffer=30ms rate=off", s));
  EXPECT_EQ(s.delay, 250us);
  EXPECT_EQ(s.jitter, 500ms);
  EXPECT_EQ(s.rate_bps, 0u);
  EXPECT_EQ(s.buffer_bytes, 0u);
  EXPECT_EQ(s.buffer_time, 30ms);

  // What format_settings writes reads back to the same settings.
  LinkSettings again;
  ASSERT_FALSE(link_emulator::parse_settings(link_emulator::format_settings(s), again));
  EXPECT_EQ(again, s);
}

TEST(LinkSettingsParse, RefusesBadWordsAndChangesNothing) {
  for (const char* bad : {"loss=150%", "loss=-1", "delay=-5ms", "delay=5h", "delay=7200s", "rate=abc",
                          "rate=5furlongs", "buffer=0", "seed=x1", "seed=-3", "reorder=maybe", "colour=red",
                          "delay", "=5", "delay=40ms loss=nan"}) {
    LinkSettings s = parsed("delay=10ms loss=1%");
    LinkSettings before = s;
    EXPECT_TRUE(link_emulator::parse_settings(bad, s)) << bad;
    EXPECT_EQ(s, before) << bad;
  }
}

// Packets of `bytes` every `gap` from t0; returns the verdicts.
std::vector<std::pair<Clock::time_point, Verdict>> offer_stream(LinkShaper& shaper, Clock::time_point t0, int count,
                                                                Duration gap, uint32_t bytes = 1200) {
  std::vector<std::pair<Clock::time_point, Verdict>> out;
  for (int i = 0; i < count; ++i) {
    Clock::time_point at = t0 + gap * i;
    out.emplace_back(at, shaper.offer(bytes, at));
  }
  return out;
}

TEST(LinkShaper, DelayStaysWithinJitterBoundsAndKeepsOrderUnlessAsked) {
  struct Case {
    const char* settings;
    double low_ms, high_ms;  // every packet's delay
    bool may_reorder;
    Duration gap;  // between packets; wider than the jitter, so that keeping order holds none back
  };
  const Case cases[] = {
      {"delay=0ms", 0, 0, false, 1ms},
      {"delay=30ms", 30, 30, false, 1ms},
      {"delay=50ms jitter=10ms", 40, 60, false, 21ms},
      {"delay=5ms jitter=20ms", 0, 25, false, 26ms},  // never below zero
      {"delay=50ms jitter=10ms reorder=on", 40, 60, true, 1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    LinkShaper shaper(parsed(c.settings));
    auto stream = offer_stream(shaper, Clock::time_point{} + 1s, 2000, c.gap);
    double lowest = 1e9, highest = -1;
    int reordered = 0;
    Clock::time_point previous{};
    for (const auto& [at, v] : stream) {
      ASSERT_EQ(v.kind, Verdict::Kind::release);
      double delay = ms(v.release_at - at);
      lowest = std::min(lowest, delay);
      highest = std::max(highest, delay);
      if (v.release_at < previous) ++reordered;
      previous = std::max(previous, v.release_at);
    }
    EXPECT_GE(lowest, c.low_ms - 1e-6);
    EXPECT_LE(highest, c.high_ms + 1e-6);
    // The jitter really spreads the delays over (nearly) the whole range.
    EXPECT_LT(lowest, c.low_ms + 0.5);
    EXPECT_GT(highest, c.high_ms - 0.5);
    if (c.may_reorder) {
      EXPECT_GT(reordered, 100);
    } else {
      EXPECT_EQ(reordered, 0);
    }
  }
}

TEST(LinkShaper, KeepingOrderHoldsPacketsBehindSlowerOnesWithinTheBound) {
  // Packets closer together than the jitter: some wait for one sent before them, none leaves
  // early or later than the upper bound.
  LinkShaper shaper(parsed("delay=50ms jitter=10ms seed=9"));
  Clock::time_point previous{};
  int held_back = 0;
  for (const auto& [at, v] : offer_stream(shaper, Clock::time_point{} + 1s, 2000, 1ms)) {
    EXPECT_GE(v.release_at, previous);
    EXPECT_GE(ms(v.release_at - at), 40 - 1e-6);
    EXPECT_LE(ms(v.release_at - at), 60 + 1e-6);
    if (v.release_at == previous) ++held_back;
    previous = v.release_at;
  }
  EXPECT_GT(held_back, 100);
}

TEST(LinkShaper, LossRateMatchesSettingAndRepeatsForASeed) {
  constexpr int count = 20000;
  for (double percent : {0.0, 1.0, 10.0, 50.0, 100.0}) {
    SCOPED_TRACE(percent);
    LinkSettings s;
    s.loss = percent / 100.0;
    s.seed = 42;
    auto lost_pattern = [&](uint64_t seed) {
      s.seed = seed;
      LinkShaper shaper(s);
      std::vector<bool> lost;
      for (const auto& [at, v] : offer_stream(shaper, Clock::time_point{}, count, 1ms)) {
        lost.push_back(v.kind == Verdict::Kind::drop_loss);
      }
      EXPECT_EQ(shaper.counters().dropped_loss, static_cast<uint64_t>(std::count(lost.begin(), lost.end(), true)));
      return lost;
    };
    std::vector<bool> first = lost_pattern(42);
    double p = s.loss;
    double measured = static_cast<double>(std::count(first.begin(), first.end(), true)) / count;
    double tolerance = 4 * std::sqrt(p * (1 - p) / count) + 1e-9;  // four standard deviations
    EXPECT_NEAR(measured, p, tolerance);
    EXPECT_EQ(lost_pattern(42), first);
    if (p > 0 && p < 1) {
      EXPECT_NE(lost_pattern(43), first);
    }
  }
}

TEST(LinkShaper, RateCapHoldsThroughputAndDropsTailWhenBufferFills) {
  struct Case {
    const char* settings;
    double offered_mbps;
    double expect_mbps;      // throughput of what is scheduled
    bool expect_drops;
    double max_queue_ms;     // the buffer's bound on queueing (+ one packet)
  };
  const Case cases[] = {
      {"rate=8mbit buffer=50ms", 4, 4, false, 1.2 + 0.01},   // under the cap: at most one packet's send time
      {"rate=8mbit buffer=50ms", 16, 8, true, 50 + 1.2},
      {"rate=2mbit buffer=30kb", 6, 2, true, 30000 * 8 / 2e3 + 4.8},  // bytes: 120 ms at 2 Mbit/s
      {"rate=8mbit buffer=50ms delay=20ms", 7.9, 7.9, false, 50},     // just under the cap: the queue stays short
  };
  constexpr uint32_t bytes = 1200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + std::string(" offered ") + std::to_string(c.offered_mbps));
    LinkShaper shaper(parsed(c.settings));
    Duration gap{static_cast<int64_t>(bytes * 8 / (c.offered_mbps * 1e6) * 1e9)};
    Clock::time_point t0 = Clock::time_point{} + 1s;
    auto stream = offer_stream(shaper, t0, static_cast<int>(2s / gap), gap, bytes);  // two seconds of traffic
    uint64_t sent_bytes = 0;
    Clock::time_point last_sent = t0;
    Duration delay = shaper.settings().delay;
    for (const auto& [at, v] : stream) {
      if (v.kind != Verdict::Kind::release) {
        EXPECT_EQ(v.kind, Verdict::Kind::drop_buffer);
        continue;
      }
      sent_bytes += bytes;
      last_sent = std::max(last_sent, v.release_at - delay);
      EXPECT_LE(ms(v.queue_delay), c.max_queue_ms);
    }
    double seconds = std::chrono::duration<double>(last_sent - t0).count();
    EXPECT_NEAR(sent_bytes * 8 / seconds / 1e6, c.expect_mbps, c.expect_mbps * 0.03);
    EXPECT_EQ(shaper.counters().dropped_buffer > 0, c.expect_drops);
    EXPECT_EQ(shaper.counters().scheduled + shaper.counters().dropped_buffer, stream.size());
    // What was sent, dropped or not: the measure of a sender's rate in front of the cap.
    EXPECT_EQ(shaper.counters().offered_bytes, stream.size() * bytes);
    EXPECT_EQ(shaper.counters().scheduled_bytes, sent_bytes);
  }
}

TEST(LinkShaper, BufferInBytesNeverHoldsMoreThanItsSize) {
  LinkShaper shaper(parsed("rate=1mbit buffer=10000b"));
  Clock::time_point t{};
  for (int i = 0; i < 2000; ++i, t += 1ms) {  // 9.6 Mbit/s offered into 1 Mbit/s
    shaper.offer(1200, t);
    EXPECT_LE(shaper.backlog_bytes(t), 10000u);
  }
  EXPECT_GT(shaper.counters().dropped_buffer, 1500u);
}

TEST(LinkShaper, NewSettingsApplyToLaterPackets) {
  LinkShaper shaper(parsed("delay=20ms rate=8mbit buffer=50ms seed=5"));
  Clock::time_point t{};
  Verdict before = shaper.offer(1200, t);
  EXPECT_NEAR(ms(before.release_at - t), 20 + 1.2, 1e-6);

  // Longer delay, lower rate, total loss: each takes effect for the next packet.
  shaper.apply(parsed("delay=80ms rate=1mbit buffer=50ms seed=5"));
  t += 100ms;
  Verdict after = shaper.offer(1200, t);
  EXPECT_NEAR(ms(after.release_at - t), 80 + 9.6, 1e-6);

  LinkSettings lossy = shaper.settings();
  lossy.loss = 1.0;
  shaper.apply(lossy);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(shaper.offer(1200, t += 10ms).kind, Verdict::Kind::drop_loss);

  // A shorter delay keeps order: nothing overtakes the packets still on their way.
  LinkShaper order(parsed("delay=200ms"));
  Verdict slow = order.offer(100, Clock::time_point{});
  order.apply(parsed("delay=10ms"));
  Verdict fast = order.offer(100, Clock::time_point{} + 1ms);
  EXPECT_GE(fast.release_at, slow.release_at);
  Verdict later = order.offer(100, Clock::time_point{} + 300ms);
  EXPECT_NEAR(ms(later.release_at - (Clock::time_point{} + 300ms)), 10, 1e-6);
}

}  // namespace
