// Held long polls hold no thread: hundreds of them park on one server while its thread count
// stays put, every one is answered when the alert comes, and a client that leaves while its
// poll is parked leaves no waiter behind.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "raw_connection.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;

using push_test::eventually;

// A connection from a chosen loopback address that sends one request and reads its answer.
struct Poller : push_test::RawConnection {
  using RawConnection::RawConnection;
  bool send(const std::string& request) { return send_all(request); }
  std::string received;
};

int thread_count() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// Reads every poller's answer until each holds `needle` or `limit` passes; gives how many do.
std::size_t read_answers(std::vector<std::unique_ptr<Poller>>& pollers, const std::string& needle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto done = [&](const Poller& p) { return p.received.find(needle) != std::string::npos; };
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Poller*> waiting;
    for (auto& p : pollers) {
      if (!done(*p)) {
        fds.push_back({p->fd(), POLLIN, 0});
        waiting.push_back(p.get());
      }
    }
    if (fds.empty() || std::chrono::steady_clock::now() >= until) return pollers.size() - fds.size();
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n > 0) waiting[i]->received.append(buf, static_cast<std::size_t>(n));
    }
  }
}

// The five kinds of long poll, each held up to 25 s, against one session, offer and note of
// "room-a": (name, target).
std::vector<std::pair<std::string, std::string>> poll_targets(push_test::Client& c) {
  auto session = c.post("/rd/start", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m1"}});
  const auto sid = session.body.at("sid").get<std::string>();
  const auto view = session.body.at("view_token").get<std::string>();
  auto offer = c.post("/rd/offer", {{"sid", sid}, {"view", view}, {"type", "offer"}, {"sdp", "v=0"}});
  const auto offer_id = std::to_string(offer.body.at("offer_id").get<std::int64_t>());
  auto offers = c.get("/rd/offers", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m1"}, {"wait", "0"}});
  const auto last_offer = std::to_string(offers.body.at("last_id").get<std::int64_t>());
  auto note = c.get("/note/shared/get", {{"topic", "room-a"}, {"token", "token-a"}});
  const auto rev = std::to_string(note.body.at("rev").get<std::int64_t>());
  const auto store = note.body.at("store").get<std::string>();
  const std::string room = "topic=room-a&token=token-a&wait=25";
  const std::string viewer = "sid=" + sid + "&view=" + view + "&offer_id=" + offer_id + "&wait=25";
  return {
      {"viewer's answer", "/rd/answer?" + viewer},
      {"viewer's candidates", "/rd/candidates?" + viewer + "&since=0"},
      {"alert feed", "/alert/poll?" + room},
      {"note", "/note/shared/poll?" + room + "&rev=" + rev + "&store=" + store},
      {"host's offers", "/rd/offers?" + room + "&machine=m1&since=" + last_offer},
  };
}

TEST(ParkedPolls, HundredsHeldOnOneServerTakeNoThreadAndAllGetTheAlert) {
  push_test::LocalServer server;
  auto c = server.client();
  auto now = c.get("/alert/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"wait", "0"}});
  ASSERT_EQ(now.status, 200);
  const auto since = std::to_string(now.body["last_id"].get<std::int64_t>());
  const std::string request = "GET /alert/poll?topic=room-a&token=token-a&wait=25&since=" + since + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const int threads_before = thread_count();

  constexpr int kPolls = 300;  // 50 from each of 6 addresses (one address holds at most 64)
  std::vector<std::unique_ptr<Poller>> pollers;
  for (int i = 0; i < kPolls; ++i) {
    pollers.push_back(std::make_unique<Poller>(server.port(), "127.0.2." + std::to_string(1 + i / 50)));
    ASSERT_TRUE(pollers.back()->send(request));
  }
  ASSERT_TRUE(eventually([&] { return server.server().parked_polls() == kPolls; }, 10s)) << server.server().parked_polls();
  EXPECT_LE(thread_count() - threads_before, 2) << "held polls must not hold threads";

  auto posted = c.post("/alert", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m"}, {"message", "parked-alert"}});
  ASSERT_EQ(posted.status, 200);
  EXPECT_EQ(read_answers(pollers, "parked-alert", 10s), static_cast<std::size_t>(kPolls));
  for (const auto& p : pollers) ASSERT_EQ(p->received.rfind("HTTP/1.1 200", 0), 0u) << p->received;
  EXPECT_TRUE(eventually([&] { return server.server().parked_polls() == 0; }, 2s));
}

// Each long poll that parks: its client leaving takes its waiter away (no change of the room
// needed), and the server lets the connection go.
TEST(ParkedPolls, AClientThatLeavesWhileParkedLeavesNoWaiter) {
  push_test::LocalServer server;
  auto c = server.client();
  for (const auto& [name, target] : poll_targets(c)) {
    SCOPED_TRACE(name);
    const std::string source = "127.0.3.1";
    Poller poller(server.port(), source);
    ASSERT_TRUE(poller.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return server.server().parked_polls() == 1; }, 5s)) << server.server().parked_polls();
    poller.close();
    EXPECT_TRUE(eventually([&] { return server.server().parked_polls() == 0; }, 3s)) << server.server().parked_polls();
    EXPECT_TRUE(eventually([&] { return server.server().connections_from(source) == 0; }, 3s));
  }
}

// Parked waits on a shared store stay quiet: running again after a change is not a new call of
// the page or host, so they store nothing (a stored time, announced to every server, would wake
// them again, and every other wait with them, without end).
TEST(ParkedPolls, ParkedWaitsStoreNothingWhileTheyWait) {
  if (push_test::store_under_test() != push_test::StoreKind::Redis) GTEST_SKIP() << "only a shared store announces its writes";
  push_test::LocalServer server;
  auto c = server.client();
  // Each kept waiting while the next parks, so every kind runs again on the others' wake-ups.
  std::vector<std::unique_ptr<Poller>> waits;
  redisContext* redis = redisConnect("127.0.0.1", push_test::shared_redis().port());
  ASSERT_TRUE(redis && !redis->err);
  auto command = [&](const char* text) {
    auto* reply = static_cast<redisReply*>(redisCommand(redis, text));
    std::string out = reply && reply->type == REDIS_REPLY_STRING ? std::string(reply->str, reply->len) : std::string();
    freeReplyObject(reply);
    return out;
  };
  for (const auto& [name, target] : poll_targets(c)) {
    SCOPED_TRACE(name);
    waits.push_back(std::make_unique<Poller>(server.port(), "127.0.3.2"));
    ASSERT_TRUE(waits.back()->send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return server.server().parked_polls() == static_cast<int>(waits.size()); }, 5s));
    command("CONFIG RESETSTAT");
    std::this_thread::sleep_for(300ms);
    const std::string stats = command("INFO commandstats");
    // Stored changes are announced (PUBLISH); none may happen while nobody calls.
    EXPECT_EQ(stats.find("cmdstat_publish:"), std::string::npos) << stats;
    EXPECT_EQ(server.server().parked_polls(), static_cast<int>(waits.size()));
  }
  redisFree(redis);
}

}  // namespace
