// The bitrate governor against a simulated link: a sender that sends what the governor allows
// (or less, when the picture needs less), a link with a capacity, random loss and a base round
// trip, and a viewer that reports once a second (loss of the interval, round trip with the
// buffer's delay). Each case is a sequence of link phases and what must hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "bitrate_governor.h"

namespace webrtc_remote {
namespace {

struct Phase {
  double seconds;
  double capacity_bps;  // 0: no cap
  double random_loss;
  double base_rtt_s;
  double buffer_s = 0.1;  // the drop-tail buffer in front of the cap, in seconds of it
};

struct Trace {
  std::vector<double> t;
  std::vector<BitrateGovernor::Decision> decisions;
  // The first time from `from_s` on at which `pred` holds; -1 when never.
  double first(double from_s, const std::function<bool(const BitrateGovernor::Decision&)>& pred) const {
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] >= from_s && pred(decisions[i])) return t[i];
    }
    return -1;
  }
  const BitrateGovernor::Decision& at(double time_s) const {
    std::size_t i = 0;
    while (i + 1 < t.size() && t[i + 1] <= time_s) ++i;
    return decisions[i];
  }
};

// 100 ms steps; the buffer in front of a cap holds 100 ms of it: a sender above the cap loses
// the excess and sees the round trip grow by the buffer's delay. The viewer reports once a
// second; its last report is seen until the next one. With `nacks`, it also asks for each lost
// packet again in the step it was lost.
Trace run(BitrateGovernor& governor, double content_bps, const std::vector<Phase>& phases, bool nacks = true) {
  Trace trace;
  double now = 0;
  double bytes = 0;
  double sequence = 0;
  double lost = 0;
  double nacked = 0;
  double queue_s = 0;
  double next_report = 1.0;
  std::optional<BitrateGovernor::Sample::Report> report;
  for (const auto& phase : phases) {
    const double end = now + phase.seconds;
    while (now < end - 1e-9) {
      now += 0.1;
      const double sent_bps = std::min(content_bps, static_cast<double>(governor.decision().target_bps));
      const double packets = sent_bps * 0.1 / 9600.0;  // 1,200-byte packets
      double over = 0;
      if (phase.capacity_bps > 0 && sent_bps > phase.capacity_bps) {
        over = (sent_bps - phase.capacity_bps) / sent_bps;
        queue_s = std::min(phase.buffer_s, queue_s + 0.1 * over);
      } else if (phase.capacity_bps > 0) {
        queue_s = std::max(0.0, queue_s - 0.1 * (1 - sent_bps / phase.capacity_bps));
      } else {
        queue_s = 0;
      }
      // Only once the buffer is full does the excess get dropped.
      const double overflow = queue_s >= phase.buffer_s - 1e-9 ? over : 0;
      sequence += packets;
      const double lost_now = packets * std::min(1.0, overflow + phase.random_loss);
      lost += lost_now;
      if (nacks) nacked += lost_now;
      bytes += sent_bps * 0.1 / 8;
      if (now >= next_report - 1e-9) {
        next_report += 1.0;
        report = BitrateGovernor::Sample::Report{static_cast<std::uint64_t>(sequence), static_cast<std::uint64_t>(lost),
                                                 phase.base_rtt_s + queue_s};
      }
      BitrateGovernor::Sample sample;
      sample.now_s = now;
      sample.bytes_sent = static_cast<std::uint64_t>(bytes);
      sample.packets_sent = static_cast<std::uint64_t>(sequence);
      sample.nacked = static_cast<std::uint64_t>(nacked);
      sample.report = report;
      trace.t.push_back(now);
      trace.decisions.push_back(governor.update(sample));
    }
  }
  return trace;
}

constexpr double kBusy = 50e6;  // a picture that would take more than any level gives

