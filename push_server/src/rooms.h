#pragma once
// The state of one room: its alert feed, its shared note and its remote-view sessions. Each part
// has its own mutex, condition variable and list of parked polls; a long poll answered by the
// server's workers parks on that list until a change, `wake_all` (the server stops) or its
// deadline runs it again, then looks again (wait_while_client_waits); every change wakes both
// the variable and the list.
//
// The alert feed and the note keep their state in a store (store.h) and wait on its change
// signals, so that any process sharing the store wakes them.
//
// Failure: operations throw HttpError for refused input; a change that cannot be stored throws
// std::system_error and leaves the stored state unchanged (write first, then commit); a store
// that cannot be reached throws StoreUnavailable.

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
#include <optional>
#include <string>
#include <vector>

#include "common/lenient.h"
#include "connection_guard.h"
#include "store.h"

namespace push_server {

using WallClock = std::function<double()>;

// Stored under `data_dir` with the topic hex-encoded, so any topic gives a safe file name.
std::filesystem::path room_file(const std::filesystem::path& data_dir, const std::string& kind, const std::string& topic);

// What long polls watch besides their own condition.
struct ServerFlags {
  std::atomic<bool> stopping{false};
};

struct Reply {
  int status = 200;
  common::Json body;
  Reply(common::Json b) : body(std::move(b)) {}  // NOLINT: a plain answer is a 200 reply
  Reply(int s, common::Json b) : status(s), body(std::move(b)) {}
};

// ---------------------------------------------------------------------------------------------

class AlertFeed {
 public:
  static constexpr std::size_t kKept = 100;
  static constexpr double kMaxWaitS = 25;

  AlertFeed(std::unique_ptr<AlertLog> log, std::shared_ptr<ChangeSignal> changed, const ServerFlags& flags);

  // `alert` holds every field but `id`; gives the new id.
  std::int64_t post(common::Json alert);
  // `since`: no value means "from now on".
  common::Json poll(std::optional<std::int64_t> since, double wait_s);
  void wake_all();

 private:
  // The feed as read at change count `generation`. Polls that run again after a change share
  // one read of it (a change wakes every parked poll of the room at once); a first run reads
  // for itself, seeing also what another server changed before the announcement arrived.
  std::shared_ptr<const AlertLogState> read_at(std::uint64_t generation, bool shared);

  const std::unique_ptr<AlertLog> log_;
  const std::shared_ptr<ChangeSignal> changed_;
  const ServerFlags& flags_;
  std::mutex read_mutex_;
  std::uint64_t read_generation_ = 0;
  std::shared_ptr<const AlertLogState> last_read_;
};

// ---------------------------------------------------------------------------------------------

struct Device {
  std::string id;
  std::string name;
};

// A stored version as kept in files and shared stores, and back.
common::Json note_version_json(const NoteVersion& v);
NoteVersion note_version_of(const common::Json& stored);

class NoteRoom {
 public:
  static constexpr std::size_t kKeptVersions = 50;
  static constexpr std::size_t kMaxChars = 20000;
  static constexpr double kPresenceWindowS = 30;
  static constexpr std::size_t kMaxDevices = 200;
  static constexpr double kMaxWaitS = 25;

  // Every answer names the store that numbered its revisions as `store` (store_id.h).
  NoteRoom(std::unique_ptr<NoteLog> log, std::shared_ptr<ChangeSignal> changed, const ServerFlags& flags, WallClock clock);

  common::Json get(const Device& device);
  // `store`: the store that numbered `rev` (empty: not known); another store's answers at once.
  common::Json poll(const Device& device, std::int64_t rev, const std::string& store, double wait_s);
  // `base_store`: the store that numbered `base_rev` (empty: not known, taken as this one). A save
  // based on another store (forced ones too), or an ordinary save based beyond the current
  // revision, is neither merged nor stored: the answer is a conflict with the whole current text
  // (or, when the sent text is the current one, that state).
  Reply save(const Device& device, std::int64_t base_rev, const std::string& base_store, const std::string& text,
             bool force);
  common::Json history(std::size_t limit);
  // `store`: the store whose history listed `rev` (empty: not known); another store's is refused
  // (409), its revision `rev` being another text.
  Reply restore(const Device& device, std::int64_t rev, const std::string& store);
  void wake_all();

