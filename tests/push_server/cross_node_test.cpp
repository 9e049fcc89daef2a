// Several servers on one Redis store: what one takes, the others' clients see at once, with one
// subscription per server whatever the number of waiting polls.

#include <hiredis/hiredis.h>

#include <future>
#include <thread>

#include "note_table.h"
#include "server_fixture.h"

namespace {

using push_test::Json;

push_server::Options node_options(const std::string& store) {
  auto o = push_test::LocalServer::default_options();
  o.store = store;
  return o;
}

long long redis_integer(int port, const std::vector<std::string>& args, std::size_t element = 0) {
  redisContext* c = redisConnect("127.0.0.1", port);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), nullptr));
  long long value = -1;
  if (r && r->type == REDIS_REPLY_ARRAY && r->elements > element) value = r->element[element]->integer;
  if (r && r->type == REDIS_REPLY_INTEGER) value = r->integer;
  if (r) freeReplyObject(r);
  redisFree(c);
  return value;
}

TEST(CrossNode, AnAlertPostedToOneNodeReachesPollsHeldByAnotherAtOnce) {
  SKIP_UNLESS_REDIS_STORE();
  const std::string store = push_test::store_url_for({});
  push_test::LocalServer a(node_options(store)), b(node_options(store));
  const Json room = {{"topic", "room-a"}, {"token", "token-a"}};
  // Twenty receivers hold polls on B.
  std::vector<std::future<push_test::Answer>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      return b.client().get("/alert/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"since", "0"}, {"wait", "20"}});
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One subscription per node, not one per waiting poll.
  EXPECT_EQ(redis_integer(push_test::shared_redis().port(), {"PUBSUB", "NUMSUB", "push:changes"}, 1), 2);

  Json alert = room;
  alert["machine"] = "直播机A";
  const auto posted = std::chrono::steady_clock::now();
  auto answer = a.client().post("/alert", alert);
  ASSERT_EQ(answer.status, 200);
  for (auto& poll : held) {
    auto got = poll.get();
    ASSERT_EQ(got.status, 200);
    ASSERT_EQ(got.body["alerts"].size(), 1u);
    EXPECT_EQ(got.body["alerts"][0]["id"], answer.body["id"]);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(50));
  // Ids come from the store: the next alert through B continues them.
  EXPECT_EQ(b.client().post("/alert", alert).body["id"], answer.body["id"].get<std::int64_t>() + 1);
}

TEST(CrossNode, SavesThroughTwoNodesMergeAsOnOne) {
  SKIP_UNLESS_REDIS_STORE();
  std::unique_ptr<push_test::LocalServer> a, b;
  run_save_table([&] {
    const std::string store = push_test::store_url_for({});
    b.reset();
    a = std::make_unique<push_test::LocalServer>(node_options(store));
    b = std::make_unique<push_test::LocalServer>(node_options(store));
    return std::pair{a->client(), b->client()};
  });
}

TEST(CrossNode, ANotePollOnOneNodeWakesForASaveOnAnotherAndBothNumberAlike) {
  SKIP_UNLESS_REDIS_STORE();
  const std::string store = push_test::store_url_for({});
  push_test::LocalServer a(node_options(store)), b(node_options(store));
  const httplib::Params who = {{"topic", "room-a"}, {"token", "token-a"}, {"device_id", "d1"}, {"device_name", "一号"}};
  auto first = a.client().get("/note/shared/get", who);
  EXPECT_EQ(b.client().get("/note/shared/get", who).body["store"], first.body["store"]) << "one numbering for all nodes";
  auto params = who;
  params.emplace("rev", "0");
  params.emplace("wait", "20");
  auto waiting = std::async(std::launch::async, [&] { return b.client().get("/note/shared/poll", params); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto saved_at = std::chrono::steady_clock::now();
  auto saved = a.client().post("/note/shared/save", {{"topic", "room-a"}, {"token", "token-a"}, {"device_id", "d2"},
                                                     {"device_name", "二号"}, {"base_rev", 0}, {"text", "共享"}});
  ASSERT_EQ(saved.status, 200);
  auto woken = waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - saved_at, std::chrono::milliseconds(500));
  EXPECT_EQ(woken.body["rev"], 1);
  EXPECT_EQ(woken.body["text"], "共享");
  // The device that saved through A is an editor on B too.
  ASSERT_EQ(woken.body["editors"].size(), 1u);
  EXPECT_EQ(woken.body["editors"][0]["name"], "二号");
}

TEST(CrossNode, ANodeServingARoomWithAnotherTokenDoesNotStart) {
  SKIP_UNLESS_REDIS_STORE();
  const std::string store = push_test::store_url_for({});
  push_test::LocalServer a(node_options(store));
  auto other = node_options(store);
  other.rooms = {{"room-a", "token-x"}};
  EXPECT_THROW(push_test::LocalServer b(other), std::runtime_error);
  // The token is kept as a digest only.
  redisContext* c = redisConnect("127.0.0.1", push_test::shared_redis().port());
  auto* r = static_cast<redisReply*>(redisCommand(c, "SELECT %s", store.substr(store.rfind('/') + 1).c_str()));
  freeReplyObject(r);
  r = static_cast<redisReply*>(redisCommand(c, "HGET push:rooms room-a"));
  ASSERT_EQ(r->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(r->str).find("token-a"), std::string::npos);
  freeReplyObject(r);
  redisFree(c);
}

}  // namespace
