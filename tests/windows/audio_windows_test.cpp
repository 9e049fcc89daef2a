// The WASAPI capture layer on this machine's sound devices. Under wine these are the sound
// server's: scripts/test_windows.sh starts a private PulseAudio daemon whose default source plays
// a 440 Hz sine at half scale (tests/support/start_pulse.sh --mic); without a sound server the
// microphone case is skipped.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "webrtc_remote/audio_capture.h"

namespace {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Reads `frames` frames of sound, skipping the silence before the device's first data.
std::vector<float> record(webrtc_remote::AudioRecorder& recorder, int frames) {
  std::vector<float> out;
  for (int attempt = 0; attempt < 100 && static_cast<int>(out.size()) < frames * recorder.channels(); ++attempt) {
    auto block = recorder.read(480);
    if (!block) continue;
    const bool silent = std::all_of(block->begin(), block->end(), [](float s) { return s == 0.0f; });
    if (out.empty() && silent) continue;
    out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

}  // namespace

TEST(WindowsAudio, MicrophoneRecordsTheToneAtItsLevel) {
  auto layer = webrtc_remote::system_audio_capture_layer();
  auto com = layer->prepare_thread();
  const auto microphone = layer->default_microphone();
  if (!microphone) {
    GTEST_SKIP() << "no capture device on this machine: under wine it needs a sound server (scripts/test_windows.sh "
                    "starts one with a 440 Hz microphone)";
  }
  EXPECT_FALSE(microphone->loopback);
  EXPECT_FALSE(microphone->id.empty());
  const auto listed = layer->capture_endpoints(false);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& e) { return e.id == microphone->id; }));

  auto recorder = layer->open_recorder(*microphone, 48000, 1, 480);
  ASSERT_EQ(recorder->channels(), 1);
  const auto samples = record(*recorder, 24000);  // half a second
  ASSERT_GE(samples.size(), 24000u) << "the microphone gave no sound";

  // Level and pitch of the tone: peak and RMS of a half-scale sine, 440 crossings upwards a second.
  float peak = 0;
  double square = 0;
  int rising = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    peak = std::max(peak, std::abs(samples[i]));
    square += static_cast<double>(samples[i]) * samples[i];
    if (i > 0 && samples[i - 1] < 0.0f && samples[i] >= 0.0f) ++rising;
  }
  const double rms = std::sqrt(square / static_cast<double>(samples.size()));
  const double hz = rising * 48000.0 / static_cast<double>(samples.size());
  EXPECT_NEAR(peak, 0.5, 0.05);
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.04);
  EXPECT_NEAR(hz, 440.0, 10.0);
  recorder->close();
  recorder->close();
  EXPECT_THROW(recorder->read(480), std::runtime_error);
}

TEST(WindowsAudio, UnknownEndpointIsAReadableFailure) {
  auto layer = webrtc_remote::system_audio_capture_layer();
  auto com = layer->prepare_thread();
  try {
    layer->open_recorder(webrtc_remote::AudioEndpoint{"{0.0.1.00000000}.{no-such-device}", "x", false, ""}, 48000, 1, 480);
    FAIL() << "an unknown endpoint opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("WASAPI: opening the endpoint failed (0x", 0), 0u) << e.what();
  }
  EXPECT_THROW(layer->open_recorder(webrtc_remote::AudioEndpoint{}, 0, 1, 480), std::runtime_error);
}

TEST(WindowsAudio, SpeakerLoopback) {
  if (under_wine()) {
    GTEST_SKIP() << "speaker loopback is not available under wine (no loopback capture of a render endpoint); "
                    "to be checked on Windows, see docs/windows.md";
  }
  auto layer = webrtc_remote::system_audio_capture_layer();
  auto com = layer->prepare_thread();
  const auto speaker = layer->default_speaker();
  if (!speaker) GTEST_SKIP() << "no speaker on this machine";
  const auto endpoints = layer->capture_endpoints(true);
  const auto loopback = std::find_if(endpoints.begin(), endpoints.end(),
                                     [&](const auto& e) { return e.loopback && e.id == speaker->id; });
  ASSERT_NE(loopback, endpoints.end());
  EXPECT_EQ(loopback->name, speaker->name);
  // Nothing plays: the loopback gives silence or no data, never a failure.
  auto recorder = layer->open_recorder(*loopback, 48000, 2, 480);
  for (int i = 0; i < 4; ++i) {
    const auto block = recorder->read(480);
    if (block) {
      EXPECT_EQ(block->size(), 960u);
    }
  }
}
