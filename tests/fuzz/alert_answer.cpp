// Answers of the push server's alert feed as the receiver's feed reads them: a local server
// answers the first GET /alert/poll of each input with the input's bytes (the first byte picks
// the status) and any later poll with 503, the feed makes that poll and is stopped. Every alert
// handed on must be a mapping with a whole `id`, ids only rising; every failure must reach the
// channel state with a reason. (One answer per input: an answer whose `last_id` lies below the
// ids already taken means a server that started afresh, after which the same ids rightly come
// again.)

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "alert_feed.h"
#include "common/json_read.h"
#include "common/logging.h"

namespace {

std::mutex g_mutex;
std::string g_body;
int g_status = 200;
bool g_answered = false;  // the input's answer went out

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static httplib::Server server;
  static int port = [] {
    common::logger("receiver")->set_level(spdlog::level::off);  // every failure is logged
    server.Get("/alert/poll", [](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(g_mutex);
      if (g_answered) {
        res.status = 503;
        return;
      }
      g_answered = true;
      res.status = g_status;
      res.set_content(g_body, "application/json");
    });
    const int p = server.bind_to_any_port("127.0.0.1");
    std::thread([] { server.listen_after_bind(); }).detach();
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return p;
  }();
  if (size < 1 || size > 256 * 1024) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 200, 400, 403, 404, 500};
  {
    std::lock_guard lock(g_mutex);
    g_status = kStatuses[data[0] % std::size(kStatuses)];
    g_body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    g_answered = false;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int64_t> ids;
  std::optional<receiver::FeedStatus> status;
  receiver::AlertFeed feed([] { return receiver::FeedSettings{"http://127.0.0.1:" + std::to_string(port), "room-a", "token-a"}; },
                           [&](const common::Json& alert) {
                             auto id = common::to_whole_number(common::member(alert, "id"));
                             if (!alert.is_object() || !id) finding("alert handed on without a whole id", alert.dump());
                             std::lock_guard lock(mutex);
                             if (!ids.empty() && *id <= ids.back()) finding("alert id not rising", alert.dump());
                             ids.push_back(*id);
                           });
  feed.on_state = [&](const receiver::FeedStatus& s) {
    std::lock_guard lock(mutex);
    if (!status) status = s;
    changed.notify_all();
  };
  feed.start();
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return status.has_value(); })) {
      finding("no channel state after one poll", g_body.substr(0, 200));
    }
  }
  feed.stop();
  if (status->state == receiver::FeedState::reconnecting && status->problem.empty()) finding("failure without a reason", g_body.substr(0, 200));
  if (status->state == receiver::FeedState::not_configured) finding("configured feed says not configured", "");
  return 0;
}