 private:
  // The devices seen editing, after recording `device` (none when both its fields are empty).
  std::vector<SeenDevice> see(const Device& device);
  common::Json state_of(const NoteState& note, const std::vector<SeenDevice>& editors) const;

  const std::unique_ptr<NoteLog> log_;
  const std::shared_ptr<ChangeSignal> changed_;
  const ServerFlags& flags_;
  const WallClock clock_;
};

// ---------------------------------------------------------------------------------------------

// Sessions end when stopped, when the room holds too many (the oldest goes), or when idle for
// `idle_s` seconds: no call of the viewer page (info, offer, answer, presence) and no answer of
// the host. The room's host learns from `list` whether a session's viewer page is still there.
//
// With a log (a file of the embedded store, or a shared store) the sessions outlive a restart
// of the server: every start, stop, offer, answer and candidate post is stored before its
// answer goes out, and the times of the pages' and hosts' calls at most `kActivitySaveS` after
// they happened (at once in a shared store, whose other servers read them), so expiry goes on
// across a restart. Viewer tokens are kept only as their SHA-256; an offer's resume secret only
// until the host answers it. A shared store's sessions are read again whenever another server
// changed them, and a change that another server's came before is made again on theirs.
class SessionRoom {
 public:
  static constexpr std::size_t kMaxSessions = 64;
  static constexpr double kMaxWaitS = 25;
  static constexpr double kDefaultIdleS = 3600;
  // A viewer page silent this long is forgotten (it sends a presence call every 15 s).
  static constexpr double kViewerSilenceS = 60;
  // A page that said it leaves and does not come back within this time (a reload does) is gone.
  static constexpr double kLeaveGraceS = 2;

  // How late the call times of pages and hosts may reach the file.
  static constexpr double kActivitySaveS = 30;

  // Reads the sessions of `log` when given; throws when they cannot be read. A shared log is read
  // again whenever `changed` says another process changed it.
  SessionRoom(const ServerFlags& flags, WallClock clock, double idle_s = kDefaultIdleS, std::unique_ptr<SessionLog> log = nullptr,
              std::shared_ptr<ChangeSignal> changed = nullptr);
  ~SessionRoom();

  // The longest device name a session's starter or a viewer page may give (characters).
  static constexpr std::size_t kMaxDeviceNameChars = 64;

  // `machine_id`: the install id of the one computer meant to answer (empty: any computer of
  // that name, as before install ids existed). `requester`: the device that starts the session,
  // as it calls itself (may be empty).
  common::Json start(const std::string& machine, const std::string& kind, const std::string& machine_id = {},
                     const std::string& requester = {});
  bool stop(const std::string& sid);
  common::Json list(const std::string& machine);
  bool has_session(const std::string& sid);

  // Viewer calls: 403 for a wrong viewer token, 404 for an unknown session.
  common::Json info(const std::string& sid, const std::string& view, const common::Json& ice_servers);
  // `trickle`: the page takes the host's candidates after the answer (GET /rd/candidates).
  // `device`: what the page says it runs on (may be empty); handed to the host with the offer.
  // `resume`: the secret of the connection this offer continues (may be empty); handed to the
  // host unchanged, which alone judges it.
  common::Json post_offer(const std::string& sid, const std::string& view, const std::string& type, const std::string& sdp,
                          bool trickle = false, const std::string& device = {}, const std::string& resume = {});
  common::Json wait_answer(const std::string& sid, const std::string& view, std::int64_t offer_id, double wait_s);
  // The host's candidates of `offer_id` from position `since` on, once there are any (or the
  // host said it has no more, or after `wait_s`); 404 when that offer was replaced.
  common::Json wait_candidates(const std::string& sid, const std::string& view, std::int64_t offer_id, std::int64_t since,
                               double wait_s);
  // The viewer page says it is there (`leaving` false) or that it goes.
  common::Json viewer_presence(const std::string& sid, const std::string& view, bool leaving);

  // Host calls (room token already checked).
  // Offers of the sessions of `machine` that the host with install id `machine_id` may answer:
  // every session when the host gives no id, else those started without a target id or for
  // this one.
  common::Json offers(const std::string& machine, const std::string& machine_id, std::int64_t since, double wait_s);
  common::Json post_answer(const std::string& sid, std::int64_t offer_id, const std::string& type, const std::string& sdp);
  // Candidates of the current offer's answer (each already checked); 404 for a replaced offer,
  // 400 past the per-offer limit or after `done`.
  common::Json post_candidates(const std::string& sid, std::int64_t offer_id, common::Json candidates, bool done);

