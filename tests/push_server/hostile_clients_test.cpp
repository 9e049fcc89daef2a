// Clients that send endless bodies, trickle bytes, hold many connections or vanish mid-poll:
// the server stays bounded in memory, keeps answering honest clients and stops promptly.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "raw_connection.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;

using push_test::eventually;
using push_test::RawConnection;

// "HTTP/1.1 413" of an answer (the reason text left out).
std::string status_line(const std::string& answer) { return answer.substr(0, std::min<std::size_t>(12, answer.find("\r\n"))); }

// Streams `body_piece` after `head` until the server answers (or `max_bytes` went out);
// gives the answer and the body bytes sent.
std::pair<std::string, std::size_t> send_until_answered(RawConnection& c, const std::string& head,
                                                        const std::string& body_piece, std::size_t max_bytes) {
  std::size_t sent = 0;
  if (c.send_all(head)) {
    while (sent < max_bytes && !c.readable(0ms)) {
      if (!c.send_all(body_piece)) break;
      sent += body_piece.size();
    }
  }
  return {c.read_for(3s), sent};
}

std::string chunk_of(std::size_t bytes) {
  char size_line[32];
  std::snprintf(size_line, sizeof(size_line), "%zx\r\n", bytes);
  return size_line + std::string(bytes, 'x') + "\r\n";
}

long peak_memory_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(HostileClients, BodiesOverTheLimitAreRefusedWhateverTheirForm) {
  push_test::LocalServer server;
  const std::string post = "POST /alert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", chunk_of(64 << 10), "HTTP/1.1 413"},
      {"declared length", post + "Content-Length: 314572800\r\n\r\n", std::string(64 << 10, 'x'), "HTTP/1.1 413"},
      {"no length", post + "\r\n", std::string(64 << 10, 'x'), "HTTP/1.1 413"},
      {"compressed", post + "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n", std::string(20, 'x'), "HTTP/1.1 415"},
      {"huge header line", "GET /alert/poll HTTP/1.1\r\nX-Pad: ", std::string(64 << 10, 'x'), "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    auto [answer, sent] = send_until_answered(conn, c.head, c.piece, 64u << 20);
    EXPECT_EQ(status_line(answer), c.status) << c.name << " after " << sent << " bytes";
    EXPECT_LT(sent, 32u << 20) << c.name << ": the server stopped reading long before the end";
  }
  // The server still serves.
  auto ok = server.client().post("/alert", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m"}});
  EXPECT_EQ(ok.status, 200);
}

// After a request line or header it cannot read, the server answers 400 once and ends the
// connection: the bytes after the failure are no request of their own, so nothing in them is
// served (it used to read them as further requests, answering several times and serving an
// alert hidden in the headers).
TEST(HostileClients, AnUnreadableRequestEndsItsConnection) {
  push_test::LocalServer server;
  const std::string alert = R"({"topic":"room-a","token":"token-a","machine":"hid"})";
  const std::string hidden = "POST /alert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(alert.size()) + "\r\n\r\n" + alert;
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a second query mark", "GET /alert/poll?topic=room-a&wait=0&x=1?y=2 HTTP/1.1\r\nHost: x\r\n\r\n" + hidden},
      {"unknown method", "BREW /alert/poll HTTP/1.1\r\nHost: x\r\n\r\n" + hidden},
      {"no version", "GET /alert/poll\r\n" + hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send_all(c.request));
    const std::string answer = conn.read_for(3s);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400");
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(conn.closed_within(2s));
  }
  auto alerts = server.client().get("/alert/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"wait", "0"}});
  ASSERT_EQ(alerts.status, 200);
  EXPECT_TRUE(alerts.body["alerts"].empty()) << alerts.body.dump();
}

TEST(HostileClients, HundredsOfMegabytesChunkedKeepTheProgramSmall) {
  push_test::ServerProcess server(PUSH_SERVER_EXE, {"--listen", "127.0.0.1:0"}, {"PUSH_SERVER_ROOMS=room-a:token-b"});
  RawConnection conn(server.port());
  // A wrong token too: the body must be refused before anything looks at it.
  auto [answer, sent] = send_until_answered(
      conn, "POST /alert HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk_of(256 << 10), 300u << 20);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 413") << "after " << sent << " bytes";
  const long peak_kb = peak_memory_kb(server.pid());
  ASSERT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 100 * 1024);
}

TEST(HostileClients, SlowClientsFromManyAddressesDoNotStarveAnHonestOne) {
  push_test::LocalServer server;
  std::vector<std::unique_ptr<RawConnection>> slow;
  std::vector<std::string> sources;
  for (int a = 0; a < 10; ++a) sources.push_back("127.0.0." + std::to_string(2 + a));
  for (int i = 0; i < 600; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port(), sources[static_cast<std::size_t>(i % 10)]));
    slow.back()->send_all("POST /alert HTTP/1.1\r\nHost: x\r\nContent-Le");
  }
  auto held = [&] {
    int n = 0;
    for (const auto& s : sources) n += server.server().connections_from(s);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return held() == 600; }, 10s)) << held();
  httplib::Client honest("127.0.0.1", server.port());
  honest.set_connection_timeout(3, 0);
  honest.set_read_timeout(3, 0);
  auto res = honest.Post("/alert", R"({"topic": "room-a", "token": "token-a", "machine": "m"})", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(held(), 600);
}

