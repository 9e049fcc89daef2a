// The built-in request function against real loopback servers, the server list and `_call`.

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <thread>
#include <tuple>

#include <spdlog/sinks/ostream_sink.h>

#include "shared_note/cloud_request.h"
#include "shared_note/note_engine.h"

namespace {

using common::Json;
using shared_note::RequestResult;

// An httplib server on a free loopback port, serving on its own thread.
class LoopbackServer {
 public:
  // Serving starts in start(), not on construction, so a test can register its routes through
  // http() first.
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  httplib::Server& http() { return server_; }
  // Binding comes before the thread starts, so base() has its port by the time start() returns.
  // The wait for is_running() matters for stop() too: httplib ignores a stop on a server that is
  // not running yet, and the join would then hang.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // May be called again or without start(): the joinable() check skips the join when there is no
  // thread to wait for.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A TCP listener on a free loopback port with `backlog`; gives its descriptor and address.
std::pair<int, sockaddr_in> listen_on_loopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves sin_port at 0, which asks the kernel for a free port. getsockname()
  // below writes the chosen port back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The || chain stops at the first failing step, so no call runs on a socket whose earlier step
  // failed.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Closing before the throw keeps a failed set-up from leaking the descriptor.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  // The caller owns the descriptor and must close it. The port in `addr` is in network byte order
  // and needs ntohs() before it goes into a URL.
  return {fd, addr};
}

// A port on which nothing listens (any more).
int closed_port() {
  // Taking a port from the kernel and releasing it gives a number that was free a moment ago, so a
  // connection to it is refused at once instead of timing out.
  auto [fd, addr] = listen_on_loopback(1);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A server that accepts connections and counts them, never answering: it closes each at once,
// or with `hold` keeps them open until it ends.
class SilentServer {
 public:
  explicit SilentServer(bool hold) {
    sockaddr_in addr{};
    std::tie(fd_, addr) = listen_on_loopback(8);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread reads fd_ as soon as it runs.
    thread_ = std::thread([this, hold] {
      std::vector<int> held;
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Two ways out: accept() fails once the listener is shut down, or it still delivers a
        // connection while the destructor is running. That late one is closed and not counted.
        if (c < 0 || stopping_) {
          if (c >= 0) ::close(c);
          break;
        }
        // Counted before the close, so a client that has seen its connection end also finds itself
        // in `accepted`.
        ++accepted;
        if (hold) {
          held.push_back(c);
        } else {
          ::close(c);
        }
      }
      for (int c : held) ::close(c);
    });
  }
  ~SilentServer() {
    // The flag is set before the shutdown so that the woken thread sees it. On Linux the shutdown
    // is what wakes a blocked accept(); closing the descriptor alone would leave the thread
    // waiting and the join below would hang.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Atomic because the tests read it while the accepting thread may be writing it.
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A listener whose queue of connections is full and never taken: a further connection is never
// completed, like a server behind a firewall that drops what is sent to it.
class UnconnectableServer {
 public:
  UnconnectableServer() {
    sockaddr_in addr{};
    // On Linux a backlog of 0 still leaves room for one completed connection, which is why a
    // filler is needed at all.
    std::tie(fd_, addr) = listen_on_loopback(0);
    port_ = ntohs(addr.sin_port);
    // The first connection fills the queue (it is complete once writable); the second makes sure.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because the connection that finds the queue full does not complete and a
      // blocking connect() would hold up the constructor.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    // Waits up to 2 s for the first filler to complete. Without it a test's own connection could
    // take the free place in the queue and succeed.
    pollfd first{fillers_[0], POLLOUT, 0};
    ::poll(&first, 1, 2000);
  }
  ~UnconnectableServer() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  // A copy would close the same descriptors a second time.
  UnconnectableServer(const UnconnectableServer&) = delete;
  UnconnectableServer& operator=(const UnconnectableServer&) = delete;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(ServerList, FromCloudSettings) {
  struct Case {
    const char* name;
    Json cfg;
    std::vector<std::string> expected;
  };
  std::vector<std::string> defaults = {shared_note::DEFAULT_PUSH_DOMAIN, shared_note::DEFAULT_DIRECT_SERVER};
  std::vector<Case> cases = {
      {"blanks and slashes, alt equal", {{"cloud", {{"server", "  http://a:1/x// "}, {"alt_server", "http://a:1/x"}}}},
       {"http://a:1/x"}},
      {"both", {{"cloud", {{"server", "http://a"}, {"alt_server", "http://b/"}}}}, {"http://a", "http://b"}},
      {"only alt", {{"cloud", {{"alt_server", "http://b"}}}}, {"http://b"}},
      {"both empty", {{"cloud", {{"server", ""}, {"alt_server", "  "}}}}, defaults},
      {"no cloud entry", Json::object(), defaults},
      {"no configuration", nullptr, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shared_note::server_list(c.cfg), c.expected);
  }
  // The cases above compare the defaults with themselves, so the scheme and the port are pinned
  // here.
  EXPECT_TRUE(std::string(shared_note::DEFAULT_PUSH_DOMAIN).starts_with("https://"));
  EXPECT_TRUE(std::string(shared_note::DEFAULT_DIRECT_SERVER).ends_with(":8000"));
}

// A space becomes "+", so a literal "+" has to be sent as %2B. "中" is escaped byte by byte from
// its three UTF-8 bytes, and the number 12 is written without quotes. Parameters keep the order in
// which they were given: sorted by name, "rev" would come before "topic".
TEST(FormEncode, HtmlFormRules) {
  EXPECT_EQ(shared_note::form_encode({{"topic", "a b 中"}, {"rev", 12}, {"x", "&=+/"}}),
            "topic=a+b+%E4%B8%AD&rev=12&x=%26%3D%2B%2F");
  EXPECT_EQ(shared_note::form_encode(Json::object()), "");
  EXPECT_EQ(shared_note::form_encode(nullptr), "");
}

class Request : public ::testing::Test {
 protected:
  // Routes are registered before the server starts. The handlers run on the server's threads;
  // tests read the last_ strings only after the request that set them has returned.
  void SetUp() override {
    server.http().Get("/note/shared/get", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      // The target is kept as sent, query included and still encoded, so tests can check the exact
      // escaping.
      last_target = req.target;
      res.set_content(R"({"ok": true, "rev": 3, "text": "云端"})", "application/json");
    });
    server.http().Post("/note/shared/save", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      last_target = req.target;
      last_body = req.body;
      last_content_type = req.get_header_value("Content-Type");
      res.status = 409;
      res.set_content(R"({"ok": false, "error": "conflict", "rev": 9, "conflicts": [1]})", "application/json");
    });
    server.http().Get("/html500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html><body>boom</body></html>", "text/html");
    });
    server.http().Get("/array", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[1, 2]", "application/json");
    });
    server.http().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server.http().Get("/notjson", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("not json", "text/plain");
    });
    server.http().Get("/bad-utf8", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      // The bytes 0xFF and 0xFE cannot occur in valid UTF-8. AnswerBodies expects the rest of the
      // object to survive without them.
      res.set_content("{\"ok\": false, \"error\": \"bad\xff\xfe token\"}", "application/json");
    });
    server.http().Get("/error-array", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content("[]", "application/json");
    });
    server.start();
  }

  LoopbackServer server;
  std::atomic<int> hits{0};
  std::string last_target, last_body, last_content_type;
};

