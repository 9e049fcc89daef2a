// Room and token checks on every endpoint, and malformed input answered with 400.

#include <string>
#include <vector>

#include <sys/stat.h>

#include "request_fields.h"
#include "server_fixture.h"
#include "test_support.h"

namespace {

using push_test::Json;

// One call that needs a room and its token. room_endpoints lists them, and call joins extra with
// the room fields under test, so the same entry can be sent with a good or a bad token and only
// the credentials differ. An endpoint added to the list is covered by the token test with no
// further change.
struct Endpoint {
  const char* method;
  const char* path;
  Json extra;  // fields beside topic and token that make the call otherwise valid
};

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Polls carry a wait of 0, since with the right token they would otherwise be held
// open and slow the test down.
const std::vector<Endpoint>& room_endpoints() {
  static const std::vector<Endpoint> endpoints = {
      {"POST", "/alert", {{"machine", "m1"}}},
      {"GET", "/alert/poll", {{"wait", "0"}}},
      {"POST", "/rd/start", {{"machine", "m1"}, {"kind", "detector"}}},
      {"POST", "/rd/stop", {{"sid", "x"}}},
      {"GET", "/rd/sessions", Json::object()},
      {"GET", "/rd/offers", {{"wait", "0"}}},
      {"POST", "/rd/answer", {{"sid", "x"}, {"offer_id", 1}, {"sdp", "v=0"}}},
      {"GET", "/note/shared/get", Json::object()},
      {"GET", "/note/shared/poll", {{"rev", "0"}, {"wait", "0"}}},
      {"POST", "/note/shared/save", {{"base_rev", 0}, {"text", "hi"}}},
      {"GET", "/note/shared/history", {{"limit", "5"}}},
      {"POST", "/note/shared/restore", {{"rev", 1}}},
  };
  return endpoints;
}

// Sends the fields in the form the method needs: a JSON body for POST, query parameters for GET. A
// field in extra replaces one of the same name in room.
push_test::Answer call(const push_test::Client& client, const Endpoint& e, const Json& room) {
  Json fields = room;
  for (auto& [k, v] : e.extra.items()) fields[k] = v;
  if (std::string(e.method) == "POST") return client.post(e.path, fields);
  httplib::Params params;
  // A text value goes into the query as it is, because dump() would put quotes around it: the wait
  // "0" must arrive as 0. Other values are written as JSON text, so a number 1 becomes 1.
  for (auto& [k, v] : fields.items()) params.emplace(k, v.is_string() ? v.get<std::string>() : v.dump());
  return client.get(e.path, params);
}

// Sends each of the 8 bad credentials to each of the 12 endpoints, 96 calls, and expects the same
// 403 for an unknown room as for a wrong token. Then one call per endpoint with the right token
// shows that the refusal came from the credentials and not from the other fields.
TEST(Access, EveryRoomEndpointRefusesAWrongOrMissingToken) {
  push_test::LocalServer server;
  auto client = server.client();
  const std::vector<std::pair<const char*, Json>> refused = {
      {"no token", {{"topic", "room-a"}}},
      {"empty token", {{"topic", "room-a"}, {"token", ""}}},
      {"wrong token", {{"topic", "room-a"}, {"token", "token-x"}}},
      {"token prefix", {{"topic", "room-a"}, {"token", "token-"}}},
      {"token longer", {{"topic", "room-a"}, {"token", "token-aa"}}},
      {"other room's token", {{"topic", "room-a"}, {"token", "token-b"}}},
      {"unknown room", {{"topic", "room-z"}, {"token", "token-a"}}},
      {"no room", {{"token", "token-a"}}},
  };
  for (const auto& e : room_endpoints()) {
    for (const auto& [name, room] : refused) {
      auto a = call(client, e, room);
      EXPECT_EQ(a.status, 403) << e.path << " / " << name;
      // The default is true, so an answer that lacks ok fails here just as one that says true.
      EXPECT_EQ(a.body.value("ok", true), false) << e.path << " / " << name;
      EXPECT_FALSE(a.body.value("error", std::string()).empty()) << e.path << " / " << name;
    }
    auto ok = call(client, e, {{"topic", "room-b"}, {"token", "token-b"}});
    // Other errors are allowed here: sid "x" was never started, for example, so the rd calls need
    // not succeed. What counts is that the token check let the call through.
    EXPECT_NE(ok.status, 403) << e.path << " with the right token";
    // The client gives status 0 when no HTTP answer arrived, which would also pass the check
    // against 403.
    EXPECT_NE(ok.status, 0) << e.path;
  }
}

// The texts differ in the case of one letter, or are one letter shorter or longer, so a comparison
// that stops at the end of the shorter text fails here.
TEST(Access, TokensCompareWholeTexts) {
  using push_server::tokens_equal;
  EXPECT_TRUE(tokens_equal("secret", "secret"));
  EXPECT_FALSE(tokens_equal("secreT", "secret"));
  EXPECT_FALSE(tokens_equal("secre", "secret"));
  EXPECT_FALSE(tokens_equal("secrets", "secret"));
  EXPECT_FALSE(tokens_equal("", "secret"));
  EXPECT_FALSE(tokens_equal("", ""));  // a room never has an empty token
}

// All cases go to one server in turn. Each must get a 400 with an error text, and the valid save
// at the end shows that none of them stopped the server or left anything in the note.
TEST(Access, MalformedInputGets400AndTheServerGoesOn) {
  push_test::LocalServer server;
  auto client = server.client();
  const Json room = {{"topic", "room-a"}, {"token", "token-a"}};
  // Adds the fields under test to a valid room and token, so that the 400 comes from those fields
  // and not from a 403 for the credentials. It works on a copy, so no case sees the fields of
  // another.
  auto with = [&](Json extra) {
    Json j = room;
    for (auto& [k, v] : extra.items()) j[k] = v;
    return common::dump_compact(j);
  };
  std::string deep(200, '[');
  // Each case is a name, a path and the raw body. The invalid UTF-8 goes in at position 2, just
  // behind the opening brace and quote, so it lies inside the first key. 1e300 is a valid JSON
  // number but fits no 64-bit integer, so the range has to be checked before any conversion. The
  // text of 20001 characters is one past the limit.
  const std::vector<std::tuple<const char*, const char*, std::string>> cases = {
      {"empty body", "/alert", ""},
      {"not JSON", "/alert", "machine=x"},
      {"cut JSON", "/note/shared/save", R"({"topic": "room-a", "token": "token-a", "text": "ab)"},
      {"array body", "/rd/start", "[1, 2, 3]"},
      {"nested too deep", "/alert", deep},
      {"invalid UTF-8", "/alert", with({{"machine", "m"}}).insert(2, "\xff\xfe")},
      {"machine missing", "/alert", with(Json::object())},
      {"machine a list", "/alert", with({{"machine", Json::array({"a"})}})},
      {"countdown not a number", "/alert", with({{"machine", "m"}, {"countdown", "soon"}})},
      {"countdown negative", "/alert", with({{"machine", "m"}, {"countdown", -5}})},
      {"countdown huge", "/alert", with({{"machine", "m"}, {"countdown", 1e300}})},
      {"countdown a fraction", "/alert", with({{"machine", "m"}, {"countdown", 1.5}})},
      {"machine too long", "/alert", with({{"machine", std::string(201, 'm')}})},
      {"note text a number", "/note/shared/save", with({{"base_rev", 0}, {"text", 12}})},
      {"note text missing", "/note/shared/save", with({{"base_rev", 0}})},
      {"note text over 20000", "/note/shared/save", with({{"base_rev", 0}, {"text", std::string(20001, 'x')}})},
      {"base_rev text", "/note/shared/save", with({{"base_rev", "v3"}, {"text", "x"}})},
      {"base_rev an object", "/note/shared/save", with({{"base_rev", {{"a", 1}}}, {"text", "x"}})},
      {"restore without rev", "/note/shared/restore", with(Json::object())},
      {"answer without sdp", "/rd/answer", with({{"sid", "x"}, {"offer_id", 1}})},
  };
  for (const auto& [name, path, body] : cases) {
    // The body is sent as raw text, since most of these could not be expressed as a Json value.
    auto a = client.post_raw(path, body);
    EXPECT_EQ(a.status, 400) << name;
    EXPECT_EQ(a.body.value("ok", true), false) << name;
    EXPECT_FALSE(a.body.value("error", std::string()).empty()) << name;
  }
  // 20000 characters of Chinese text is within the limit (characters, not bytes).
  std::string chinese;
  // The character takes 3 bytes in UTF-8, so the text has 20000 characters but 60000 bytes. A
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 20000; ++i) chinese += "字";
  auto ok = client.post("/note/shared/save", Json::parse(with({{"base_rev", 0}, {"text", chinese}})));
  EXPECT_EQ(ok.status, 200);
  // Revision 1 means this is the first save the note has taken: the refused saves above used up no
  // number.
  EXPECT_EQ(ok.body["rev"], 1);