  void wake_all();
  // Viewer and host waits parked now.
  std::size_t parked() const { return parked_->size(); }

 private:
  struct Session {
    std::string sid;
    std::string machine;
    std::string machine_id;  // the computer meant to answer; empty: any of the machine's name
    std::string kind;
    std::string requester;  // the device that started it, as it calls itself
    std::string view_hash;  // SHA-256 of the viewer token, in hex
    double created_at = 0;
    double last_active = 0;     // creation or the last call of its page or host
    double viewer_seen = 0;     // the page's last call; 0: none yet
    bool viewer_left = false;   // the page said it goes (at `viewer_seen`)
    std::int64_t offer_id = 0;  // 0: no offer yet
    std::string offer_type, offer_sdp;
    double offer_ts = 0;
    bool offer_trickle = false;
    std::string offer_device;  // what the offering page runs on
    std::string offer_resume;  // the connection the offer continues ("" none)
    bool answered = false;
    std::string answer_type, answer_sdp;
    common::Json host_candidates = common::Json::array();  // of the current offer, in order posted
    bool candidates_done = false;
  };

  Session* find_locked(const std::string& sid);
  Session& viewer_session_locked(const std::string& sid, const std::string& view);
  // The session answering offer `offer_id` for its host's post (404 when gone or re-offered);
  // counts as the host's activity.
  Session& host_offer_locked(const std::string& sid, std::int64_t offer_id);
  // After a viewer's wait: the session still on offer `offer_id` (404 when gone or re-offered).
  const Session& waited_offer_locked(const std::string& sid, std::int64_t offer_id);
  // Ends the sessions idle for `idle_s_` seconds.
  void expire_locked();
  // "waiting" (no page yet), "open" or "gone".
  const char* viewer_state_locked(const Session& s) const;
  // Adds `offer`, `answer`, `decline` and `host_present` to a session's list entry.
  // `hosts`: machine -> when a host last asked for its offers (hosts_seen_locked).
  void add_host_state_locked(const Session& s, common::Json& entry,
                             const std::vector<std::pair<std::string, double>>& hosts) const;
  std::vector<std::pair<std::string, double>> hosts_seen_locked();
  // A host asks for `machine`'s offers (every machine's when empty).
  void note_host_locked(const std::string& machine);
  common::Json pending_offers_locked(const std::string& machine, const std::string& machine_id, std::int64_t since) const;
  // Runs `change` and stores its outcome; when either throws, the sessions are as before.
  template <class Change>
  auto stored_locked(Change change);
  // Writes the sessions to `log_`; throws std::system_error when it cannot, and LostRace when
  // another process changed them first.
  void save_locked();
  // A shared log changed by another process: read again (from the idle expiry on).
  void refresh_locked();
  // Writes the call times when the file's are older than `kActivitySaveS`; a failure waits for
  // the next call or change.
  void save_activity_locked();
  void load();

  const ServerFlags& flags_;
  const WallClock clock_;
  const double idle_s_;
  const std::unique_ptr<SessionLog> log_;
  const std::shared_ptr<ChangeSignal> changed_elsewhere_;
  std::uint64_t version_ = 0;   // of the sessions read or written last
  bool stale_ = false;          // a change elsewhere was announced since
  double saved_at_ = 0;  // when the file was last written (wall clock)
  // Wakes the viewers' and hosts' waits (with `mutex_` held, after a change).
  void notify_locked() {
    changed_.notify_all();
    parked_->wake_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::shared_ptr<WakeList> parked_ = std::make_shared<WakeList>();
  std::vector<Session> sessions_;  // oldest first
  std::int64_t last_offer_id_ = 0;
  // Machine name -> when a host last asked for its offers, oldest first. A host waiting in
  // its long poll asked at most kMaxWaitS ago.
  std::vector<std::pair<std::string, double>> host_seen_;
  static constexpr double kHostGraceS = 10;
};

// Deadline for a long poll of `wait_s` seconds (clamped to [0, max_s]).
std::chrono::steady_clock::time_point poll_deadline(double wait_s, double max_s);

}  // namespace push_server
