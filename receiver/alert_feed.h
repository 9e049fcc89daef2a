#pragma once
// The host's connection to the push server's alert feed: one owned thread long-polls
// GET /alert/poll of the configured room and hands every alert, in id order and once, to
// `deliver`. With further servers of the same rooms (`alt_servers`), a poll that cannot reach its
// server goes on at once with the next one, in the order the note's requests use
// (push_client::ServerMemory); their alert ids are the same, so nothing is shown twice or missed. After a failure it pauses (0.5, 1, 2, then 3 seconds), so it is back within a few
// seconds of the server's return, reconnects and says so in the log. The first poll after
// (re)connecting asks without waiting, so the connection state is known at once. A server that
// refuses the room or its token (401, 403) is not asked again every few seconds: the feed waits
// for new settings (`settings_changed`), or asks again after `refused_retry` in case the room was
// set up on the server meanwhile.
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
#include <vector>

#include "common/lenient.h"
#include "push_client/client.h"

namespace receiver {

struct FeedSettings {
  std::string server;  // base address, no trailing "/"
  std::string topic;
  std::string token;
  // Servers of the same rooms, tried in order when `server` cannot be reached.
  std::vector<std::string> alt_servers{};
};

// The state of the alert channel, as the window and the tray show it.
// `connecting`: configured, the first attempt (after the start or new settings) is under way.
// `unreachable`: no attempt since the start or new settings reached the server; it is retried.
// `reconnecting`: the connection was lost after it had worked; it is retried.
// `refused`: the server refused the room or its token.
enum class FeedState { not_configured, connecting, connected, unreachable, reconnecting, refused };

struct FeedStatus {
  FeedState state = FeedState::not_configured;
  // Reconnecting: when the connection was lost.
  std::chrono::system_clock::time_point since{};
  // Unreachable, reconnecting, refused: what went wrong, in plain Chinese.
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
  // Ends a pause at once; any thread.
  void wake();
  // New cloud settings were saved: a poll in progress (with the old room or token) is ended and
  // the feed starts again with the new settings as after a start; any thread.
  void settings_changed();

  // Runs on every change of state; set before `start`.
  StateFn on_state;

  // Seconds the server may hold one poll (at most 25 on the server).
  int wait_s = 25;
  // After a refused room or token, the feed asks again after this long unless new settings come.
  std::chrono::milliseconds refused_retry{std::chrono::minutes(5)};

 private:
  void run();
  // One poll that the server may hold `wait` seconds, on the first of `servers` that can be
  // reached; gives false when stopping or when new settings ended it. Throws Refusal or
  // std::runtime_error with a plain Chinese text on a failure (none reached: the last one's).
  bool poll_once(const FeedSettings& settings, const std::vector<std::string>& servers, int wait);
  // Waits up to `seconds` (or until `wake`); gives false when stopping.
  bool pause(double seconds);
  void report(FeedStatus status);
  bool have_state_ = false;
  FeedState last_state_ = FeedState::not_configured;

  SettingsFn settings_;
  DeliverFn deliver_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> restart_{false};     // new settings: the poll in progress ends
  std::atomic<bool> interrupt_{false};   // stopping_ or restart_: ends the request in progress
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;  // under mutex_
  std::thread thread_;
  bool have_since_ = false;
  long long since_ = 0;
  push_client::ServerMemory server_memory_;  // feed thread
  std::string serving_;                      // the server that answered last (feed thread)
};

}  // namespace receiver
