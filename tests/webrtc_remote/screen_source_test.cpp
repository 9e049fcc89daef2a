// The screen source's choice of back-end, its fallback and its change notice, over scripted
// back-ends of plain images (no image library), so the same body runs on both systems.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "webrtc_remote/screen_source.h"

namespace webrtc_remote {
namespace {

// An image of one colour, owning its pixels.
BgraImage solid(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::uint8_t* pixels = nullptr;
  BgraImage image = BgraImage::allocate(width, height, &pixels);
  for (int i = 0; i < width * height; ++i) {
    const std::uint8_t px[4] = {b, g, r, 255};
    std::memcpy(pixels + static_cast<std::size_t>(i) * 4, px, 4);
  }
  return image;
}

struct Script {
  std::mutex mutex;
  std::vector<MonitorRect> entries{{0, 0, 100, 80}, {0, 0, 100, 80}};
  int grabs = 0;
  bool duplication = true;
  bool create_throws = false;
  bool read_throws = false;
  BgraImage capturer_frame;  // empty: "no new frame"
  std::vector<int> outputs;
  int capturers_stopped = 0;
  bool capturer_changed = false;
};

class ScriptedGrabber final : public ScreenGrabber {
 public:
  explicit ScriptedGrabber(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::string name() const override { return "grabber"; }
  std::vector<MonitorRect> monitors() override {
    std::lock_guard lock(s_->mutex);
    return s_->entries;
  }
  void grab(const MonitorRect& rect, const std::function<void(const BgraImage&)>& consume) override {
    {
      std::lock_guard lock(s_->mutex);
      ++s_->grabs;
    }
    consume(solid(rect.width, rect.height, 9, 9, 9));
  }
  void close() override {}

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedCapturer final : public DuplicationCapturer {
 public:
  explicit ScriptedCapturer(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void start(int, bool) override {}
  BgraImage latest_frame() override {
    std::lock_guard lock(s_->mutex);
    if (s_->read_throws) throw CaptureError("access lost");
    return s_->capturer_frame;
  }
  bool take_change() override {
    std::lock_guard lock(s_->mutex);
    return std::exchange(s_->capturer_changed, false);
  }
  void stop() override {
    std::lock_guard lock(s_->mutex);
    ++s_->capturers_stopped;
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedWatcher final : public ChangeWatcher {
 public:
  void watch(const MonitorRect& rect) override {
    std::lock_guard lock(mutex);
    watched = rect;
  }
  bool take_change() override { return changed.exchange(false); }
  void close() override { closed = true; }

  std::mutex mutex;
  MonitorRect watched;
  std::atomic<bool> changed{false};
  std::atomic<bool> closed{false};
  std::function<void()> on_change;  // the source's callback, called by the test as the thread would
};

ScreenSource::Backends scripted(const std::shared_ptr<Script>& s, ScriptedWatcher** watcher = nullptr) {
  ScreenSource::Backends b;
  b.open_grabber = [s] { return std::make_unique<ScriptedGrabber>(s); };
  b.duplication_available = [s] {
    std::lock_guard lock(s->mutex);
    return s->duplication;
  };
  b.create_capturer = [s](int output) -> std::unique_ptr<DuplicationCapturer> {
    std::lock_guard lock(s->mutex);
    s->outputs.push_back(output);
    if (s->create_throws) throw CaptureError("DuplicateOutput failed (0x80004001)");
    return std::make_unique<ScriptedCapturer>(s);
  };
  if (watcher) {
    b.open_watcher = [watcher](std::function<void()> on_change) -> std::unique_ptr<ChangeWatcher> {
      auto w = std::make_unique<ScriptedWatcher>();
      w->on_change = std::move(on_change);
      *watcher = w.get();
      return w;
    };
  }
  return b;
}

// Width of the captured image and its first blue byte.
std::pair<int, int> capture(ScreenSource& source) {
  std::pair<int, int> seen{-1, -1};
  source.capture([&](const BgraImage& image) { seen = {image.width, image.data[0]}; });
  return seen;
}

TEST(ScreenSource, DuplicationFallsBackToGrabberUntilTheMonitorIsSelectedAgain) {
  auto s = std::make_shared<Script>();
  s->capturer_frame = solid(60, 40, 1, 2, 3);
  ScreenSource source(scripted(s));
  EXPECT_EQ(source.select_monitor(0), (MonitorRect{0, 0, 100, 80}));
  EXPECT_TRUE(source.duplicating());
  EXPECT_EQ(source.name(), "DXGI");
  EXPECT_EQ(capture(source), (std::pair{60, 1}));
  // No new frame: the last one again, no grab.
  s->capturer_frame = {};
  EXPECT_EQ(capture(source), (std::pair{60, 1}));
  EXPECT_EQ(s->grabs, 0);
  // A failed read: this capture and the following ones from the grabber.
  s->read_throws = true;
  EXPECT_EQ(capture(source), (std::pair{100, 9}));
  EXPECT_FALSE(source.duplicating());
  EXPECT_EQ(source.name(), "grabber");
  EXPECT_EQ(s->capturers_stopped, 1);
  s->read_throws = false;
  s->capturer_frame = solid(60, 40, 1, 2, 3);
  EXPECT_EQ(capture(source), (std::pair{100, 9}));
  EXPECT_EQ(s->grabs, 2);
  // Selecting the monitor starts a capturer again.
  source.select_monitor(0);
  EXPECT_TRUE(source.duplicating());
  EXPECT_EQ(capture(source), (std::pair{60, 1}));
  EXPECT_EQ(s->grabs, 2);
  source.close();
  EXPECT_EQ(s->capturers_stopped, 2);
}

TEST(ScreenSource, CapturerFailureOrAbsenceMeansGrabberAtOnce) {
  // Creation fails for the output asked for (not clamped to the monitors), or there is no
  // duplication at all: the grabber serves the clamped monitor.
  for (const bool available : {true, false}) {
    auto s = std::make_shared<Script>();
    s->entries = {{0, 0, 220, 90}, {0, 0, 100, 80}, {100, 0, 120, 90}};
    s->duplication = available;
    s->create_throws = true;
    ScreenSource source(scripted(s));
    EXPECT_EQ(source.select_monitor(5), (MonitorRect{100, 0, 120, 90}));
    EXPECT_FALSE(source.duplicating());
    EXPECT_EQ(source.name(), "grabber");
    EXPECT_EQ(capture(source), (std::pair{120, 9}));
    EXPECT_EQ(s->outputs, available ? std::vector<int>{5} : std::vector<int>{});
  }
}

TEST(ScreenSource, ChangeNotice) {
  // Without a watcher or a capturer every capture counts as changed.
  auto s = std::make_shared<Script>();
  s->duplication = false;
  {
    ScreenSource source(scripted(s));
    source.select_monitor(0);
    EXPECT_FALSE(source.watches_changes());
    EXPECT_TRUE(source.take_change());
    EXPECT_TRUE(source.take_change());
  }
  // A watcher watches the selected monitor; its changes reach take_change once and the
  // listener at once.
  s->entries = {{0, 0, 220, 90}, {0, 0, 100, 80}, {100, 0, 120, 90}};
  ScriptedWatcher* watcher = nullptr;
  ScreenSource source(scripted(s, &watcher));
  ASSERT_NE(watcher, nullptr);
  source.select_monitor(1);
  EXPECT_EQ(watcher->watched, (MonitorRect{100, 0, 120, 90}));
  EXPECT_TRUE(source.watches_changes());
  EXPECT_FALSE(source.take_change());
  int heard = 0;
  source.set_change_listener([&] { ++heard; });
  watcher->changed = true;
  watcher->on_change();
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(source.take_change());
  EXPECT_FALSE(source.take_change());
  // While the capturer serves, its frames are the changes.
  s->duplication = true;
  source.select_monitor(0);
  ASSERT_TRUE(source.duplicating());
  s->capturer_changed = true;
  EXPECT_TRUE(source.take_change());
  EXPECT_FALSE(source.take_change());
  source.close();
  EXPECT_TRUE(watcher->closed);
  watcher->on_change();  // after close the listener is gone
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace webrtc_remote