// With retransmission requests, heavy loss is cut within half a second; from receiver reports
// alone, within a second of the report that shows it.
TEST(BitrateGovernor, CutsSoonAfterHeavyLossAndNotOnRandomLoss) {
  struct Case {
    const char* name;
    Phase link;
    bool nacks;
    double cut_within_s;  // 0: no cut
  };
  const Case cases[] = {
      {"1 % random loss, 40 ms", {30, 0, 0.01, 0.04}, true, 0},
      {"3 % random loss, 80 ms", {30, 0, 0.03, 0.08}, true, 0},
      {"3 % random loss, 80 ms, no requests", {30, 0, 0.03, 0.08}, false, 0},
      {"cap 4 Mbit/s", {30, 4e6, 0, 0.04}, true, 0.55},
      {"25 % loss", {30, 0, 0.25, 0.04}, true, 0.45},
      {"cap 4 Mbit/s, no requests", {30, 4e6, 0, 0.04}, false, 2.05},  // the buffer fills, the next report comes
      {"25 % loss, no requests", {30, 0, 0.25, 0.04}, false, 2.05},
  };
  for (const auto& c : cases) {
    BitrateGovernor governor(6'000'000, 1920, 1080, 30, 6'000'000);
    auto trace = run(governor, kBusy, {{5, 0, 0, c.link.base_rtt_s}, c.link}, c.nacks);
    const double cut_at = trace.first(5, [](const auto& d) { return d.target_bps < 5'500'000; });
    if (c.cut_within_s > 0) {
      EXPECT_GT(cut_at, 0) << c.name;
      EXPECT_LE(cut_at, 5 + c.cut_within_s) << c.name;
      EXPECT_TRUE(trace.at(cut_at).reduced) << c.name;
    } else {
      EXPECT_LT(cut_at, 0) << c.name << ": cut at " << cut_at;
      EXPECT_EQ(trace.decisions.back().target_bps, 6'000'000) << c.name;
      EXPECT_FALSE(trace.decisions.back().reduced) << c.name;
    }
  }
  // A new route with a longer round trip looks like a queue until the base window has passed;
  // with random loss beside it, it costs one mild cut, not one after another.
  BitrateGovernor governor(6'000'000, 1920, 1080, 30, 6'000'000);
  auto trace = run(governor, kBusy, {{5, 0, 0.03, 0.04}, {30, 0, 0.03, 0.08}});
  int cuts = 0;
  for (std::size_t i = 1; i < trace.t.size(); ++i) {
    if (trace.decisions[i].target_bps < trace.decisions[i - 1].target_bps) ++cuts;
    EXPECT_GE(trace.decisions[i].target_bps, 4'800'000) << trace.t[i];
  }
  EXPECT_LE(cuts, 1);
}

