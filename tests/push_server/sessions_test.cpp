// Remote-view sessions, the signalling relay between viewer page and host, and the viewer page.

#include <future>
#include <set>
#include <thread>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using push_test::Json;

// Gives the reply's body, whose `sid` names the session and whose `view_token` opens it for the
// page. The check is an EXPECT because the ASSERT macros return without a value and so fit void
// functions only.
Json start_session(const push_test::Client& c, const std::string& machine) {
  auto a = c.post("/rd/start", {{"topic", "room-a"}, {"machine", machine}, {"token", "token-a"}, {"kind", "detector"}});
  EXPECT_EQ(a.status, 200) << a.body.dump();
  return a.body;
}

// Polls as the host does. A `since` of 0 gives whatever is pending for the machine, and a `wait_s`
// of 0 answers at once instead of holding the poll until an offer comes.
push_test::Answer offers(const push_test::Client& c, const std::string& machine, std::int64_t since, int wait_s) {
  return c.get("/rd/offers", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", machine}, {"since", std::to_string(since)},
                              {"wait", std::to_string(wait_s)}});
}

// An offer that continues a connection carries the page's secret for it: relayed unchanged to
// the host with that offer only, and refused when longer than any secret the host gives.
TEST(Signalling, ResumeSecretReachesTheHostWithItsOfferOnly) {
  push_test::LocalServer server;
  auto c = server.client();
  auto s = start_session(c, "m1");
  const std::string sid = s["sid"], view = s["view_token"];
  // The secret has 64 characters, so the case that appends one more tries 65 and must be refused.
  const std::string secret = std::string(32, 'a') + std::string(32, '0');
  struct Case {
    Json resume;  // null: left out
    int status;
    Json relayed;  // null: no `resume` in the host's offer
  };
  // An empty secret is accepted but counts as none, so the host's offer must then lack the field.
  // A list is refused for its type, though its one entry is short.
  const Case cases[] = {
      {nullptr, 200, nullptr},
      {secret, 200, secret},
      {"", 200, nullptr},
      {secret + "f", 400, nullptr},
      {Json::array({"x"}), 400, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.resume.dump());
    // The case's own value goes into the sdp, so each case posts a different offer text.
    Json body = {{"sid", sid}, {"view", view}, {"type", "offer"}, {"sdp", "v=0 offer " + tc.resume.dump()}};
    if (!tc.resume.is_null()) body["resume"] = tc.resume;
    auto posted = c.post("/rd/offer", body);
    ASSERT_EQ(posted.status, tc.status) << posted.body.dump();
    // A refused post has no offer id to compare, so the host's side is looked at after accepted
    // posts only.
    if (tc.status != 200) continue;
    auto got = offers(c, "m1", 0, 0);
    // The session is shared by the cases and their offers stay unanswered, so a count of one also
    // shows that a new offer takes the place of the one before.
    ASSERT_EQ(got.body["offers"].size(), 1u) << got.body.dump();
    const Json& offer = got.body["offers"][0];
    EXPECT_EQ(offer["offer_id"], posted.body["offer_id"]);
    // A missing field is turned into null before the comparison, so one check covers both "relayed
    // unchanged" and "not relayed at all". The second case's secret must not linger in the third
    // case's offer.
    EXPECT_EQ(offer.contains("resume") ? offer["resume"] : Json(nullptr), tc.relayed) << offer.dump();
  }
}

TEST(RemoteSessions, StartGivesSessionAndViewerTokenStopEndsIt) {
  push_test::LocalServer server;
  auto c = server.client();
  auto s1 = start_session(c, "直播机A");
  auto s2 = start_session(c, "直播机A");
  // A session on another machine, so the listing below proves that it filters by machine: two come
  // back, not three.
  start_session(c, "直播机B");
  EXPECT_EQ(s1["ok"], true);
  EXPECT_EQ(s1["sid"].get<std::string>().size(), 32u);
  EXPECT_EQ(s1["view_token"].get<std::string>().size(), 32u);
  EXPECT_NE(s1["sid"], s2["sid"]);
  EXPECT_NE(s1["view_token"], s2["view_token"]);
  // The sid is shown in the room's listing while the view token is not, so the two must differ or
  // the listing would give the token away.
  EXPECT_NE(s1["sid"], s1["view_token"]);

  auto listed = c.get("/rd/sessions", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "直播机A"}});
  ASSERT_EQ(listed.body["sessions"].size(), 2u) << "an earlier session of the machine stays until stopped";
  EXPECT_FALSE(listed.body["sessions"][0].contains("view_token"));

  Json stop = {{"sid", s1["sid"]}, {"topic", "room-a"}, {"token", "token-a"}};
  EXPECT_EQ(c.post("/rd/stop", stop).status, 200);
  // Stopping is not repeatable: once ended, the session is unknown and the same request gets 404.
  EXPECT_EQ(c.post("/rd/stop", stop).status, 404);
  // Another room's token cannot stop this room's sessions.
  EXPECT_EQ(c.post("/rd/stop", {{"sid", s2["sid"]}, {"topic", "room-b"}, {"token", "token-b"}}).status, 404);
  // Of the machine's two sessions one was stopped, and the other is still there after the attempt
  // with room-b's credentials.
  EXPECT_EQ(c.get("/rd/sessions", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "直播机A"}}).body["sessions"].size(), 1u);
}

