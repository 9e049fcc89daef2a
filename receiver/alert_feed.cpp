#include "alert_feed.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/json_read.h"
#include "common/logging.h"

namespace receiver {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
constexpr std::size_t kMaxAnswerBytes = 4u << 20;
constexpr double kBackoff_s[] = {1, 2, 5, 10};

struct Transfer {
  std::string body;
  const std::atomic<bool>* stopping = nullptr;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * count > kMaxAnswerBytes) return 0;
  t->body.append(data, size * count);
  return size * count;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopping->load() ? 1 : 0;  // non-zero aborts
}

std::string escape(CURL* curl, const std::string& value) {
  char* e = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
  if (e == nullptr) throw std::runtime_error("curl_easy_escape failed");
  std::string out(e);
  curl_free(e);
  return out;
}

std::shared_ptr<spdlog::logger> log() { return common::logger("receiver"); }

}  // namespace

AlertFeed::AlertFeed(SettingsFn settings, DeliverFn deliver) : settings_(std::move(settings)), deliver_(std::move(deliver)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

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
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  CURL* h = curl.get();
  std::string url = settings.server + "/alert/poll?topic=" + escape(h, settings.topic) + "&token=" +
                    escape(h, settings.token) + "&wait=" + std::to_string(wait_s);
  if (have_since_) url += "&since=" + std::to_string(since_);

  Transfer transfer;
  transfer.stopping = &stopping_;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(wait_s + 10) * 1000L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  CURLcode code = curl_easy_perform(h);
  if (stopping_.load()) return false;
  if (code != CURLE_OK) throw std::runtime_error(error[0] != '\0' ? error : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  auto answer = common::try_parse_json(transfer.body);
  if (status != 200) {
    std::string why = answer ? common::text_or(common::member(*answer, "error"), "") : "";
    throw std::runtime_error("HTTP " + std::to_string(status) + (why.empty() ? "" : ": " + why));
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
