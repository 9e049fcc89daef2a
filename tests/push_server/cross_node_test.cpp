// Several servers on one Redis store: what one takes, the others' clients see at once, with one
// subscription per server whatever the number of waiting polls.

#include <hiredis/hiredis.h>

#include <future>
#include <thread>

#include "note_table.h"
#include "server_fixture.h"

namespace {

using push_test::Json;

// Servers given the same store text act as nodes of one service; everything else, rooms included,
// stays at the defaults unless a test changes it.
push_server::Options node_options(const std::string& store) {
  auto o = push_test::LocalServer::default_options();
  o.store = store;
  return o;
}

// Runs one command on its own connection and returns its integer, or for an array reply the
// integer at the given element. It returns -1 when there is no reply, the reply has another type
// or the array is too short. The lengths are passed as null, so hiredis measures each argument up
// to its first zero byte.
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

// Twenty polls wait on B while the alert is posted to A. Every poll must return that one alert
// within a second, and the quickest of all rounds must take under 50 ms.
TEST(CrossNode, AnAlertPostedToOneNodeReachesPollsHeldByAnotherAtOnce) {
  SKIP_UNLESS_REDIS_STORE();
  const std::string store = push_test::store_url_for({});
  push_test::LocalServer a(node_options(store)), b(node_options(store));
  Json alert = {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "直播机A"}};
  using Clock = std::chrono::steady_clock;
  // A test machine shared with other work may stall once: the delay is the best of 3 rounds.
  auto best = Clock::duration::max();
  std::int64_t last_id = 0;
  // A further round runs only while the best delay is still 50 ms or more, so usually one is
  // enough and a stall costs at most two more.
  for (int round = 0; round < 3 && best >= std::chrono::milliseconds(50); ++round) {
    // Twenty receivers hold polls on B.
    std::vector<std::future<std::pair<push_test::Answer, Clock::time_point>>> held;
    for (int i = 0; i < 20; ++i) {
      // The tasks read last_id by reference. That is sound because it changes only after all polls
      // of the round have been collected. Each task takes the time as its own answer arrives, so
      // the order in which the results are fetched below adds nothing to the delay.
      held.push_back(std::async(std::launch::async, [&] {
        auto got = b.client().get("/alert/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"since", std::to_string(last_id)},
                                                  {"wait", "20"}});
        return std::pair{got, Clock::now()};
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One subscription per node, not one per waiting poll.
    EXPECT_EQ(redis_integer(push_test::shared_redis().port(), {"PUBSUB", "NUMSUB", "push:changes"}, 1), 2);
    const auto posted = Clock::now();
    auto answer = a.client().post("/alert", alert);
    ASSERT_EQ(answer.status, 200);
    for (auto& poll : held) {
      auto [got, at] = poll.get();
      ASSERT_EQ(got.status, 200);
      ASSERT_EQ(got.body["alerts"].size(), 1u);
      EXPECT_EQ(got.body["alerts"][0]["id"], answer.body["id"]);
      EXPECT_LT(at - posted, std::chrono::seconds(1));
      best = std::min(best, at - posted);
    }
    // The next round polls from this alert on; with the old cursor its polls would return at once
    // with the alert already seen.
    last_id = answer.body["id"];
  }
  EXPECT_LT(best, std::chrono::milliseconds(50));
  // Ids come from the store: the next alert through B continues them.
  EXPECT_EQ(b.client().post("/alert", alert).body["id"], last_id + 1);
}

// Runs the shared table of save cases with two clients on different nodes, so merging has to work
// from the state in the store and not from what one node remembers.
TEST(CrossNode, SavesThroughTwoNodesMergeAsOnOne) {
  SKIP_UNLESS_REDIS_STORE();
  std::unique_ptr<push_test::LocalServer> a, b;
  // Each call sets up two nodes on a store and returns a client for each. The servers are held
  // outside the function, because they must outlive it for the clients to reach them.
  run_save_table([&] {
    const std::string store = push_test::store_url_for({});
    b.reset();
    a = std::make_unique<push_test::LocalServer>(node_options(store));
    b = std::make_unique<push_test::LocalServer>(node_options(store));
    return std::pair{a->client(), b->client()};
  });
}

// Device d1 waits on B while d2 saves through A. The poll must wake with the new text, and the
// revision must be the one the store gave out.
TEST(CrossNode, ANotePollOnOneNodeWakesForASaveOnAnotherAndBothNumberAlike) {
  SKIP_UNLESS_REDIS_STORE();
  const std::string store = push_test::store_url_for({});
  push_test::LocalServer a(node_options(store)), b(node_options(store));
  const httplib::Params who = {{"topic", "room-a"}, {"token", "token-a"}, {"device_id", "d1"}, {"device_name", "一号"}};
  auto first = a.client().get("/note/shared/get", who);
  // A device keeps its revision together with the store value, so both nodes must report the same
  // one for a revision from A to mean anything on B.
  EXPECT_EQ(b.client().get("/note/shared/get", who).body["store"], first.body["store"]) << "one numbering for all nodes";
  auto params = who;
  // The note is still at revision 0, so a poll from 0 has nothing to return and is held until the
  // save.
  params.emplace("rev", "0");
  params.emplace("wait", "20");
  auto waiting = std::async(std::launch::async, [&] { return b.client().get("/note/shared/poll", params); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto saved_at = std::chrono::steady_clock::now();
  auto saved = a.client().post("/note/shared/save", {{"topic", "room-a"}, {"token", "token-a"}, {"device_id", "d2"},
                                                     {"device_name", "二号"}, {"base_rev", 0}, {"text", "共享"}});
  ASSERT_EQ(saved.status, 200);
  auto woken = waiting.get();
  // The time covers the save itself as well as the wake-up, and is far below the 20 s the poll
  // could have waited.
  EXPECT_LT(std::chrono::steady_clock::now() - saved_at, std::chrono::milliseconds(500));
  EXPECT_EQ(woken.body["rev"], 1);
  EXPECT_EQ(woken.body["text"], "共享");
  // The device that saved through A is an editor on B too.
  ASSERT_EQ(woken.body["editors"].size(), 1u);
  EXPECT_EQ(woken.body["editors"][0]["name"], "二号");
}

// Node A starts first and so settles the token of room-a in the store. A node that brings another
// token for it must fail at start, since the two would otherwise accept different clients for the
// same room.
TEST(CrossNode, ANodeServingARoomWithAnotherTokenDoesNotStart) {
  SKIP_UNLESS_REDIS_STORE();
  const std::string store = push_test::store_url_for({});
  push_test::LocalServer a(node_options(store));
  auto other = node_options(store);
  other.rooms = {{"room-a", "token-x"}};
  EXPECT_THROW(push_test::LocalServer b(other), std::runtime_error);
  // The token is kept as a digest only.
  redisContext* c = redisConnect("127.0.0.1", push_test::shared_redis().port());
  // A new connection begins in database 0, so the database of this store, the part after the last
  // slash of its address, has to be selected before the lookup. The reply is freed at once, as r
  // is used again for the next command.
  auto* r = static_cast<redisReply*>(redisCommand(c, "SELECT %s", store.substr(store.rfind('/') + 1).c_str()));
  freeReplyObject(r);
  r = static_cast<redisReply*>(redisCommand(c, "HGET push:rooms room-a"));
  ASSERT_EQ(r->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(r->str).find("token-a"), std::string::npos);
  freeReplyObject(r);
  redisFree(c);
}

}  // namespace

namespace {

// A viewer page on one node and the host on another complete the signalling: offer, answer and
// trickled candidates, each wait woken by the other node's post.
TEST(CrossNode, AViewerOnOneNodeAndTheHostOnAnotherCompleteTheSignalling) {
  SKIP_UNLESS_REDIS_STORE();
  const std::string store = push_test::store_url_for({});
  push_test::LocalServer a(node_options(store)), b(node_options(store));
  // The viewer talks only to A and the host only to B until the last check, so each step has to
  // pass through the store.
  auto viewer = a.client();
  auto host = b.client();
  const Json room = {{"topic", "room-a"}, {"token", "token-a"}};
  Json start = room;
  start["machine"] = "m1";
  auto started = host.post("/rd/start", start);
  ASSERT_EQ(started.status, 200);
  // The host goes on with topic and token, while the viewer uses the sid and this view token and
  // never sends the room token in its signalling calls.
  const std::string sid = started.body["sid"], view = started.body["view_token"];
  ASSERT_EQ(viewer.get("/rd/info", {{"sid", sid}, {"view", view}}).status, 200) << "the session is known on every node";

  // Each of the three exchanges follows this pattern: one side starts its wait, a pause of 200 ms
  // lets it reach its node, and the other side then posts through the other node.
  auto host_waits = std::async(std::launch::async, [&] {
    return host.get("/rd/offers", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m1"}, {"since", "0"}, {"wait", "20"}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto offered = viewer.post("/rd/offer", {{"sid", sid}, {"view", view}, {"type", "offer"}, {"sdp", "v=0 offer"}, {"trickle", true}});
  ASSERT_EQ(offered.status, 200);
  const std::int64_t offer_id = offered.body["offer_id"];
  // The clock starts after the post has returned, so only the rest of the host's wait is measured.
  const auto t0 = std::chrono::steady_clock::now();
  auto offers = host_waits.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_EQ(offers.body["offers"].size(), 1u) << offers.body.dump();
  EXPECT_EQ(offers.body["offers"][0]["sdp"], "v=0 offer");

  // Query parameters are texts, while the JSON posts below carry the same id as a number.
  const std::string offer_text = std::to_string(offer_id);
  auto viewer_waits = std::async(std::launch::async, [&] {
    return viewer.get("/rd/answer", {{"sid", sid}, {"view", view}, {"offer_id", offer_text}, {"wait", "20"}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Json answer = room;
  answer.update({{"sid", sid}, {"offer_id", offer_id}, {"type", "answer"}, {"sdp", "v=0 answer"}});
  ASSERT_EQ(host.post("/rd/answer", answer).status, 200);
  auto answered = viewer_waits.get();
  EXPECT_EQ(answered.body["ready"], true) << answered.body.dump();
  EXPECT_EQ(answered.body["sdp"], "v=0 answer");

  auto candidates_wait = std::async(std::launch::async, [&] {
    return viewer.get("/rd/candidates", {{"sid", sid}, {"view", view}, {"offer_id", offer_text}, {"since", "0"}, {"wait", "20"}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Json first = {{"candidate", "candidate:1 1 udp 1 192.0.2.1 5000 typ host"}, {"sdpMLineIndex", 0}};
  const Json second = {{"candidate", "candidate:2 1 udp 1 192.0.2.2 5001 typ host"}, {"sdpMLineIndex", 0}};
  Json post = room;
  post.update({{"sid", sid}, {"offer_id", offer_id}, {"candidates", Json::array({first})}});
  ASSERT_EQ(host.post("/rd/candidates", post).status, 200);
  auto got = candidates_wait.get();
  EXPECT_EQ(got.body["candidates"], Json::array({first})) << got.body.dump();
  // The same body is sent again with the second candidate only: a post adds to the list and does
  // not replace it. The done flag tells the viewer that no more will follow.
  post["candidates"] = Json::array({second});
  post["done"] = true;
  ASSERT_EQ(host.post("/rd/candidates", post).status, 200);
  // Here since is the number of candidates already received: 1 skips the first and returns only
  // the second. Both are posted by now, so this call need not wait.
  auto rest = viewer.get("/rd/candidates", {{"sid", sid}, {"view", view}, {"offer_id", offer_text}, {"since", "1"}, {"wait", "5"}});
  EXPECT_EQ(rest.body["candidates"], Json::array({second}));
  EXPECT_EQ(rest.body["done"], true);
  // The host on B sees the page on A.
  auto listed = host.get("/rd/sessions", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m1"}});
  ASSERT_EQ(listed.body["sessions"].size(), 1u);
  EXPECT_EQ(listed.body["sessions"][0]["viewer"], "open");
  // Both nodes hold the same sessions: a host failing over does not take the other for a server
  // that forgot them.
  auto listed_on_a = viewer.get("/rd/sessions", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m1"}});
  EXPECT_EQ(listed_on_a.body["sessions"], listed.body["sessions"]);
  EXPECT_EQ(listed_on_a.body["server_id"], listed.body["server_id"]);
}

}  // namespace
