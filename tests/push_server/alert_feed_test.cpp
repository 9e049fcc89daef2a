// Alert feed: long poll delivery, missed alerts delivered once after a cut poll, restart with a
// data directory, and the detector simulator against the real server.

#include <future>
#include <thread>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using push_test::Json;

const Json kRoom = {{"topic", "room-a"}, {"token", "token-a"}};

// Posts an alert with fixed values for the other fields and returns its id, or -1 when the answer
// has none. A failed post is recorded but does not end the test, so the id checks of the caller
// still run.
std::int64_t post_alert(const push_test::Client& c, const std::string& machine, const std::string& message = "") {
  Json body = kRoom;
  body["machine"] = machine;
  body["alert_key"] = "face_verify";
  body["message"] = message;
  body["countdown"] = 60;
  body["priority"] = "high";
  auto a = c.post("/alert", body);
  EXPECT_EQ(a.status, 200) << a.body.dump();
  return a.body.value("id", std::int64_t{-1});
}

// Leaving since out is not the same as passing 0: without it the poll starts from now, while 0
// asks for all alerts still kept. The read timeout of 40 s is longer than any wait used here, so
// the server ends a poll first unless a test passes a shorter timeout.
push_test::Answer poll(const push_test::Client& c, std::optional<std::int64_t> since, int wait_s, int read_timeout_ms = 40000) {
  httplib::Params p{{"topic", "room-a"}, {"token", "token-a"}, {"wait", std::to_string(wait_s)}};
  if (since) p.emplace("since", std::to_string(*since));
  return c.get("/alert/poll", p, read_timeout_ms);
}

// Keeps the order of the answer, so comparing the result with a list also checks the order of
// delivery.
std::vector<std::int64_t> ids_of(const Json& answer) {
  std::vector<std::int64_t> ids;
  for (const auto& a : answer["alerts"]) ids.push_back(a["id"].get<std::int64_t>());
  return ids;
}

TEST(AlertFeed, AWaitingPollGetsTheAlertAsSoonAsItIsPosted) {
  push_test::LocalServer server;
  auto c = server.client();
  auto start = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { return poll(c, 0, 20); });
  // Gives the poll time to reach the server and be held. Should it arrive later, since 0 still
  // returns the alert, so a slow machine does not fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto id = post_alert(c, "直播机A", "请完成人脸验证");
  auto answer = waiting.get();
  // Well before the 20 s wait: the post woke the poll.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(answer.status, 200);
  ASSERT_EQ(ids_of(answer.body), std::vector<std::int64_t>{id});
  const auto& alert = answer.body["alerts"][0];
  EXPECT_EQ(alert["machine"], "直播机A");
  EXPECT_EQ(alert["message"], "请完成人脸验证");
  EXPECT_EQ(alert["alert_key"], "face_verify");
  EXPECT_EQ(alert["countdown"], 60);
  EXPECT_EQ(alert["priority"], "high");
  EXPECT_EQ(alert["offline"], false);
  EXPECT_EQ(answer.body["last_id"], id);
}

// The old alert is not delivered, yet last_id is 1 and not 0: the receiver takes it as its cursor
// and so skips what came before its first poll.
TEST(AlertFeed, AFirstPollWithoutCursorWaitsForNewAlertsOnly) {
  push_test::LocalServer server;
  auto c = server.client();
  post_alert(c, "old");
  auto a = poll(c, std::nullopt, 0);
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["alerts"].empty());
  EXPECT_EQ(a.body["last_id"], 1);
}

// The receiver keeps its old cursor when a poll fails and uses it again, which is what makes the
// alerts of the gap arrive. It moves on only to the last_id of an answer it has received.
TEST(AlertFeed, AlertsPostedWhileThePollWasCutArriveOnceInOrder) {
  push_test::LocalServer server;
  auto c = server.client();
  auto first = poll(c, std::nullopt, 0);
  std::int64_t cursor = first.body["last_id"].get<std::int64_t>();

  // The receiver's poll is cut by the network while the alerts come in.
  auto cut = std::async(std::launch::async, [&] { return poll(c, cursor, 20, 200); });
  // The client gives up after 200 ms of the 20 s wait and reports status 0. Waiting for that here
  // makes sure the alerts are posted with no receiver listening; the server may still hold the
  // abandoned poll, and that must not use them up.
  EXPECT_EQ(cut.get().status, 0);
  std::vector<std::int64_t> posted;
  for (int i = 0; i < 3; ++i) posted.push_back(post_alert(c, "m" + std::to_string(i)));

  auto resumed = poll(c, cursor, 20);
  ASSERT_EQ(resumed.status, 200);
  EXPECT_EQ(ids_of(resumed.body), posted);
  EXPECT_FALSE(resumed.body.contains("missed"));
  cursor = resumed.body["last_id"].get<std::int64_t>();
  EXPECT_EQ(cursor, posted.back());

  auto again = poll(c, cursor, 0);
  EXPECT_TRUE(again.body["alerts"].empty()) << "nothing is delivered twice";
}

