#pragma once
// Fakes for the capture back-ends and the clock of ScreenVideoTrack, and a recording delta
// sender. The fake desktop is a BGRA image; monitors are rectangles of it.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "rtc/session_loop.h"
#include "webrtc_remote/screen_video_track.h"

namespace webrtc_remote::testing {

// State the test changes while the track runs; shared with the fakes.
struct FakeDesktop {
  std::mutex mutex;
  cv::Mat bgra;                       // the whole desktop
  std::vector<MonitorRect> entries;   // what monitors() gives (whole desktop first)
  int fail_monitors = 0;              // next calls of monitors() that throw
  bool fail_grab = false;
  int grabs = 0;
  std::vector<MonitorRect> grabbed;   // rectangles grabbed, in order
  // The clock: seconds, advanced by `step` at every grab.
  std::atomic<double> now{1000.0};
  double step = 1.0 / 30.0;

  // Duplication capturer.
  bool duplication = false;
  std::vector<int> capturer_outputs;  // outputs asked for
  bool capturer_create_throws = false;
  bool capturer_read_throws = false;
  cv::Mat capturer_frame;             // RGB (handed out as BGRA); empty = "no new frame"
  int capturer_reads = 0;
  bool capturer_changes = true;       // what the capturer's take_change gives

  void paint(const cv::Rect& r, const cv::Scalar& bgra) {
    std::lock_guard lock(mutex);
    bgra_rect(r, bgra);
  }
  void bgra_rect(const cv::Rect& r, const cv::Scalar& c) { bgra(r).setTo(c); }
};

class FakeGrabber final : public ScreenGrabber {
 public:
  explicit FakeGrabber(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  std::string name() const override { return "fake"; }
  std::vector<MonitorRect> monitors() override {
    std::lock_guard lock(d_->mutex);
    if (closed_) throw CaptureError("closed");
    if (d_->fail_monitors > 0) {
      --d_->fail_monitors;
      throw CaptureError("enumeration failed");
    }
    return d_->entries;
  }
  void grab(const MonitorRect& r, const std::function<void(const BgraImage&)>& consume) override {
    cv::Mat copy;
    {
      std::lock_guard lock(d_->mutex);
      if (closed_) throw CaptureError("closed");
      if (d_->fail_grab) throw CaptureError("grab failed");
      ++d_->grabs;
      d_->grabbed.push_back(r);
      d_->now.store(d_->now.load() + d_->step);
      copy = d_->bgra(cv::Rect(r.left, r.top, r.width, r.height)).clone();
    }
    consume(view_of(copy));
  }

  static BgraImage view_of(const cv::Mat& bgra) {
    BgraImage view;
    view.width = bgra.cols;
    view.height = bgra.rows;
    view.stride = bgra.step;
    view.data = bgra.data;
    return view;
  }
  void close() override {
    std::lock_guard lock(d_->mutex);
    closed_ = true;
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
  bool closed_ = false;
};

class FakeCapturer final : public DuplicationCapturer {
 public:
  explicit FakeCapturer(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  void start(int, bool) override {}
  BgraImage latest_frame() override {
    std::lock_guard lock(d_->mutex);
    ++d_->capturer_reads;
    if (d_->capturer_read_throws) throw std::runtime_error("access lost");
    if (d_->capturer_frame.empty()) return {};
    auto bgra = std::make_shared<cv::Mat>();
    cv::cvtColor(d_->capturer_frame, *bgra, cv::COLOR_RGB2BGRA);
    BgraImage frame = FakeGrabber::view_of(*bgra);
    frame.owner = std::move(bgra);
    return frame;
  }
  bool take_change() override {
    std::lock_guard lock(d_->mutex);
    return d_->capturer_changes;
  }
  void stop() override {}

 private:
  std::shared_ptr<FakeDesktop> d_;
};

inline ScreenSource::Backends fake_source_backends(const std::shared_ptr<FakeDesktop>& d) {
  ScreenSource::Backends b;
  b.open_grabber = [d] { return std::make_unique<FakeGrabber>(d); };
  b.duplication_available = [d] {
    std::lock_guard lock(d->mutex);
    return d->duplication;
  };
  b.create_capturer = [d](int output) -> std::unique_ptr<DuplicationCapturer> {
    std::lock_guard lock(d->mutex);
    d->capturer_outputs.push_back(output);
    if (d->capturer_create_throws) throw std::runtime_error("no such output");
    return std::make_unique<FakeCapturer>(d);
  };
  return b;
}

inline ScreenVideoTrack::Backends fake_backends(const std::shared_ptr<FakeDesktop>& d) {
  ScreenVideoTrack::Backends b;
  b.open_source = [d] { return std::make_unique<ScreenSource>(fake_source_backends(d)); };
  b.now = [d] { return d->now.load(); };
  return b;
}

// A desktop of one or more monitors side by side, filled with a colour.
inline std::shared_ptr<FakeDesktop> make_desktop(std::vector<MonitorRect> monitors, cv::Scalar colour = {0, 0, 0, 255}) {
  auto d = std::make_shared<FakeDesktop>();
  int right = 0, bottom = 0;
  for (const auto& m : monitors) {
    right = std::max(right, m.left + m.width);
    bottom = std::max(bottom, m.top + m.height);
  }
  d->bgra = cv::Mat(bottom, right, CV_8UC4, colour);
  d->entries.push_back({0, 0, right, bottom});
  for (const auto& m : monitors) d->entries.push_back(m);
  return d;
}

// Records what the track sends; accepts or refuses.
struct RecordingSender {
  std::mutex mutex;
  std::vector<std::string> modes;                   // mode messages, in order
  std::vector<std::vector<std::uint8_t>> packets;   // patch packets, in order
  std::vector<std::string> order;                   // "mode:<m>" or "packet"
  bool accept_json = true;
  bool accept_bytes = true;
  bool throw_on_send = false;

  ScreenVideoTrack::DeltaSender sender() {
    return [this](const ScreenVideoTrack::DeltaMessage& m) {
      std::lock_guard lock(mutex);
      if (throw_on_send) throw std::runtime_error("channel gone");
      if (const auto* j = std::get_if<common::Json>(&m)) {
        if (!accept_json) return false;
        modes.push_back(j->at("mode").get<std::string>());
        order.push_back("mode:" + modes.back());
        return true;
      }
      if (!accept_bytes) return false;
      packets.push_back(std::get<std::vector<std::uint8_t>>(m));
      order.push_back("packet");
      return true;
    };
  }
};

// Pulls one frame on the loop; rethrows the pull's failure.
inline rtc::VideoFrame pull(rtc::SessionLoop& loop, const std::shared_ptr<ScreenVideoTrack>& track) {
  auto future = asio::co_spawn(
      loop.get_executor(), [track]() -> asio::awaitable<rtc::VideoFrame> { co_return co_await track->recv(); },
      asio::use_future);
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("pull timed out");
  return future.get();
}

}  // namespace webrtc_remote::testing