// Strangers on many addresses, each holding what one address may, would take every connection
// the server serves. A quarter is kept for connections that proved a token: the long polls of
// room members and viewer pages stay held, and an honest request is answered at once instead
// of waiting for a stranger's request deadline.
TEST(HostileClients, StrangersFillingTheServerLeaveRoomForProvenRequests) {
  auto options = push_test::LocalServer::default_options();
  options.max_connections = 64;  // 48 for connections that proved nothing
  options.max_connections_per_address = 8;
  push_test::LocalServer server(options);
  auto c = server.client();

  // Members: alert polls (room token) and a viewer page waiting for its answer (viewer token).
  auto session = c.post("/rd/start", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m1"}});
  const auto sid = session.body["sid"].get<std::string>();
  const auto view = session.body["view_token"].get<std::string>();
  auto offer = c.post("/rd/offer", {{"sid", sid}, {"view", view}, {"type", "offer"}, {"sdp", "v=0"}});
  ASSERT_EQ(offer.status, 200) << offer.body.dump();
  const auto offer_id = std::to_string(offer.body["offer_id"].get<std::int64_t>());
  const std::string alert_poll = "GET /alert/poll?topic=room-a&token=token-a&wait=25 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string viewer_wait =
      "GET /rd/answer?sid=" + sid + "&view=" + view + "&offer_id=" + offer_id + "&wait=25 HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> alert_polls, viewer_waits;
  for (int i = 0; i < 6; ++i) {
    alert_polls.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.40"));
    ASSERT_TRUE(alert_polls.back()->send_all(alert_poll));
    viewer_waits.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.41"));
    ASSERT_TRUE(viewer_waits.back()->send_all(viewer_wait));
  }
  ASSERT_TRUE(eventually([&] { return server.server().connections_from("127.0.0.40") == 6 && server.server().connections_from("127.0.0.41") == 6; }, 5s));
  std::this_thread::sleep_for(200ms);  // every poll waiting

  // Strangers: 96 requests that never end, from 12 addresses.
  std::vector<std::string> strangers;
  for (int a = 0; a < 12; ++a) strangers.push_back("127.0.1." + std::to_string(1 + a));
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 96; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port(), strangers[static_cast<std::size_t>(i % 12)]));
    slow.back()->send_all("POST /alert HTTP/1.1\r\nHost: x\r\nContent-Le");
  }
  auto held_by_strangers = [&] {
    int n = 0;
    for (const auto& s : strangers) n += server.server().connections_from(s);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return held_by_strangers() >= 48; }, 5s)) << held_by_strangers();
  std::this_thread::sleep_for(300ms);  // the last of them arrived
  EXPECT_TRUE(eventually([&] { return held_by_strangers() <= 48; }, 2s)) << held_by_strangers();

  httplib::Client honest("127.0.0.1", server.port());
  honest.set_connection_timeout(3, 0);
  honest.set_read_timeout(3, 0);
  const auto start = std::chrono::steady_clock::now();
  auto res = honest.Post("/alert", R"({"topic": "room-a", "token": "token-a", "machine": "honest"})", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // The members' connections were never cut: every alert poll answers with the new alert, and
  // the viewer pages still wait.
  for (auto& poll : alert_polls) {
    const std::string answer = poll->read_for(3s);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200");
    EXPECT_NE(answer.find("honest"), std::string::npos) << answer;
  }
  EXPECT_EQ(server.server().connections_from("127.0.0.41"), 6);
  EXPECT_LE(held_by_strangers(), 48);
}

TEST(HostileClients, OneAddressHoldsAtMostItsShareOfConnections) {
  push_test::LocalServer server;
  const std::string source = "127.0.0.20";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port(), source));
    held.back()->send_all("GET /alert/poll HTTP/1.1\r\n");
  }
  ASSERT_TRUE(eventually([&] { return server.server().connections_from(source) == 64; }, 5s));
  RawConnection extra(server.port(), source);
  EXPECT_EQ(status_line(extra.read_for(2s)), "HTTP/1.1 429");
  EXPECT_EQ(server.server().connections_from(source), 64);
  // Another address is not affected.
  RawConnection other(server.port(), "127.0.0.21");
  other.send_all("GET /alert/poll?topic=room-a&token=token-a&wait=0 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(other.read_for(2s)), "HTTP/1.1 200");
}

TEST(HostileClients, ARequestThatTricklesInIsCutAtItsDeadline) {
  auto options = push_test::LocalServer::default_options();
  options.request_deadline_ms = 500;
  push_test::LocalServer server(options);
  RawConnection conn(server.port());
  const std::string request = "POST /alert HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, ' ');
  bool closed = false;
  // One byte every 50 ms would take far longer than the deadline.
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    if (!conn.send_all(request.substr(i, 1))) break;
    closed = conn.closed_within(50ms);
  }
  EXPECT_TRUE(closed || conn.closed_within(2s));
}

TEST(HostileClients, ALongPollEndsWhenItsClientHasGone) {
  push_test::LocalServer server;
  const std::string source = "127.0.0.30";
  RawConnection conn(server.port(), source);
  conn.send_all("GET /alert/poll?topic=room-a&token=token-a&wait=25 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return server.server().connections_from(source) == 1; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(conn.readable(0ms));  // still waiting
  conn.close();
  EXPECT_TRUE(eventually([&] { return server.server().connections_from(source) == 0; }, 3s));
}

TEST(HostileClients, TheProgramEndsPromptlyOnSigtermWhateverItsClientsDo) {
  push_test::ServerProcess server(PUSH_SERVER_EXE, {"--listen", "127.0.0.1:0"});
  RawConnection trickling(server.port());
  trickling.send_all("POST /alert HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{");
  RawConnection polling(server.port());
  polling.send_all("GET /alert/poll?topic=room-a&token=token-a&wait=25 HTTP/1.1\r\nHost: x\r\n\r\n");
  RawConnection silent(server.port());
  std::this_thread::sleep_for(300ms);
  trickling.send_all("\"");
  EXPECT_TRUE(server.terminate_within(2000ms));
}

}  // namespace