// Of 105 alerts the ids 6 to 105 remain. A cursor of 0 has lost 1 to 5, so missed is set. A cursor
// of 5 needs 6 next, which is still there, so the key is absent.
TEST(AlertFeed, KeepsTheLast100AndSaysWhenOlderOnesWereDropped) {
  push_test::LocalServer server;
  auto c = server.client();
  for (int i = 0; i < 105; ++i) post_alert(c, "m");
  auto a = poll(c, 0, 0);
  auto ids = ids_of(a.body);
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), 6);
  EXPECT_EQ(ids.back(), 105);
  EXPECT_EQ(a.body.value("missed", false), true);
  EXPECT_FALSE(poll(c, 5, 0).body.contains("missed"));
}

TEST(AlertFeed, RestartWithDataKeepsAlertsAndIds) {
  test_support::TempDir data;
  auto options = push_test::LocalServer::default_options();
  options.data_dir = data.path();
  std::vector<std::int64_t> before;
  {
    // The block ends the first server before the second opens the same data directory.
    push_test::LocalServer server(options);
    for (int i = 0; i < 3; ++i) before.push_back(post_alert(server.client(), "m" + std::to_string(i)));
  }
  push_test::LocalServer server(options);
  auto c = server.client();
  // The cursor is exclusive: the alert with the id before[0] is not sent again, only the two after
  // it.
  auto a = poll(c, before[0], 0);
  EXPECT_EQ(ids_of(a.body), (std::vector<std::int64_t>{before[1], before[2]}));
  EXPECT_EQ(a.body["alerts"][1]["machine"], "m2");
  EXPECT_EQ(post_alert(c, "after"), before.back() + 1) << "ids keep growing across restarts";
}

// The new alert gets a low id, far below the cursor 57. A plain test for ids above the cursor
// would hold it back until 57 more had come.
TEST(AlertFeed, ACursorFromAServerThatForgotEverythingStartsOver) {
  push_test::LocalServer server;  // no data directory: ids begin again at 1
  auto c = server.client();
  auto waiting = std::async(std::launch::async, [&] { return poll(c, 57, 20); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto id = post_alert(c, "m");
  EXPECT_EQ(ids_of(waiting.get().body), std::vector<std::int64_t>{id});
}

// The poll would wait 25 s, so ending within 10 s shows that stopping wakes it. Its answer is not
// checked, only that the call returns.
TEST(AlertFeed, StopEndsWaitingPolls) {
  auto server = std::make_unique<push_test::LocalServer>();
  auto c = server->client();
  auto waiting = std::async(std::launch::async, [&] { return poll(c, std::nullopt, 25); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  waiting.get();
}

// Runs the simulator as a separate program and checks its exit codes: 0 for a posted alert, 1 when
// the server refuses or cannot be reached, 2 for wrong arguments.
TEST(DetectorSim, PostsOneAlertAndReportsFailures) {
  push_test::LocalServer server;
  auto c = server.client();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto cursor = poll(c, std::nullopt, 0).body["last_id"].get<std::int64_t>();

  // The slash at the end of the server address is deliberate: the simulator must still reach the
  // right path.
  EXPECT_EQ(push_test::run_program(DETECTOR_SIM_EXE, {"alert", "--server", url + "/", "--topic", "room-a", "--token", "token-a",
                                                      "--machine", "直播机A", "--type", "face_verify", "--message", "请验证",
                                                      "--countdown", "45", "--priority", "high", "--offline"}),
            0);
  auto a = poll(c, cursor, 0);
  ASSERT_EQ(a.body["alerts"].size(), 1u);
  const auto& alert = a.body["alerts"][0];
  EXPECT_EQ(alert["machine"], "直播机A");
  EXPECT_EQ(alert["alert_key"], "face_verify");
  EXPECT_EQ(alert["message"], "请验证");
  EXPECT_EQ(alert["countdown"], 45);
  EXPECT_EQ(alert["priority"], "high");
  EXPECT_EQ(alert["offline"], true);

  const std::vector<std::pair<const char*, std::vector<std::string>>> failing = {
      {"wrong token", {"alert", "--server", url, "--topic", "room-a", "--token", "nope", "--machine", "m", "--type", "t", "--message", "x"}},
      {"no server", {"alert", "--server", "http://127.0.0.1:1", "--topic", "room-a", "--token", "token-a", "--machine", "m", "--type", "t", "--message", "x"}},
  };
  for (const auto& [name, args] : failing) EXPECT_EQ(push_test::run_program(DETECTOR_SIM_EXE, args), 1) << name;
  EXPECT_EQ(push_test::run_program(DETECTOR_SIM_EXE, {"alert", "--server", url, "--topic", "room-a"}), 2) << "usage";
  EXPECT_EQ(push_test::run_program(DETECTOR_SIM_EXE, {"alert", "--server", url, "--topic", "room-a", "--token", "token-a", "--machine",
                                                      "m", "--type", "t", "--message", "x", "--countdown", "soon"}),
            2);
  // Polling from the last good alert shows that none of the failing runs added one.
  EXPECT_TRUE(poll(c, a.body["last_id"].get<std::int64_t>(), 0).body["alerts"].empty());
}

}  // namespace
