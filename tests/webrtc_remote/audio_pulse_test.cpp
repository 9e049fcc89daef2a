// The PulseAudio capture layer and the audio tracks on a real sound server: each test starts
// its own private daemon (tests/support/start_pulse.sh) with a null sink as the default speaker,
// plays a tone into it and captures it through the sink's monitor; with a sine source as the
// default microphone for the microphone track. The daemon is killed and restarted to check
// that a vanished server only sets `error` and is followed by a new attempt.

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "audio_fake_layer.h"
#include "audio_track.h"

namespace {

using namespace std::chrono_literals;
using audio_test::eventually;
using audio_test::pull;
using audio_test::samples_of;
using audio_test::WarningLog;
using webrtc_remote::CaptureAudioTrack;
using webrtc_remote::MicrophoneAudioTrack;
using webrtc_remote::SystemAudioTrack;

// A private PulseAudio daemon; the client variables point this process at it.
class PulseDaemon {
 public:
  explicit PulseDaemon(bool microphone) : microphone_(microphone) { start(""); }
  ~PulseDaemon() {
    kill_now();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool running() const { return pid_ > 0; }

  // The server vanishes at once, as after a crash.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    for (int i = 0; i < 200 && alive(pid_); ++i) std::this_thread::sleep_for(10ms);
    pid_ = -1;
  }

  // A new daemon on the same socket path.
  void restart() { start(dir_); }

 private:
  // Running, and no zombie: the daemon is not our child, so its reaper may be slow.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
  }

  void start(const std::string& dir) {
    std::string command = std::string("bash '") + RECEIVER_START_PULSE_SCRIPT + "' --watch " + std::to_string(::getpid());
    if (microphone_) command += " --mic";
    if (!dir.empty()) command += " --dir '" + dir + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), &::pclose);
    if (!out) return;
    std::map<std::string, std::string> vars;
    char line[4096];
    while (std::fgets(line, sizeof line, out.get()) != nullptr) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      const std::string prefix = "export ";
      const auto eq = text.find('=');
      if (text.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
      vars[text.substr(prefix.size(), eq - prefix.size())] = text.substr(eq + 1);  // plain paths: no quoting
    }
    if (vars.count("PULSE_SERVER") == 0 || vars.count("PULSE_PID") == 0) return;
    ::setenv("PULSE_SERVER", vars["PULSE_SERVER"].c_str(), 1);
    ::setenv("PULSE_COOKIE", vars["PULSE_COOKIE"].c_str(), 1);
    pid_ = std::stoi(vars["PULSE_PID"]);
    dir_ = vars["PULSE_DIR"];
  }

  bool microphone_;
  pid_t pid_ = -1;
  std::string dir_;
};

// Plays a 440 Hz tone into the default sink until it goes or the server fails.
class TonePlayer {
 public:
  TonePlayer() : thread_([this] { run(); }) {}
  ~TonePlayer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, 48000, 2};
    int error = 0;
    // A short buffer, so that the tone reaches the sink at once rather than after seconds.
    const auto bytes = static_cast<std::uint32_t>(4 * 960 * 2 * sizeof(float));
    const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), bytes, bytes, static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1)};
    std::unique_ptr<pa_simple, void (*)(pa_simple*)> player(
        pa_simple_new(nullptr, "receiver test tone", PA_STREAM_PLAYBACK, nullptr, "tone", &sample_format, nullptr, &attr,
                      &error),
        &pa_simple_free);
    if (!player) return;
    std::vector<float> chunk(960 * 2);
    long n = 0;
    while (!stop_) {
      for (std::size_t i = 0; i < chunk.size(); i += 2, ++n) {
        chunk[i] = chunk[i + 1] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n) / 48000.0));
      }
      if (pa_simple_write(player.get(), chunk.data(), chunk.size() * sizeof(float), &error) < 0) return;
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pulls frames (at most `limit` of them, 20 ms each) until one carries sound.
bool hears_sound(CaptureAudioTrack& track, int limit = 200) {
  asio::io_context io;
  for (int i = 0; i < limit; ++i) {
    int peak = 0;
    for (auto s : samples_of(pull(io, track))) peak = std::max(peak, std::abs(static_cast<int>(s)));
    if (peak > 3000) return true;
  }
  return false;
}

TEST(PulseAudioLayer, DefaultSinkIsTheSpeakerAndItsMonitorTheLoopback) {
  PulseDaemon daemon(false);
  ASSERT_TRUE(daemon.running());
  auto layer = webrtc_remote::system_audio_capture_layer();

  const auto speaker = layer->default_speaker();
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->id, "receiver_test_sink");
  EXPECT_EQ(speaker->name, "Receiver_Test_Speaker");
  EXPECT_FALSE(speaker->loopback);

  const auto with_loopback = layer->capture_endpoints(true);
  ASSERT_EQ(with_loopback.size(), 1u);
  EXPECT_TRUE(with_loopback[0].loopback);
  EXPECT_EQ(with_loopback[0].id, speaker->id);
  EXPECT_EQ(with_loopback[0].name, speaker->name);
  EXPECT_EQ(with_loopback[0].address, "receiver_test_sink.monitor");
  EXPECT_TRUE(layer->capture_endpoints(false).empty());

  // The server's default source is the monitor here: that is no microphone.
  EXPECT_FALSE(layer->default_microphone());
  EXPECT_EQ(webrtc_remote::choose_system_loopback(*layer).address, "receiver_test_sink.monitor");
}

