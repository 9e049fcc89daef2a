#include "alert_feed.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/logging.h"
#include "push_request.h"

namespace receiver {
namespace {

constexpr std::size_t kMaxAnswerBytes = 4u << 20;
constexpr double kBackoff_s[] = {1, 2, 5, 10};

std::shared_ptr<spdlog::logger> log() { return common::logger("receiver"); }

}  // namespace

AlertFeed::AlertFeed(SettingsFn settings, DeliverFn deliver)
    : settings_(std::move(settings)), deliver_(std::move(deliver)) {}

AlertFeed::~AlertFeed() { stop(); }

void AlertFeed::start() {
  if (thread_.joinable()) return;
  stopping_.store(false);
  thread_ = std::thread([this] { run(); });
}

void AlertFeed::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool AlertFeed::pause(double seconds) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_.load(); });
}

void AlertFeed::run() {
  int failures = 0;
  bool said_unconfigured = false;
  while (!stopping_.load()) {
    FeedSettings settings;
    try {
      settings = settings_();
    } catch (...) {
      common::log_current_exception("receiver", "reading the cloud settings");
    }
    if (settings.topic.empty() || settings.token.empty() || settings.server.empty()) {
      if (!said_unconfigured) log()->warn("未配置房间或房间令牌，报警通道等待配置");
      said_unconfigured = true;
      if (!pause(5)) return;
      continue;
    }
    said_unconfigured = false;
    try {
      if (!poll_once(settings)) return;
      if (failures > 0) log()->info("报警通道已重新连接: {}", settings.server);
      failures = 0;
    } catch (const std::exception& e) {
      if (stopping_.load()) return;
      double wait = kBackoff_s[std::min<std::size_t>(static_cast<std::size_t>(failures), std::size(kBackoff_s) - 1)];
      ++failures;
      log()->warn("报警通道连接失败: {}；{} 秒后重新连接", e.what(), wait);
      if (!pause(wait)) return;
    }
  }
}

bool AlertFeed::poll_once(const FeedSettings& settings) {
  QueryPairs query{{"topic", settings.topic}, {"token", settings.token}, {"wait", std::to_string(wait_s)}};
  if (have_since_) query.emplace_back("since", std::to_string(since_));
  auto reply = push_request(settings.server, "/alert/poll", query, nullptr, static_cast<long>(wait_s + 10) * 1000L,
                            &stopping_, kMaxAnswerBytes);
  if (!reply) return false;
  const auto& answer = reply->json;
  if (reply->status != 200) {
    std::string why = answer ? common::text_or(common::member(*answer, "error"), "") : "";
    throw std::runtime_error("HTTP " + std::to_string(reply->status) + (why.empty() ? "" : ": " + why));
  }
  if (!answer || !answer->is_object()) throw std::runtime_error("answer is not a JSON object");

  auto last = common::to_whole_number(common::member(*answer, "last_id"));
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
    since_ = std::max<long long>(since_, *last);
  }
  return true;
}

}  // namespace receiver
