#pragma once
// The host's connection to the push server's alert feed: one owned thread long-polls
// GET /alert/poll of the configured room and hands every alert, in id order and once, to
// `deliver`. After a failure it pauses (1, 2, 5, then 10 seconds), reconnects and says so in
// the log.
//
// Threads: `deliver` and `settings` run on the feed thread. `start` and `stop` belong to the
// owner; `stop` (also run by the destructor) interrupts a poll in progress and joins the
// thread. The room token never reaches the log.

#include <atomic>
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

class AlertFeed {
 public:
  using SettingsFn = std::function<FeedSettings()>;
  using DeliverFn = std::function<void(const common::Json& alert)>;

  AlertFeed(SettingsFn settings, DeliverFn deliver);
  ~AlertFeed();
  AlertFeed(const AlertFeed&) = delete;
  AlertFeed& operator=(const AlertFeed&) = delete;

  void start();
  void stop();

  // Seconds the server may hold one poll (at most 25 on the server).
  int wait_s = 25;

 private:
  void run();
  // One poll; gives false when stopping. Throws std::runtime_error on a failure.
  bool poll_once(const FeedSettings& settings);
  // Waits up to `seconds`; gives false when stopping.
  bool pause(double seconds);

  SettingsFn settings_;
  DeliverFn deliver_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool have_since_ = false;
  long long since_ = 0;
};

}  // namespace receiver
