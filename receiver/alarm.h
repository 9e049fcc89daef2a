#pragma once
// The host's alarm sound: a generated two-tone beep played on the default sound output
// (alarm_output.h) by an owned thread, until `stop`, until the given event is set, or for at most `max_s` seconds.
//
// Threads: `start` and `stop` from any thread. `stop` never waits (it is called on the UI
// thread, and opening a sound stream may take a while): the sound ends within 50 ms of the
// stream running, and the thread is joined by the next `start` and by the destructor. Failure: without a sound server the alarm logs one
// warning and stays silent.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/event.h"

namespace receiver {

class Alarm {
 public:
  explicit Alarm(const common::Event& silenced, double max_s = 60) : silenced_(silenced), max_s_(max_s) {}
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Starts the sound, restarting it when it plays already.
  void start();
  void stop();
  bool playing() const { return playing_.load(); }

  // Runs on the alarm's thread each time the sound output was tried: empty text when it plays,
  // else why it cannot, in plain Chinese (the sound system's own reason goes to the log). Set
  // before the first `start`.
  std::function<void(const std::string& problem)> on_problem;

 private:
  void play();

  const common::Event& silenced_;
  const double max_s_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> playing_{false};
};

}  // namespace receiver
