#include <gtest/gtest.h>

#include <optional>

#include "fake_capture.h"
#include "webrtc_remote/quality.h"

namespace webrtc_remote {
namespace {

using common::Json;
using testing::fake_backends;
using testing::make_desktop;
using testing::pull;
using testing::RecordingSender;

std::shared_ptr<ScreenVideoTrack> make_track(const std::shared_ptr<testing::FakeDesktop>& d,
                                             std::optional<int> width = std::nullopt,
                                             std::optional<int> fps = std::nullopt, Json quality = "auto",
                                             std::optional<int> monitor = 0) {
  return std::make_shared<ScreenVideoTrack>(width, fps, quality, monitor, fake_backends(d));
}

TEST(ScreenVideoTrack, ConstructorAndSetQualityClamp) {
  auto d = make_desktop({{0, 0, 64, 64}});
  struct Case {
    std::optional<int> width, fps, monitor;
    Json quality;
    int max_width, rate, index;
  };
  const std::vector<Case> cases = {
      {320, std::nullopt, 0, "auto", 640, 30, 0},
      {5000, std::nullopt, 0, "auto", 5000, 30, 0},
      {std::nullopt, std::nullopt, 0, "auto", 2560, 30, 0},
      {std::nullopt, std::nullopt, 0, "smooth", 1280, 30, 0},
      {std::nullopt, 60, 0, "auto", 2560, 30, 0},
      {std::nullopt, 1, 0, "auto", 2560, 5, 0},
      {std::nullopt, std::nullopt, -3, "auto", 2560, 30, 0},
      {std::nullopt, std::nullopt, std::nullopt, "auto", 2560, 30, 0},
  };
  for (const auto& c : cases) {
    auto t = make_track(d, c.width, c.fps, c.quality, c.monitor);
    EXPECT_EQ(t->max_width(), c.max_width);
    EXPECT_EQ(t->fps(), c.rate);
    EXPECT_EQ(t->monitor_index(), c.index);
  }
  auto t = make_track(d, 5000, std::nullopt, " Smooth ");
  EXPECT_EQ(t->quality(), "smooth");
  EXPECT_EQ(active_quality().first, "smooth");
  EXPECT_EQ(network_bitrate(), 2'000'000);
  t->set_quality("clear");
  EXPECT_EQ(t->max_width(), 2560);
  EXPECT_EQ(network_bitrate(), 12'000'000);
  EXPECT_EQ(active_quality().first, "clear");
  t->set_quality("smooth");
  EXPECT_EQ(t->max_width(), 1280);
  EXPECT_EQ(t->quality(), "smooth");
}

TEST(ScreenVideoTrack, ScaledSizeRule) {
  struct Case {
    int w, h, limit, ow, oh;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 1280, 1280, 720}, {1920, 1080, 1920, 1920, 1080}, {700, 299, 640, 640, 273},
      {2560, 1, 640, 640, 2},        {800, 600, 2560, 800, 600},     {2561, 1441, 2560, 2560, 1440},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenVideoTrack::scaled_size(c.w, c.h, c.limit), cv::Size(c.ow, c.oh)) << c.w << "x" << c.h;
  }
}

