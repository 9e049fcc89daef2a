// Screen capture benchmarks of the video track.
//
// 1. Capture + scale of a 1920x1080 Xvfb screen to 1920 and to 1280 wide, per frame: the
//    track's own capture path, side by side in the same run with `ffmpeg -f x11grab` doing the
//    same grab and area scaling to rgb24 (`-vf scale=W:-1:flags=area`). ffmpeg's per-frame time
//    is taken from the difference of a long and a short run (start-up cancels out), repeated;
//    the track's from single frames. Prints both medians and the ratio (track / ffmpeg).
// 2. The change analysis of a 1920x1080 frame with a few changed tiles: median per call.
//
// Usage: capture_bench [frames]   (starts its own Xvfb; needs Xvfb and ffmpeg on PATH)

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "webrtc_remote/screen_video_track.h"
#include "x11_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Wall time of one ffmpeg run grabbing `frames` frames, in ms; negative on failure.
double ffmpeg_run_ms(const std::string& display, int width, int frames) {
  const std::string filter = "scale=" + std::to_string(width) + ":-1:flags=area,format=rgb24";
  const std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate",
                                         "1000", "-video_size", "1920x1080", "-i", display + "+0,0", "-frames:v",
                                         std::to_string(frames), "-vf", filter, "-f", "null", "-"};
  const auto t0 = Clock::now();
  if (test_support::run_command(args) != 0) return -1;
  return ms_since(t0);
}

struct Figures {
  double track_ms;
  double ffmpeg_ms;
};

Figures capture_case(const std::string& display, int width, int frames) {
  using namespace webrtc_remote;
  auto track = std::make_shared<ScreenVideoTrack>(width, std::nullopt, "auto", 0);
  if (track->max_width() != width) std::fprintf(stderr, "unexpected max_width %d\n", track->max_width());
  for (int i = 0; i < 5; ++i) track->capture_frame();  // warm-up
  std::vector<double> ours;
  int out_w = 0, out_h = 0;
  for (int i = 0; i < frames; ++i) {
    const auto t0 = Clock::now();
    const auto f = track->capture_frame();
    ours.push_back(ms_since(t0));
    out_w = f.width;
    out_h = f.height;
  }
  track->close();
  std::vector<double> theirs;
  for (int rep = 0; rep < 5; ++rep) {
    const double shorter = ffmpeg_run_ms(display, width, 10);
    const double longer = ffmpeg_run_ms(display, width, 10 + frames);
    if (shorter < 0 || longer < 0) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return {median(ours), -1};
    }
    theirs.push_back((longer - shorter) / frames);
  }
  const Figures fig{median(ours), median(theirs)};
  std::printf("capture+scale 1920x1080 -> %dx%d: track median %.3f ms/frame, ffmpeg x11grab median %.3f ms/frame, "
              "ratio %.2f\n",
              out_w, out_h, fig.track_ms, fig.ffmpeg_ms, fig.track_ms / fig.ffmpeg_ms);
  return fig;
}

void analysis_case(int runs) {
  using webrtc_remote::ScreenVideoTrack;
  cv::Mat base(1080, 1920, CV_8UC3);
  cv::RNG rng(3);
  // A desktop-like frame: flat areas with lines of "text".
  base.setTo(cv::Scalar(235, 235, 240));
  for (int y = 20; y < 1080; y += 18) {
    for (int x = 30; x < 1890; x += 220) cv::line(base, {x, y}, {x + rng.uniform(60, 200), y}, cv::Scalar::all(30), 2);
  }
  cv::Mat reference;
  cv::cvtColor(base, reference, cv::COLOR_RGB2GRAY);
  cv::Mat changed = base.clone();
  for (const auto& [cx, cy] : std::vector<std::pair<int, int>>{{3, 2}, {10, 5}, {11, 5}, {20, 12}, {28, 16}}) {
    cv::putText(changed, "typing", {cx * 64 + 2, cy * 64 + 40}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(200, 0, 0), 2);
  }
  std::vector<double> times;
  std::size_t regions = 0;
  for (int i = 0; i < runs + 5; ++i) {
    const auto t0 = Clock::now();
    const auto a = ScreenVideoTrack::analyse(changed, reference);
    if (i >= 5) times.push_back(ms_since(t0));
    regions = a.regions.size();
  }
  std::printf("analysis 1920x1080 with %zu changed regions: median %.3f ms (target < 4 ms)\n", regions, median(times));
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
  test_support::Xvfb xvfb(1920, 1080);
  xvfb.use();
  std::mt19937 rng(1);
  for (int i = 0; i < 300; ++i) {
    xvfb.fill(static_cast<int>(rng() % 1900), static_cast<int>(rng() % 1060), static_cast<int>(rng() % 400 + 4),
              static_cast<int>(rng() % 200 + 4), rng() & 0xffffff);
  }
  std::printf("display %s, %d frames per case\n", xvfb.display().c_str(), frames);
  const auto full = capture_case(xvfb.display(), 1920, frames);
  const auto scaled = capture_case(xvfb.display(), 1280, frames);
  analysis_case(200);
  const bool ok = full.ffmpeg_ms > 0 && scaled.ffmpeg_ms > 0;
  return ok ? 0 : 1;
}
