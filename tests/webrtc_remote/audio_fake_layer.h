#pragma once
// A scripted audio capture layer for the audio track tests and benchmarks: devices that come
// and go, recorders fed block by block by the test, reads that can be held, failures on
// request, and counters of what the track asked for. Thread-safe; shared by the test and the
// track's capture thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_capture.h"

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

}  // namespace audio_test
