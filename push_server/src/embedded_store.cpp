// The embedded store: each room's parts in memory, and with a data directory also in one file
// per room and kind, written whole (to a temporary file, then renamed) before the memory
// changes.

#include <algorithm>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "data_lock.h"
#include "rooms.h"
#include "store.h"
#include "store_id.h"

namespace push_server {

ChangeSignal::ChangeSignal() : parked_(std::make_shared<WakeList>()) {}

std::uint64_t ChangeSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// The number moves under the mutex that wait_past checks it with, so a waiter cannot miss a change
// between its check and its sleep. The listener, if set, runs here with mutex_ still held.
void ChangeSignal::notify() {
  std::lock_guard lock(mutex_);
  ++generation_;
  changed_.notify_all();
  parked_->wake_all();
  if (listener_) listener_();
}

std::size_t ChangeSignal::parked() const { return parked_->size(); }

void ChangeSignal::set_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// `seen` is a generation the caller took before reading its data. If a notify came in between, say
// seen is 5 and generation_ now 6, the condition already holds and the change is not slept
// through.
bool ChangeSignal::wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                             const std::atomic<bool>& stopping) {
  std::unique_lock lock(mutex_);
  return wait_while_client_waits(changed_, *parked_, lock, deadline, [&] { return stopping.load() || generation_ != seen; });
}

namespace {

// The file holds last_id beside the list, so numbering goes on after a restart even when the list
// is empty, and ids of dropped alerts are not given out again.
class EmbeddedAlertLog : public AlertLog {
 public:
  EmbeddedAlertLog(std::filesystem::path file, std::shared_ptr<ChangeSignal> changed)
      : file_(std::move(file)), changed_(std::move(changed)) {
    // An empty path means memory only; a missing file means a feed with no alerts yet.
    if (file_.empty()) return;
    auto read = common::read_json_file_if_present(file_);
    if (!read) return;
    const common::Json& stored = *read;
    auto last = common::to_whole_number(common::member(stored, "last_id"));
    const auto& alerts = common::member(stored, "alerts");
    if (!last || !alerts.is_array()) throw std::runtime_error(file_.string() + ": not an alert feed");
    state_.last_id = *last;
    std::int64_t previous = 0;
    for (const auto& alert : alerts) {
      auto id = common::to_whole_number(common::member(alert, "id"));
      // Ids must rise strictly from 1 or more and not pass last_id. With last_id 7, the ids 5, 6,
      // 7 load, while 5, 5 or an 8 are refused, as a later append could otherwise repeat an id.
      if (!alert.is_object() || !id || *id <= previous || *id > state_.last_id) {
        throw std::runtime_error(file_.string() + ": damaged alert list");
      }
      state_.alerts.push_back(alert);
      state_.alerts.back()["id"] = *id;
      previous = *id;
    }
    while (state_.alerts.size() > AlertFeed::kKept) state_.alerts.pop_front();
  }

  // Works on a copy and swaps it in after the file is written: if the write throws, state_ is
  // untouched and the next alert gets the same id. With kept 3 and alerts 5, 6, 7, appending
  // returns 8 and leaves 6, 7, 8.
  std::int64_t append(const common::Json& alert, std::size_t kept) override {
    std::int64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = state_.last_id + 1;
      common::Json record = common::Json::object();
      record["id"] = id;
      for (const auto& [key, value] : alert.items()) record[key] = value;
      auto alerts = state_.alerts;
      alerts.push_back(std::move(record));
      while (alerts.size() > kept) alerts.pop_front();
      if (!file_.empty()) {
        common::Json stored = {{"last_id", id}, {"alerts", common::Json::array()}};
        for (const auto& a : alerts) stored["alerts"].push_back(a);
        common::write_file_atomically(file_, common::dump_pretty(stored));
      }
      state_.alerts = std::move(alerts);
      state_.last_id = id;
    }
    // Called after mutex_ is released, so a woken reader can enter read() at once.
    changed_->notify();
    return id;
  }

  AlertLogState read() override {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  const std::filesystem::path file_;
  const std::shared_ptr<ChangeSignal> changed_;
  std::mutex mutex_;
  AlertLogState state_;
};

class EmbeddedNoteLog : public NoteLog {
 public:
  EmbeddedNoteLog(std::filesystem::path file, std::string store_id, std::shared_ptr<ChangeSignal> changed)
      : file_(std::move(file)), changed_(std::move(changed)) {
    // Set before the early returns, so a note without a file still carries the store's id.
    state_.store_id = std::move(store_id);
    if (file_.empty()) return;
    auto read = common::read_json_file_if_present(file_);
    if (!read) return;
    const common::Json& stored = *read;
    const auto& versions = common::member(stored, "versions");
    if (!versions.is_array()) throw std::runtime_error(file_.string() + ": not a note file");
    for (const auto& v : versions) {
      auto rev = common::to_whole_number(common::member(v, "rev"));
      const auto& text = common::member(v, "text");
      // Revisions must rise strictly, but the list may begin above 1, since commit drops the
      // oldest versions.
      if (!rev || *rev <= state_.current_rev() || !text.is_string()) {
        throw std::runtime_error(file_.string() + ": damaged version list");
      }
      state_.versions.push_back(note_version_of(v));
    }
    while (state_.versions.size() > NoteRoom::kKeptVersions) state_.versions.pop_front();
  }

