#include "common/timer.h"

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
  timer.start();
  ASSERT_TRUE(fired->wait_for(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count->load(), 1);
  EXPECT_TRUE(timer.fired());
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

TEST(RunDetached, ExceptionsStayInTheTask) {
  auto done = std::make_shared<common::Event>();
  common::run_detached([] { throw std::runtime_error("boom"); });
  common::run_detached([done] { done->set(); });
  EXPECT_TRUE(done->wait_for(2s));
}

TEST(RunDetached, KeepsItsTargetAlive) {
  struct Target {
    std::shared_ptr<common::Event> gone = std::make_shared<common::Event>();
    ~Target() { gone->set(); }
  };
  auto release = std::make_shared<common::Event>();
  auto target = std::make_shared<Target>();
  auto gone = target->gone;
  common::run_detached(target, [release](Target&) { release->wait_for(5s); });
  target.reset();
  EXPECT_FALSE(gone->wait_for(50ms)) << "destroyed while the task still runs";
  release->set();
  EXPECT_TRUE(gone->wait_for(5s));
}