TEST(PulseAudioLayer, DefaultSourceIsTheMicrophone) {
  PulseDaemon daemon(true);
  ASSERT_TRUE(daemon.running());
  auto layer = webrtc_remote::system_audio_capture_layer();
  const auto microphone = layer->default_microphone();
  ASSERT_TRUE(microphone);
  EXPECT_EQ(microphone->id, "receiver_test_mic");
  EXPECT_FALSE(microphone->loopback);

  auto recorder = layer->open_recorder(*microphone, 48000, 1, 960);
  std::optional<std::vector<float>> block;
  ASSERT_TRUE(eventually([&] { return (block = recorder->read(960)).has_value(); }));
  EXPECT_EQ(block->size(), 960u);
  float peak = 0;
  for (float s : *block) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.1f);
  EXPECT_LE(peak, 1.0f);
}

TEST(PulseAudioLayer, NoServerIsAFailureNotAHang) {
  PulseDaemon daemon(false);
  daemon.kill_now();
  auto layer = webrtc_remote::system_audio_capture_layer();
  EXPECT_THROW(layer->default_speaker(), std::runtime_error);
  EXPECT_THROW(layer->open_recorder(webrtc_remote::AudioEndpoint{"x", "x", true, "x.monitor"}, 48000, 2, 960),
               std::runtime_error);
  // The text reaches the viewer's sound button: plain words, not the sound server's.
  try {
    layer->default_speaker();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "声音服务没有运行或无法连接");
  }
}

TEST(PulseAudioTracks, SystemSoundIsCapturedFromTheSpeakerLoopback) {
  PulseDaemon daemon(false);
  ASSERT_TRUE(daemon.running());
  auto track = std::make_shared<SystemAudioTrack>();
  TonePlayer tone;
  EXPECT_FALSE(hears_sound(*track, 20)) << "disabled: silence";
  track->set_enabled(true);
  EXPECT_TRUE(hears_sound(*track));
  EXPECT_EQ(track->error(), "");
  track->close();
}

TEST(PulseAudioTracks, MicrophoneIsCapturedFromTheDefaultSource) {
  PulseDaemon daemon(true);
  ASSERT_TRUE(daemon.running());
  auto track = std::make_shared<MicrophoneAudioTrack>();
  track->set_enabled(true);
  EXPECT_TRUE(hears_sound(*track));
  EXPECT_EQ(track->error(), "");
  track->close();
}

TEST(PulseAudioTracks, AMonitorIsNoMicrophone) {
  PulseDaemon daemon(false);
  ASSERT_TRUE(daemon.running());
  auto track = std::make_shared<MicrophoneAudioTrack>();
  TonePlayer tone;
  track->set_enabled(true);
  EXPECT_TRUE(eventually([&] { return track->error() == "麦克风声音采集失败: 未找到默认麦克风"; }));
  EXPECT_FALSE(hears_sound(*track, 20));
  track->close();
}

TEST(PulseAudioTracks, VanishedServerSetsTheErrorAndCaptureResumesAfterIt) {
  for (const bool system : {true, false}) {
    SCOPED_TRACE(system ? "system sound" : "microphone");
    auto daemon = std::make_unique<PulseDaemon>(!system);
    ASSERT_TRUE(daemon->running());
    WarningLog log;
    std::shared_ptr<CaptureAudioTrack> track;
    if (system) {
      track = std::make_shared<SystemAudioTrack>();
    } else {
      track = std::make_shared<MicrophoneAudioTrack>();
    }
    const std::string prefix = system ? "系统声音采集失败: " : "麦克风声音采集失败: ";
    {
      TonePlayer tone;
      track->set_enabled(true);
      ASSERT_TRUE(hears_sound(*track));
      daemon->kill_now();
    }
    ASSERT_TRUE(eventually([&] { return track->error().rfind(prefix, 0) == 0; })) << track->error();
    EXPECT_GT(track->error().size(), prefix.size()) << "the failure's own text follows";
    // Attempts go on without the server; frames go on as silence.
    asio::io_context io;
    for (int i = 0; i < 60; ++i) (void)pull(io, *track);
    const auto warnings = log.lines();
    for (const auto& w : warnings) EXPECT_EQ(w.rfind(prefix, 0), 0u) << w;
    if (system) {
      EXPECT_GE(warnings.size(), 2u) << "a warning at every attempt";
    } else {
      EXPECT_EQ(warnings.size(), 1u) << "one warning per 10 s";
    }

    daemon->restart();
    ASSERT_TRUE(daemon->running());
    TonePlayer tone;
    EXPECT_TRUE(eventually([&] { return track->error().empty(); }, 5s)) << "a recorder opened again";
    EXPECT_TRUE(hears_sound(*track));
    const auto start = std::chrono::steady_clock::now();
    track->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1100ms);
  }
}

}  // namespace
