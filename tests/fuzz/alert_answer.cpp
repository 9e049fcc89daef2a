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

#include "alert_feed.h"
#include "canned_server.h"
#include "common/json_read.h"
#include "common/logging.h"

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CannedServer server = [] {
    common::logger("receiver")->set_level(spdlog::level::off);  // every failure is logged
    return CannedServer(/*once=*/true);
  }();
  if (size < 1 || size > 256 * 1024) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 200, 400, 403, 404, 500};
  server.set(kStatuses[data[0] % std::size(kStatuses)], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int64_t> ids;
  std::optional<receiver::FeedStatus> status;
  receiver::AlertFeed feed([] { return receiver::FeedSettings{server.base(), "room-a", "token-a"}; },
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
      finding("no channel state after one poll", server.body_start());
    }
  }
  feed.stop();
  if (status->state == receiver::FeedState::reconnecting && status->problem.empty()) finding("failure without a reason", server.body_start());
  if (status->state == receiver::FeedState::not_configured) finding("configured feed says not configured", "");
  return 0;
}
