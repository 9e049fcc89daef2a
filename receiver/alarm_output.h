#pragma once
// The alarm's sound output: one playback stream of signed 16-bit mono samples on the default
// output device (PulseAudio on Linux, the waveOut device on Windows; platform/<os>/alarm_output.cpp).
//
// Threads: a stream is used by one thread at a time (the alarm's own thread). Ownership: the
// stream releases its device in the destructor. Failure: `open_alarm_output` and `write` throw
// std::runtime_error with the sound system's reason.

#include <cstdint>
#include <memory>
#include <vector>

namespace receiver {

class AlarmOutput {
 public:
  virtual ~AlarmOutput() = default;
  // Queues the samples for playing; blocks while the device holds `buffer_ms` already.
  virtual void write(const std::vector<std::int16_t>& samples) = 0;
};

// A stream at `sample_rate` with about `buffer_ms` of device buffer.
std::unique_ptr<AlarmOutput> open_alarm_output(int sample_rate, int buffer_ms);

}  // namespace receiver
