/*
 * Keeps a long-polling loop running on one thread and passes each new alert to a callback. `run`
 * reads the settings afresh on every round, calls `poll_once`, and turns its result or exception
 * into a reported state and a pause. `since_` carries the position in the feed from one poll to
 * the next. Other threads steer the loop only through flags: `interrupt_` ends a request in
 * progress, and `woken_` with the condition variable ends a pause.
 */
#include "alert_feed.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/logging.h"
#include "push_client/http.h"
#include "push_client/protocol.h"
#include "push_client/json_request.h"

namespace receiver {
namespace {

constexpr std::size_t kMaxAnswerBytes = 4u << 20;
// Indexed by the failures so far: the first failure waits 0.5 s, the fourth and later ones 3 s.
constexpr double kBackoff_s[] = {0.5, 1, 2, 3};

std::shared_ptr<spdlog::logger> log() { return common::logger("receiver"); }

// `server` then `alt_servers`, empty and repeated ones left out.
std::vector<std::string> server_list(const FeedSettings& settings) {
  // The order matters: `poll_once` uses positions in this list as the indexes it exchanges with
  // `server_memory_`.
  std::vector<std::string> out;
  auto add = [&](const std::string& server) {
    if (!server.empty() && std::find(out.begin(), out.end(), server) == out.end()) out.push_back(server);
  };
  add(settings.server);
  for (const auto& server : settings.alt_servers) add(server);
  return out;
}

// The server refused the room or its token.
struct Refusal : std::runtime_error {
  Refusal(long s, const std::string& text) : std::runtime_error(text), status(s) {}
  long status;
};

}  // namespace

AlertFeed::AlertFeed(SettingsFn settings, DeliverFn deliver)
    : settings_(std::move(settings)), deliver_(std::move(deliver)) {}

AlertFeed::~AlertFeed() { stop(); }

void AlertFeed::start() {
  // A second call while the thread is still held does nothing; after `stop` has joined it, the
  // feed can be started again.
  if (thread_.joinable()) return;
  stopping_.store(false);
  interrupt_.store(false);
  thread_ = std::thread([this] { run(); });
}

void AlertFeed::stop() {
  {
    // The flags change under the mutex so that `pause` cannot miss the notification between
    // testing its condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    interrupt_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AlertFeed::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void AlertFeed::settings_changed() {
  {
    std::lock_guard lock(mutex_);
    restart_.store(true);
    interrupt_.store(true);
    woken_ = true;
  }
  wake_.notify_all();
}

bool AlertFeed::pause(double seconds) {
  std::unique_lock lock(mutex_);
  // A wake-up that came before the pause still counts: `woken_` is already set, so the wait
  // returns at once. The flag is then cleared, so one wake-up ends one pause.
  wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_.load() || woken_; });
  woken_ = false;
  return !stopping_.load();
}

void AlertFeed::report(FeedStatus status) {
  // Repeated states are dropped, so a run of failed retries is reported once. Refusals pass each
  // time, since each carries a new time and text.
  if (have_state_ && status.state == last_state_ && status.state != FeedState::refused) return;
  have_state_ = true;
  last_state_ = status.state;
  if (!on_state) return;
  try {
    on_state(status);
  } catch (...) {
    common::log_current_exception("receiver", "showing the alert channel state");
  }
}

void AlertFeed::run() {
  int failures = 0;
  bool said_unconfigured = false;
  bool connected = false;       // the last poll succeeded: the next one may wait
  bool ever_connected = false;  // a poll succeeded since the start or the last new settings
  FeedSettings previous;
  auto lost_at = std::chrono::system_clock::now();
  while (!stopping_.load()) {
    {
      std::lock_guard lock(mutex_);
      // Runs before the settings are read: a change saved during that read raises `restart_` and
      // `interrupt_` again, so the poll with the older settings is cut short.
      if (restart_.exchange(false)) {
        // While stopping, `interrupt_` stays raised; lowering it would let one more request run
        // its full length and hold up the join in `stop`.
        if (!stopping_.load()) interrupt_.store(false);
        woken_ = false;  // the wake-up of these settings is spent by this new start
        // New settings start afresh: a new first attempt, not a reconnection.
        failures = 0;
        connected = false;
        ever_connected = false;
        have_state_ = false;
      }
    }
    FeedSettings settings;
    try {
      settings = settings_();
    } catch (...) {
      common::log_current_exception("receiver", "reading the cloud settings");
    }
    if (settings.server != previous.server || settings.topic != previous.topic) {
      // Another room (or server) numbers its alerts afresh: its feed starts at its newest alert.
      have_since_ = false;
      since_ = 0;
    }
    const std::vector<std::string> servers = server_list(settings);
    // The remembered servers are positions in the list, so they lose their meaning when the list
    // changes.
    if (servers != server_list(previous)) {
      server_memory_.forget();
      serving_.clear();
    }
    previous = settings;
    if (settings.topic.empty() || settings.token.empty() || settings.server.empty()) {
      if (!said_unconfigured) log()->warn("未配置房间或房间令牌，报警通道等待配置");
      said_unconfigured = true;
      connected = false;
      report({FeedState::not_configured, {}, {}});
      if (!pause(5)) return;
      continue;
    }
    said_unconfigured = false;
    if (!connected && failures == 0) report({FeedState::connecting, {}, {}});
    try {
      // The first poll uses a wait of 0; after a success the next one uses `wait_s`. A false
      // result goes back to the loop head, which tells stopping from new settings.
      if (!poll_once(settings, servers, connected ? wait_s : 0)) continue;  // stopping, or new settings
      if (failures > 0) log()->info("报警通道已重新连接: {}", serving_);
      failures = 0;
      connected = true;
      ever_connected = true;
      report({FeedState::connected, {}, {}});
    } catch (const Refusal& e) {
      if (stopping_.load()) return;
      connected = false;
      // After a refusal the next attempt counts as a first one: it reports `connecting`, and a
      // failure then shows as `unreachable`, not `reconnecting`.
      ever_connected = false;
      failures = 0;
      log()->warn("报警通道被服务器拒绝 (HTTP {}): {}；等待新的设置，{} 秒后再试一次", e.status, e.what(),
                  std::chrono::duration_cast<std::chrono::seconds>(refused_retry).count());
      report({FeedState::refused, std::chrono::system_clock::now(), e.what()});
      if (!pause(std::chrono::duration<double>(refused_retry).count())) return;
    } catch (const std::exception& e) {
      if (stopping_.load()) return;
      // Only the first failure of a series sets the time, so later retries keep the moment the
      // connection was lost.
      if (connected || failures == 0) lost_at = std::chrono::system_clock::now();
      connected = false;
      double wait = kBackoff_s[std::min<std::size_t>(static_cast<std::size_t>(failures), std::size(kBackoff_s) - 1)];
      ++failures;
      log()->warn("报警通道连接失败: {}；{} 秒后重新连接", e.what(), wait);
      report({ever_connected ? FeedState::reconnecting : FeedState::unreachable, lost_at, e.what()});
      if (!pause(wait)) return;
    }
  }
}