  NoteState read() override {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // Compare and swap: `expected` is the state `next` was built from. If two savers both read
  // revision 4 and one stores 5, the other gets false with nothing changed, and must read again.
  // The number in `next` is not checked here; callers set it to one past the expected revision.
  bool commit(const NoteState& expected, const NoteVersion& next, std::size_t kept) override {
    {
      std::lock_guard lock(mutex_);
      if (expected.store_id != state_.store_id || expected.current_rev() != state_.current_rev()) return false;
      auto versions = state_.versions;
      versions.push_back(next);
      while (versions.size() > kept) versions.pop_front();
      if (!file_.empty()) {
        common::Json stored = {{"versions", common::Json::array()}};
        for (const auto& v : versions) stored["versions"].push_back(note_version_json(v));
        common::write_file_atomically(file_, common::dump_pretty(stored));
      }
      state_.versions = std::move(versions);
    }
    changed_->notify();
    return true;
  }

  // Presence lives in memory only and wakes no poll. A device with neither id nor name adds
  // nothing: the call just drops expired entries and lists the rest. An entry last seen exactly
  // window_s ago is kept.
  std::vector<SeenDevice> see(const SeenDevice& device, double now, double window_s, std::size_t max_devices) override {
    std::lock_guard lock(mutex_);
    std::erase_if(seen_, [&](const Seen& s) { return now - s.last > window_s; });
    if (!device.id.empty() || !device.name.empty()) {
      auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
        // An id is matched alone, so a device may change its name. Without an id the name is
        // matched, but only against entries that have no id either, so an identified device of the
        // same name keeps its own entry.
        return device.id.empty() ? s.device.id.empty() && s.device.name == device.name : s.device.id == device.id;
      });
      if (it != seen_.end()) {
        it->device.name = device.name;
        it->last = now;
      } else {
        if (seen_.size() >= max_devices) {
          // When the list is full, the device unseen for longest makes room.
          seen_.erase(std::min_element(seen_.begin(), seen_.end(), [](const Seen& a, const Seen& b) { return a.last < b.last; }));
        }
        seen_.push_back(Seen{device, now});
      }
    }
    std::vector<SeenDevice> out;
    for (const auto& s : seen_) out.push_back(s.device);
    return out;
  }

 private:
  struct Seen {
    SeenDevice device;
    double last = 0;
  };

  const std::filesystem::path file_;
  const std::shared_ptr<ChangeSignal> changed_;
  std::mutex mutex_;
  NoteState state_;
  std::vector<Seen> seen_;  // in order of first sight
};

// Sessions in a file of their own, written whole; this process alone changes it.
class SessionFile : public SessionLog {
 public:
  explicit SessionFile(std::filesystem::path file) : file_(std::move(file)) {}
  bool shared() const override { return false; }
  common::Json read(std::uint64_t& version) override {
    version = version_;
    auto read = common::read_json_file_if_present(file_);
    return read ? *read : common::Json();
  }
  std::uint64_t version() override { return version_; }
  // The expected version is ignored because no other process writes this file. version_ moves only
  // after a successful write; it restarts at 1 with each object and is not stored.
  std::uint64_t write(const common::Json& doc, std::uint64_t) override {
    common::write_file_atomically(file_, common::dump_compact(doc));
    return ++version_;
  }

 private:
  const std::filesystem::path file_;
  std::uint64_t version_ = 1;
};

class EmbeddedStore : public Store {
 public:
  explicit EmbeddedStore(const std::filesystem::path& data_dir) : data_dir_(data_dir) {
    if (!data_dir_.empty()) {
      std::filesystem::create_directories(data_dir_);
      // The directory must exist first, as the lock is a file inside it. A failure here ends
      // construction before the cleanup below could delete a running server's temporary files.
      lock_ = std::make_unique<DataDirLock>(data_dir_);
      // Saves cut short by a killed process leave their temporary files; nobody else writes here.
      if (auto removed = common::remove_leftover_temporaries(data_dir_); removed > 0) {
        common::logger("push_server")->info("removed {} unfinished temporary file(s) from {}", removed, data_dir_.string());
      }
    }
    // Read (or made) under the directory's lock, so two starts cannot each make one.
    store_id_ = note_store_id(data_dir_);
  }

  // The log keeps a path, not the store, so the store, which holds the directory lock, must
  // outlive it.
  std::unique_ptr<AlertLog> alert_log(const std::string& topic, std::shared_ptr<ChangeSignal> changed) override {
    return std::make_unique<EmbeddedAlertLog>(data_dir_.empty() ? std::filesystem::path() : room_file(data_dir_, "alerts", topic),
                                              std::move(changed));
  }

  std::unique_ptr<NoteLog> note_log(const std::string& topic, std::shared_ptr<ChangeSignal> changed) override {
    return std::make_unique<EmbeddedNoteLog>(data_dir_.empty() ? std::filesystem::path() : room_file(data_dir_, "note", topic),
                                             store_id_, std::move(changed));
  }

  std::unique_ptr<SessionLog> session_log(const std::string& topic, std::shared_ptr<ChangeSignal>, double) override {
    // Without a directory there is no session log, and the caller must handle null.
    if (data_dir_.empty()) return nullptr;
    return std::make_unique<SessionFile>(room_file(data_dir_, "sessions", topic));
  }

  std::string sessions_holder(const std::string& process_id) override { return process_id; }

  // Nothing to agree on: no other server shares this store's rooms.
  void add_rooms(const std::map<std::string, std::string>&) override {}

 private:
  const std::filesystem::path data_dir_;
  std::unique_ptr<DataDirLock> lock_;
  std::string store_id_;
};

}  // namespace

std::unique_ptr<Store> make_embedded_store(const std::filesystem::path& data_dir) { return std::make_unique<EmbeddedStore>(data_dir); }

}  // namespace push_server
