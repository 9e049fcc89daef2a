#pragma once
// Audio test helpers: a scripted capture layer (devices that come and go, recorders fed block by
// block by the test, reads that can be held, failures on request, counters of what the track
// asked for; thread-safe, shared by the test and the track's capture thread), a pull on an
// event loop as the stack does it, and a collector of the `webrtc_remote` warnings.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "webrtc_remote/audio_capture.h"
#include "audio_track.h"
#include "common/logging.h"

namespace audio_test {

class FakeAudioLayer : public webrtc_remote::AudioCaptureLayer,
                       public std::enable_shared_from_this<FakeAudioLayer> {
 public:
  // --- set-up by the test -------------------------------------------------------------------
  void set_speaker(std::optional<webrtc_remote::AudioEndpoint> speaker) {
    std::lock_guard lock(mutex_);
    speaker_ = std::move(speaker);
  }
  void set_endpoints(std::vector<webrtc_remote::AudioEndpoint> endpoints) {
    std::lock_guard lock(mutex_);
    endpoints_ = std::move(endpoints);
  }
  void set_microphone(std::optional<webrtc_remote::AudioEndpoint> microphone) {
    std::lock_guard lock(mutex_);
    microphone_ = std::move(microphone);
  }
  // `open_recorder` throws this text while it is not empty.
  void set_open_failure(std::string text) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(text);
  }
  // A working default speaker with its loopback endpoint, and a default microphone.
  void set_working_devices() {
    set_speaker(webrtc_remote::AudioEndpoint{"spk", "Speakers", false, "spk"});
    set_endpoints({webrtc_remote::AudioEndpoint{"mic", "Microphone", false, "mic"},
                   webrtc_remote::AudioEndpoint{"spk", "Speakers", true, "spk.monitor"}});
    set_microphone(webrtc_remote::AudioEndpoint{"mic", "Microphone", false, "mic"});
  }

  // Queues interleaved samples that the next read gives.
  void feed(std::vector<float> samples) {
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(samples));
    }
    cv_.notify_all();
  }
  // While held, a read that has data waits before giving it.
  void hold_reads(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  // How long a read with nothing to give waits before it gives nothing.
  void set_empty_read_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    empty_wait_ = wait;
  }

  // --- what the track did -------------------------------------------------------------------
  std::atomic<int> device_lookups{0};  // default_speaker + default_microphone calls
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> reads_started{0};
  std::atomic<int> blocks_given{0};
  std::atomic<int> waiting_reads{0};  // reads that hold a block while `hold_reads` is on
  std::atomic<int> last_channels{0};
  std::atomic<int> last_rate{0};
  std::atomic<int> last_block{0};
  std::string last_address() const {
    std::lock_guard lock(mutex_);
    return last_address_;
  }

  // --- AudioCaptureLayer --------------------------------------------------------------------
  std::optional<webrtc_remote::AudioEndpoint> default_speaker() override {
    ++device_lookups;
    std::lock_guard lock(mutex_);
    return speaker_;
  }
  std::vector<webrtc_remote::AudioEndpoint> capture_endpoints(bool include_loopback) override {
    std::lock_guard lock(mutex_);
    std::vector<webrtc_remote::AudioEndpoint> out;
    for (const auto& e : endpoints_) {
      if (include_loopback || !e.loopback) out.push_back(e);
    }
    return out;
  }
  std::optional<webrtc_remote::AudioEndpoint> default_microphone() override {
    ++device_lookups;
    std::lock_guard lock(mutex_);
    return microphone_;
  }
  std::unique_ptr<webrtc_remote::AudioRecorder> open_recorder(const webrtc_remote::AudioEndpoint& endpoint,
                                                              int sample_rate, int channels,
                                                              int block_frames) override {
    {
      std::lock_guard lock(mutex_);
      if (!open_failure_.empty()) throw std::runtime_error(open_failure_);
      last_address_ = endpoint.address;
    }
    last_channels = channels;
    last_rate = sample_rate;
    last_block = block_frames;
    ++opens;
    return std::make_unique<Recorder>(shared_from_this(), channels);
  }

 private:
  class Recorder : public webrtc_remote::AudioRecorder {
   public:
    Recorder(std::shared_ptr<FakeAudioLayer> layer, int channels) : layer_(std::move(layer)), channels_(channels) {}
    ~Recorder() override { close(); }
    int channels() const noexcept override { return channels_; }
    std::optional<std::vector<float>> read(int) override { return layer_->take_block(); }
    void close() noexcept override {
      if (!closed_) {
        closed_ = true;
        ++layer_->closes;
      }
    }

   private:
    std::shared_ptr<FakeAudioLayer> layer_;
    int channels_;
    bool closed_ = false;
  };

  std::optional<std::vector<float>> take_block() {
    ++reads_started;
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, empty_wait_, [this] { return !blocks_.empty(); })) return std::nullopt;
    if (hold_) {
      ++waiting_reads;
      cv_.wait(lock, [this] { return !hold_; });
      --waiting_reads;
    }
    auto block = std::move(blocks_.front());
    blocks_.pop_front();
    ++blocks_given;
    return block;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<webrtc_remote::AudioEndpoint> speaker_;
  std::vector<webrtc_remote::AudioEndpoint> endpoints_;
  std::optional<webrtc_remote::AudioEndpoint> microphone_;
  std::string open_failure_;
  std::string last_address_;
  std::deque<std::vector<float>> blocks_;
  bool hold_ = false;
  std::chrono::milliseconds empty_wait_{5};
};

// `frames` frames of `channels` channels, every sample of channel c equal to values[c].
inline std::vector<float> constant_block(std::vector<float> values, int frames = 960) {
  std::vector<float> out;
  out.reserve(values.size() * static_cast<std::size_t>(frames));
  for (int f = 0; f < frames; ++f) out.insert(out.end(), values.begin(), values.end());
  return out;
}

// Collects the warnings of the `webrtc_remote` logger while it lives. Every logger writes
// through one shared distributing sink, whose sink list may change while others log.
class WarningLog {
 public:
  WarningLog() : sink_(std::make_shared<Sink>()) {
    auto logger = common::logger(common::kRemoteLogger);
    for (const auto& s : logger->sinks()) {
      if (auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(s)) {
        dist_ = dist;
        break;
      }
    }
    if (dist_) dist_->add_sink(sink_);
  }
  ~WarningLog() {
    if (dist_) dist_->remove_sink(sink_);
  }
  WarningLog(const WarningLog&) = delete;
  WarningLog& operator=(const WarningLog&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() const {
      std::lock_guard lock(lines_mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (msg.level != spdlog::level::warn || msg.logger_name != common::kRemoteLogger) return;
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

   private:
    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
};

// Pulls one frame the way the stack does: `recv` awaited on an event loop.
inline webrtc_remote::rtc::AudioFrame pull(asio::io_context& io, webrtc_remote::CaptureAudioTrack& track) {
  auto future = asio::co_spawn(io, track.recv(), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

inline std::vector<std::int16_t> samples_of(const webrtc_remote::rtc::AudioFrame& frame) {
  std::vector<std::int16_t> out(frame.data.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(frame.data[2 * i] | (frame.data[2 * i + 1] << 8));
  }
  return out;
}

inline bool is_silent(const webrtc_remote::rtc::AudioFrame& frame) {
  for (auto b : frame.data) {
    if (b != 0) return false;
  }
  return true;
}

// Waits up to `limit` for `cond`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace audio_test
