// Audio frame pacing: 3000 frames (60 s) pulled from an audio track on an event loop, the way
// the stack pulls them. Reports the schedule error of each frame (when `recv` gave it minus
// first pull + n * 20 ms): median, 99th percentile and maximum, and whether every timestamp is
// exactly n * 960. Fails the run when a timestamp is off or the median error reaches 2 ms.
//
// Arg 0: a disabled track (silence). Arg 1: an enabled track whose device delivers a block
// every 20 ms on its own thread, so capture, conversion and the queue run alongside.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "audio_fake_layer.h"
#include "audio_track.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 3000;

struct PullResult {
  std::vector<double> error_ms;
  bool timestamps_exact = true;
  int sound_frames = 0;
};

PullResult pull_frames(webrtc_remote::CaptureAudioTrack& track) {
  PullResult result;
  result.error_ms.reserve(kFrames);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Clock::time_point first;
        for (int n = 0; n < kFrames; ++n) {
          const auto frame = co_await track.recv();
          const auto now = Clock::now();
          if (n == 0) first = now;
          const auto due = first + std::chrono::milliseconds(20) * n;
          result.error_ms.push_back(std::chrono::duration<double, std::milli>(now - due).count());
          if (frame.pts != static_cast<std::int64_t>(n) * 960 || frame.data.size() != 1920) {
            result.timestamps_exact = false;
          }
          if (std::any_of(frame.data.begin(), frame.data.end(), [](std::uint8_t b) { return b != 0; })) {
            ++result.sound_frames;
          }
        }
      },
      asio::detached);
  io.run();
  return result;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

void BM_AudioPacing(benchmark::State& state) {
  const bool capturing = state.range(0) != 0;
  PullResult result;
  for (auto _ : state) {
    auto layer = std::make_shared<audio_test::FakeAudioLayer>();
    layer->set_working_devices();
    layer->set_empty_read_wait(std::chrono::milliseconds(25));
    auto track = std::make_shared<webrtc_remote::SystemAudioTrack>(webrtc_remote::AudioTrackOptions{layer, 1.0});
    std::atomic<bool> stop{false};
    std::thread device;
    if (capturing) {
      track->set_enabled(true);
      device = std::thread([&] {
        auto next = Clock::now();
        while (!stop) {
          layer->feed(audio_test::constant_block({0.25f, 0.25f}));
          next += std::chrono::milliseconds(20);
          std::this_thread::sleep_until(next);
        }
      });
    }
    result = pull_frames(*track);
    stop = true;
    if (device.joinable()) device.join();
    track->close();
  }
  std::vector<double> abs_error;
  for (double e : result.error_ms) abs_error.push_back(std::abs(e));
  const double median = percentile(abs_error, 0.5);
  state.counters["frames"] = static_cast<double>(result.error_ms.size());
  state.counters["median_error_ms"] = median;
  state.counters["p99_error_ms"] = percentile(abs_error, 0.99);
  state.counters["max_error_ms"] = percentile(abs_error, 1.0);
  state.counters["timestamps_exact"] = result.timestamps_exact ? 1 : 0;
  state.counters["sound_frames"] = result.sound_frames;
  if (!result.timestamps_exact) state.SkipWithError("a timestamp is not n * 960");
  if (median >= 2.0) state.SkipWithError("median schedule error of 2 ms or more");
  if (capturing && result.sound_frames < kFrames / 2) state.SkipWithError("captured blocks did not reach the frames");
}

BENCHMARK(BM_AudioPacing)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
