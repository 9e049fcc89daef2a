// The cloud settings as every client reads them, and one exchange's limits against a loopback
// server.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "push_client/client.h"
#include "push_client/http.h"

namespace {

using common::Json;

TEST(CloudSettings, OneReaderOneSetOfDefaults) {
  struct Case {
    const char* name;
    Json cfg;
    std::string server;
    std::vector<std::string> servers;
    std::string topic, token;
    bool enabled;
  };
  // The order matters: the push server comes first and the direct server second. With only
  // alt_server set, `servers` holds that address alone, though `server` still falls back to the
  // default.
  const std::vector<std::string> defaults = {push_client::kDefaultPushServer, push_client::kDefaultDirectServer};
  const std::vector<Case> cases = {
      {"nothing", nullptr, push_client::kDefaultPushServer, defaults, "", "", false},
      {"blanks and slashes",
       {{"cloud", {{"server", " http://a:1/x// "}, {"alt_server", "http://a:1/x"}, {"topic", " r "}, {"token", 42}, {"enabled", "0"}}}},
       "http://a:1/x", {"http://a:1/x"}, "r", "42", true},
      {"only the second server", {{"cloud", {{"alt_server", "http://b/"}, {"enabled", 0}}}}, push_client::kDefaultPushServer,
       {"http://b"}, "", "", false},
      {"built-in default replaced",
       {{push_client::kDefaultPushServerKey, "http://local/"}, {"cloud", {{"server", "  "}}}},
       "http://local", {"http://local", push_client::kDefaultDirectServer}, "", "", false},
      {"cloud entry not a mapping", {{"cloud", "x"}}, push_client::kDefaultPushServer, defaults, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = push_client::cloud_settings(c.cfg);
    EXPECT_EQ(got.server, c.server);
    EXPECT_EQ(got.servers, c.servers);
    EXPECT_EQ(got.topic, c.topic);
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.enabled, c.enabled);
  }
  EXPECT_TRUE(std::string(push_client::kDefaultPushServer).starts_with("https://"));
  EXPECT_TRUE(std::string(push_client::kDefaultDirectServer).ends_with(":8000"));
}

// Every test gets a fresh loopback server on a free port, running on its own thread from SetUp to
// TearDown.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(4096, 'x'), "text/plain"); });
    // Holds the answer for at most 500 steps of 10 ms, about 5 s, and looks at release_ in each
    // step so that TearDown need not sit through the rest.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 500 && !release_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("{}", "application/json");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 409;
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    // Binding happens before the thread starts, so port_ is set before url() needs it; the loop
    // below then waits until the server accepts requests.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // Release comes first so that a handler still waiting in /slow can return; only then can the
    // server stop and its thread be joined.
    release_.store(true);
    server_.stop();
    thread_.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the test's thread sets it while a server thread reads it.
  std::atomic<bool> release_{false};
};

// The 4096-byte answer is refused under a limit of 1000, and what was kept stays within that
// limit. With the limit at exactly 4096 the same answer passes, so the limit itself is still
// allowed.
TEST_F(ExchangeTest, AnswerOverTheLimitIsNotRead) {
  push_client::Request request;
  request.url = url("/big");
  request.max_answer_bytes = 1000;
  auto ex = push_client::exchange(request);
  EXPECT_FALSE(ex.completed());
  EXPECT_TRUE(ex.body_too_large);
  EXPECT_LE(ex.body.size(), 1000u);
  EXPECT_EQ(push_client::plain_transfer_error(ex.transfer_code), "服务器回复过大");

  request.max_answer_bytes = 4096;
  ex = push_client::exchange(request);
  EXPECT_TRUE(ex.completed());
  EXPECT_EQ(ex.body.size(), 4096u);
}

// Only a body is set, and the route answers POST alone, so the echo shows that a body makes the
// request a POST with a JSON content type. The 409 still counts as a completed exchange, with its
// status, body and reason kept.
TEST_F(ExchangeTest, PostsJsonAndKeepsTheErrorStatus) {
  push_client::Request request;
  request.url = url("/echo");
  request.body = R"({"a": 1})";
  auto ex = push_client::exchange(request);
  ASSERT_TRUE(ex.completed()) << ex.detail;
  EXPECT_EQ(ex.status, 409);
  EXPECT_EQ(ex.body, R"(application/json|{"a": 1})");
  EXPECT_EQ(ex.reason, "Conflict");
}

// The stop comes after 100 ms. The 4 s bound lies below both the handler's 5 s and the request's
// 30 s time-out, so only the `stopped` callback can explain an end that early.
TEST_F(ExchangeTest, StoppedEndsTheWaitEarly) {
  std::atomic<bool> stop{false};
  push_client::Request request;
  request.url = url("/slow");
  request.timeout_s = 30;
  request.stopped = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto ex = push_client::exchange(request);
  // The thread uses the local `stop` by reference, and destroying a thread that is still joinable
  // ends the program, so it is joined before the checks.
  stopper.join();
  EXPECT_TRUE(ex.aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// Nothing is expected to listen on port 1 of the loopback address, so connecting fails. `aborted`
// must stay false, which keeps a failed connection apart from a wait the caller stopped.
TEST(Exchange, NoServerIsAConnectionFailureInPlainChinese) {
  push_client::Request request;
  request.url = "http://127.0.0.1:1/x";
  auto ex = push_client::exchange(request);
  EXPECT_FALSE(ex.completed());
  EXPECT_FALSE(ex.aborted);
  EXPECT_EQ(push_client::plain_transfer_error(ex.transfer_code), "无法连接服务器，请检查服务器地址和网络");
  EXPECT_FALSE(ex.detail.empty());
}

}  // namespace