// A link that narrows under a full stream loses most of it: what is still held at the old rate is
// dropped at the cut, and once the cuts of the episode are over one key frame is asked for (the
// viewer cannot complete the frames it lost). Random loss does neither.
TEST(BitrateGovernor, HeavyLossDropsWhatIsHeldAndAsksForOneKeyFrameAfterTheCuts) {
  struct Case {
    const char* name;
    Phase link;
    bool heavy;
  };
  const Case cases[] = {{"cap 8 to 2 Mbit/s", {10, 2e6, 0, 0.04}, true}, {"3 % random loss", {10, 0, 0.03, 0.08}, false}};
  for (const auto& c : cases) {
    BitrateGovernor governor(8'000'000, 1920, 1080, 30, 6'000'000);
    auto trace = run(governor, kBusy, {{10, 8e6, 0, 0.04}, c.link});
    std::vector<double> drops, keys, cuts;
    for (std::size_t i = 0; i < trace.t.size(); ++i) {
      if (trace.t[i] <= 10) continue;
      if (trace.decisions[i].drop_held) drops.push_back(trace.t[i]);
      if (trace.decisions[i].key_frame) keys.push_back(trace.t[i]);
      if (trace.decisions[i].target_bps < trace.decisions[i - 1].target_bps) cuts.push_back(trace.t[i]);
    }
    if (!c.heavy) {
      EXPECT_TRUE(drops.empty() && keys.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(drops.empty()) << c.name;
    EXPECT_LE(drops.front(), 11.05) << c.name;
    // The first cut already under the narrowed link: the requests of the latest moment, not the
    // window's that still counts the clean time before the step.
    ASSERT_FALSE(cuts.empty()) << c.name;
    EXPECT_LT(trace.at(cuts.front()).target_bps, 2'000'000) << c.name;
    EXPECT_NE(std::find(cuts.begin(), cuts.end(), drops.front()), cuts.end()) << c.name << ": dropped with a cut";
    ASSERT_EQ(keys.size(), 1u) << c.name;
    // After the last cut before it, by the time the buffer needs to drain.
    double last_cut = 0;
    for (double t : cuts) {
      if (t < keys[0]) last_cut = t;
    }
    EXPECT_GE(keys[0] - last_cut, BitrateGovernor::KEY_FRAME_AFTER_CUT_S - 1e-6) << c.name;
    EXPECT_LE(keys[0], 12.5) << c.name;
  }
}

TEST(BitrateGovernor, SettlesUnderACapAndComesBackWhenItLifts) {
  BitrateGovernor governor(6'000'000, 1920, 1080, 30, 6'000'000);
  auto trace = run(governor, kBusy, {{10, 8e6, 0, 0.04}, {20, 2e6, 0, 0.04}, {15, 8e6, 0, 0.04}});
  // Under the cap within 2 s of it, then at the cap: the mean of the last 10 s of the phase
  // within 5 % of it (a rate a little over a link with a buffer shows only when the buffer
  // is full) and never far over it.
  const double under = trace.first(10, [](const auto& d) { return d.target_bps <= 2'000'000; });
  EXPECT_GT(under, 0);
  EXPECT_LE(under, 12.05);
  double sum = 0;
  double highest = 0;
  int n = 0;
  for (std::size_t i = 0; i < trace.t.size(); ++i) {
    if (trace.t[i] > 20 && trace.t[i] <= 30) {
      sum += static_cast<double>(trace.decisions[i].target_bps);
      highest = std::max(highest, static_cast<double>(trace.decisions[i].target_bps));
      ++n;
    }
  }
  EXPECT_LT(sum / n, 2'100'000);
  EXPECT_LT(highest, 2'800'000);
  EXPECT_GE(sum / n, 1'200'000) << "the link's capacity is left unused";
  EXPECT_TRUE(trace.at(29).reduced);
  // Back to the level's bitrate within 10 s of the cap's return, the notice gone.
  const double back = trace.first(30, [](const auto& d) { return d.target_bps >= 5'100'000 && !d.reduced; });
  EXPECT_GT(back, 0);
  EXPECT_LE(back, 40.05);
}

// A short buffer in front of the cap (or a bursty stream into a longer one) overflows before the
// round trip shows much of a queue: the loss beside a queue is the link's limit, not loss the link
// has anyway. The target does not stay above the cap, and no error correction is added on top.
TEST(BitrateGovernor, StaysUnderACapWhoseShortBufferLosesBeforeItQueues) {
  for (const double buffer_s : {0.03, 0.05}) {
    BitrateGovernor governor(6'000'000, 1280, 720, 30);
    auto trace = run(governor, kBusy, {{5, 0, 0, 0.04}, {40, 3e6, 0, 0.04, buffer_s}});
    double sum = 0;
    int n = 0;
    for (std::size_t i = 0; i < trace.t.size(); ++i) {
      EXPECT_EQ(trace.decisions[i].fec_percentage, 0) << buffer_s << " at " << trace.t[i];
      if (trace.t[i] > 25) {
        sum += static_cast<double>(trace.decisions[i].target_bps);
        ++n;
      }
    }
    EXPECT_LT(sum / n, 3e6) << buffer_s;
  }
}

// A link that loses a few percent whatever is sent does not keep a cut for good: once the cap
// that caused it lifts, the target climbs back through the random loss.
TEST(BitrateGovernor, ClimbsBackThroughTheLinksOwnRandomLoss) {
  BitrateGovernor governor(6'000'000, 1920, 1080, 30, 6'000'000);
  auto trace = run(governor, kBusy, {{5, 0, 0.03, 0.08}, {10, 2e6, 0.03, 0.08}, {25, 0, 0.03, 0.08}});
  EXPECT_LT(trace.at(14.9).target_bps, 2'500'000);
  EXPECT_GE(trace.decisions.back().target_bps, 5'000'000);
}

TEST(BitrateGovernor, BacksOffOnGrowingQueueingDelayBeforeLoss) {
  BitrateGovernor governor(6'000'000, 1920, 1080, 30, 6'000'000);
  // A deep buffer: the round trip grows by 80 ms a second and nothing is lost.
  double rtt = 0.04;
  double now = 0;
  std::uint64_t bytes = 0;
  std::uint64_t sequence = 0;
  BitrateGovernor::Decision decision;
  for (int report = 1; report <= 5; ++report) {
    sequence += 625;  // a second of packets, the viewer's report once a second
    const BitrateGovernor::Sample::Report seen{sequence, 0, rtt};
    for (int step = 0; step < 10; ++step) {
      now += 0.1;
      bytes += 6'000'000 / 80;
      decision = governor.update({now, bytes, seen});
    }
    if (report == 3) {
      EXPECT_EQ(decision.target_bps, 6'000'000) << "one long round trip is not yet a queue";
    }
    if (report >= 2) rtt += 0.08;
  }
  EXPECT_LE(decision.target_bps, 6'000'000 * BitrateGovernor::DELAY_BACKOFF + 1);
  EXPECT_TRUE(decision.reduced);
}

// The report after a cut still counts packets sent before it (and the overfilled buffer
// draining): it must not cut again, or a burst at the start takes the target to the floor far
// under the link. A later stretch that is still lossy does cut.
TEST(BitrateGovernor, ACutIsJudgedOnlyByPacketsSentAfterIt) {
  BitrateGovernor governor(6'000'000, 1920, 1080, 30, 6'000'000);
  double now = 0;
  std::uint64_t bytes = 0;
  std::uint64_t sequence = 0;
  std::uint64_t lost = 0;
  BitrateGovernor::Decision decision = governor.decision();
  // One second of sending at the target, then the viewer's report with `loss` of its packets.
  auto second = [&](double loss) {
    const auto sent_bps = static_cast<double>(decision.target_bps);
    for (int step = 0; step < 10; ++step) {
      now += 0.1;
      bytes += static_cast<std::uint64_t>(sent_bps * 0.1 / 8);
      decision = governor.update({now, bytes, std::nullopt});
    }
    const auto packets = static_cast<std::uint64_t>(sent_bps / 9600);
    sequence += packets;
    lost += static_cast<std::uint64_t>(static_cast<double>(packets) * loss);
    decision = governor.update({now, bytes, BitrateGovernor::Sample::Report{sequence, lost, 0.04}});
  };
  for (int i = 0; i < 5; ++i) second(0);
  ASSERT_EQ(decision.target_bps, 6'000'000);
  second(0.85);  // 6 Mbit/s into a link of about 1
  const auto first_cut = decision.target_bps;
  EXPECT_LT(first_cut, 1'000'000);
  EXPECT_GT(first_cut, 600'000) << "what got through, less a margin";
  second(0.6);  // the same burst, reported late
  EXPECT_EQ(decision.target_bps, first_cut) << "cut again for packets sent before the cut";
  second(0.6);  // sent after the cut, and still too much
  EXPECT_LT(decision.target_bps, first_cut);
}

TEST(BitrateGovernor, EveryLevelStartsLowAndClimbsToItsCeiling) {
  struct Case {
    const char* level;
    std::int64_t ceiling;
  };
  const Case cases[] = {{"clear", 12'000'000}, {"balance", 6'000'000}, {"smooth", 2'000'000}, {"auto", 8'000'000}};
  for (const auto& c : cases) {
    BitrateGovernor governor(c.ceiling, 1920, 1080, 30);
    const auto start = governor.decision().target_bps;
    EXPECT_EQ(start, std::min(c.ceiling, BitrateGovernor::START_BITRATE)) << c.level;
    auto trace = run(governor, kBusy, {{30, 0, 0, 0.02}});
    std::int64_t highest = 0;
    for (const auto& d : trace.decisions) highest = std::max(highest, d.target_bps);
    EXPECT_EQ(highest, c.ceiling) << c.level;
    EXPECT_EQ(trace.decisions.back().target_bps, c.ceiling) << c.level;
    EXPECT_GT(trace.first(0, [&](const auto& d) { return d.target_bps == c.ceiling; }), 0) << c.level;
    EXPECT_LE(trace.first(0, [&](const auto& d) { return d.target_bps == c.ceiling; }), 10) << c.level;
    EXPECT_FALSE(trace.decisions.back().reduced) << c.level;
  }
  // A still screen proves nothing about the link: the target does not climb past what is sent,
  // and the low start lowers neither the frame rate nor the width (the picture needs little).
  BitrateGovernor still(8'000'000, 1920, 1080, 30);
  auto trace = run(still, 300'000, {{30, 0, 0, 0.02}});
  EXPECT_EQ(trace.decisions.back().target_bps, BitrateGovernor::START_BITRATE);
  for (const auto& d : trace.decisions) {
    EXPECT_EQ(d.fps, 30);
    EXPECT_EQ(d.width, 1920);
  }
  // A level changed on a link that is fine: the target climbs from where it is, not at once
  // to the new ceiling.
  BitrateGovernor changed(2'000'000, 1920, 1080, 30);
  auto before = run(changed, kBusy, {{10, 0, 0, 0.02}});
  ASSERT_EQ(before.decisions.back().target_bps, 2'000'000);
  changed.set_level(12'000'000);
  EXPECT_EQ(changed.decision().target_bps, 2'000'000);
}

TEST(BitrateGovernor, LowersTheFrameRateFirstThenTheWidthAndRestoresThem) {
  struct Case {
    std::int64_t target;
    int fps;
    bool full_width;
  };
  // 1920x1080 at 0.05 bit per pixel: 3.1 Mbit/s at 30 fps, 1.55 at 15.
  const Case cases[] = {{6'000'000, 30, true}, {2'600'000, 25, true}, {1'700'000, 15, true}, {800'000, 15, false}};
  for (const auto& c : cases) {
    BitrateGovernor governor(6'000'000, 1920, 1080, 30, 6'000'000);
    // Report a heavy loss at a sent rate that makes the cut land on the target
    // (the cut's basis is the sent rate, at least half the target)
    const double sent = std::max(static_cast<double>(c.target) / (0.5 * BitrateGovernor::LOSS_BACKOFF), 3e6);
    const double loss = 1 - static_cast<double>(c.target) / (BitrateGovernor::LOSS_BACKOFF * sent);
    const auto lost = static_cast<std::uint64_t>(std::lround(loss * 100000));
    using Report = BitrateGovernor::Sample::Report;
    BitrateGovernor::Decision d = governor.update({0.0, 0, std::nullopt});
    d = governor.update({1.0, static_cast<std::uint64_t>(sent / 8), Report{100000, 0, 0.04}});
    if (c.target < 6'000'000) {
      d = governor.update({1.6, static_cast<std::uint64_t>(sent * 1.6 / 8), Report{200000, lost, 0.04}});
    }
    EXPECT_NEAR(static_cast<double>(d.target_bps), static_cast<double>(c.target), c.target * 0.02) << c.target;
    EXPECT_EQ(d.fps, c.fps) << c.target;
    // The width waits until the cut has settled (a new width is a key frame).
    EXPECT_EQ(d.width, 1920) << c.target;
    if (!c.full_width) {
      d = governor.update({1.6 + BitrateGovernor::WIDTH_SETTLE_S, static_cast<std::uint64_t>(sent * 1.6 / 8), Report{200000, lost, 0.04}});
      EXPECT_NEAR(static_cast<double>(d.target_bps), static_cast<double>(c.target), c.target * 0.02) << c.target;
      EXPECT_LT(d.width, 1920) << c.target;
      EXPECT_GE(d.width, BitrateGovernor::MIN_WIDTH) << c.target;
      EXPECT_EQ(d.width % 16, 0) << c.target;
    }
  }
  // And back: a clean link restores the rate and the width.
  BitrateGovernor governor(6'000'000, 1920, 1080, 30, 6'000'000);
  auto trace = run(governor, kBusy, {{10, 0, 0, 0.04}, {10, 700'000, 0, 0.04}, {25, 0, 0, 0.04}});
  EXPECT_LT(trace.at(19.9).width, 1920);
  EXPECT_EQ(trace.at(19.9).fps, 15);
  EXPECT_EQ(trace.decisions.back().width, 1920);
  EXPECT_EQ(trace.decisions.back().fps, 30);
}

TEST(BitrateGovernor, AsksForErrorCorrectionOnlyWhereRetransmissionCannotKeepUp) {
  struct Case {
    double loss;
    double rtt;
    bool fec;
  };
  const Case cases[] = {{0.0, 0.3, false}, {0.01, 0.04, false}, {0.03, 0.04, false},
                        {0.03, 0.2, true},  {0.08, 0.04, true}};
  for (const auto& c : cases) {
    BitrateGovernor governor(6'000'000, 1920, 1080, 30, 6'000'000);
    auto trace = run(governor, kBusy, {{20, 0, c.loss, c.rtt}});
    EXPECT_EQ(trace.decisions.back().fec_percentage > 0, c.fec) << c.loss << " " << c.rtt;
    EXPECT_LE(trace.decisions.back().fec_percentage, 40);
  }
  // Loss from a full buffer is congestion: less is sent, no error correction on top.
  BitrateGovernor governor(6'000'000, 1920, 1080, 30, 6'000'000);
  auto trace = run(governor, kBusy, {{5, 0, 0, 0.04}, {20, 1e6, 0, 0.04}});
  for (std::size_t i = 0; i < trace.t.size(); ++i) EXPECT_EQ(trace.decisions[i].fec_percentage, 0) << trace.t[i];
}

}  // namespace
}  // namespace webrtc_remote