TEST(ScreenVideoTrack, FramesAreRgbScaledAndPaced) {
  // Left half red, right half blue (BGRA), 1400 x 100 at a limit of 700.
  auto d = make_desktop({{0, 0, 1400, 100}});
  d->paint({0, 0, 700, 100}, {0, 0, 255, 255});
  d->paint({700, 0, 700, 100}, {255, 0, 0, 255});
  rtc::SessionLoop loop;
  auto t = make_track(d, 700);
  const auto f0 = pull(loop, t);
  const auto f1 = pull(loop, t);
  EXPECT_EQ(f0.pts, 0);
  // The next slot on the 30 fps grid, or a later one when a slow first grab (sanitizers, a loaded
  // machine) let the slot pass: a late puller takes the slot already due.
  EXPECT_GT(f1.pts, 0);
  EXPECT_EQ(f1.pts % 3000, 0);
  EXPECT_EQ(f0.time_base, rtc::VIDEO_TIME_BASE);
  ASSERT_EQ(f0.width, 700);
  ASSERT_EQ(f0.height, 50);
  ASSERT_EQ(f0.data.size(), 700u * 50 * 3);
  const auto px = [&](int x, int y) {
    const auto* p = &f0.data[(static_cast<std::size_t>(y) * 700 + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(px(10, 10), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(px(690, 49), (std::vector<int>{0, 0, 255}));
}

TEST(ScreenVideoTrack, MonitorIndexIsClampedForGrabbingAndReappliedOnChange) {
  auto d = make_desktop({{0, 0, 100, 80}, {100, 0, 120, 90}});
  d->duplication = true;
  d->capturer_create_throws = true;
  rtc::SessionLoop loop;
  auto t = make_track(d, std::nullopt, std::nullopt, "auto", 5);
  EXPECT_EQ(t->monitor(), (MonitorRect{100, 0, 120, 90}));
  EXPECT_EQ(pull(loop, t).width, 120);
  EXPECT_FALSE(t->capturing_with_duplication());
  // The capturer is asked for the requested number, unclamped: once by the constructor, once
  // by the first frame.
  EXPECT_EQ(d->capturer_outputs, (std::vector<int>{5, 5}));

  t->set_monitor("0");
  EXPECT_EQ(t->monitor(), (MonitorRect{0, 0, 100, 80}));
  EXPECT_EQ(pull(loop, t).width, 100);
  EXPECT_EQ(d->capturer_outputs.size(), 4u);  // set_monitor, then the next frame
  t->set_monitor(Json());
  EXPECT_EQ(t->monitor_index(), 0);
  t->set_monitor(-4);
  EXPECT_EQ(t->monitor_index(), 0);
  t->set_monitor(1.9);
  EXPECT_EQ(t->monitor_index(), 1);
  EXPECT_THROW(t->set_monitor("second"), std::invalid_argument);
  EXPECT_THROW(t->set_monitor(Json::array({1})), std::invalid_argument);
}

TEST(ScreenVideoTrack, EnumerationFailureGrabsWholeDesktop) {
  auto d = make_desktop({{0, 0, 100, 80}, {100, 0, 120, 90}});
  d->fail_monitors = 1;
  auto t = make_track(d, std::nullopt, std::nullopt, "auto", 1);
  EXPECT_EQ(t->monitor(), (MonitorRect{0, 0, 220, 90}));
  // Only the whole desktop enumerated: it is the one selectable monitor.
  auto single = make_desktop({});
  single->entries = {{0, 0, 64, 48}};
  single->bgra = cv::Mat(48, 64, CV_8UC4, cv::Scalar::all(0));
  EXPECT_EQ(make_track(single, std::nullopt, std::nullopt, "auto", 3)->monitor(), (MonitorRect{0, 0, 64, 48}));
  // Nothing at all: the failure reaches the caller.
  auto none = make_desktop({});
  none->entries.clear();
  EXPECT_THROW(make_track(none), CaptureError);
}

TEST(ScreenVideoTrack, DuplicationFramesFallBackToGrabberUntilMonitorIsApplied) {
  auto d = make_desktop({{0, 0, 100, 80}});
  d->duplication = true;
  d->capturer_frame = cv::Mat(40, 60, CV_8UC3, cv::Scalar(1, 2, 3));
  rtc::SessionLoop loop;
  auto t = make_track(d);
  EXPECT_TRUE(t->capturing_with_duplication());
  auto f = pull(loop, t);
  EXPECT_EQ(f.width, 60);
  EXPECT_EQ(f.data[0], 1);
  EXPECT_EQ(d->grabs, 0);
  // No new frame: the last one again.
  d->capturer_frame = cv::Mat();
  EXPECT_EQ(pull(loop, t).width, 60);
  EXPECT_EQ(d->grabs, 0);
  // A failed read: this frame and the following ones from the grabber.
  d->capturer_read_throws = true;
  EXPECT_EQ(pull(loop, t).width, 100);
  EXPECT_FALSE(t->capturing_with_duplication());
  d->capturer_read_throws = false;
  d->capturer_frame = cv::Mat(40, 60, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(pull(loop, t).width, 100);
  EXPECT_EQ(d->grabs, 2);
  // Applying the monitor starts the capturer again.
  t->set_monitor(0);
  EXPECT_TRUE(t->capturing_with_duplication());
  EXPECT_EQ(pull(loop, t).width, 60);
  EXPECT_EQ(d->grabs, 2);
}

// A capturer that tells changes only when asked: an unchanged screen is captured again only at
// the idle refresh, a changed one at the next slot; timestamps are the capture times.
TEST(ScreenVideoTrack, AskedOnlySourceSkipsUnchangedSlots) {
  auto d = make_desktop({{0, 0, 100, 80}});
  d->duplication = true;
  d->capturer_frame = cv::Mat(40, 60, CV_8UC3, cv::Scalar(1, 2, 3));
  d->capturer_changes = false;
  rtc::SessionLoop loop;
  auto t = make_track(d);
  ASSERT_TRUE(t->capturing_with_duplication());
  const auto ticks = [](double seconds) { return static_cast<std::int64_t>(seconds * rtc::VIDEO_CLOCK_RATE); };
  const auto f0 = pull(loop, t);
  const auto f1 = pull(loop, t);
  EXPECT_GE(f1.pts - f0.pts, ticks(ScreenVideoTrack::IDLE_REFRESH_SECONDS) - 100);
  {
    std::lock_guard lock(d->mutex);
    d->capturer_changes = true;
  }
  const auto f2 = pull(loop, t);
  EXPECT_GE(f2.pts - f1.pts, rtc::VIDEO_TICKS_PER_FRAME - 100);
  EXPECT_LT(f2.pts - f1.pts, ticks(ScreenVideoTrack::IDLE_REFRESH_SECONDS / 2));
  std::lock_guard lock(d->mutex);
  EXPECT_EQ(d->capturer_reads, 3);
}

TEST(ScreenVideoTrack, GrabFailureReachesCallerAndCloseCancels) {
  auto d = make_desktop({{0, 0, 64, 64}});
  rtc::SessionLoop loop;
  auto t = make_track(d);
  d->fail_grab = true;
  EXPECT_THROW(pull(loop, t), CaptureError);
  d->fail_grab = false;
  EXPECT_NO_THROW(pull(loop, t));
  t->close();
  t->close();
  EXPECT_THROW(pull(loop, t), rtc::MediaCancelled);
}

TEST(ScreenVideoTrack, ModeMessages) {
  auto d = make_desktop({{0, 0, 64, 64}});
  rtc::SessionLoop loop;
  auto t = make_track(d);
  RecordingSender rec;
  rec.accept_json = false;  // no open channel yet
  t->set_delta_sender(rec.sender());
  for (int i = 0; i < 2; ++i) pull(loop, t);
  EXPECT_EQ(t->sadc_mode(), "");
  EXPECT_TRUE(rec.modes.empty());

  rec.accept_json = true;  // the channel opened: one "base" with the next frame
  for (int i = 0; i < 3; ++i) pull(loop, t);
  EXPECT_EQ(rec.modes, std::vector<std::string>{"base"});

  // Several inputs between two frames: one message; input before every frame: one per frame.
  t->note_input();
  t->note_input();
  t->note_input();
  pull(loop, t);
  EXPECT_EQ(rec.modes.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    t->note_input();
    pull(loop, t);
  }
  EXPECT_EQ(rec.modes.size(), 5u);
  t->set_sadc(false);
  pull(loop, t);
  EXPECT_EQ(rec.modes.size(), 6u);
  EXPECT_EQ(t->sadc_mode(), "base");

  // A sender that fails counts as a refusal; the mode is offered again next frame.
  t->note_input();
  rec.throw_on_send = true;
  pull(loop, t);
  EXPECT_EQ(t->sadc_mode(), "");
  rec.throw_on_send = false;
  pull(loop, t);
  EXPECT_EQ(t->sadc_mode(), "base");
  EXPECT_EQ(rec.modes.size(), 7u);
}

}  // namespace
}  // namespace webrtc_remote
