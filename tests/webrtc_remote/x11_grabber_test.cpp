// The X11 desktop grabber and the video track on real Xvfb displays of known content.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// Draws on a display through a connection of its own, opened once (no connection set-up
// between a drawing and the moment it is known to be done).
class Painter {
 public:
  explicit Painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open " + display);
    gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
  }
  ~Painter() {
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // Fills and waits until the server has drawn it.
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, DefaultRootWindow(display_), gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(display_, False);
  }

 private:
  Display* display_;
  GC gc_;
};

std::vector<int> rgb_at(const rtc::VideoFrame& frame, int x, int y) {
  const auto* p = &frame.data[(static_cast<std::size_t>(y) * frame.width + x) * 3];
  return {p[0], p[1], p[2]};
}

// A frame as a pull gave it, with the moments the pull began and ended.
struct Pulled {
  std::int64_t pts = 0;
  std::vector<int> rgb;  // at the probe point
  std::chrono::steady_clock::time_point begun, ended;
};

// Pulls frames on `loop` until one shows `rgb` at (x, y) or `limit` frames came.
std::future<std::vector<Pulled>> pull_until(rtc::SessionLoop& loop, std::shared_ptr<ScreenVideoTrack> track, int x,
                                            int y, std::vector<int> rgb, int limit) {
  return asio::co_spawn(
      loop.get_executor(),
      [=]() -> asio::awaitable<std::vector<Pulled>> {
        std::vector<Pulled> frames;
        while (static_cast<int>(frames.size()) < limit) {
          Pulled p;
          p.begun = std::chrono::steady_clock::now();
          const rtc::VideoFrame frame = co_await track->recv();
          p.ended = std::chrono::steady_clock::now();
          p.pts = frame.pts;
          p.rgb = rgb_at(frame, x, y);
          frames.push_back(p);
          if (p.rgb == rgb) break;
        }
        co_return frames;
      },
      asio::use_future);
}

// Each timestamp is later than the one before and stands for a moment within its own pull.
void expect_real_capture_times(const ScreenVideoTrack& track, const std::vector<Pulled>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(frames[i].pts, frames[i - 1].pts);
    }
    const auto at = track.time_of(frames[i].pts);
    ASSERT_TRUE(at.has_value());
    // time_of rounds to whole microseconds.
    EXPECT_GE(*at + std::chrono::microseconds(1), frames[i].begun) << "frame " << i;
    EXPECT_LE(*at, frames[i].ended) << "frame " << i;
  }
}

// A change drawn on an idle screen just after a 1/30 s slot began is captured at once, before
// the next slot, not at it; the stamps are the capture times.
TEST_F(X11Desktop, TrackCapturesAChangeAtOnceInsteadOfAtTheNextSlot) {
  using namespace std::chrono;
  Painter painter(xvfb_->display());
  rtc::SessionLoop loop;
  auto track = std::make_shared<ScreenVideoTrack>(std::nullopt, std::nullopt, "auto", 0);  // the left monitor
  testing::pull(loop, track);
  const auto origin = track->time_of(0);
  ASSERT_TRUE(origin.has_value());
  const auto ticks_at = [&](steady_clock::time_point t) {
    return duration_cast<microseconds>(t - *origin).count() * rtc::VIDEO_CLOCK_RATE / 1'000'000;
  };
  const unsigned long colours[] = {0x00ff00, 0x0000ff, 0xffff00};
  const std::vector<int> rgb[] = {{0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
  int before_the_slot = 0;
  for (int trial = 0; trial < 3; ++trial) {
    auto pulls = pull_until(loop, track, 120, 120, rgb[trial], 100);
    // Idle meanwhile: the pull takes its refresh, if one is due, and then waits.
    std::this_thread::sleep_for(milliseconds(300));
    // Just after a slot of the 1/30 s grid began (the track's clock: 0 at its first frame).
    const std::int64_t slot = ticks_at(steady_clock::now()) / rtc::VIDEO_TICKS_PER_FRAME + 1;
    std::this_thread::sleep_until(*track->time_of(slot * rtc::VIDEO_TICKS_PER_FRAME) + milliseconds(2));
    painter.fill(100, 100, 40, 40, colours[trial]);
    const std::int64_t drawn = ticks_at(steady_clock::now());
    // The slot a capture at every 1/30 s would have shown it in.
    const std::int64_t next_slot = (drawn / rtc::VIDEO_TICKS_PER_FRAME + 1) * rtc::VIDEO_TICKS_PER_FRAME;
    ASSERT_EQ(pulls.wait_for(seconds(10)), std::future_status::ready);
    const auto frames = pulls.get();
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().rgb, rgb[trial]) << "the change never showed";
    expect_real_capture_times(*track, frames);
    // Idle: at most the refresh before the change.
    EXPECT_LE(frames.size(), 2u);
    before_the_slot += frames.back().pts < next_slot;
  }
  // A thread held up on a loaded machine may miss the slot once.
  EXPECT_GE(before_the_slot, 2);
  track->close();
  painter.fill(100, 100, 40, 40, 0xff0000);  // the left monitor red again
}

// An unchanged screen is captured only at the idle refresh; a waiting pull gives a frame at
// once when one is asked for, and ends at once when the track is closed.
TEST_F(X11Desktop, IdleScreenIsCapturedOnlyAtTheRefresh) {
  using namespace std::chrono;
  rtc::SessionLoop loop;
  auto track = std::make_shared<ScreenVideoTrack>(std::nullopt, std::nullopt, "auto", 0);
  // Four frames of an unchanged screen (never the colour asked for).
  auto pulls = pull_until(loop, track, 10, 10, {1, 2, 3}, 4);
  ASSERT_EQ(pulls.wait_for(seconds(20)), std::future_status::ready);
  const auto frames = pulls.get();
  ASSERT_EQ(frames.size(), 4u);
  expect_real_capture_times(*track, frames);
  const auto refresh = static_cast<std::int64_t>(ScreenVideoTrack::IDLE_REFRESH_SECONDS * rtc::VIDEO_CLOCK_RATE);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GE(frames[i].pts - frames[i - 1].pts, refresh - 100) << "frame " << i;
  }

  // A frame asked for (a key-frame request of the viewer) comes at the next slot.
  auto asked = asio::co_spawn(loop.get_executor(), track->recv(), asio::use_future);
  std::this_thread::sleep_for(milliseconds(50));
  track->request_frame();
  ASSERT_EQ(asked.wait_for(milliseconds(600)), std::future_status::ready);
  EXPECT_GT(asked.get().pts, frames.back().pts);

  auto waiting = asio::co_spawn(loop.get_executor(), track->recv(), asio::use_future);
  std::this_thread::sleep_for(milliseconds(50));
  track->close();
  // Well before the refresh would end the wait.
  ASSERT_EQ(waiting.wait_for(milliseconds(600)), std::future_status::ready);
  EXPECT_THROW(waiting.get(), rtc::MediaCancelled);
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
