// The real emulator in a private network namespace: UDP sent through it arrives with the delay,
// loss and rate set, and a change made while traffic flows takes effect. Run by ctest through
// tests/support/emulated_link.sh, which needs root; run on its own, every test skips.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "link_control.h"
#include "udp_probe.h"

namespace {

using namespace std::chrono_literals;
using link_emulator::ProbeOptions;
using link_emulator::ProbeResult;

// Scheduling slack allowed on top of a delay: the emulator's release and the receiver's wake-up.
// No packet may arrive early. A loaded machine holds up every thread now and then, real-time ones
// too (10 ms is common, 100 ms happens): upper bounds are checked on the 95th percentile of the
// delays less the stalls the probe saw while each packet was on its way.
constexpr double slack_ms = 5.0;

class EmulatedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* control = std::getenv("LINK_CONTROL");
    if (!control) GTEST_SKIP() << "not inside an emulated link: run through tests/support/emulated_link.sh (as root)";
    control_ = control;
  }

  void set(const std::string& settings) {
    std::string reply = link_emulator::control_request(control_, "set " + settings);
    ASSERT_EQ(reply.rfind("ok", 0), 0u) << reply;
    ASSERT_EQ(link_emulator::control_request(control_, "reset"), "ok");
  }

  nlohmann::json stats() {
    std::string reply = link_emulator::control_request(control_, "stats");
    EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
    return nlohmann::json::parse(reply.substr(3));
  }

  // One probe through the link, and the link's counters after it. A run in which the link's own
  // thread was held up by the machine (it counts releases more than 10 ms late; seen at 93-97 ms
  // on a busy machine, for every packet then on its way) says nothing about the link: it is
  // measured once more.
  std::pair<ProbeResult, nlohmann::json> measure(const ProbeOptions& options) {
    for (int attempt = 0;; ++attempt) {
      ProbeResult r = link_emulator::run_udp_probe(options);
      nlohmann::json s = stats();
      if (attempt > 0 || s.value("released_late_10ms", 0) == 0) return {std::move(r), std::move(s)};
      std::cout << "  the link's thread was held up (" << s.value("release_late_max_ms", 0.0) << " ms late): measured again\n";
      EXPECT_EQ(link_emulator::control_request(control_, "reset"), "ok");
    }
  }

  std::string control_;
};

TEST_F(EmulatedLink, DelayAndJitterAsSet) {
  struct Case {
    const char* settings;
    double low_ms, high_ms;
  };
  for (const Case& c : {Case{"delay=0ms jitter=0ms loss=0 rate=off", 0, 0}, Case{"delay=40ms jitter=5ms", 35, 45},
                        Case{"delay=100ms jitter=0ms", 100, 100}}) {
    SCOPED_TRACE(c.settings);
    set(c.settings);
    ProbeOptions options;
    options.rate_bps = 1e6;
    options.duration = 1000ms;
    options.drain = 400ms;
    auto [r, link] = measure(options);
    std::cout << c.settings << ": " << r.summary() << "\n";
    std::cout << "  link: " << link.dump() << "\n";
    EXPECT_EQ(r.arrivals.size(), r.sent);
    EXPECT_GE(r.delay_quantile_ms(0), c.low_ms);
    EXPECT_LE(r.unstalled_delay_quantile_ms(0.95), c.high_ms + slack_ms);
    const double middle = (c.low_ms + c.high_ms) / 2, tolerance = 2.0 + slack_ms / 2;
    EXPECT_GE(r.delay_quantile_ms(0.5), middle - tolerance);
    EXPECT_LE(r.unstalled_delay_quantile_ms(0.5), middle + tolerance);
    for (size_t i = 1; i < r.arrivals.size(); ++i) ASSERT_GT(r.arrivals[i].seq, r.arrivals[i - 1].seq) << "reordered";
  }
}

TEST_F(EmulatedLink, RandomLossAsSetAndCounted) {
  set("delay=5ms jitter=0ms loss=10% rate=off seed=11");
  ProbeOptions options;
  options.rate_bps = 4e6;
  options.duration = 1500ms;
  options.drain = 400ms;
  ProbeResult r = link_emulator::run_udp_probe(options);
  std::cout << r.summary() << "\n";
  ASSERT_GT(r.sent, 400u);
  EXPECT_NEAR(r.loss(), 0.10, 0.025);
  nlohmann::json s = stats();
  EXPECT_EQ(s["dropped_loss"].get<uint64_t>(), r.sent - r.arrivals.size());
  EXPECT_EQ(s["passed"].get<uint64_t>(), r.arrivals.size());
  EXPECT_EQ(s["kernel"]["dropped"].get<uint64_t>(), 0u);
}

