// The X11 desktop grabber and the video track on real Xvfb displays of known content.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_capture.h"
#include "webrtc_remote/quality.h"
#include "x11_fixture.h"

namespace webrtc_remote {
namespace {

using test_support::Xvfb;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// 1280 x 800, two monitors side by side: left red, right blue with a green square at
// (700, 100) of the desktop.
class X11Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb(1280, 800);
    ASSERT_TRUE(xvfb_->set_monitor("left", 0, 0, 640, 800, "screen"));
    ASSERT_TRUE(xvfb_->set_monitor("right", 640, 0, 640, 800, "none"));
    xvfb_->fill(0, 0, 640, 800, 0xff0000);
    xvfb_->fill(640, 0, 640, 800, 0x0000ff);
    xvfb_->fill(700, 100, 50, 50, 0x00ff00);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { display_.emplace("DISPLAY", xvfb_->display().c_str()); }

  static Xvfb* xvfb_;
  std::optional<ScopedEnv> display_;
};
Xvfb* X11Desktop::xvfb_ = nullptr;

std::vector<int> bgr_at(const BgraImage& bgra, int x, int y) {
  const std::uint8_t* p = bgra.pixel(x, y);
  return {p[0], p[1], p[2]};
}

TEST_F(X11Desktop, EnumeratesWholeDesktopThenMonitors) {
  auto grabber = open_screen_grabber();
  EXPECT_EQ(grabber->monitors(),
            (std::vector<MonitorRect>{{0, 0, 1280, 800}, {0, 0, 640, 800}, {640, 0, 640, 800}}));
  const auto list = monitor_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (MonitorRecord{0, 0, 0, 640, 800, "显示器 1 (640x800)"}));
  EXPECT_EQ(list[1], (MonitorRecord{1, 640, 0, 640, 800, "显示器 2 (640x800)"}));
  EXPECT_EQ(list[1].to_json().dump(),
            R"j({"index":1,"left":640,"top":0,"width":640,"height":800,"name":"显示器 2 (640x800)"})j");
}

TEST_F(X11Desktop, GrabsKnownPixelsWithAndWithoutSharedMemory) {
  for (const char* no_shm : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv env("RECEIVER_X11_NO_SHM", no_shm);
    auto grabber = open_screen_grabber();
    const BgraImage right = grabber->grab({640, 0, 640, 800});
    ASSERT_EQ(right.width, 640);
    ASSERT_EQ(right.height, 800);
    ASSERT_EQ(right.stride, 640u * 4);
    EXPECT_EQ(bgr_at(right, 10, 10), (std::vector<int>{255, 0, 0}));   // blue
    EXPECT_EQ(bgr_at(right, 70, 110), (std::vector<int>{0, 255, 0}));  // green square
    const BgraImage corner = grabber->grab({630, 790, 20, 10});
    EXPECT_EQ(bgr_at(corner, 0, 0), (std::vector<int>{0, 0, 255}));  // red
    EXPECT_EQ(bgr_at(corner, 19, 9), (std::vector<int>{255, 0, 0}));
    // A rectangle outside the screen fails; the grabber still works afterwards.
    EXPECT_ANY_THROW(grabber->grab({1200, 0, 200, 10}));
    EXPECT_EQ(bgr_at(grabber->grab({0, 0, 4, 4}), 1, 1), (std::vector<int>{0, 0, 255}));
    grabber->close();
    EXPECT_THROW(grabber->grab({0, 0, 4, 4}), CaptureError);
    EXPECT_THROW(grabber->monitors(), CaptureError);
  }
}

TEST_F(X11Desktop, GrabberIsThreadSafe) {
  auto grabber = open_screen_grabber();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t == 0) {
          if (grabber->monitors().size() == 3) ++ok;
        } else {
          const BgraImage m = grabber->grab({t * 100, 0, 100 + i, 50});
          if (m.width == 100 + i) ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 60);
}

