/*
 * Plays mono 16-bit samples through PulseAudio's simple API. open_alarm_output connects a playback
 * stream and hands it to a PulseOutput, which owns it from then on. A write blocks until the
 * server has taken the samples, so the caller is paced by the buffer. Failing to connect or to
 * write throws with PulseAudio's own text.
 */
#include "alarm_output.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <stdexcept>

namespace receiver {
namespace {

using PulseStream = std::unique_ptr<pa_simple, decltype(&pa_simple_free)>;

class PulseOutput : public AlarmOutput {
 public:
  explicit PulseOutput(PulseStream stream) : stream_(std::move(stream)) {}

  void write(const std::vector<std::int16_t>& samples) override {
    int error = 0;
    if (pa_simple_write(stream_.get(), samples.data(), samples.size() * sizeof(std::int16_t), &error) < 0)
      throw std::runtime_error(pa_strerror(error));
  }

 private:
  PulseStream stream_;
};

}  // namespace

std::unique_ptr<AlarmOutput> open_alarm_output(int sample_rate, int buffer_ms) {
  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_S16LE;
  sample_format.rate = static_cast<std::uint32_t>(sample_rate);
  sample_format.channels = 1;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Target fill in bytes, at two bytes per sample: 16000 Hz and 200 ms give 16000 * 2 * 200 / 1000
  // = 6400.
  attr.tlength = static_cast<std::uint32_t>(sample_rate * 2 * buffer_ms / 1000);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  PulseStream stream(pa_simple_new(nullptr, "直播接收端", PA_STREAM_PLAYBACK, nullptr, "alarm", &sample_format, nullptr, &attr, &error),
                     pa_simple_free);
  if (!stream) throw std::runtime_error(pa_strerror(error));
  return std::make_unique<PulseOutput>(std::move(stream));
}

}  // namespace receiver
