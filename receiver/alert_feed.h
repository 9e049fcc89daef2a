#pragma once
// The host's connection to the push server's alert feed: one owned thread long-polls
// GET /alert/poll of the configured room and hands every alert, in id order and once, to
// `deliver`. After a failure it pauses (0.5, 1, 2, then 3 seconds), so it is back within a few
// seconds of the server's return, reconnects and says so in the log. The first poll after
// (re)connecting asks without waiting, so the connection state is known at once.
//
// Threads: `deliver`, `settings` and `on_state` run on the feed thread. `start` and `stop` belong to the
// owner; `stop` (also run by the destructor) interrupts a poll in progress and joins the
// thread. The room token never reaches the log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/lenient.h"

namespace receiver {

struct FeedSettings {
  std::string server;  // base address, no trailing "/"
  std::string topic;
  std::string token;
};

// The state of the alert channel, as the window and the tray show it.
// `connecting`: configured, the first attempt (after the start or new settings) is under way.
enum class FeedState { not_configured, connecting, connected, reconnecting };

struct FeedStatus {
  FeedState state = FeedState::not_configured;
  // Reconnecting: when the connection was lost.
  std::chrono::system_clock::time_point since{};
  // Reconnecting: what went wrong, in plain Chinese.
  std::string problem;
};

class AlertFeed {
 public:
  using SettingsFn = std::function<FeedSettings()>;
  using DeliverFn = std::function<void(const common::Json& alert)>;
  using StateFn = std::function<void(const FeedStatus&)>;

  AlertFeed(SettingsFn settings, DeliverFn deliver);
  ~AlertFeed();
  AlertFeed(const AlertFeed&) = delete;
  AlertFeed& operator=(const AlertFeed&) = delete;

  void start();
  void stop();
  // Ends a pause at once (new settings were saved); any thread.
  void wake();

  // Runs on every change of state; set before `start`.
  StateFn on_state;

  // Seconds the server may hold one poll (at most 25 on the server).
  int wait_s = 25;

 private:
  void run();
  // One poll that the server may hold `wait` seconds; gives false when stopping. Throws
  // std::runtime_error with a plain Chinese text on a failure.
  bool poll_once(const FeedSettings& settings, int wait);
  // Waits up to `seconds` (or until `wake`); gives false when stopping.
  bool pause(double seconds);
  void report(FeedStatus status);
  bool have_state_ = false;
  FeedState last_state_ = FeedState::not_configured;

  SettingsFn settings_;
  DeliverFn deliver_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;  // under mutex_
  std::thread thread_;
  bool have_since_ = false;
  long long since_ = 0;
};

}  // namespace receiver
