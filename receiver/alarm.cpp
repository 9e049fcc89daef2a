#include "alarm.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "common/logging.h"

namespace receiver {
namespace {

constexpr int kRate = 44100;
constexpr int kChunkMs = 50;  // how quickly a stop is heard

using PulseStream = std::unique_ptr<pa_simple, decltype(&pa_simple_free)>;

// One 50 ms chunk of the pattern at `t0` seconds: 880 Hz and 660 Hz beeps of 0.3 s with
// 0.2 s pauses.
std::vector<std::int16_t> chunk(double t0) {
  std::vector<std::int16_t> samples(kRate * kChunkMs / 1000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double t = t0 + static_cast<double>(i) / kRate;
    double phase = std::fmod(t, 1.0);
    double freq = phase < 0.5 ? 880 : 660;
    bool on = std::fmod(phase, 0.5) < 0.3;
    samples[i] = on ? static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * freq * t)) : 0;
  }
  return samples;
}

}  // namespace

void Alarm::start() {
  std::lock_guard lock(mutex_);
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  stop_.store(false);
  playing_.store(true);
  thread_ = std::thread([this] { play(); });
}

void Alarm::stop() { stop_.store(true); }

Alarm::~Alarm() {
  std::lock_guard lock(mutex_);
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void Alarm::play() {
  struct Done {
    std::atomic<bool>& playing;
    ~Done() { playing.store(false); }
  } done{playing_};

  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_S16LE;
  sample_format.rate = kRate;
  sample_format.channels = 1;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(kRate * 2 * 100 / 1000);  // 100 ms of buffer
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  PulseStream stream(pa_simple_new(nullptr, "直播接收端", PA_STREAM_PLAYBACK, nullptr, "alarm", &sample_format, nullptr, &attr, &error),
                     pa_simple_free);
  if (!stream) {
    common::logger("receiver")->warn("报警声无法播放: {}", pa_strerror(error));
    return;
  }
  double t = 0;
  while (!stop_.load() && !silenced_.is_set() && t < max_s_) {
    auto samples = chunk(t);
    if (pa_simple_write(stream.get(), samples.data(), samples.size() * sizeof(std::int16_t), &error) < 0) {
      common::logger("receiver")->warn("报警声播放中断: {}", pa_strerror(error));
      return;
    }
    t += kChunkMs / 1000.0;
  }
}

}  // namespace receiver
