/*
 * Checks one-shot timers, events, background tasks and the conversion of seconds to milliseconds.
 * Callbacks run on other threads, so they share events and counters through shared pointers, and
 * the tests wait on an event with a generous bound instead of sleeping for a guessed time. Where
 * nothing may happen, the wait must run out.
 */
#include "common/timer.h"

#include <limits>

#include "common/background.h"
#include "common/duration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "common/event.h"

using namespace std::chrono_literals;

TEST(OneShotTimer, FiresOnceAfterItsDelay) {
  auto fired = std::make_shared<common::Event>();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto started = std::chrono::steady_clock::now();
  common::OneShotTimer timer(50ms, [fired, count] {
    ++*count;
    fired->set();
  });
  timer.start();
  // A second start must not schedule a second run; the later sleep outlasts the 50 ms delay so
  // that an extra run would show in the count.
  timer.start();
  ASSERT_TRUE(fired->wait_for(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count->load(), 1);
  EXPECT_TRUE(timer.fired());
  // Cancelling reports whether it prevented the run, so it is false once the timer has fired.
  EXPECT_FALSE(timer.cancel());
}

TEST(OneShotTimer, CancelledTimerNeverFires) {
  auto fired = std::make_shared<common::Event>();
  common::OneShotTimer timer(30ms, [fired] { fired->set(); });
  timer.start();
  EXPECT_TRUE(timer.cancel());
  EXPECT_FALSE(fired->wait_for(150ms));
  EXPECT_FALSE(timer.fired());
}

TEST(OneShotTimer, EarlierTimerIsNotHeldUpByALaterOne) {
  auto early = std::make_shared<common::Event>();
  // Started first with a far deadline: if timers were served in order of starting, the 20 ms one
  // would miss its 2 s bound.
  common::OneShotTimer late(10s, [] {});
  late.start();
  common::OneShotTimer soon(20ms, [early] { early->set(); });
  soon.start();
  EXPECT_TRUE(early->wait_for(2s));
  late.cancel();
}

TEST(OneShotTimer, DroppedHandleStillFires) {
  auto fired = std::make_shared<common::Event>();
  { common::OneShotTimer(10ms, [fired] { fired->set(); }).start(); }
  EXPECT_TRUE(fired->wait_for(2s));
}

TEST(Event, SetClearAndWait) {
  common::Event event;
  EXPECT_FALSE(event.wait_for(10ms));
  std::thread setter([&event] {
    std::this_thread::sleep_for(20ms);
    event.set();
  });
  EXPECT_TRUE(event.wait_for(5s));
  setter.join();
  EXPECT_TRUE(event.is_set());
  event.clear();
  EXPECT_FALSE(event.is_set());
}

TEST(RunBackground, ExceptionsStayInTheTask) {
  auto done = std::make_shared<common::Event>();
  common::run_background([] { throw std::runtime_error("boom"); });
  // Shows that the throw before it did not stop later tasks from running.
  common::run_background([done] { done->set(); });
  EXPECT_TRUE(done->wait_for(2s));
}

TEST(RunBackground, KeepsItsTargetAlive) {
  struct Target {
    std::shared_ptr<common::Event> gone = std::make_shared<common::Event>();
    ~Target() { gone->set(); }
  };
  auto release = std::make_shared<common::Event>();
  auto target = std::make_shared<Target>();
  // Copied out because `target` is reset below, and the event must outlive the object whose
  // destructor sets it.
  auto gone = target->gone;
  common::run_background(target, [release](Target&) { release->wait_for(5s); });
  target.reset();
  EXPECT_FALSE(gone->wait_for(50ms)) << "destroyed while the task still runs";
  release->set();
  EXPECT_TRUE(gone->wait_for(5s));
}

TEST(OneShotTimer, CancelReleasesTheActionAtOnce) {
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  common::OneShotTimer timer(10s, [captured] {});
  // Leaves the copy inside the timer's action as the only owner, so `watch` tells exactly when
  // that action is destroyed.
  captured.reset();
  timer.start();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(timer.cancel());
  EXPECT_TRUE(watch.expired()) << "the cancelled action is still held until its deadline";
}

TEST(OneShotTimer, HugeDelaysSaturateInsteadOfFiringAtOnce) {
  auto fired = std::make_shared<common::Event>();
  // Adding this delay to the current time would overflow and could give a deadline in the past,
  // which would fire at once.
  common::OneShotTimer timer(std::chrono::milliseconds::max(), [fired] { fired->set(); });
  timer.start();
  common::OneShotTimer seconds_timer(common::seconds_to_ms(std::numeric_limits<std::int64_t>::max()),
                                     [fired] { fired->set(); });
  seconds_timer.start();
  EXPECT_FALSE(fired->wait_for(200ms));
  timer.cancel();
  seconds_timer.cancel();
}

TEST(Event, LongestWaitDoesNotReturnAtOnce) {
  common::Event event;
  std::thread setter([&event] {
    std::this_thread::sleep_for(100ms);
    event.set();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(event.wait_for(std::chrono::milliseconds::max()));
  // The setter waits 100 ms; asking for 90 leaves some slack for timing and still catches a wait
  // that returns at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
  setter.join();
}

TEST(Duration, SecondsSaturate) {
  using std::chrono::milliseconds;
  const std::pair<std::int64_t, milliseconds> cases[] = {
      {-5, milliseconds(0)},
      {0, milliseconds(0)},
      {3, milliseconds(3000)},
      {86400, milliseconds(86400000)},
      {std::numeric_limits<std::int64_t>::max(), common::kLongestWait},
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(common::seconds_to_ms(seconds), expected) << seconds;
  // The second argument is an upper bound: ten days are cut to 24 hours.
  EXPECT_EQ(common::seconds_to_ms(10LL * 86400, std::chrono::hours(24)), std::chrono::hours(24));
}
