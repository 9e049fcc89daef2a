#pragma once
// Where the rooms keep their state. The rooms (rooms.h) hold the rules of the protocol; a store
// holds the alert log and the note's versions of each room and the devices seen editing it,
// and wakes the long polls of this process when any of that changes, also when another
// process sharing the store changed it.
//
// Two stores: the embedded one (memory, or one file per room and kind under a data directory,
// used by one process at a time) and a Redis database shared by any number of server
// processes, each holding nothing of its own.
//
// Failure: a store that cannot be reached throws StoreUnavailable (the request answers 503 and
// nothing was changed); a change that cannot be written throws std::system_error and leaves
// the stored state unchanged; a damaged stored state found at start throws std::runtime_error.
// Threads: every function may be called from any thread at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/lenient.h"

namespace push_server {

class WakeList;

class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A change count that long polls wait on. `notify` is called by the store after every change
// of the part it belongs to.
class ChangeSignal {
 public:
  ChangeSignal();
  std::uint64_t generation() const;
  void notify();
  // Called by every `notify` (with the signal's lock held) until replaced by an empty one; for
  // a part that waits on its own condition variable.
  void set_listener(std::function<void()> listener);
  // Requests parked on this signal now.
  std::size_t parked() const;
  // Waits until the count is no longer `seen`, `stopping` is set or `deadline` passes; a request
  // answered on the server's workers parks instead (wait_while_client_waits). True when woken
  // by a change or a stop.
  bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stopping);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::function<void()> listener_;
  const std::shared_ptr<WakeList> parked_;
};

// ---------------------------------------------------------------------------------------------

struct AlertLogState {
  std::int64_t last_id = 0;      // the last id handed out, 0 for none
  std::deque<common::Json> alerts;  // the kept ones, oldest first, each with its "id"
};

class AlertLog {
 public:
  virtual ~AlertLog() = default;
  // Stores `alert` (every field but `id`) under the next id, keeping the last `kept`; gives
  // the id.
  virtual std::int64_t append(const common::Json& alert, std::size_t kept) = 0;
  virtual AlertLogState read() = 0;
};

// ---------------------------------------------------------------------------------------------

struct NoteVersion {
  std::int64_t rev = 0;
  std::string text;
  std::string editor;
  double ts = 0;
  std::int64_t base_rev = 0;
  bool merged = false;
  std::string device_id;
  // A forced save ("保留我的") that replaced another device's version: which one.
  std::int64_t replaced_rev = 0;
  std::string replaced_device, replaced_editor;
};

struct NoteState {
  std::string store_id;               // the identity of the numbering of `versions`
  std::deque<NoteVersion> versions;   // oldest first; back() is the current version
  std::int64_t current_rev() const { return versions.empty() ? 0 : versions.back().rev; }
};

struct SeenDevice {
  std::string id;
  std::string name;
};

class NoteLog {
 public:
  virtual ~NoteLog() = default;
  virtual NoteState read() = 0;
  // Adds `next` (revision `expected.current_rev() + 1`) and keeps the last `kept` versions,
  // when the current revision and store are still those of `expected`; false (nothing stored)
  // when another change came first.
  virtual bool commit(const NoteState& expected, const NoteVersion& next, std::size_t kept) = 0;
  // Records that `device` edits now (nothing when both its id and name are empty), forgets
  // devices not seen for `window_s`, and gives those seen within it in order of first sight.
  // At most `max_devices` are remembered: the one seen longest ago makes room.
  virtual std::vector<SeenDevice> see(const SeenDevice& device, double now, double window_s, std::size_t max_devices) = 0;
};

// ---------------------------------------------------------------------------------------------

// The remote-view sessions of a room, stored as one document with a version that grows with
// every write. The sessions' rules and their times live in SessionRoom, which keeps a copy.
class SessionLog {
 public:
  virtual ~SessionLog() = default;
  // True when other processes change the document too (the copy is looked at again before
  // every use).
  virtual bool shared() const = 0;
  // The document (null when none) and its version.
  virtual common::Json read(std::uint64_t& version) = 0;
  // The version now.
  virtual std::uint64_t version() = 0;
  // Stores `doc` when the version is still `expected`; gives the new version, or 0 (nothing
  // stored) when another change came first.
  virtual std::uint64_t write(const common::Json& doc, std::uint64_t expected) = 0;
  // A shared store also holds when a host last asked for each machine's offers (a host polls
  // one server, the starter of a session may ask another): records that one asks for `machine`
  // at `now`, keeping the `kept` machines asked for last, and gives machine -> when.
  virtual void note_host(const std::string& /*machine*/, double /*now*/, std::size_t /*kept*/) {}
  virtual std::vector<std::pair<std::string, double>> hosts_seen() { return {}; }
};

// ---------------------------------------------------------------------------------------------

class Store {
 public:
  virtual ~Store() = default;
  // Makes the store's part for one room; `changed` is notified on every change of that part
  // and must outlive the store's `stop`.
  virtual std::unique_ptr<AlertLog> alert_log(const std::string& topic, std::shared_ptr<ChangeSignal> changed) = 0;
  virtual std::unique_ptr<NoteLog> note_log(const std::string& topic, std::shared_ptr<ChangeSignal> changed) = 0;
  // Null for sessions kept in memory only. `idle_s`: sessions unused this long end, so a
  // shared store may drop a room's sessions left alone longer.
  virtual std::unique_ptr<SessionLog> session_log(const std::string& topic, std::shared_ptr<ChangeSignal> changed,
                                                  double idle_s) = 0;
  // Names what holds the sessions, for hosts to tell a server that forgot its sessions from one
  // that still has them: `process_id` (random for each start) for the embedded store, the
  // database's identity for a shared one, the same on every server.
  virtual std::string sessions_holder(const std::string& process_id) = 0;
  // The rooms this process serves, topic -> token. A shared store refuses (std::runtime_error)
  // a room another process serves with another token.
  virtual void add_rooms(const std::map<std::string, std::string>& rooms) = 0;
  // Ends the store's own threads; no part is used afterwards.
  virtual void stop() {}
};

// The embedded store: `data_dir` empty keeps everything in memory. Takes the directory's lock
// (a second process is refused) and removes the temporary files of saves cut short.
std::unique_ptr<Store> make_embedded_store(const std::filesystem::path& data_dir);

struct RedisAddress {
  std::string host;
  int port = 6379;
  int db = 0;
};
// "redis://HOST:PORT[/DB]"; throws std::invalid_argument for anything else.
RedisAddress parse_redis_url(const std::string& url);
// Connects at once (std::runtime_error when the server cannot be reached); afterwards every
// lost connection is made again by itself. `password` empty: none.
std::unique_ptr<Store> make_redis_store(const RedisAddress& address, const std::string& password);

}  // namespace push_server
