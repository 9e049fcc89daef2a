/*
 * Plays the alarm into a private PulseAudio daemon and records its null sink's monitor, to prove
 * that a tone really sounds and that stop() or the silencing event ends it. The second test points
 * PULSE_SERVER at a socket that does not exist and expects one problem report and no playing. Both
 * steer the sound library through the process environment, so the variables have to be set before
 * an Alarm starts.
 */
#include "alarm.h"

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A private PulseAudio daemon with a null sink as the default output, for this process.
bool start_private_pulse() {
  std::string command = std::string("bash '") + RECEIVER_START_PULSE_SCRIPT + "' --watch " + std::to_string(::getpid());
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), &::pclose);
  if (!out) return false;
  std::map<std::string, std::string> vars;
  char line[4096];
  while (std::fgets(line, sizeof line, out.get()) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto eq = text.find('=');
    // Only lines of the form `export NAME=value` count. 7 is the length of "export ", so `export
    // PULSE_SERVER=unix:/x` gives the name PULSE_SERVER and the value unix:/x.
    if (text.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
    vars[text.substr(7, eq - 7)] = text.substr(eq + 1);
  }
  if (vars.count("PULSE_SERVER") == 0) return false;
  ::setenv("PULSE_SERVER", vars["PULSE_SERVER"].c_str(), 1);
  ::setenv("PULSE_COOKIE", vars["PULSE_COOKIE"].c_str(), 1);
  return true;
}

// The loudest sample on the default sink's monitor over `period`.
int loudest_on_monitor(std::chrono::milliseconds period) {
  pa_sample_spec sample_format{PA_SAMPLE_S16LE, 44100, 1};
  int error = 0;
  std::unique_ptr<pa_simple, void (*)(pa_simple*)> rec(
      pa_simple_new(nullptr, "alarm test", PA_STREAM_RECORD, "receiver_test_sink.monitor", "monitor", &sample_format, nullptr, nullptr, &error),
      &pa_simple_free);
  // A failed recording gives -1, which is below the callers' threshold of 1000 and so fails their
  // check.
  if (!rec) return -1;
  // One channel at 44100 samples a second: 600 ms gives 26460 samples, or 52920 bytes. The read
  // blocks until all of them have arrived.
  std::vector<std::int16_t> samples(static_cast<std::size_t>(44100 * period.count() / 1000));
  if (pa_simple_read(rec.get(), samples.data(), samples.size() * 2, &error) < 0) return -1;
  int loudest = 0;
  for (auto s : samples) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
  return loudest;
}

// Looks up to 100 times, 10 ms apart, so about one second at the longest. Needed because stop()
// returns without waiting for the sound to end.
bool becomes_silent(const receiver::Alarm& alarm) {
  for (int i = 0; i < 100 && alarm.playing(); ++i) std::this_thread::sleep_for(10ms);
  return !alarm.playing();
}

}  // namespace

TEST(Alarm, PlaysUntilStoppedOrSilenced) {
  ASSERT_TRUE(start_private_pulse());
  common::Event silenced;
  receiver::Alarm alarm(silenced);

  alarm.start();
  EXPECT_GT(loudest_on_monitor(600ms), 1000) << "the tone reaches the speaker";
  EXPECT_TRUE(alarm.playing());
  auto before = std::chrono::steady_clock::now();
  alarm.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms) << "stop never waits";
  EXPECT_TRUE(becomes_silent(alarm));

  alarm.start();
  EXPECT_GT(loudest_on_monitor(600ms), 1000);
  EXPECT_TRUE(alarm.playing());
  silenced.set();  // the host's `_alert_stop`
  EXPECT_TRUE(becomes_silent(alarm));
}

TEST(Alarm, WithoutASoundServerItStaysSilent) {
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old != nullptr ? old : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  common::Event silenced;
  receiver::Alarm alarm(silenced);
  std::mutex mutex;
  std::vector<std::string> problems;
  alarm.on_problem = [&](const std::string& problem) {
    std::lock_guard lock(mutex);
    problems.push_back(problem);
  };
  alarm.start();
  EXPECT_TRUE(becomes_silent(alarm));
  alarm.stop();
  {
    // The user is told in words of their own; the sound system's reason stays in the log.
    std::lock_guard lock(mutex);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].starts_with("报警声无法播放")) << problems[0];
    for (const char* english : {"PulseAudio", "Connection", "refused"}) EXPECT_EQ(problems[0].find(english), std::string::npos);
  }
  // An unset variable and an empty one are different things, so `old` decides between setting and
  // unsetting.
  if (old != nullptr) ::setenv("PULSE_SERVER", saved.c_str(), 1); else ::unsetenv("PULSE_SERVER");
}