TEST(Signalling, OfferReachesTheHostAndTheAnswerReachesThePage) {
  push_test::LocalServer server;
  auto c = server.client();
  auto s = start_session(c, "m1");
  const std::string sid = s["sid"], view = s["view_token"];

  EXPECT_EQ(c.get("/rd/info", {{"sid", sid}, {"view", view}}).body["machine"], "m1");
  EXPECT_EQ(c.get("/rd/info", {{"sid", sid}, {"view", "x"}}).status, 403);

  // The host waits for offers before the page makes one.
  auto host_wait = std::async(std::launch::async, [&] { return offers(c, "m1", 0, 20); });
  // Gives the other thread time to get its poll held by the server. Without the pause the offer
  // could be posted first, and the poll would find it pending instead of being woken by it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Sent while the host waits: had this offer been taken, the host would wake with "v=0 bad" and
  // the sdp check below would fail.
  EXPECT_EQ(c.post("/rd/offer", {{"sid", sid}, {"view", "wrong"}, {"type", "offer"}, {"sdp", "v=0 bad"}}).status, 403);
  auto posted = c.post("/rd/offer", {{"sid", sid}, {"view", view}, {"type", "offer"}, {"sdp", "v=0 offer"}});
  ASSERT_EQ(posted.status, 200);
  const auto offer_id = posted.body["offer_id"].get<std::int64_t>();

  // Blocks until the held poll is answered. The offer should end it well before its 20 s are over.
  auto got = host_wait.get();
  ASSERT_EQ(got.body["offers"].size(), 1u) << got.body.dump();
  EXPECT_EQ(got.body["offers"][0]["sdp"], "v=0 offer");
  EXPECT_EQ(got.body["offers"][0]["sid"], sid);
  EXPECT_EQ(got.body["offers"][0]["offer_id"], offer_id);
  EXPECT_TRUE(offers(c, "m2", 0, 0).body["offers"].empty()) << "offers go only to the machine of the session";

  // Now the page is the one that waits, for the answer to this very offer; the wait is ended by
  // the host's post below.
  auto page_wait = std::async(std::launch::async, [&] {
    return c.get("/rd/answer", {{"sid", sid}, {"view", view}, {"offer_id", std::to_string(offer_id)}, {"wait", "20"}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Json answer = {{"topic", "room-a"}, {"token", "token-a"}, {"sid", sid}, {"offer_id", offer_id}, {"type", "answer"}, {"sdp", "v=0 answer"}};
  // room-a with room-b's token is a mismatched pair and gets 403, unlike a matching room-b pair,
  // which is let in but finds no session of its own and gets 404.
  Json wrong_room = answer;
  wrong_room["token"] = "token-b";
  EXPECT_EQ(c.post("/rd/answer", wrong_room).status, 403);
  EXPECT_EQ(c.post("/rd/answer", answer).status, 200);
  auto page = page_wait.get();
  EXPECT_EQ(page.body["ready"], true);
  EXPECT_EQ(page.body["sdp"], "v=0 answer");
  EXPECT_EQ(page.body["type"], "answer");
  // `since` is 0 again, so the offer is missing because it was answered, not because the poll
  // skipped past its number.
  EXPECT_TRUE(offers(c, "m1", 0, 0).body["offers"].empty()) << "an answered offer is no longer pending";

  // A new offer replaces the old one; the old offer's answer is gone.
  auto second = c.post("/rd/offer", {{"sid", sid}, {"view", view}, {"sdp", "v=0 offer 2"}});
  // Offer numbers grow within the session, which lets a late answer to the first offer be told
  // from one to the second.
  EXPECT_GT(second.body["offer_id"].get<std::int64_t>(), offer_id);
  EXPECT_EQ(c.post("/rd/answer", answer).status, 404);
  EXPECT_EQ(c.get("/rd/answer", {{"sid", sid}, {"view", view}, {"offer_id", std::to_string(offer_id)}, {"wait", "0"}}).status, 404);
  // dump() turns the JSON number into its plain digits for the query. The current offer has no
  // answer yet, so the reply is a normal one with `ready` false, where the replaced offer gave
  // 404.
  auto pending = c.get("/rd/answer", {{"sid", sid}, {"view", view}, {"offer_id", second.body["offer_id"].dump()}, {"wait", "0"}});
  EXPECT_EQ(pending.body["ready"], false);

  // Stopping the session ends its signalling.
  c.post("/rd/stop", {{"sid", sid}, {"topic", "room-a"}, {"token", "token-a"}});
  EXPECT_EQ(c.post("/rd/offer", {{"sid", sid}, {"view", view}, {"sdp", "v=0"}}).status, 404);
  EXPECT_TRUE(offers(c, "m1", 0, 0).body["offers"].empty());
}

// Computers may share a machine name (cloned studio machines). A session started for one
// install id is offered to that computer alone; a host that gives no install id (an older
// program) and a session started without one are matched by name, as before.
TEST(Signalling, ASessionMeantForOneInstallIsOfferedToThatComputerAlone) {
  push_test::LocalServer server;
  auto c = server.client();
  const std::string machine = "直播机A";
  // Starts a session, for one install id or for none when `id` is empty, and posts one offer to it
  // at once. The field is left out rather than sent empty, and the reply must name the same id or
  // nothing.
  auto start_for = [&](const std::string& id) {
    Json body = {{"topic", "room-a"}, {"machine", machine}, {"token", "token-a"}, {"kind", "detector"}};
    if (!id.empty()) body["machine_id"] = id;
    auto a = c.post("/rd/start", body);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body.value("machine_id", ""), id);
    EXPECT_EQ(c.post("/rd/offer", {{"sid", a.body["sid"]}, {"view", a.body["view_token"]}, {"sdp", "v=0 " + id}}).status, 200);
    return a.body;
  };
  // The whole body is kept for this session because its view token is needed again below to post a
  // second offer.
  const Json session_a = start_for("install-a");
  const std::string for_a = session_a["sid"], for_b = start_for("install-b")["sid"], for_any = start_for("")["sid"];

  struct Case {
    const char* poller_id;
    std::set<std::string> offered;
  };
  // A named poller gets its own session and the unaddressed one; an id that no session was started
  // for gets just the unaddressed one; a poller without an id gets all three.
  const Case cases[] = {{"install-a", {for_a, for_any}},
                        {"install-b", {for_b, for_any}},
                        {"install-c", {for_any}},
                        {"", {for_a, for_b, for_any}}};
  for (const auto& tc : cases) {
    httplib::Params query{{"topic", "room-a"}, {"token", "token-a"}, {"machine", machine}, {"since", "0"}, {"wait", "0"}};
    // An empty id stands for a host that does not send the parameter at all.
    if (*tc.poller_id) query.emplace("machine_id", tc.poller_id);
    auto got = c.get("/rd/offers", query);
    ASSERT_EQ(got.status, 200) << got.body.dump();
    // Collected into a set because the order of the offers is not what is tested here.
    std::set<std::string> offered;
    for (const auto& o : got.body["offers"]) offered.insert(o["sid"].get<std::string>());
    EXPECT_EQ(offered, tc.offered) << "poller install id \"" << tc.poller_id << "\"";
  }

  // A host waiting with another install id is not woken by an offer meant for install-a.
  auto waiting = std::async(std::launch::async, [&] {
    // A `since` of 3 passes over the three offers posted by start_for, so the poll has nothing to
    // give and is held. Its wait is just 1 s because it is expected to run out.
    return c.get("/rd/offers", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", machine}, {"machine_id", "install-b"},
                                {"since", "3"}, {"wait", "1"}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The new offer has a higher number than `since`, so the install id alone keeps it from the
  // waiting host.
  EXPECT_EQ(c.post("/rd/offer", {{"sid", for_a}, {"view", session_a["view_token"]}, {"sdp", "v=0 again"}}).status, 200);
  auto late = waiting.get();
  EXPECT_TRUE(late.body["offers"].empty()) << late.body.dump();

  // The alert carries the detecting computer's install id to the receivers; too long an id is refused.
  Json alert = {{"topic", "room-a"}, {"token", "token-a"}, {"machine", machine}, {"machine_id", "install-a"}};
  ASSERT_EQ(c.post("/alert", alert).status, 200);
  auto polled = c.get("/alert/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"since", "0"}, {"wait", "0"}});
  ASSERT_EQ(polled.body["alerts"].size(), 1u) << polled.body.dump();
  EXPECT_EQ(polled.body["alerts"][0]["machine_id"], "install-a");
  // 65 characters are over the limit for an install id, both in an alert and in the start of a
  // session.
  alert["machine_id"] = std::string(65, 'x');
  EXPECT_EQ(c.post("/alert", alert).status, 400);
  EXPECT_EQ(c.post("/rd/start", {{"topic", "room-a"}, {"machine", machine}, {"token", "token-a"}, {"machine_id", std::string(65, 'x')}})
                .status,
            400);
}

// The host's candidates found after its answer left reach the page in the order posted, each
// once, for the current offer only; the room token guards posting and the viewer token reading.
TEST(Signalling, TrickledCandidatesReachThePageInOrderForTheCurrentOfferOnly) {
  push_test::LocalServer server;
  auto c = server.client();
  auto s = start_session(c, "m1");
  const std::string sid = s["sid"], view = s["view_token"];
  auto posted = c.post("/rd/offer", {{"sid", sid}, {"view", view}, {"sdp", "v=0 offer"}, {"trickle", true}});
  const auto offer_id = posted.body["offer_id"].get<std::int64_t>();
  // The page's `trickle` flag travels with the offer.
  EXPECT_EQ(offers(c, "m1", 0, 0).body["offers"][0]["trickle"], true) << "the host learns that the page trickles";

  auto candidate = [](const std::string& text, int index) { return Json{{"candidate", text}, {"sdpMLineIndex", index}}; };
  // Picks the topic that belongs to the token, so "token-b" makes a valid pair for room-b and
  // fails on the session with 404, while "wrong" fits no room and fails with 403. The offer id is
  // always that of the first offer, also after a second one exists.
  auto post = [&](Json candidates, bool done, const std::string& token = "token-a") {
    return c.post("/rd/candidates", {{"topic", token == "token-a" ? "room-a" : "room-b"}, {"token", token}, {"sid", sid},
                                     {"offer_id", offer_id}, {"candidates", std::move(candidates)}, {"done", done}});
  };
  // `since` is the number of candidates the page already has: 0 reads from the start, and 1 skips
  // the first.
  auto read = [&](std::int64_t since, int wait_s, const std::string& v) {
    return c.get("/rd/candidates", {{"sid", sid}, {"view", v}, {"offer_id", std::to_string(offer_id)},
                                    {"since", std::to_string(since)}, {"wait", std::to_string(wait_s)}});
  };
  const std::string a = "candidate:1 1 UDP 2015363327 127.0.0.1 40001 typ host";
  const std::string b = "candidate:2 1 UDP 2015363327 10.0.0.2 40002 typ host";

  // A page waiting for candidates is woken by the host's post.
  auto page_wait = std::async(std::launch::async, [&] { return read(0, 20, view); });
  // Lets the page's poll be held first, so that the post has a waiting reader to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Neither refused post may reach the waiting page: it must get exactly one candidate, from the
  // accepted post that follows.
  EXPECT_EQ(post(Json::array({candidate(a, 0)}), false, "wrong").status, 403);
  EXPECT_EQ(post(Json::array({candidate(a, 0)}), false, "token-b").status, 404) << "another room's token reaches no session here";
  ASSERT_EQ(post(Json::array({candidate(a, 0)}), false).status, 200);
  auto first = page_wait.get();
  ASSERT_EQ(first.status, 200) << first.body.dump();
  ASSERT_EQ(first.body["candidates"].size(), 1u);
  EXPECT_EQ(first.body["candidates"][0], candidate(a, 0));
  // `next` is the value to give as `since` in the following read, here 1 after one candidate.
  EXPECT_EQ(first.body["next"], 1);
  EXPECT_EQ(first.body["done"], false);

  // Two candidates in one post, together with the mark that no more will come. They must keep
  // their order and follow the one posted earlier.
  EXPECT_EQ(post(Json::array({candidate(b, 0), candidate(a, 1)}), true).status, 200);
  // Starts at 1, so it returns the second and third candidates but not the first.
  auto rest = read(1, 0, view);
  ASSERT_EQ(rest.body["candidates"].size(), 2u);
  EXPECT_EQ(rest.body["candidates"][0], candidate(b, 0));
  EXPECT_EQ(rest.body["candidates"][1], candidate(a, 1));
  EXPECT_EQ(rest.body["done"], true);
  EXPECT_EQ(read(0, 0, view).body["candidates"].size(), 3u) << "all of them again from the start";
  // All three have been read and the end is marked, so nothing is left to wait for despite the 20
  // s asked.
  EXPECT_EQ(read(3, 20, view).body["done"], true) << "after the end a poll answers at once";
  EXPECT_EQ(read(0, 0, "wrong").status, 403);
  EXPECT_EQ(post(Json::array({candidate(b, 1)}), false).status, 400) << "nothing after the end";

  // A newer offer starts over; the old one's candidates are gone.
  auto second = c.post("/rd/offer", {{"sid", sid}, {"view", view}, {"sdp", "v=0 offer 2"}});
  // The second offer did not mention `trickle`, and the host is told false rather than finding the
  // field missing.
  EXPECT_EQ(offers(c, "m1", 0, 0).body["offers"][0]["trickle"], false);
  // Both lambdas still name the first offer, which the second has replaced, so posting and reading
  // get 404 although the session is alive.
  EXPECT_EQ(post(Json::array({candidate(a, 0)}), false).status, 404);
  EXPECT_EQ(read(0, 0, view).status, 404);
  auto fresh = c.get("/rd/candidates", {{"sid", sid}, {"view", view}, {"offer_id", second.body["offer_id"].dump()}, {"wait", "0"}});
  EXPECT_EQ(fresh.status, 200);
  // The second offer starts with an empty list and takes over nothing from the first.
  EXPECT_TRUE(fresh.body["candidates"].empty());
}

TEST(Signalling, MalformedCandidatesAreRefusedWhole) {
  push_test::LocalServer server;
  auto c = server.client();
  auto s = start_session(c, "m1");
  const std::string sid = s["sid"], view = s["view_token"];
  // Kept as a JSON value: it goes into the post bodies as a number and through dump() into the
  // query as digits.
  const auto offer_id = c.post("/rd/offer", {{"sid", sid}, {"view", view}, {"sdp", "v=0"}}).body["offer_id"];
  const Json good = {{"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"}, {"sdpMLineIndex", 0}};
  // One more than the 32 allowed in a single post; each entry is good by itself, so the number
  // alone is at fault.
  Json too_many = Json::array();
  for (int i = 0; i < 33; ++i) too_many.push_back(good);
  // Each case breaks one rule and is otherwise well formed. In the nested braces the outermost
  // pair is the array's element list, the next is the object and the innermost is a name with its
  // value.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"not a list", good},
      {"an entry that is no object", Json::array({"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})},
      {"no candidate", Json::array({{{"sdpMLineIndex", 0}}})},
      {"not a candidate attribute", Json::array({{{"candidate", "a=fingerprint:sha-256 00"}, {"sdpMLineIndex", 0}}})},
      {"a line break inside", Json::array({{{"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\na=x"}, {"sdpMLineIndex", 0}}})},
      {"too long", Json::array({{{"candidate", "candidate:" + std::string(600, '1')}, {"sdpMLineIndex", 0}}})},
      {"no index", Json::array({{{"candidate", good["candidate"]}}})},
      {"index out of range", Json::array({{{"candidate", good["candidate"]}, {"sdpMLineIndex", 64}}})},
      {"negative index", Json::array({{{"candidate", good["candidate"]}, {"sdpMLineIndex", -1}}})},
      {"more than 32 in one post", too_many},
  };
  for (const auto& [what, candidates] : cases) {
    // Each bad post also says `done`, so a server that took the end while refusing the candidates
    // would be caught by the read after the loop.
    auto a = c.post("/rd/candidates", {{"topic", "room-a"}, {"token", "token-a"}, {"sid", sid}, {"offer_id", offer_id},
                                       {"candidates", candidates}, {"done", true}});
    EXPECT_EQ(a.status, 400) << what << ": " << a.body.dump();
  }
  auto nothing = c.get("/rd/candidates", {{"sid", sid}, {"view", view}, {"offer_id", offer_id.dump()}, {"wait", "0"}});
  EXPECT_TRUE(nothing.body["candidates"].empty()) << "a refused post stores nothing, not even its end";
  EXPECT_EQ(nothing.body["done"], false);
  // The room, token and session are right here, so what is refused is the missing offer id.
  EXPECT_EQ(c.post("/rd/candidates", {{"topic", "room-a"}, {"token", "token-a"}, {"sid", sid}, {"done", true}}).status, 400)
      << "an offer id is required";
  // An unknown session gives 404, not the 400 of a malformed post.
  EXPECT_EQ(c.post("/rd/candidates", {{"topic", "room-a"}, {"token", "token-a"}, {"sid", "0123"}, {"offer_id", offer_id}}).status, 404);

  // The limit per offer.
  Json batch = Json::array();
  // 32 is the largest batch allowed. Eight of them fill the offer: 8 x 32 = 256 are accepted, and
  // the single one after them would be number 257 and is refused. The entries are identical, so
  // repeats count towards the limit.
  for (int i = 0; i < 32; ++i) batch.push_back(good);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(c.post("/rd/candidates", {{"topic", "room-a"}, {"token", "token-a"}, {"sid", sid}, {"offer_id", offer_id}, {"candidates", batch}}).status, 200);
  }
  EXPECT_EQ(c.post("/rd/candidates", {{"topic", "room-a"}, {"token", "token-a"}, {"sid", sid}, {"offer_id", offer_id},
                                      {"candidates", Json::array({good})}}).status, 400);
}

TEST(ViewerPage, PlaceholderEscapesWhatItEchoesAndTheRealPageWinsWhenPresent) {
  push_test::LocalServer server;
  // Decoded, the sid is a script element and the name is 直播 followed by an ampersand and a double
  // quote. The placeholder shows both, so they must come out as text and not as markup.
  auto page = server.client().get_text("/rd.html?sid=%3Cscript%3Ealert(1)%3C%2Fscript%3E&name=%E7%9B%B4%E6%92%AD%26%22");
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << page;
  // The escaped form being present is not enough: the raw tag must not appear anywhere else in the
  // page.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("直播&amp;&quot;"), std::string::npos);

  test_support::TempDir viewer;
  test_support::write_file(viewer / "rd.html", "<html>real viewer</html>");
  test_support::write_file(viewer / "rd.js", "console.log(1);");
  auto options = push_test::LocalServer::default_options();
  // With a viewer directory set, its rd.html is served as it is in place of the placeholder,
  // whatever the query says, and the files beside it are served too.
  options.viewer_dir = viewer.path();
  push_test::LocalServer with_viewer(options);
  auto c = with_viewer.client();
  EXPECT_EQ(c.get_text("/rd.html?sid=abc"), "<html>real viewer</html>");
  EXPECT_EQ(c.get_text("/rd.js"), "console.log(1);");
  // The path steps out of the viewer directory and back in by its own name, so following it would
  // end at a file that exists. Its text must not come back.
  EXPECT_EQ(c.get_text("/../" + viewer.path().filename().string() + "/rd.js").find("console"), std::string::npos);
}

}  // namespace

namespace {

// Gives what the host would see as the state of the session's viewer. A session that is no longer
// listed gives "ended", which is this helper's own word and not a state sent by the server.
std::string viewer_state(const push_test::Client& c, const std::string& sid) {
  auto listed = c.get("/rd/sessions", {{"topic", "room-a"}, {"token", "token-a"}});
  for (const auto& s : listed.body["sessions"]) {
    if (s["sid"] == sid) return s["viewer"].get<std::string>();
  }
  return "ended";
}

}  // namespace

TEST(RemoteSessions, IdleSessionsEndAndTheirViewerLinkSaysSo) {
  auto options = push_test::LocalServer::default_options();
  // The steps below are counted from the start: the page of the second session calls at 500 s, the
  // first session is past its 600 s at 700 s, and the second is last checked at 1300 s.
  options.session_idle_s = 600;
  push_test::LocalServer server(options);
  auto c = server.client();
  auto idle = start_session(c, "m1");
  auto used = start_session(c, "m2");
  const std::string used_sid = used["sid"], used_view = used["view_token"];

  // Moves the server's wall clock, which it reads through a callback, so minutes pass without
  // sleeping. The variable is atomic because server threads read it while the test writes.
  server.clock_s = server.clock_s + 500;
  // The page's presence keeps its session; listing by the host does not.
  EXPECT_EQ(c.post("/rd/viewer", {{"sid", used_sid}, {"view", used_view}}).status, 200);
  EXPECT_EQ(viewer_state(c, idle["sid"]), "gone") << "no page appeared within 60 s";
  server.clock_s = server.clock_s + 200;

  auto info = c.get("/rd/info", {{"sid", idle["sid"].get<std::string>()}, {"view", idle["view_token"].get<std::string>()}});
  // The view token is the right one, so the 404 means that the session is gone; a wrong token on a
  // live session gives 403.
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(info.body["error"], "会话不存在或已结束");
  EXPECT_EQ(viewer_state(c, idle["sid"]), "ended");
  // At 700 s this session was last used 200 s ago, at 500 s, and so lives on.
  EXPECT_EQ(c.get("/rd/info", {{"sid", used_sid}, {"view", used_view}}).status, 200);

  server.clock_s = server.clock_s + 600;
  // At 1300 s at least 600 s have gone by since the page's last call, so this session ends as
  // well.
  EXPECT_EQ(c.get("/rd/info", {{"sid", used_sid}, {"view", used_view}}).status, 404);
}

TEST(RemoteSessions, ViewerPresenceTellsTheHostWhetherThePageIsThere) {
  push_test::LocalServer server;
  auto c = server.client();
  auto s = start_session(c, "m1");
  const std::string sid = s["sid"], view = s["view_token"];
  // "waiting" means that no page has called yet, which is different from "gone".
  EXPECT_EQ(viewer_state(c, sid), "waiting");
  // Neither refused call may count as presence.
  EXPECT_EQ(c.post("/rd/viewer", {{"sid", sid}, {"view", "wrong"}}).status, 403);
  EXPECT_EQ(c.post("/rd/viewer", {{"sid", "nope"}, {"view", view}}).status, 404);

  EXPECT_EQ(c.post("/rd/viewer", {{"sid", sid}, {"view", view}, {"leave", false}}).status, 200);
  EXPECT_EQ(viewer_state(c, sid), "open");
  // 59 s of silence still count as open; the 2 s added next make 61, which is past the limit of
  // 60.
  server.clock_s = server.clock_s + 59;
  EXPECT_EQ(viewer_state(c, sid), "open");
  server.clock_s = server.clock_s + 2;
  EXPECT_EQ(viewer_state(c, sid), "gone") << "silent for 60 s";

  // A page that says it leaves is gone unless it comes back at once (a reload).
  c.post("/rd/viewer", {{"sid", sid}, {"view", view}});
  c.post("/rd/viewer", {{"sid", sid}, {"view", view}, {"leave", true}});
  // Leaving does not show at once: the state stays "open" for a short grace time, so a reload does
  // not look like a departure.
  EXPECT_EQ(viewer_state(c, sid), "open");
  server.clock_s = server.clock_s + 1;
  // The page is back 1 s after leaving, which cancels the departure: 5 s later it is still open,
  // though a page that stays away is gone after 3 s.
  c.post("/rd/viewer", {{"sid", sid}, {"view", view}});
  server.clock_s = server.clock_s + 5;
  EXPECT_EQ(viewer_state(c, sid), "open");
  c.post("/rd/viewer", {{"sid", sid}, {"view", view}, {"leave", true}});
  server.clock_s = server.clock_s + 3;
  // The same departure with no return: 3 s are past the grace time and far below the 60 s of
  // silence, so the leave message is what made the state change.
  EXPECT_EQ(viewer_state(c, sid), "gone");
}

namespace {

// Gives all that is stored about sessions as one text to search, from either kind of store. With
// files it joins those whose names begin with "sessions-"; with Redis it reads the database that
// stands for the data directory.
std::string sessions_file_text(const test_support::TempDir& data) {
  if (push_test::store_under_test() == push_test::StoreKind::Redis) return push_test::redis_stored_text(data.path());
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(data.path())) {
    if (e.path().filename().string().rfind("sessions-", 0) == 0) all += test_support::read_file(e.path());
  }
  return all;
}

}  // namespace

// A server restarted with its data keeps every session: the viewer link, the current offer with
// its answer and candidates, an offer still waiting for the host (with its resume secret), and
// the offer numbering. Neither viewer tokens nor answered resume secrets are on disk.
TEST(SessionPersistence, ARestartWithDataKeepsSessionsAndTheirSignalling) {
  test_support::TempDir data;
  auto options = push_test::LocalServer::default_options();
  options.data_dir = data.path();
  push_test::LocalServer server(options);
  auto c = server.client();
  // Two sessions on one machine, one to be answered before the restart and one left pending, so
  // that both states of an offer have to survive.
  auto answered = start_session(c, "m1");
  auto waiting = start_session(c, "m1");
  const std::string sid1 = answered["sid"], view1 = answered["view_token"];
  const std::string sid2 = waiting["sid"], view2 = waiting["view_token"];
  const std::string secret(32, 'c');
  auto o1 = c.post("/rd/offer", {{"sid", sid1}, {"view", view1}, {"type", "offer"}, {"sdp", "v=0 one"}, {"trickle", true}});
  ASSERT_EQ(o1.status, 200);
  const std::int64_t offer1 = o1.body["offer_id"];
  ASSERT_EQ(c.post("/rd/answer", {{"topic", "room-a"}, {"token", "token-a"}, {"sid", sid1}, {"offer_id", offer1},
                                  {"type", "answer"}, {"sdp", "v=0 answer one"}}).status, 200);
  const Json candidate = {{"candidate", "candidate:1 1 udp 1 192.0.2.1 5000 typ host"}, {"sdpMLineIndex", 0}};
  ASSERT_EQ(c.post("/rd/candidates", {{"topic", "room-a"}, {"token", "token-a"}, {"sid", sid1}, {"offer_id", offer1},
                                      {"candidates", Json::array({candidate})}}).status, 200);
  // This offer stays unanswered on purpose. Its secret still has to reach the host, so it must be
  // kept across the restart.
  auto o2 = c.post("/rd/offer", {{"sid", sid2}, {"view", view2}, {"type", "offer"}, {"sdp", "v=0 two"}, {"resume", secret}});
  ASSERT_EQ(o2.status, 200);
  const std::int64_t offer2 = o2.body["offer_id"];

  // The options must be passed again: the default ones name no data directory, and the new server
  // would start with no sessions. The port stays the same.
  server.restart(options);
  c = server.client();
  auto info = c.get("/rd/info", {{"sid", sid1}, {"view", view1}});
  ASSERT_EQ(info.status, 200) << info.body.dump();
  EXPECT_EQ(info.body["offer_id"], offer1);
  // This is the type of the stored answer, not its sdp.
  EXPECT_EQ(info.body["answer"], "answer");
  // The other session's token is still refused, so each token is matched to its own session after
  // the restart as well.
  EXPECT_EQ(c.get("/rd/info", {{"sid", sid1}, {"view", view2}}).status, 403);
  auto answer = c.get("/rd/answer", {{"sid", sid1}, {"view", view1}, {"offer_id", std::to_string(offer1)}, {"wait", "0"}});
  EXPECT_EQ(answer.body["sdp"], "v=0 answer one") << answer.body.dump();
  auto candidates = c.get("/rd/candidates", {{"sid", sid1}, {"view", view1}, {"offer_id", std::to_string(offer1)}, {"wait", "0"}});
  EXPECT_EQ(candidates.body["candidates"], Json::array({candidate})) << candidates.body.dump();
  auto pending = offers(c, "m1", 0, 0);
  // The answered offer of the first session must not turn up as pending again, so there is one
  // offer and not two.
  ASSERT_EQ(pending.body["offers"].size(), 1u) << pending.body.dump();
  EXPECT_EQ(pending.body["offers"][0]["offer_id"], offer2);
  EXPECT_EQ(pending.body["offers"][0]["resume"], secret);
  // The one call made by this session's page was its offer, so an offer counts as presence and its
  // time is kept across the restart.
  EXPECT_EQ(viewer_state(c, sid2), "open");
  // Posted to the first session yet numbered above the second one's offer: numbers are shared
  // between sessions and go on from where they were before the restart.
  auto again = c.post("/rd/offer", {{"sid", sid1}, {"view", view1}, {"type", "offer"}, {"sdp", "v=0 one again"}});
  EXPECT_GT(again.body["offer_id"].get<std::int64_t>(), offer2) << "offer ids never repeat";

  // A decline settles the offer just as an answer does. It has to come before the stored text is
  // read, because until then the secret is still needed and so still stored.
  ASSERT_EQ(c.post("/rd/answer", {{"topic", "room-a"}, {"token", "token-a"}, {"sid", sid2}, {"offer_id", offer2},
                                  {"type", "decline"}, {"sdp", "refused"}}).status, 200);
  const std::string stored = sessions_file_text(data);
  // Shows first that the stored text was really found and holds the session; on an empty text the
  // checks for absent secrets would pass without meaning anything.
  EXPECT_NE(stored.find(sid1), std::string::npos);
  for (const auto& secret_text : {view1, view2, secret}) EXPECT_EQ(stored.find(secret_text), std::string::npos);

  ASSERT_EQ(c.post("/rd/stop", {{"sid", sid2}, {"topic", "room-a"}, {"token", "token-a"}}).status, 200);
  // A second restart, to show that the stop itself was stored and the session does not come back
  // from the data.
  server.restart(options);
  c = server.client();
  EXPECT_EQ(c.get("/rd/info", {{"sid", sid2}, {"view", view2}}).status, 404) << "a stopped session stays stopped";
  EXPECT_EQ(c.get("/rd/info", {{"sid", sid1}, {"view", view1}}).status, 200);
}

// Idle sessions still end: the time of a page's last call survives the restart (within the
// activity lag), and the time spent stopped counts.
TEST(SessionPersistence, ExpiryGoesOnAcrossARestart) {
  test_support::TempDir data;
  auto options = push_test::LocalServer::default_options();
  options.data_dir = data.path();
  options.session_idle_s = 600;
  push_test::LocalServer server(options);
  auto c = server.client();
  auto used = start_session(c, "m1");
  auto unused = start_session(c, "m1");
  const std::string sid = used["sid"], view = used["view_token"];
  // Counted from the start, the page calls at 500 s, the next check is at 1000 s and the last at
  // 1601 s, with a limit of 600 s.
  server.clock_s = server.clock_s + 500;
  ASSERT_EQ(c.get("/rd/info", {{"sid", sid}, {"view", view}}).status, 200);
  server.restart(options);
  c = server.client();
  // The clock belongs to the fixture and not to the server, so it runs on across the restart. The
  // used session has been quiet for 500 s, the unused one for 1000 s.
  server.clock_s = server.clock_s + 500;
  // This check is itself a call by the page, so the idle time starts again at 1000 s.
  EXPECT_EQ(c.get("/rd/info", {{"sid", sid}, {"view", view}}).status, 200) << "the page's call before the restart counts";
  EXPECT_EQ(viewer_state(c, unused["sid"]), "ended");
  server.restart(options);
  c = server.client();
  // 601 s after that call the limit is passed, and it was again a restarted server that had to
  // know when the call was made.
  server.clock_s = server.clock_s + 601;
  EXPECT_EQ(c.get("/rd/info", {{"sid", sid}, {"view", view}}).status, 404);
}

// A start that cannot be stored is refused and leaves no session; a damaged file stops the start.
TEST(SessionPersistence, UnstorableStartIsRefusedAndADamagedFileStopsTheServer) {
  // The test moves and damages the session file itself, which needs a store that keeps files.
  SKIP_UNLESS_EMBEDDED_STORE();
  test_support::TempDir data;
  auto options = push_test::LocalServer::default_options();
  options.data_dir = data.path();
  // Declared outside the block because the path is used again after the first server has been
  // destroyed at the block's end.
  std::filesystem::path file;
  {
    push_test::LocalServer server(options);
    auto c = server.client();
    start_session(c, "m1");
    for (const auto& e : std::filesystem::directory_iterator(data.path())) {
      if (e.path().filename().string().rfind("sessions-", 0) == 0) file = e.path();
    }
    ASSERT_FALSE(file.empty());
    // The good file is moved aside and a directory put at its name, so that no file can be written
    // there or renamed over it. The entry inside keeps the directory from being removed as an
    // empty one.
    std::filesystem::rename(file, data.path() / "kept");
    std::filesystem::create_directories(file / "blocker");
    auto refused = c.post("/rd/start", {{"topic", "room-a"}, {"machine", "m2"}, {"token", "token-a"}, {"kind", "detector"}});
    EXPECT_EQ(refused.status, 500);
    // The refused session must not remain in the server's memory either, or the host would see one
    // that a restart loses.
    auto listed = c.get("/rd/sessions", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m2"}});
    EXPECT_EQ(listed.body["sessions"].size(), 0u) << listed.body.dump();
  }
  // The directory is not empty, so it takes remove_all to free the name for the damaged file.
  std::filesystem::remove_all(file);
  const std::string kept = test_support::read_file(data.path() / "kept");
  // Half of the good file, cut off by size and so broken at an arbitrary place, like a write that
  // did not finish.
  test_support::write_file(file, kept.substr(0, kept.size() / 2));
  // The fixture's constructor both creates and starts the server, so a throw from either step
  // counts. Starting with the sessions silently dropped would fail here.
  EXPECT_ANY_THROW(push_test::LocalServer server(options));
}
