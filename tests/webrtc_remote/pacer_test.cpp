// The pacer's release times: a frame's packets spread at 2.5 times the target after a short
// burst, idle time giving no more than that burst, and never a frame held back past the lag.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rtc/pacer.h"

namespace webrtc_remote::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

double ms_since(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - start).count();
}

// `count` packets of 1,250 bytes (10,000 bits) all ready at `at`; their release times in ms
// after `origin`.
std::vector<double> frame(Pacer& pacer, Clock::time_point origin, Clock::time_point at, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(ms_since(origin, pacer.release_time(1250, at)));
  return out;
}

TEST(Pacer, SpreadsAFrameAfterAShortBurstAndNeverHoldsItPastTheLag) {
  const auto t0 = Clock::time_point{} + 1h;
  {
    Pacer pacer;  // no target yet: nothing is held
    for (double t : frame(pacer, t0, t0, 50)) EXPECT_EQ(t, 0);
  }
  Pacer pacer;
  pacer.set_rate(1'000'000);  // paced at 2.5 Mbit/s: 4 ms a packet
  auto first = frame(pacer, t0, t0, 20);
  // 10 ms of credit: the first three leave at once, then one every 4 ms.
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[2], 0);
  EXPECT_NEAR(first[3], 2, 1e-6);
  EXPECT_NEAR(first[19], 66, 1e-6);
  for (std::size_t i = 4; i < first.size(); ++i) EXPECT_NEAR(first[i] - first[i - 1], 4, 1e-6);

  // A second later the link has long been idle: the same short burst, no more.
  const auto t1 = t0 + 1s;
  auto second = frame(pacer, t1, t1, 4);
  EXPECT_EQ(second[2], 0);
  EXPECT_NEAR(second[3], 2, 1e-6);

  // A frame far larger than the target allows (a full-screen change) is not held back for
  // more than the lag: 200 packets would take 800 ms.
  const auto t2 = t1 + 1s;
  auto big = frame(pacer, t2, t2, 200);
  for (double t : big) EXPECT_LE(t, Pacer::MAX_LAG_S * 1000 + 1e-6);
  EXPECT_NEAR(big.back(), Pacer::MAX_LAG_S * 1000, 1e-6);

  // A higher target takes effect at the next packet.
  const auto t3 = t2 + 1s;
  pacer.set_rate(4'000'000);  // 1 ms a packet
  auto faster = frame(pacer, t3, t3, 20);
  EXPECT_NEAR(faster[19], 9, 1e-6);
}

}  // namespace
}  // namespace webrtc_remote::rtc
