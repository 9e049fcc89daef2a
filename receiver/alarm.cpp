/*
 * Plays a generated beep pattern on a thread of its own, feeding the output one short chunk at a
 * time. `start` ends and joins an earlier thread before it launches the next, while `stop` only
 * raises a flag that `play` reads between chunks. The same loop also watches the silencing event
 * and the time limit.
 */
#include "alarm.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <numbers>
#include <vector>

#include "alarm_output.h"
#include "common/logging.h"

namespace receiver {
namespace {

constexpr int kRate = 44100;
constexpr int kChunkMs = 50;  // how quickly a stop is heard
constexpr int kBufferMs = 100;

// One 50 ms chunk of the pattern at `t0` seconds: 880 Hz and 660 Hz beeps of 0.3 s with
// 0.2 s pauses.
std::vector<std::int16_t> chunk(double t0) {
  // 44100 * 50 / 1000 gives 2205 samples per chunk.
  std::vector<std::int16_t> samples(kRate * kChunkMs / 1000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The sine runs on the pattern's time, not the chunk's, so the wave continues unbroken from
    // one chunk to the next.
    double t = t0 + static_cast<double>(i) / kRate;
    double phase = std::fmod(t, 1.0);
    double freq = phase < 0.5 ? 880 : 660;
    // At t = 0.6 the phase is 0.6, which picks 660 Hz, and 0.6 mod 0.5 = 0.1 is below 0.3, so it
    // sounds; at t = 0.4 it is silent.
    bool on = std::fmod(phase, 0.5) < 0.3;
    samples[i] = on ? static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * freq * t)) : 0;
  }
  return samples;
}

}  // namespace

void Alarm::start() {
  std::lock_guard lock(mutex_);
  stop_.store(true);
  // The old thread clears `playing_` as it ends, so it must be joined before the flag is set for
  // the new one.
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
  // Clears `playing_` on each way out of `play`, early returns included.
  struct Done {
    std::atomic<bool>& playing;
    ~Done() { playing.store(false); }
  } done{playing_};

  auto tell = [this](const std::string& problem) {
    if (!on_problem) return;
    try {
      on_problem(problem);
    } catch (...) {
      common::log_current_exception("receiver", "showing the alarm's state");
    }
  };
  std::unique_ptr<AlarmOutput> output;
  try {
    output = open_alarm_output(kRate, kBufferMs);
  } catch (const std::exception& e) {
    common::logger("receiver")->warn("报警声无法播放: {}", e.what());
    tell("报警声无法播放：没有可用的声音输出（声音服务没有运行或没有输出设备），请检查电脑的声音设置。报警仍会弹窗提醒。");
    return;
  }
  tell("");
  double t = 0;
  while (!stop_.load() && !silenced_.is_set() && t < max_s_) {
    try {
      output->write(chunk(t));
    } catch (const std::exception& e) {
      common::logger("receiver")->warn("报警声播放中断: {}", e.what());
      tell("报警声播放中断：声音输出出了问题，请检查电脑的声音设置。");
      return;
    }
    t += kChunkMs / 1000.0;
  }
}

}  // namespace receiver
