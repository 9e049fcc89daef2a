#include <algorithm>

#include "push_client/protocol.h"
#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "request_fields.h"
#include "rooms.h"

namespace push_server {

std::filesystem::path room_file(const std::filesystem::path& data_dir, const std::string& kind, const std::string& topic) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = kind + "-";
  for (unsigned char c : topic) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 0xF]);
  }
  return data_dir / (name + ".json");
}

std::chrono::steady_clock::time_point poll_deadline(double wait_s, double max_s) {
  double s = std::clamp(wait_s, 0.0, max_s);
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000));
}

AlertFeed::AlertFeed(std::filesystem::path file, const ServerFlags& flags) : file_(std::move(file)), flags_(flags) {
  if (file_.empty()) return;
  auto read = common::read_json_file_if_present(file_);
  if (!read) return;
  const common::Json& stored = *read;
  auto last = common::to_whole_number(common::member(stored, "last_id"));
  const auto& alerts = common::member(stored, "alerts");
  if (!last || !alerts.is_array()) throw std::runtime_error(file_.string() + ": not an alert feed");
  last_id_ = *last;
  std::int64_t previous = 0;
  for (const auto& alert : alerts) {
    auto id = common::to_whole_number(common::member(alert, "id"));
    if (!alert.is_object() || !id || *id <= previous || *id > last_id_) throw std::runtime_error(file_.string() + ": damaged alert list");
    alerts_.push_back(alert);
    alerts_.back()["id"] = *id;
    previous = *id;
  }
  while (alerts_.size() > kKept) alerts_.pop_front();
}

std::int64_t AlertFeed::post(common::Json alert) {
  std::lock_guard lock(mutex_);
  const std::int64_t id = last_id_ + 1;
  common::Json record = common::Json::object();
  record["id"] = id;
  for (auto& [key, value] : alert.items()) record[key] = value;

  auto kept = alerts_;
  kept.push_back(record);
  while (kept.size() > kKept) kept.pop_front();
  if (!file_.empty()) {
    common::Json stored = {{"last_id", id}, {"alerts", common::Json::array()}};
    for (const auto& a : kept) stored["alerts"].push_back(a);
    common::write_file_atomically(file_, common::dump_pretty(stored));
  }
  alerts_ = std::move(kept);
  last_id_ = id;
  changed_.notify_all();
  return id;
}

bool AlertFeed::has_newer_locked(std::int64_t since) const { return !alerts_.empty() && alerts_.back()["id"].get<std::int64_t>() > since; }

common::Json AlertFeed::answer_locked(std::int64_t since) const {
  common::Json answer = {{push_client::protocol::kOk, true}, {push_client::protocol::kLastId, last_id_}, {"alerts", common::Json::array()}};
  // Ids are consecutive, so a gap before the oldest kept alert means some were dropped.
  const bool missed = !alerts_.empty() && alerts_.front()["id"].get<std::int64_t>() > since + 1;
  for (const auto& alert : alerts_) {
    if (alert["id"].get<std::int64_t>() > since) answer["alerts"].push_back(alert);
  }
  if (missed) answer["missed"] = true;
  return answer;
}

common::Json AlertFeed::poll(std::optional<std::int64_t> since_given, double wait_s) {
  const auto deadline = poll_deadline(wait_s, kMaxWaitS);
  std::unique_lock lock(mutex_);
  std::int64_t since = since_given.value_or(last_id_);
  // A cursor beyond every id handed out belongs to a feed this server no longer has.
  if (since > last_id_ || since < 0) since = 0;
  wait_while_client_waits(changed_, lock, deadline, [&] { return flags_.stopping.load() || has_newer_locked(since); });
  return answer_locked(since);
}

void AlertFeed::wake_all() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace push_server
