/*
 * Checks how a requested quality resolves to a row of settings, how the active level and the
 * network bitrate are stored, and which monitors can be selected. Most tests walk a table of
 * inputs and expected results. The active level and the bitrate outlive a single call, so the
 * tests that change them first set a known start, and their rows must run in order because each
 * builds on the value left by the one before.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "webrtc_remote/quality.h"
#include "webrtc_remote/screen_capture.h"

namespace webrtc_remote {
namespace {

using common::Json;

struct LevelCase {
  Json input;
  const char* level;
};

TEST(QualityParams, NormalisesAnyValue) {
  // Case and surrounding whitespace are ignored, while unknown names and non-strings give "auto".
  // An array holding a valid name is not unwrapped.
  const std::vector<LevelCase> cases = {
      {Json(), "auto"},           {Json(""), "auto"},       {Json("ultra"), "auto"},
      {Json("  Clear \t"), "clear"}, {Json("BALANCE"), "balance"}, {Json("smooth"), "smooth"},
      {Json(0), "auto"},          {Json(false), "auto"},    {Json(true), "auto"},
      {Json(3.5), "auto"},        {Json::array({"clear"}), "auto"}, {Json::object({{"a", 1}}), "auto"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quality_params(c.input).level, c.level) << c.input.dump();
  }
}

TEST(QualityParams, RowsAndMapping) {
  const auto clear = quality_params("clear");
  EXPECT_EQ(clear.max_width, 2560);
  EXPECT_EQ(clear.bitrate, 12'000'000);
  EXPECT_EQ(clear.preset, "medium");
  EXPECT_FALSE(clear.adaptive.has_value());
  // Comparing the dumped text also pins the key order, and that "adaptive" is left out where it
  // has no value.
  EXPECT_EQ(clear.to_json().dump(),
            R"({"max_width":2560,"fps":30,"bitrate":12000000,"preset":"medium","level":"clear"})");
  EXPECT_EQ(quality_params("smooth").to_json().dump(),
            R"({"max_width":1280,"fps":30,"bitrate":2000000,"preset":"ultrafast","level":"smooth"})");
  EXPECT_EQ(quality_params("auto").to_json().dump(),
            R"({"max_width":2560,"fps":30,"bitrate":8000000,"preset":"veryfast","adaptive":true,"level":"auto"})");
  // The result must be a copy: writing to it may not alter the shared row.
  auto copy = quality_params("balance");
  copy.max_width = 1;
  EXPECT_EQ(quality_params("balance").max_width, 1920);
}

// The level is process-wide: the steps are counted from wherever earlier tests left it.
TEST(ActiveQuality, VersionCountsChangesOnly) {
  set_active_quality("auto");
  // Read after the call above, which raises the version only if another level was active.
  const std::int64_t base = active_quality().second;
  struct Step {
    Json level;
    const char* active;
    std::int64_t version;
  };
  // Versions are offsets from base. "CLEAR" resolves to the level already active, so it stays at
  // 1; "bogus" and null resolve to "auto", so they stay at 3.
  const std::vector<Step> steps = {
      {"clear", "clear", 1}, {"clear", "clear", 1}, {"CLEAR", "clear", 1}, {"smooth", "smooth", 2},
      {"auto", "auto", 3},   {"bogus", "auto", 3},  {Json(), "auto", 3},   {" Balance ", "balance", 4},
  };
  for (const auto& s : steps) {
    const auto params = set_active_quality(s.level);
    EXPECT_EQ(params.level, s.active);
    EXPECT_EQ(active_quality(), std::make_pair(std::string(s.active), base + s.version)) << s.level.dump();
  }
  // Concurrent switches between two levels: every change is counted exactly once.
  const auto [level0, version0] = active_quality();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) set_active_quality(t % 2 ? "clear" : "smooth");
    });
  }
  for (auto& th : threads) th.join();
  const auto [level1, version1] = active_quality();
  // The number of real changes depends on how the threads interleave, so only growth can be
  // asserted.
  EXPECT_GT(version1, version0);
  set_active_quality("auto");
  EXPECT_EQ(active_quality().second, version1 + 1);
}

TEST(NetworkBitrate, ClampsAndIgnoresNonNumbers) {
  struct Case {
    Json value;
    std::int64_t stored;
  };
  _set_network_bitrate(5'000'000);
  // Ignored values keep the previous row's result, hence the repeated 2'500'000. Infinity is
  // ignored, but the finite 1e30 is clamped to the upper limit.
  const std::vector<Case> cases = {
      {100, 400'000},
      {25'000'000, 20'000'000},
      {2'500'000.9, 2'500'000},
      {"not a number", 2'500'000},
      {Json(), 2'500'000},
      {Json::object(), 2'500'000},
      {std::numeric_limits<double>::infinity(), 2'500'000},
      {"3000000", 3'000'000},
      {-7, 400'000},
      {1e30, 20'000'000},
      {19'999'999, 19'999'999},
  };
  for (const auto& c : cases) {
    _set_network_bitrate(c.value);
    EXPECT_EQ(network_bitrate(), c.stored) << c.value.dump();
  }
}

TEST(Monitors, SelectableRule) {
  const MonitorRect desk{0, 0, 3840, 1080}, a{0, 0, 1920, 1080}, b{-1920, 0, 1920, 1080};
  EXPECT_EQ(selectable_monitors({desk}), std::vector<MonitorRect>{desk});
  // The leading entry is dropped once others follow it; alone, it stays selectable.
  EXPECT_EQ(selectable_monitors({desk, a, b}), (std::vector<MonitorRect>{a, b}));
  EXPECT_TRUE(selectable_monitors({}).empty());
}

TEST(Monitors, ListIsEmptyWithoutDisplay) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string keep = saved ? saved : "";
  setenv("DISPLAY", ":59999", 1);
  EXPECT_TRUE(monitor_list().empty());
  if (saved) setenv("DISPLAY", keep.c_str(), 1); else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace webrtc_remote