bool AlertFeed::poll_once(const FeedSettings& settings, const std::vector<std::string>& servers, int wait) {
  push_client::QueryPairs query{{"topic", settings.topic}, {"token", settings.token}, {"wait", std::to_string(wait)}};
  // Without a position yet, `since` is left out rather than sent as 0.
  if (have_since_) query.emplace_back("since", std::to_string(since_));
  std::optional<push_client::PushAnswer> reply;
  std::string unreachable;  // the last server's transport failure
  // Only a transport failure moves on to the next server. An HTTP answer ends the loop whatever
  // its status, and the status is judged below.
  for (std::size_t index : server_memory_.order(servers.size())) {
    try {
      reply = push_client::push_request(servers[index], push_client::protocol::kAlertPoll, query, nullptr,
                                        static_cast<long>(wait + 10) * 1000L, &interrupt_, kMaxAnswerBytes);
    } catch (const std::runtime_error& e) {
      unreachable = e.what();  // not reached: the next server of the same rooms
      continue;
    }
    if (!reply) return false;
    server_memory_.answered(index);
    if (servers[index] != serving_) {
      if (!serving_.empty()) log()->info("报警通道改用服务器 {}", servers[index]);
      serving_ = servers[index];
    }
    break;
  }
  if (!reply) throw std::runtime_error(unreachable);
  const auto& answer = reply->json;
  if (reply->status != 200) {
    std::string why = answer ? common::text_or(common::member(*answer, "error"), "") : "";
    // A refusal carries the server's own words (or plain ones); the window says what it means.
    if (push_client::refused_credentials(reply->status)) throw Refusal(reply->status, why.empty() ? "房间或房间令牌不对" : why);
    log()->warn("报警通道: 服务器回复 HTTP {}", reply->status);
    throw std::runtime_error(push_client::plain_http_error(reply->status, why));
  }
  if (!answer || !answer->is_object()) throw std::runtime_error("服务器回复不是 JSON 对象");

  auto last = common::to_whole_number(common::member(*answer, push_client::protocol::kLastId));
  // Has to come before the alerts are walked: with `since_` at 57 and a last id of 3, alerts 1 to
  // 3 would otherwise be skipped as already seen.
  if (last && have_since_ && *last < since_) {
    // The server started afresh without its memory: its ids begin again.
    log()->info("报警通道编号已重置 ({} -> {})", since_, *last);
    since_ = 0;
  }
  const common::Json& alerts = common::member(*answer, "alerts");
  if (alerts.is_array()) {
    for (const auto& alert : alerts) {
      if (stopping_.load()) return false;
      auto id = common::to_whole_number(common::member(alert, "id"));
      if (!alert.is_object() || !id) continue;
      if (have_since_ && *id <= since_) continue;  // never twice
      have_since_ = true;
      // The position moves before the delivery, so an alert whose handler throws is logged and not
      // delivered again.
      since_ = *id;
      try {
        deliver_(alert);
      } catch (...) {
        common::log_current_exception("receiver", "handling an alert");
      }
    }
  }
  if (last) {
    have_since_ = true;
    // Sets the position even when the answer held no alerts; taking the larger value keeps a
    // smaller last id from moving it back behind an alert just delivered.
    since_ = std::max<long long>(since_, *last);
  }
  return true;
}

}  // namespace receiver
