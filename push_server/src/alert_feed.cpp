#include <algorithm>

#include "push_client/protocol.h"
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

AlertFeed::AlertFeed(std::unique_ptr<AlertLog> log, std::shared_ptr<ChangeSignal> changed, const ServerFlags& flags)
    : log_(std::move(log)), changed_(std::move(changed)), flags_(flags) {}

std::int64_t AlertFeed::post(common::Json alert) { return log_->append(alert, kKept); }

namespace {

bool has_newer(const AlertLogState& state, std::int64_t since) {
  return !state.alerts.empty() && state.alerts.back()["id"].get<std::int64_t>() > since;
}

common::Json answer_of(const AlertLogState& state, std::int64_t since) {
  common::Json answer = {{push_client::protocol::kOk, true}, {push_client::protocol::kLastId, state.last_id}, {"alerts", common::Json::array()}};
  // Ids are consecutive, so a gap before the oldest kept alert means some were dropped.
  const bool missed = !state.alerts.empty() && state.alerts.front()["id"].get<std::int64_t>() > since + 1;
  for (const auto& alert : state.alerts) {
    if (alert["id"].get<std::int64_t>() > since) answer["alerts"].push_back(alert);
  }
  if (missed) answer["missed"] = true;
  return answer;
}

}  // namespace

std::shared_ptr<const AlertLogState> AlertFeed::read_at(std::uint64_t generation, bool shared) {
  if (!shared) {
    auto state = std::make_shared<const AlertLogState>(log_->read());
    std::lock_guard lock(read_mutex_);
    if (!last_read_ || read_generation_ <= generation) {
      last_read_ = state;
      read_generation_ = generation;
    }
    return state;
  }
  // Held while reading: the polls woken together wait for one read instead of each making one.
  std::lock_guard lock(read_mutex_);
  if (!last_read_ || read_generation_ != generation) {
    last_read_ = std::make_shared<const AlertLogState>(log_->read());
    read_generation_ = generation;
  }
  return last_read_;
}

common::Json AlertFeed::poll(std::optional<std::int64_t> since_given, double wait_s) {
  const auto deadline = poll_deadline(wait_s, kMaxWaitS);
  ParkingRequest* request = parking_request();
  // The change count is taken before each read, so a read is never older than its count.
  std::uint64_t seen = changed_->generation();
  auto state = read_at(seen, request && request->runs_again());
  // "From now on" is the now of the poll's first run, however often a parked poll runs again.
  std::int64_t since = since_given.value_or(state->last_id);
  if (!since_given && request) since = request->remembered(since);
  // A cursor beyond every id handed out belongs to a feed this server no longer has.
  if (since > state->last_id || since < 0) since = 0;
  while (!flags_.stopping.load() && !has_newer(*state, since)) {
    const bool woken = changed_->wait_past(seen, deadline, flags_.stopping);
    seen = changed_->generation();
    state = read_at(seen, true);
    if (!woken) break;
  }
  return answer_of(*state, since);
}

void AlertFeed::wake_all() { changed_->notify(); }

}  // namespace push_server