TEST_F(Request, FailoverOnlyOnConnectionFailures) {
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  auto request = shared_note::make_request_function({closed, server.base()});
  RequestResult r = request("/note/shared/get", "topic=r", std::nullopt, 5);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.answer["rev"], 3);
  EXPECT_EQ(r.server, server.base());
  EXPECT_EQ(last_target, "/note/shared/get?topic=r");

  // The server that answered is tried first on the next requests, for as long as it is
  // remembered; without memory the first server is tried again every time.
  for (auto remember : {shared_note::kRememberServer, std::chrono::seconds(0)}) {
    SCOPED_TRACE(remember.count());
    // A new server for each setting, so its count starts at 0.
    SilentServer closer(/*hold=*/false);
    auto request2 = shared_note::make_request_function({closer.base(), server.base()}, remember);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(request2("/note/shared/get", "", std::nullopt, 5).server, server.base());
      // With memory the count stays at 1 over the three requests; with 0 seconds it goes 1, 2, 3.
      // The exact numbers also show that a failing server is tried once per request, not
      // repeatedly.
      EXPECT_EQ(closer.accepted.load(), remember.count() ? 1 : i);
    }
  }

  // A first server that accepts and never answers costs its time-out once, not on every request.
  SilentServer holder(/*hold=*/true);
  auto request4 = shared_note::make_request_function({holder.base(), server.base()});
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(request4("/note/shared/get", "", std::nullopt, 0.5).server, server.base());
  EXPECT_EQ(holder.accepted.load(), 1);

  // Every server failing: no server answered.
  auto request3 = shared_note::make_request_function({closed});
  // The empty server name is what tells "nobody answered" from a refusal by a server, which also
  // has ok false but names its server, as in ErrorStatusObjectEndsTheWalk.
  RequestResult none = request3("/note/shared/get", "", std::nullopt, 5);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.answer, Json::object());
  EXPECT_EQ(none.server, "");
}

TEST_F(Request, AFirstServerThatNeverConnectsCostsOnlyTheConnectTimeOut) {
  UnconnectableServer dead;
  auto request = shared_note::make_request_function({dead.base(), server.base()});
  const auto start = std::chrono::steady_clock::now();
  // The 20 s must stay well above kConnectTimeout plus the 5 s of slack below; otherwise the check
  // could pass even if the dead server used up the whole time.
  RequestResult r = request("/note/shared/get", "topic=r", std::nullopt, 20);
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.server, server.base());
  // The attempt on the dead server ends after the short connect time-out, not after the 20 s
  // the whole request may take.
  EXPECT_LT(spent, shared_note::kConnectTimeout + std::chrono::seconds(5));
}