TEST_F(X11Desktop, TrackCapturesChosenMonitorAsRgb) {
  rtc::SessionLoop loop;
  auto track = std::make_shared<ScreenVideoTrack>(std::nullopt, std::nullopt, "auto", 7);
  const auto frame = testing::pull(loop, track);  // index 7 clamps to the second monitor
  ASSERT_EQ(frame.width, 640);
  ASSERT_EQ(frame.height, 800);
  const auto rgb = [&](int x, int y) {
    const auto* p = &frame.data[(static_cast<std::size_t>(y) * frame.width + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(rgb(10, 10), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(rgb(70, 110), (std::vector<int>{0, 255, 0}));
  track->set_monitor(0);
  const auto left = testing::pull(loop, track);
  EXPECT_EQ(left.width, 640);
  EXPECT_EQ(std::vector<int>(left.data.begin(), left.data.begin() + 3), (std::vector<int>{255, 0, 0}));
  track->close();
}

TEST_F(X11Desktop, SourceReportsDrawnChangesOfItsMonitorOnly) {
  ScreenSource source;
  ASSERT_TRUE(source.watches_changes());
  source.select_monitor(1);  // the right monitor, 640..1279
  std::atomic<int> heard{0};
  source.set_change_listener([&] { ++heard; });
  EXPECT_FALSE(source.take_change());  // idle
  // Drawn on the other monitor: no change here.
  xvfb_->fill(10, 10, 20, 20, 0xff0000);
  EXPECT_FALSE(source.take_change());
  // Drawn on ours (the same colour, but drawn): changed once, then idle again.
  xvfb_->fill(700, 100, 50, 50, 0x00ff00);
  EXPECT_TRUE(source.take_change());
  EXPECT_FALSE(source.take_change());
  EXPECT_FALSE(source.take_change());
  // The listener hears a change without being asked.
  const int before = heard.load();
  xvfb_->fill(1200, 700, 8, 8, 0x0000ff);
  for (int i = 0; i < 500 && heard.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(heard.load(), before);
  EXPECT_TRUE(source.take_change());
  // A capture is unaffected by the watching.
  int green = 0;
  source.capture([&](const BgraImage& image) {
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) green += bgr_at(image, x, y) == std::vector<int>{0, 255, 0};
  });
  EXPECT_EQ(green, 50 * 50);
  source.close();
  EXPECT_TRUE(source.take_change());  // closed: cannot tell
}

TEST(X11Display, SingleScreenListsOneMonitor) {
  Xvfb xvfb(1920, 1080);
  ScopedEnv env("DISPLAY", xvfb.display().c_str());
  const auto list = monitor_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (MonitorRecord{0, 0, 0, 1920, 1080, "显示器 1 (1920x1080)"}));
}

TEST(X11Display, VanishedDisplayFailsWithoutCrashOrHang) {
  auto xvfb = std::make_unique<Xvfb>(320, 240);
  ScopedEnv env("DISPLAY", xvfb->display().c_str());
  auto grabber = open_screen_grabber();
  auto idle = open_screen_grabber();
  ASSERT_EQ(idle->grab({0, 0, 8, 8}).width, 8);
  rtc::SessionLoop loop;
  auto track = std::make_shared<ScreenVideoTrack>(std::nullopt, std::nullopt, "auto", 0);
  ASSERT_EQ(testing::pull(loop, track).width, 320);
  xvfb.reset();  // the X server goes away
  idle->close();  // a grabber that has not met the loss yet closes without waiting
  idle.reset();
  EXPECT_THROW(grabber->grab({0, 0, 10, 10}), CaptureError);
  EXPECT_THROW(grabber->monitors(), CaptureError);
  EXPECT_THROW(grabber->grab({0, 0, 10, 10}), CaptureError);
  // The track's grab failure reaches the caller of recv.
  EXPECT_THROW(testing::pull(loop, track), CaptureError);
  EXPECT_TRUE(monitor_list().empty());
  EXPECT_THROW(open_screen_grabber(), CaptureError);
  track->close();
  EXPECT_THROW(testing::pull(loop, track), rtc::MediaCancelled);
}

}  // namespace
}  // namespace webrtc_remote