  auto bad_query = client.get("/note/shared/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"rev", "abc"}, {"wait", "0"}});
  EXPECT_EQ(bad_query.status, 400);
  // The byte C3 opens a two-byte UTF-8 sequence whose second byte is absent, so the name is
  // invalid text although the query itself is well formed.
  auto bad_name = client.get("/note/shared/get", {{"topic", "room-a"}, {"token", "token-a"}, {"device_name", "\xc3"}});
  EXPECT_EQ(bad_name.status, 400);
}

// The second server asks for the port the first was given and must throw from start rather than
// share it. The post afterwards shows that the failed attempt did not disturb the first.
TEST(Access, ASecondServerCannotTakeAPortInUse) {
  push_test::LocalServer first;
  push_server::Server second(push_test::LocalServer::default_options());
  EXPECT_THROW(second.start("127.0.0.1", first.port()), std::runtime_error);
  EXPECT_EQ(first.client().post("/alert", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m"}}).status, 200);
}

TEST(Access, EveryAnswerIsAJsonObjectWithOk) {
  push_test::LocalServer server;
  auto c = server.client();
  auto a = c.post("/alert", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "直播机A"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["id"], 1);

  // The calls are made while this list is built; the loop only looks at their answers. The large
  // body is 2 MiB of spaces, twice the limit, and must be refused for its size with 413 and not as
  // bad JSON with 400.
  const std::vector<std::tuple<const char*, push_test::Answer, int>> failures = {
      {"unknown path", c.post("/no/such/path", Json::object()), 404},
      {"body over 1 MiB", c.post_raw("/alert", std::string(2u << 20, ' ')), 413},
  };
  for (const auto& [name, answer, status] : failures) {
    EXPECT_EQ(answer.status, status) << name;
    EXPECT_EQ(answer.body.value("ok", true), false) << name;
    EXPECT_FALSE(answer.body.value("error", std::string()).empty()) << name;
  }
}

// Rooms reach the program through a private file and the environment, never its command line.
TEST(RoomSources, TheProgramServesTheRoomsOfItsFileAndEnvironment) {
  test_support::TempDir dir;
  const auto file = dir / "rooms";
  // The file mixes a comment, an empty line, leading and trailing blanks and a CRLF ending. Only
  // the first colon separates topic from token, so "room-b:tok:b" is the room room-b with the
  // token "tok:b".
  test_support::write_file(file, "# rooms of this machine\nroom-a:token-a\n\n  room-b:tok:b  \r\n");
  // The mode must be 0600 before the program reads the file, because a file open to group or
  // others is refused.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::pair<std::string, std::string>> rooms;
  };
  // The environment variable holds one room per line, like the file. The last case gives both
  // sources and expects rooms from each, so neither replaces the other.
  const std::vector<Case> cases = {
      {"file", {"--rooms-file", file.string()}, {}, {{"room-a", "token-a"}, {"room-b", "tok:b"}}},
      {"environment", {}, {"PUSH_SERVER_ROOMS=room-c:token-c\nroom-d:token-d"}, {{"room-c", "token-c"}, {"room-d", "token-d"}}},
      {"both", {"--rooms-file", file.string()}, {"PUSH_SERVER_ROOMS=room-c:token-c"}, {{"room-a", "token-a"}, {"room-c", "token-c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    // Port 0 lets the system choose a free port, so the test cannot clash with another server on
    // the machine.
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    push_test::ServerProcess server(PUSH_SERVER_EXE, args, c.env);
    for (const auto& [topic, token] : c.rooms) {
      EXPECT_EQ(server.client().get("/alert/poll", {{"topic", topic}, {"token", token}, {"wait", "0"}}).status, 200) << topic;
      // The 200 above shows that blanks and the carriage return were cut from the token; the 403
      // here shows that the room is really checked and not open to any token.
      EXPECT_EQ(server.client().get("/alert/poll", {{"topic", topic}, {"token", token + "x"}, {"wait", "0"}}).status, 403) << topic;
    }
  }
}

// Calls the reader directly for each mode, then starts the program to see that the refusal also
// stops it from coming up.
TEST(RoomSources, TokensOthersCouldReadAreRefused) {
  test_support::TempDir dir;
  const auto file = dir / "rooms";
  test_support::write_file(file, "room-a:token-a\n");
  // One right for group or others is enough for a refusal: 0640 gives only the group read access,
  // 0604 only others, and 0620 lets the group write but not read.
  for (const mode_t mode : {0644, 0640, 0604, 0620}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    try {
      push_server::read_rooms_file(file);
      ADD_FAILURE() << "mode " << std::oct << mode << " accepted";
    } catch (const std::runtime_error& e) {
      // The message must hold the complete command that puts it right, with the path of the file.
      EXPECT_NE(std::string(e.what()).find("chmod 600 " + file.string()), std::string::npos) << e.what();
    }
  }
  // The program does not start on such a file, nor with a room on its command line.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // The ServerProcess constructor throws when the program does not come up, so no server is left
  // to stop.
  EXPECT_THROW(push_test::ServerProcess(PUSH_SERVER_EXE, {"--listen", "127.0.0.1:0", "--rooms-file", file.string()}, {}),
               std::runtime_error);
  EXPECT_THROW(push_test::ServerProcess(PUSH_SERVER_EXE, {"--listen", "127.0.0.1:0", "--room", "room-a:token-a"}, {}),
               std::runtime_error);
}

// A bad line is named by its number; the line itself, which may hold a token, is never quoted.
TEST(RoomSources, BadRoomLinesAreNamedWithoutTheirToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"room-a:token-a\nsecret-without-topic", "line 2"},
      {"room-a:secret-1\n\nroom-a:secret-2", "line 3"},
      {":secret-no-topic", "line 1"},
      {"# c\nroom-a:", "line 2"},
      {std::string(101, 't') + ":secret-long-topic", "line 1"},
  };
  for (const auto& [text, line] : cases) {
    try {
      push_server::parse_rooms(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(line), std::string::npos) << message;
      // Each text that must stay out of the message contains "secret", so one search covers the
      // tokens and the line that has no topic.
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
  }
}

}  // namespace
