// Stopping background work is once per process, so each case runs in a child process.

#include "common/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/event.h"
#include "common/timer.h"
#include "common/ui_call.h"

using namespace std::chrono_literals;

namespace {

// Ends the child with a status that names the first check that failed.
void check(bool ok, int code) {
  // `_Exit` runs no destructors or exit handlers, so the child ends at once even with tasks or
  // timers still pending. The codes start at 2, so a failed check never matches the expected
  // status 0.
  if (!ok) std::_Exit(code);
}

}  // namespace

class BackgroundStop : public testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for the child instead of carrying on from a
  // bare fork, which matters because the bodies start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BackgroundStop, WaitsForRunningTasksThenRunsNothingMore) {
  EXPECT_EXIT(
      {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto late = std::make_shared<common::Event>();
        auto started = std::make_shared<common::Event>();
        common::run_background([finished, started] {
          // Set before the sleep, so the stop below meets a task that is already running, not one
          // still queued.
          started->set();
          std::this_thread::sleep_for(200ms);
          finished->store(true);
        });
        check(started->wait_for(5s), 2);
        common::OneShotTimer timer(300ms, [late] { late->set(); });
        timer.start();
        check(common::stop_background_work(5s), 3);
        check(finished->load(), 4);
        check(common::background_stopped(), 5);
        common::run_background([late] { late->set(); });
        check(!late->wait_for(600ms), 6);  // neither the new task nor the timer ran
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The task may hold on for 10 s while the stop is given 100 ms: it must report false, and do so
// within 2 s.
TEST_F(BackgroundStop, IsBoundedByItsTimeOut) {
  EXPECT_EXIT(
      {
        auto release = std::make_shared<common::Event>();
        common::run_background([release] { release->wait_for(10s); });
        auto begun = std::chrono::steady_clock::now();
        check(!common::stop_background_work(100ms), 2);
        check(std::chrono::steady_clock::now() - begun < 2s, 3);
        release->set();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(UiTask, FailuresAreLoggedAndOwnerlessTasksDropped) {
  EXPECT_NO_THROW(common::run_ui_task([] { throw std::runtime_error("界面任务失败"); }));
  // An int is no `std::exception`, so a handler for that type alone would let it through.
  EXPECT_NO_THROW(common::run_ui_task([] { throw 42; }));
  struct Owner {
    int runs = 0;
  };
  auto owner = std::make_shared<Owner>();
  // The action takes its owner as an argument; capturing the shared pointer instead would keep the
  // owner alive and fail the expiry check below.
  auto task = common::owned_task(owner, [](Owner& o) { ++o.runs; });
  common::run_ui_task(task);
  EXPECT_EQ(owner->runs, 1);
  std::weak_ptr<Owner> watch = owner;
  owner.reset();
  EXPECT_TRUE(watch.expired()) << "a queued task must not keep its owner alive";
  EXPECT_NO_THROW(common::run_ui_task(task));
}