TEST_F(EmulatedLink, RateCapHoldsAndBufferDropsTail) {
  struct Case {
    const char* settings;
    double offered_bps, cap_bps, buffer_ms;
    bool drops;
  };
  for (const Case& c : {Case{"delay=10ms loss=0 rate=4mbit buffer=50ms", 8e6, 4e6, 50, true},
                        Case{"delay=10ms loss=0 rate=8mbit buffer=50ms", 4e6, 8e6, 50, false}}) {
    SCOPED_TRACE(c.settings);
    set(c.settings);
    ProbeOptions options;
    options.rate_bps = c.offered_bps;
    options.duration = 2000ms;
    options.drain = 400ms;
    auto [r, s] = measure(options);
    std::cout << c.settings << " offered " << c.offered_bps / 1e6 << " Mbit/s: " << r.summary() << "\n";
    // Against what was really offered: a sender held up by the machine sends less.
    double offered_bps = static_cast<double>(r.sent) * r.ip_bytes * 8 / (options.duration.count() / 1000.0);
    double expected_bps = std::min(offered_bps, c.cap_bps);
    EXPECT_NEAR(r.throughput_bps(), expected_bps, expected_bps * 0.05);
    EXPECT_GE(r.delay_quantile_ms(0), 10.0);
    EXPECT_LE(r.unstalled_delay_quantile_ms(0.95), 10 + c.buffer_ms + 3 + slack_ms);
    std::cout << "  link: " << s.dump() << "\n";
    EXPECT_EQ(s["dropped_buffer"].get<uint64_t>(), r.sent - r.arrivals.size());
    if (c.drops) {
      EXPECT_NEAR(r.loss(), 1 - c.cap_bps / offered_bps, 0.05);
    } else {
      // A machine that holds the sender or the link up for longer than the buffer makes a burst
      // the buffer cannot take; a wrong cap would drop far more.
      EXPECT_LE(r.loss(), 0.01);
    }
  }
}

TEST_F(EmulatedLink, ChangeWhileRunningTakesEffect) {
  set("delay=10ms jitter=0ms loss=0 rate=off");
  ProbeOptions options;
  options.rate_bps = 1e6;
  options.duration = 2000ms;
  options.drain = 400ms;
  auto probe = std::async(std::launch::async, [&] { return link_emulator::run_udp_probe(options); });
  std::this_thread::sleep_for(1000ms);
  std::string reply = link_emulator::control_request(control_, "set delay=60ms");
  ProbeResult r = probe.get();
  ASSERT_EQ(reply.rfind("ok", 0), 0u) << reply;
  std::cout << r.summary() << "\n  link: " << stats().dump() << "\n";
  ASSERT_EQ(r.arrivals.size(), r.sent);
  std::vector<link_emulator::ProbeArrival> before, after;
  for (const auto& a : r.arrivals) {
    if (a.sent_at_s < 0.9) before.push_back(a);
    if (a.sent_at_s > 1.1) after.push_back(a);
  }
  ASSERT_GT(before.size(), 50u);
  ASSERT_GT(after.size(), 50u);
  const auto earliest = [](const auto& arrivals) {
    return std::min_element(arrivals.begin(), arrivals.end(), [](const auto& x, const auto& y) { return x.delay_ms < y.delay_ms; })->delay_ms;
  };
  // None early, and the bulk at each setting: a single stall of the link's own thread (seen at
  // 93 ms on a busy machine) holds up every packet sent meanwhile, so the share on time is not a
  // measure of the change. The accuracy of a delay is checked above.
  const auto median = [](std::vector<link_emulator::ProbeArrival> arrivals) {
    auto mid = arrivals.begin() + static_cast<std::ptrdiff_t>(arrivals.size() / 2);
    std::nth_element(arrivals.begin(), mid, arrivals.end(), [](const auto& x, const auto& y) { return x.delay_ms < y.delay_ms; });
    return mid->delay_ms - mid->stalled_ms;
  };
  EXPECT_GE(earliest(before), 10.0);
  EXPECT_GE(earliest(after), 60.0);
  EXPECT_LE(median(before), 10 + slack_ms);
  EXPECT_LE(median(after), 60 + slack_ms);
}

}  // namespace

namespace {

TEST_F(EmulatedLink, RefusedRequestsChangeNothing) {
  set("delay=15ms loss=0 rate=off");
  std::string before = link_emulator::control_request(control_, "get");
  for (const char* request : {"set loss=150%", "set delay=15ms colour=red", "set rate=fast", "launch", ""}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(link_emulator::control_request(control_, request).rfind("error ", 0), 0u);
  }
  EXPECT_EQ(link_emulator::control_request(control_, "get"), before);
}

}  // namespace
