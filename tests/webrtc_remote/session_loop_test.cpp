#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "webrtc_remote/media_track.h"
#include "rtc/session_loop.h"

namespace webrtc_remote::rtc {
namespace {

using namespace std::chrono_literals;

TEST(SessionLoop, CallSoonFromManyThreadsRunsOnLoopThreadInOrderPerThread) {
  SessionLoop loop("test");
  std::atomic<int> ran{0};
  std::atomic<int> off_thread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        loop.call_soon([&] {
          if (!loop.in_loop_thread()) ++off_thread;
          ++ran;
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(loop.run_sync([] {}));
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_EQ(off_thread.load(), 0);
  EXPECT_FALSE(loop.in_loop_thread());
}

TEST(SessionLoop, FailureInTaskDoesNotStopLoop) {
  SessionLoop loop("test");
  loop.call_soon([] { throw std::runtime_error("boom"); });
  loop.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("coroutine boom");
    co_return;
  }());
  std::atomic<bool> after{false};
  loop.call_soon([&] { after = true; });
  ASSERT_TRUE(loop.run_sync([] {}));
  EXPECT_TRUE(after.load());
  EXPECT_THROW(loop.run_sync([] { throw std::logic_error("to caller"); }), std::logic_error);
}

TEST(SessionLoop, StopDropsLaterWorkAndMayRunOnLoopThread) {
  auto loop = std::make_unique<SessionLoop>("test");
  std::promise<void> destroyed;
  std::promise<void> posted;
  auto posted_future = posted.get_future();
  // Destroying the loop from one of its own handlers must neither deadlock nor crash.
  loop->call_soon([&] {
    posted_future.wait();  // the poster is done with the object
    loop.reset();
    destroyed.set_value();
  });
  posted.set_value();
  ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);

  SessionLoop stopped("test");
  stopped.stop();
  std::atomic<bool> ran{false};
  stopped.call_soon([&] { ran = true; });
  EXPECT_FALSE(stopped.run_sync([&] { ran = true; }, 100ms));
  EXPECT_FALSE(ran.load());
}

class CountingVideoTrack : public VideoStreamTrack {
 public:
  asio::awaitable<VideoFrame> recv() override {
    const auto ts = co_await next_timestamp();
    VideoFrame frame;
    frame.pts = ts.pts;
    frame.time_base = ts.time_base;
    co_return frame;
  }
};

TEST(VideoStreamTrack, PacedTimestampsAndEndOfStream) {
  SessionLoop loop("test");
  auto track = std::make_shared<CountingVideoTrack>();
  EXPECT_EQ(track->kind(), "video");
  EXPECT_EQ(track->readyState(), "live");
  const auto started = std::chrono::steady_clock::now();
  auto pulls = asio::co_spawn(
      loop.get_executor(),
      [track]() -> asio::awaitable<std::vector<std::int64_t>> {
        std::vector<std::int64_t> pts;
        for (int i = 0; i < 4; ++i) {
          const auto frame = co_await track->recv();
          EXPECT_EQ(frame.time_base, VIDEO_TIME_BASE);
          pts.push_back(frame.pts);
        }
        co_return pts;
      },
      asio::use_future);
  ASSERT_EQ(pulls.wait_for(5s), std::future_status::ready);
  // One slot apart, unless the loop was held up past a slot (then slots are skipped).
  const auto pts = pulls.get();
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_EQ(pts[0], 0);
  for (std::size_t i = 1; i < pts.size(); ++i) {
    EXPECT_GE(pts[i] - pts[i - 1], VIDEO_TICKS_PER_FRAME);
    EXPECT_EQ(pts[i] % VIDEO_TICKS_PER_FRAME, 0);
  }
  // Three slots of 1/30 s after the first: the pulls cannot have finished sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 99ms);

  track->stop();
  track->stop();
  EXPECT_EQ(track->readyState(), "ended");
  auto after = asio::co_spawn(loop.get_executor(), track->recv(), asio::use_future);
  ASSERT_EQ(after.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(after.get(), MediaStreamError);
}

// A puller held up for 250 ms gets the slot due now, not the next of the missed ones, and is
// paced again from there.
TEST(VideoStreamTrack, ALatePullerSkipsTheMissedSlots) {
  SessionLoop loop("test");
  auto track = std::make_shared<CountingVideoTrack>();
  auto pulls = asio::co_spawn(
      loop.get_executor(),
      [track]() -> asio::awaitable<std::vector<std::int64_t>> {
        std::vector<std::int64_t> pts;
        pts.push_back((co_await track->recv()).pts);
        asio::steady_timer hold(co_await asio::this_coro::executor, 250ms);
        co_await hold.async_wait(asio::use_awaitable);
        for (int i = 0; i < 2; ++i) pts.push_back((co_await track->recv()).pts);
        co_return pts;
      },
      asio::use_future);
  ASSERT_EQ(pulls.wait_for(5s), std::future_status::ready);
  const auto pts = pulls.get();
  EXPECT_EQ(pts[0], 0);
  // At least 250 ms of slots (7 whole ones) have passed; a loaded machine may add more.
  EXPECT_GE(pts[1], 7 * VIDEO_TICKS_PER_FRAME);
  EXPECT_EQ(pts[1] % VIDEO_TICKS_PER_FRAME, 0);
  EXPECT_EQ(pts[2], pts[1] + VIDEO_TICKS_PER_FRAME);
}

}  // namespace
}  // namespace webrtc_remote::rtc