// A 409 with a JSON object is a real answer, so the second server must not be asked: it would
// accept the save that the first one refused as a conflict.
TEST_F(Request, ErrorStatusObjectEndsTheWalk) {
  LoopbackServer second;
  std::atomic<int> second_hits{0};
  second.http().Post("/note/shared/save", [&](const httplib::Request&, httplib::Response& res) {
    ++second_hits;
    res.set_content(R"({"ok": true})", "application/json");
  });
  second.start();
  auto request = shared_note::make_request_function({server.base(), second.base()});
  // Passing a body makes this a POST; the tests that pass std::nullopt reach the GET routes.
  RequestResult r = request("/note/shared/save", "", Json{{"topic", "房间"}, {"text", "a\"b"}}, 5);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.answer["error"], "conflict");
  EXPECT_EQ(r.answer["conflicts"].size(), 1u);
  EXPECT_EQ(r.server, server.base());
  EXPECT_EQ(second_hits.load(), 0);
  // The body is pure ASCII JSON; a POST without parameters has no "?".
  EXPECT_EQ(last_body, R"({"topic": "\u623f\u95f4", "text": "a\"b"})");
  EXPECT_EQ(last_content_type, "application/json");
  EXPECT_EQ(last_target, "/note/shared/save");
}

// In these cases `ok` follows the HTTP status, and `answer` is an object whatever the body holds.
// An error whose body is not JSON gets a text made from its status, as for /html500, while valid
// JSON that is not an object, as for /error-array, gives an empty object.
TEST_F(Request, AnswerBodies) {
  struct Case {
    const char* path;
    bool ok;
    Json answer;
  };
  std::vector<Case> cases = {
      {"/html500", false, {{"error", "HTTP Error 500: Internal Server Error"}}},
      {"/array", true, Json::object()},
      {"/empty", true, Json::object()},
      {"/notjson", true, Json::object()},
      {"/bad-utf8", false, {{"ok", false}, {"error", "bad token"}}},
      {"/error-array", false, Json::object()},
  };
  auto request = shared_note::make_request_function({server.base()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RequestResult r = request(c.path, "", std::nullopt, 5);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.answer, c.answer);
    // Even an unusable body counts as answered, so the server is named.
    EXPECT_EQ(r.server, server.base());
  }
}

TEST_F(Request, QueryJoinsABaseThatAlreadyHasOne) {
  // The base already contains a "?", so the query is joined with "&". It is passed on as given:
  // "a+b" is not encoded a second time.
  auto request = shared_note::make_request_function({server.base() + "/note/shared/get?x=1"});
  RequestResult r = request("", "topic=a+b", std::nullopt, 5);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(last_target, "/note/shared/get?x=1&topic=a+b");
}

TEST_F(Request, AbortScopeEndsAWaitingRequest) {
  server.http().Get("/hold", [](const httplib::Request&, httplib::Response& res) {
    // The times are chosen so that only the abort can end the request early: it comes at 200 ms,
    // the limit checked is 2 s, the answer would come at 3 s and the time-out at 10 s.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.set_content("{}", "application/json");
  });
  auto request = shared_note::make_request_function({server.base()});
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  RequestResult r;
  {
    // The scope covers just this request; the braces end it before the checks.
    shared_note::RequestAbortScope scope([&] { return stop.load(); });
    r = request("/hold", "", std::nullopt, 10);
  }
  stopper.join();
  // Measured here and not after the test, because stopping the server still waits for the handler
  // to finish its sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.server, "");
}

TEST_F(Request, CallEncodesParamsAndTurnsFailuresIntoResults) {
  shared_note::SharedNoteEngine::CallContext ctx;
  ctx.request = shared_note::make_request_function({server.base()});
  RequestResult r = shared_note::SharedNoteEngine::_call(ctx, "/note/shared/get",
                                                         {{"topic", "a b"}, {"device_name", "前台"}}, std::nullopt, 5);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(last_target, "/note/shared/get?topic=a+b&device_name=%E5%89%8D%E5%8F%B0");

  std::ostringstream log_text;
  ctx.log = std::make_shared<spdlog::logger>("note-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
  // Stands in for a request function supplied by the host, which may throw where the built-in one
  // returns a failed result.
  ctx.request = [](std::string_view, std::string_view, const std::optional<Json>&, double) -> RequestResult {
    throw std::runtime_error("host channel down");
  };
  // The exception must not leave _call: the caller gets the same empty result as when no server
  // answered, and the cause goes only to the log. Null parameters are accepted as none.
  r = shared_note::SharedNoteEngine::_call(ctx, "/note/shared/get", nullptr, std::nullopt, 8);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.answer, Json::object());
  EXPECT_EQ(r.server, "");
  EXPECT_NE(log_text.str().find("共享文本请求失败 /note/shared/get: host channel down"), std::string::npos);
  // The level name is part of spdlog's default line format, so finding it shows that the failure
  // was logged as a warning.
  EXPECT_NE(log_text.str().find("warning"), std::string::npos);
}

}  // namespace
