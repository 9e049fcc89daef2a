/*
 * Runs receiver::AlertFeed against real push servers inside this process and checks which alerts
 * it delivers and which states it reports. A test gives the feed a callback for its settings and
 * one for alerts, posts alerts over HTTP and waits with a deadline for what comes out. Stopping a
 * server and starting another on the same port and data directory stands for a restart. The
 * callbacks store what they get under a mutex, because the test reads it while the feed is
 * running. Settings are changed by altering what the callback returns and then telling the feed.
 */
#include "alert_feed.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/json_text.h"
#include "common/logging.h"
#include "log_capture.h"
#include "push_server/server.h"
#include "test_support.h"

using common::Json;
using namespace std::chrono_literals;

namespace {

// The `receiver` log, registered before any thread logs to it.
const std::shared_ptr<CaptureSink> receiver_log = capture_logger("receiver");

// Port 0 lets the system pick a free port, which the caller reads back with port(). A restart
// passes that port and the same directory again, so the URL the feed holds stays valid and the
// stored alerts are still there.
std::unique_ptr<push_server::Server> start_server(int port, const std::filesystem::path& data) {
  push_server::Options o;
  o.rooms = {{"room", "secret-token"}};
  o.data_dir = data;
  auto server = std::make_unique<push_server::Server>(std::move(o));
  server->start("127.0.0.1", port);
  return server;
}

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, not the
// calling test, though the test still counts as failed.
void post_alert(int port, const std::string& machine) {
  httplib::Client cli("127.0.0.1", port);
  Json body = {{"topic", "room"}, {"token", "secret-token"}, {"machine", machine}, {"alert_key", "face_verify"},
               {"message", "请完成人脸验证"}, {"countdown", 30}};
  auto res = cli.Post("/alert", common::dump_compact(body), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

struct Received {
  std::mutex mutex;
  std::vector<std::string> machines;
  // An alert without a machine is kept as an empty string, so it still counts and shows up in the
  // final comparison.
  void add(const Json& alert) {
    std::lock_guard lock(mutex);
    machines.push_back(alert.value("machine", ""));
  }
  // Hands out a copy, so callers can compare it without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return machines;
  }
  // Returns once at least `n` alerts are in, so a surplus passes here; duplicates are caught by
  // comparing the whole list later. The lock is taken only for each look, which leaves the feed's
  // callback free to add between them.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (get().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

}  // namespace

TEST(AlertFeed, DeliversEveryAlertOnceAcrossACutPollAndSaysSoInTheLog) {
  // The captured log is shared by the tests of this process. Remembering its length lets the
  // checks below read only what was logged from here on.
  const std::size_t log_start = receiver_log->text().size();
  test_support::TempDir data;
  auto server = start_server(0, data.path());
  const int port = server->port();
  Received received;
  receiver::AlertFeed feed([port] { return receiver::FeedSettings{"http://127.0.0.1:" + std::to_string(port), "room", "secret-token"}; },
                           [&](const Json& alert) { received.add(alert); });
  feed.start();
  std::this_thread::sleep_for(300ms);  // the first poll is held by the server

  post_alert(port, "A");
  ASSERT_TRUE(received.wait_for_count(1));

  // The server goes away mid-poll and comes back with its data; alerts posted meanwhile (by a
  // detector talking to the restarted server before the feed reconnects) arrive once.
  server->stop();
  server.reset();
  // Nobody listens on the port for this time, so the feed must notice the loss. The log lines
  // about the failure and the reconnection depend on it.
  std::this_thread::sleep_for(300ms);
  server = start_server(port, data.path());
  post_alert(port, "B");
  post_alert(port, "C");
  ASSERT_TRUE(received.wait_for_count(3));
  post_alert(port, "D");
  ASSERT_TRUE(received.wait_for_count(4));
  // Leaves time for a late second copy of an alert to arrive. Without it the comparison could run
  // before a duplicate showed up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(received.get(), (std::vector<std::string>{"A", "B", "C", "D"}));

  auto start = std::chrono::steady_clock::now();
  feed.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a held poll is cut at stop";
  std::string log = receiver_log->text().substr(log_start);
  EXPECT_NE(log.find("报警通道连接失败"), std::string::npos) << log;
  EXPECT_NE(log.find("报警通道已重新连接"), std::string::npos) << log;
  // The token is part of the settings and of each posted alert, but must not appear in the log,
  // even when connections fail.
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
}

namespace {

// The states a feed reported, for waiting on.
struct States {
  std::mutex mutex;
  std::vector<receiver::FeedStatus> seen;
  void add(const receiver::FeedStatus& s) {
    std::lock_guard lock(mutex);
    seen.push_back(s);
  }
  // Empty until the first report, so wait() can tell "nothing reported yet" from a state.
  std::optional<receiver::FeedStatus> last() {
    std::lock_guard lock(mutex);
    return seen.empty() ? std::nullopt : std::optional(seen.back());
  }
  // Looks only at the newest report, every 5 ms. A state that is replaced between two looks is
  // missed, so wait for states that last; `seen` keeps the passing ones.
  bool wait(receiver::FeedState want, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!last() || last()->state != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

}  // namespace

TEST(AlertFeed, RefusedTokenIsShownAtOnceAndAskedAgainOnlyWithNewSettingsOrAfterTheLongPause) {
  test_support::TempDir data;
  auto server = start_server(0, data.path());
  const int port = server->port();
  Received received;
  std::mutex token_mutex;
  std::string token = "secret-token";
  // Counts how often the feed fetches its settings, which serves as the measure of its attempts.
  std::atomic<int> asked{0};
  receiver::AlertFeed feed(
      [&] {
        ++asked;
        std::lock_guard lock(token_mutex);
        return receiver::FeedSettings{"http://127.0.0.1:" + std::to_string(port), "room", token};
      },
      [&](const Json& alert) { received.add(alert); });
  States states;
  feed.on_state = [&](const receiver::FeedStatus& s) { states.add(s); };
  // Far longer than the 3.5 seconds watched below, so a further attempt in that time cannot be the
  // regular retry after the pause.
  feed.refused_retry = 60s;
  feed.start();
  ASSERT_TRUE(states.wait(receiver::FeedState::connected, 2s));
  std::this_thread::sleep_for(300ms);  // the poll is now held by the server

  // A wrong token saved while a poll is held: the held poll (with the old token) ends at once.
  {
    // The lock ends with this block, before settings_changed(), because the settings callback
    // takes the same mutex.
    std::lock_guard lock(token_mutex);
    token = "wrong";
  }
  auto saved = std::chrono::steady_clock::now();
  feed.settings_changed();
  ASSERT_TRUE(states.wait(receiver::FeedState::refused, 2s)) << "the refusal is shown at once";
  EXPECT_LT(std::chrono::steady_clock::now() - saved, 2s);
  const std::string problem = states.last()->problem;
  EXPECT_EQ(problem, "房间或房间令牌错误");  // the server's words
  EXPECT_EQ(problem.find("HTTP"), std::string::npos) << problem;

  // Not asked again every few seconds with the same settings.
  const int after_refusal = asked.load();
  std::this_thread::sleep_for(3500ms);
  // The count was taken after the refusal was reported, so an unchanged number means that the feed
  // did not even fetch its settings again.
  EXPECT_EQ(asked.load(), after_refusal) << "a refused token is not retried within the pause";

  // The right token again: connected at once, and alerts arrive.
  {
    std::lock_guard lock(token_mutex);
    token = "secret-token";
  }
  saved = std::chrono::steady_clock::now();
  feed.settings_changed();
  ASSERT_TRUE(states.wait(receiver::FeedState::connected, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - saved, 2s);
  std::this_thread::sleep_for(300ms);
  post_alert(port, "A");
  ASSERT_TRUE(received.wait_for_count(1, 3s));
  feed.stop();
}

TEST(AlertFeed, RefusedTokenIsAskedAgainAfterTheLongPause) {
  test_support::TempDir data;
  auto server = start_server(0, data.path());
  const int port = server->port();
  std::atomic<int> asked{0};
  receiver::AlertFeed feed(
      [&] {
        ++asked;
        return receiver::FeedSettings{"http://127.0.0.1:" + std::to_string(port), "room", "wrong"};
      },
      [](const Json&) {});
  States states;
  feed.on_state = [&](const receiver::FeedStatus& s) { states.add(s); };
  feed.refused_retry = 400ms;  // the program's pause is minutes; the rule is the same
  feed.start();
  ASSERT_TRUE(states.wait(receiver::FeedState::refused, 2s));
  // Waits up to 3 seconds. With pauses of 400 ms the third asking is due about 800 ms after the
  // first, which leaves room for a slow machine.
  for (int i = 0; i < 300 && asked.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(asked.load(), 3) << "the room may be set up on the server later";
  feed.stop();
}

TEST(AlertFeed, AServerNeverReachedIsNotShownAsAConnectionLost) {
  // Relies on nothing listening on port 9 of this machine, so that each attempt fails and no
  // connection ever existed to be lost.
  receiver::AlertFeed feed([] { return receiver::FeedSettings{"http://127.0.0.1:9", "room", "secret-token"}; }, [](const Json&) {});
  States states;
  feed.on_state = [&](const receiver::FeedStatus& s) { states.add(s); };
  feed.start();
  ASSERT_TRUE(states.wait(receiver::FeedState::unreachable, 3s));
  std::this_thread::sleep_for(1500ms);  // further failed attempts
  feed.stop();
  // The whole history is searched, not just the last state, since a brief wrong report would also
  // reach the user. It cannot be empty here: the wait above succeeded only after a report.
  std::lock_guard lock(states.mutex);
  for (const auto& s : states.seen) EXPECT_NE(s.state, receiver::FeedState::reconnecting);
  EXPECT_EQ(states.seen.back().problem, "无法连接服务器，请检查服务器地址和网络");
}

TEST(AlertFeed, StateFollowsTheServerAndReconnectsWithinFiveSeconds) {
  test_support::TempDir data;
  auto server = start_server(0, data.path());
  const int port = server->port();
  // While this is false the settings callback returns empty settings, which the feed reports as
  // not_configured.
  std::atomic<bool> configured{false};
  std::mutex mutex;
  std::vector<receiver::FeedStatus> states;
  auto last_state = [&] {
    std::lock_guard lock(mutex);
    return states.empty() ? std::optional<receiver::FeedState>() : std::optional(states.back().state);
  };
  auto wait_state = [&](receiver::FeedState want, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // An empty optional differs from every state, so this also waits for the first report.
    while (last_state() != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  receiver::AlertFeed feed(
      [&] {
        return configured ? receiver::FeedSettings{"http://127.0.0.1:" + std::to_string(port), "room", "secret-token"}
                          : receiver::FeedSettings{};
      },
      [](const Json&) {});
  feed.on_state = [&](const receiver::FeedStatus& s) {
    std::lock_guard lock(mutex);
    states.push_back(s);
  };
  feed.start();
  ASSERT_TRUE(wait_state(receiver::FeedState::not_configured, 2s));
  configured = true;
  feed.wake();  // saved settings are used at once, not after the unconfigured pause
  ASSERT_TRUE(wait_state(receiver::FeedState::connected, 1s)) << "the first poll does not wait";
  {
    std::lock_guard lock(mutex);
    // At least not_configured, connecting and connected must have come by now. The check also
    // keeps `size() - 2` below from wrapping around.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[states.size() - 2].state, receiver::FeedState::connecting) << "the first attempt shows as connecting";
  }

  server->stop();
  server.reset();
  // Taken from the system clock because `since` is compared with it; the steady clock used for the
  // deadlines has no common zero with it.
  auto lost = std::chrono::system_clock::now();
  ASSERT_TRUE(wait_state(receiver::FeedState::reconnecting, 2s));
  {
    std::lock_guard lock(mutex);
    EXPECT_LE(std::chrono::abs(states.back().since - lost), 2s);
    // The held poll is cut as the server goes, or the next attempt finds nobody listening.
    const auto& problem = states.back().problem;
    EXPECT_TRUE(problem == "与服务器的连接中断" || problem == "无法连接服务器，请检查服务器地址和网络") << problem;
  }
  std::this_thread::sleep_for(4s);  // several failed attempts: the pause between them has grown
  std::size_t reconnecting_reports;
  {
    std::lock_guard lock(mutex);
    reconnecting_reports = states.size();
  }
  server = start_server(port, data.path());
  auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_state(receiver::FeedState::connected, 5s));
  EXPECT_LE(std::chrono::steady_clock::now() - back, 5s);
  std::lock_guard lock(mutex);
  // Only the new connected report may be added. If four reports stood there before
  // (not_configured, connecting, connected, reconnecting), there must be five now, however many
  // attempts failed in between.
  EXPECT_EQ(states.size(), reconnecting_reports + 1) << "one report per change, not per attempt";
  feed.stop();
}

TEST(AlertFeed, GoesOnWithTheOtherServerOfTheSameRoomsWhenItsServerGoesAway) {
  const std::size_t log_start = receiver_log->text().size();
  // Two servers of the same rooms: every alert is posted to both, so both hold it under one id,
  // as servers sharing one store do.
  test_support::TempDir data_a, data_b;
  auto server_a = start_server(0, data_a.path());
  auto server_b = start_server(0, data_b.path());
  const std::string a = "http://127.0.0.1:" + std::to_string(server_a->port());
  const std::string b = "http://127.0.0.1:" + std::to_string(server_b->port());
  Received received;
  States states;
  // The feed starts with `a`; the list at the end names the other servers it may turn to.
  receiver::AlertFeed feed([&] { return receiver::FeedSettings{a, "room", "secret-token", {b}}; },
                           [&](const Json& alert) { received.add(alert); });
  feed.on_state = [&](const receiver::FeedStatus& s) { states.add(s); };
  feed.start();
  ASSERT_TRUE(states.wait(receiver::FeedState::connected, 2s));
  std::this_thread::sleep_for(300ms);  // the poll is held by the first server
  post_alert(server_a->port(), "1");
  // The second server now holds "1" as well. If the feed started over there instead of going on
  // after the alert it last had, "1" would be delivered twice.
  post_alert(server_b->port(), "1");
  ASSERT_TRUE(received.wait_for_count(1));
  std::this_thread::sleep_for(300ms);

  // The first server goes away while it holds the feed's poll: the feed goes on with the second
  // one at once, from the alert it last had.
  server_a->stop();
  server_a.reset();
  // Posted to the second server alone, so it can only arrive if the feed has changed over.
  post_alert(server_b->port(), "2");
  ASSERT_TRUE(received.wait_for_count(2, 3s)) << "the alert posted to the second server is delivered";
  post_alert(server_b->port(), "3");
  ASSERT_TRUE(received.wait_for_count(3, 3s));
  std::this_thread::sleep_for(300ms);
  feed.stop();
  EXPECT_EQ(received.get(), (std::vector<std::string>{"1", "2", "3"})) << "none lost, none twice";
  {
    // The feed has stopped, and the lock is taken directly because `seen` is read as a whole, past
    // the helpers that lock for themselves.
    std::lock_guard lock(states.mutex);
    for (const auto& s : states.seen) EXPECT_NE(s.state, receiver::FeedState::reconnecting) << "never shown as lost";
  }
  const std::string log = receiver_log->text().substr(log_start);
  EXPECT_NE(log.find("报警通道改用服务器 " + b), std::string::npos) << log;
}
