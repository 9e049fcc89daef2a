// Faults of servers sharing a Redis store: the store going away and coming back, and a server
// killed while a client waits or saves, the client going on through another server.

#include <sys/resource.h>

#include <future>
#include <thread>

#include "push_client/client.h"
#include "server_fixture.h"

namespace {

using push_test::Json;
using Clock = std::chrono::steady_clock;

const Json kRoom = {{"topic", "room-a"}, {"token", "token-a"}};
const char* const kUnavailable = "服务器暂时无法读写数据，本次操作未生效，请稍后重试";

push_test::Answer post_alert(const push_test::Client& c, const std::string& machine) {
  Json body = kRoom;
  body["machine"] = machine;
  return c.post("/alert", body);
}

push_test::Answer poll_alerts(const push_test::Client& c, std::int64_t since, int wait_s) {
  return c.get("/alert/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"since", std::to_string(since)}, {"wait", std::to_string(wait_s)}});
}

push_test::Answer save(const push_test::Client& c, std::int64_t base_rev, const std::string& text) {
  Json body = kRoom;
  body.update({{"device_id", "d1"}, {"device_name", "一号"}, {"base_rev", base_rev}, {"text", text}});
  return c.post("/note/shared/save", body);
}

double cpu_seconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Until `ok` holds or `limit` passes.
template <class Check>
bool eventually(Check ok, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// Redis stopped: every request answers 503 at once with a clear error and changes nothing, the
// servers idle without spinning; Redis started again with its append-only file: the servers
// go on by themselves with everything acknowledged before, and wake each other's polls again.
TEST(StoreFaults, RedisStoppedAndStartedAgain) {
  SKIP_UNLESS_REDIS_STORE();
  push_test::RedisServer redis;
  auto options = push_test::LocalServer::default_options();
  options.store = redis.url(0);
  push_test::LocalServer a(options), b(options);
  ASSERT_EQ(post_alert(a.client(), "m1").status, 200);
  ASSERT_EQ(save(a.client(), 0, "kept").status, 200);

  redis.stop();
  const auto refused_at = Clock::now();
  for (const auto& answer : {post_alert(b.client(), "lost"), save(b.client(), 1, "not kept"), poll_alerts(b.client(), 0, 5),
                             b.client().get("/note/shared/get", {{"topic", "room-a"}, {"token", "token-a"}})}) {
    EXPECT_EQ(answer.status, 503) << answer.body.dump();
    EXPECT_EQ(answer.body["ok"], false);
    EXPECT_EQ(answer.body["error"], kUnavailable);
  }
  EXPECT_LT(Clock::now() - refused_at, std::chrono::seconds(3)) << "no request hangs on the missing store";
  // No busy loop while the store is away: both servers together use little CPU.
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpu_seconds() - cpu_before, 0.2);

  ASSERT_TRUE(redis.start());
  ASSERT_TRUE(eventually([&] { return post_alert(a.client(), "m2").status == 200; }, std::chrono::seconds(5)));
  auto alerts = poll_alerts(b.client(), 0, 0);
  ASSERT_EQ(alerts.status, 200);
  ASSERT_EQ(alerts.body["alerts"].size(), 2u) << "the refused alert was not stored: " << alerts.body.dump();
  EXPECT_EQ(alerts.body["alerts"][0]["machine"], "m1");
  EXPECT_EQ(alerts.body["alerts"][1]["id"], 2);
  auto note = b.client().get("/note/shared/get", {{"topic", "room-a"}, {"token", "token-a"}});
  EXPECT_EQ(note.body["rev"], 1);
  EXPECT_EQ(note.body["text"], "kept");
  // B's subscription is back: its held poll wakes for A's alert.
  ASSERT_TRUE(eventually([&] {
    auto held = std::async(std::launch::async, [&] { return poll_alerts(b.client(), 2, 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto posted = Clock::now();
    post_alert(a.client(), "m3");
    auto got = held.get();
    return got.status == 200 && !got.body["alerts"].empty() && Clock::now() - posted < std::chrono::seconds(1);
  }, std::chrono::seconds(5)));
}

// A server killed while a receiver's poll is held there and while a save is under way: the
// client goes on through the other server with the same cursor and base, and gets every alert
// once and the note saved once.
TEST(StoreFaults, AServerKilledMidPollAndMidSaveLosesNothingAndDuplicatesNothing) {
  SKIP_UNLESS_REDIS_STORE();
  const std::string store = push_test::store_url_for({});
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--store", store};
  push_test::ServerProcess a(PUSH_SERVER_EXE, args), b(PUSH_SERVER_EXE, args);
  const std::int64_t first = post_alert(a.client(), "m0").body["id"];

  auto held = std::async(std::launch::async, [&] { return poll_alerts(a.client(), first, 20); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  a.kill_hard();
  EXPECT_EQ(held.get().status, 0) << "the poll was cut";
  // Meanwhile the detector posts through B; the receiver fails over with its cursor.
  const std::int64_t second = post_alert(b.client(), "m1").body["id"];
  auto resumed = poll_alerts(b.client(), first, 5);
  ASSERT_EQ(resumed.status, 200);
  ASSERT_EQ(resumed.body["alerts"].size(), 1u) << resumed.body.dump();
  EXPECT_EQ(resumed.body["alerts"][0]["id"], second);

  // A save whose server dies before, during or after storing it: sent again through the other
  // server with the same base, it is stored exactly once.
  for (int delay_us : {0, 300, 1000, 3000}) {
    SCOPED_TRACE(delay_us);
    push_test::ServerProcess c(PUSH_SERVER_EXE, args);
    const std::int64_t base = b.client().get("/note/shared/get", {{"topic", "room-a"}, {"token", "token-a"}}).body["rev"];
    const std::string text = "版本 " + std::to_string(delay_us);
    auto cut = std::async(std::launch::async, [&] { return save(c.client(), base, text); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    c.kill_hard();
    auto first_try = cut.get();
    auto again = save(b.client(), base, text);
    ASSERT_EQ(again.status, 200) << again.body.dump();
    EXPECT_EQ(again.body["text"], text);
    EXPECT_EQ(again.body["rev"], base + 1) << "stored once, whichever try stored it";
    if (first_try.status == 200) {
      EXPECT_EQ(first_try.body["rev"], base + 1);
    }
  }
}

}  // namespace

namespace {

// The product's own request function with two servers of one store, the first killed: the
// alert channel and the note go on through the second, with nothing acknowledged lost.
TEST(StoreFaults, TheClientsFailoverGoesOnWithTheSecondServerWhenTheFirstIsKilled) {
  SKIP_UNLESS_REDIS_STORE();
  const std::string store = push_test::store_url_for({});
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--store", store};
  push_test::ServerProcess a(PUSH_SERVER_EXE, args), b(PUSH_SERVER_EXE, args);
  auto request = push_client::make_request_function(
      {"http://127.0.0.1:" + std::to_string(a.port()), "http://127.0.0.1:" + std::to_string(b.port())});
  const std::string room = "topic=room-a&token=token-a";
  auto posted = request("/alert", "", Json{{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m1"}}, 5);
  ASSERT_TRUE(posted.ok);
  EXPECT_EQ(posted.server, "http://127.0.0.1:" + std::to_string(a.port()));
  auto saved = request("/note/shared/save", "",
                       Json{{"topic", "room-a"}, {"token", "token-a"}, {"device_id", "d1"}, {"base_rev", 0}, {"text", "一"}}, 5);
  ASSERT_TRUE(saved.ok);

  a.kill_hard();
  auto polled = request("/alert/poll", room + "&since=0&wait=0", std::nullopt, 5);
  ASSERT_TRUE(polled.ok);
  EXPECT_EQ(polled.server, "http://127.0.0.1:" + std::to_string(b.port()));
  ASSERT_EQ(polled.answer["alerts"].size(), 1u);
  EXPECT_EQ(polled.answer["alerts"][0]["machine"], "m1");
  auto next = request("/note/shared/save", "",
                      Json{{"topic", "room-a"}, {"token", "token-a"}, {"device_id", "d1"}, {"base_rev", 1},
                           {"base_store", saved.answer["store"]}, {"text", "一\n二"}}, 5);
  ASSERT_TRUE(next.ok) << next.answer.dump();
  EXPECT_EQ(next.answer["rev"], 2);
  EXPECT_EQ(next.answer["merged"], false);
}

}  // namespace
