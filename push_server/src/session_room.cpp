/*
 * Keeps a room's remote-view sessions in a vector guarded by one mutex and carries a WebRTC-style
 * exchange through them: a viewer posts an offer, a host polls for it, then posts an answer and
 * candidates that the viewer polls for. Public methods take the lock and call the `_locked`
 * helpers, which expect it to be held. Changes go through stored_locked, which writes the session
 * list under a version check and runs the change again when another server wrote first. Long polls
 * sleep on a shared condition and look the session up again after waking, so references into the
 * vector must not be kept across a wait.
 */
#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "push_client/protocol.h"
#include "request_fields.h"
#include "rooms.h"

namespace push_server {

namespace {

// Gives two lowercase hex characters per digest byte, high half first: 32 bytes become 64
// characters, and the byte 0xa7 becomes "a7". The results are stored as view_hash, so changing the
// form would make the tokens of stored sessions stop matching.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 not available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Another process changed the sessions first; the change is made again on theirs.
struct LostRace {};

// A busy room: this many changes of other servers may come first before a change gives up.
constexpr int kChangeAttempts = 32;

}  // namespace

namespace {

// False when the request answered on this thread is a parked wait running again: its call
// already counted as the caller's activity.
bool first_run() {
  // A null request means the call is not a parkable one, and it counts as a first run.
  const ParkingRequest* request = parking_request();
  return !request || !request->runs_again();
}

}  // namespace

// Without a log the room lives in memory and nothing is loaded. With one, the stored sessions are
// loaded before idle ones are dropped, and a damaged document throws out of the constructor before
// anything can be written over it.
SessionRoom::SessionRoom(const ServerFlags& flags, WallClock clock, double idle_s, std::unique_ptr<SessionLog> log,
                         std::shared_ptr<ChangeSignal> changed)
    : flags_(flags), clock_(std::move(clock)), idle_s_(idle_s > 0 ? idle_s : kDefaultIdleS), log_(std::move(log)),
      changed_elsewhere_(std::move(changed)) {
  if (!log_) return;
  load();
  saved_at_ = clock_();
  // Sessions that went idle while the server was away end now.
  expire_locked();
  if (log_->shared() && changed_elsewhere_) {
    // The listener runs with the signal's own lock held and then takes mutex_, so the lock order
    // is signal first, room second. It only marks the copy stale; the next refresh or the woken
    // waits do the reading.
    changed_elsewhere_->set_listener([this] {
      std::lock_guard lock(mutex_);
      stale_ = true;
      notify_locked();
    });
  }
}

SessionRoom::~SessionRoom() {
  // The listener captures `this`, so it has to be removed before the members go. mutex_ is not
  // taken here, which keeps to the lock order of the listener.
  if (changed_elsewhere_) changed_elsewhere_->set_listener(nullptr);
}

// Brings the copy up to date with a shared store and does nothing for a store used by this process
// alone. A set stale_ skips the version query. A reload replaces the vector, so Session pointers
// taken earlier are invalid afterwards.
void SessionRoom::refresh_locked() {
  if (!log_ || !log_->shared()) return;
  if (!stale_ && log_->version() == version_) return;
  stale_ = false;
  load();
}

// Parses the whole document into local variables and replaces the room's sessions only once every
// entry has passed. Since at() throws on a missing key, a new field read this way would make
// documents stored before it count as damaged. The keys have to match those in save_locked.
void SessionRoom::load() {
  std::uint64_t version = 0;
  const common::Json stored = log_->read(version);
  version_ = version;
  // last_offer_id_ is kept when the document is gone, so later offers still get higher ids than
  // those a host has already seen.
  if (stored.is_null()) {
    sessions_.clear();
    return;
  }
  std::vector<Session> sessions;
  std::int64_t last_offer_id = 0;
  try {
    last_offer_id = stored.at("last_offer_id").get<std::int64_t>();
    for (const auto& j : stored.at("sessions")) {
      Session s;
      s.sid = j.at("sid").get<std::string>();
      s.machine = j.at("machine").get<std::string>();
      s.machine_id = j.at("machine_id").get<std::string>();
      s.kind = j.at("kind").get<std::string>();
      s.requester = j.at("requester").get<std::string>();
      s.view_hash = j.at("view_hash").get<std::string>();
      s.created_at = j.at("created_at").get<double>();
      s.last_active = j.at("last_active").get<double>();
      s.viewer_seen = j.at("viewer_seen").get<double>();
      s.viewer_left = j.at("viewer_left").get<bool>();
      s.offer_id = j.at("offer_id").get<std::int64_t>();
      s.offer_type = j.at("offer_type").get<std::string>();
      s.offer_sdp = j.at("offer_sdp").get<std::string>();
      s.offer_ts = j.at("offer_ts").get<double>();
      s.offer_trickle = j.at("offer_trickle").get<bool>();
      s.offer_device = j.at("offer_device").get<std::string>();
      s.offer_resume = j.at("offer_resume").get<std::string>();
      s.answered = j.at("answered").get<bool>();
      s.answer_type = j.at("answer_type").get<std::string>();
      s.answer_sdp = j.at("answer_sdp").get<std::string>();
      s.host_candidates = j.at("host_candidates");
      s.candidates_done = j.at("candidates_done").get<bool>();
      // An offer id above the counter would be handed out a second time: with a counter of 5 and a
      // session holding 7, the second new offer would also get 7. Equal is fine, as that is the
      // newest offer, and 0 means no offer yet.
      if (s.sid.empty() || s.view_hash.empty() || !s.host_candidates.is_array() || s.offer_id < 0 ||
          s.offer_id > last_offer_id) {
        throw std::runtime_error("bad session");
      }
      sessions.push_back(std::move(s));
    }
  } catch (const std::exception&) {
    throw std::runtime_error("the stored session list is damaged");
  }
  sessions_ = std::move(sessions);
  last_offer_id_ = last_offer_id;
}

// Writes the complete list, conditional on version_ still being the stored version. Taking over
// the new version afterwards keeps refresh_locked from reloading the room's own write.
void SessionRoom::save_locked() {
  common::Json list = common::Json::array();
  for (const auto& s : sessions_) {
    list.push_back({{"sid", s.sid},
                    {"machine", s.machine},
                    {"machine_id", s.machine_id},
                    {"kind", s.kind},
                    {"requester", s.requester},
                    {"view_hash", s.view_hash},
                    {"created_at", s.created_at},
                    {"last_active", s.last_active},
                    {"viewer_seen", s.viewer_seen},
                    {"viewer_left", s.viewer_left},
                    {"offer_id", s.offer_id},
                    {"offer_type", s.offer_type},
                    {"offer_sdp", s.offer_sdp},
                    {"offer_ts", s.offer_ts},
                    {"offer_trickle", s.offer_trickle},
                    {"offer_device", s.offer_device},
                    {"offer_resume", s.offer_resume},
                    {"answered", s.answered},
                    {"answer_type", s.answer_type},
                    {"answer_sdp", s.answer_sdp},
                    {"host_candidates", s.host_candidates},
                    {"candidates_done", s.candidates_done}});
  }
  const std::uint64_t version = log_->write({{"last_offer_id", last_offer_id_}, {"sessions", std::move(list)}}, version_);
  if (version == 0) throw LostRace{};
  version_ = version;
  saved_at_ = clock_();
}

// Saves the activity times as a side effect of a call. With an unshared store this happens at most
// once per kActivitySaveS, counted from the last save of any kind. A failure does not fail the
// request, because only times are at stake.
void SessionRoom::save_activity_locked() {
  // Other servers of a shared store read the times at once.
  const double since = clock_() - saved_at_;
  if (!log_ || (!log_->shared() && since >= 0 && since < kActivitySaveS)) return;  // (a clock set back saves too)
  try {
    save_locked();
  } catch (const LostRace&) {
    // Only marked, not reloaded: the callers still hold a pointer into sessions_. Inside
    // stored_locked the save that follows still carries the old version, so it loses too and the
    // whole change is retried.
    stale_ = true;
  } catch (const std::exception& e) {
    common::logger("push_server")->warn("session times not stored: {}", e.what());
  }
}

// Runs `change` and saves, repeating both after a lost race. `change` may therefore run several
// times: it has to look its session up anew each time, leave its captures usable and return a
// value, not a reference. Without a log it runs once with no rollback, so changes make their
// checks before they alter the session's exchange data.
template <class Change>
auto SessionRoom::stored_locked(Change change) {
  if (!log_) return change();
  for (int attempt = 1;; ++attempt) {
    const auto sessions = sessions_;
    // The counter is rolled back together with the sessions. With a counter of 7, a losing attempt
    // takes 8 and is undone; if the other server used 8 meanwhile, the reload brings 8 and the
    // retry takes 9.
    const auto last_offer_id = last_offer_id_;
    try {
      auto result = change();
      save_locked();
      return result;
    } catch (const LostRace&) {
      sessions_ = sessions;
      last_offer_id_ = last_offer_id;
      // The 32nd lost race ends the loop, with this attempt's changes already undone in memory.
      if (attempt >= kChangeAttempts) throw StoreUnavailable("the sessions changed under every attempt");
      stale_ = true;
      refresh_locked();
    } catch (...) {
      sessions_ = sessions;
      last_offer_id_ = last_offer_id;
      throw;
    }
  }
}

// Drops sessions idle for idle_s_ or longer: with a limit of 60 and last activity at 100, a
// session goes at 160. The removal is not written here; the next save carries it, and a session
// brought back by a reload before then is dropped again, as its last_active is stored too. This
// can move or replace vector elements, so it has to run before find_locked.
void SessionRoom::expire_locked() {
  refresh_locked();
  const double now = clock_();
  if (std::erase_if(sessions_, [&](const Session& s) { return now - s.last_active >= idle_s_; }) > 0) {
    notify_locked();
  }
}

// Derives the state from times alone. A page that said it was leaving still counts as "open"
// during kLeaveGraceS, so a reload that returns within it is never shown as gone. A viewer_seen of
// 0 means the page has not appeared: for a session created at 100, the silence is counted from
// 100.
const char* SessionRoom::viewer_state_locked(const Session& s) const {
  const double now = clock_();
  if (s.viewer_left && now - s.viewer_seen >= kLeaveGraceS) return "gone";
  // A page that never appeared counts from the session's creation.
  if (now - std::max(s.created_at, s.viewer_seen) >= kViewerSilenceS) return "gone";
  return s.viewer_seen > 0 ? "open" : "waiting";
}

// Creates a session and returns its view token. Only the token's hash is kept, so this answer is
// the one chance for the caller to get it.
common::Json SessionRoom::start(const std::string& machine, const std::string& kind, const std::string& machine_id,
                                const std::string& requester) {
  std::lock_guard lock(mutex_);
  expire_locked();
  Session s;
  s.sid = random_hex_id();
  const std::string view_token = random_hex_id();
  s.view_hash = sha256_hex(view_token);
  s.machine = machine;
  s.machine_id = machine_id;
  s.kind = kind;
  s.requester = requester;
  s.created_at = clock_();
  s.last_active = s.created_at;
  stored_locked([&] {
    // New sessions are added at the back, so the front is the oldest one created. Making room
    // before the push keeps the list within kMaxSessions.
    if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
    sessions_.push_back(s);
    return true;
  });
  notify_locked();
  common::Json answer{{"ok", true}, {"sid", s.sid}, {"view_token", view_token}, {"machine", s.machine}, {"created_at", s.created_at}};
  if (!s.machine_id.empty()) answer[push_client::protocol::kMachineId] = s.machine_id;
  return answer;
}

// False when no such session exists. The wake-up lets polls waiting on the stopped session end
// with 404.
bool SessionRoom::stop(const std::string& sid) {
  std::lock_guard lock(mutex_);
  expire_locked();
  auto removed = stored_locked([&] { return std::erase_if(sessions_, [&](const Session& s) { return s.sid == sid; }); });
  notify_locked();
  return removed > 0;
}

// Asking does not touch last_active, so checking on a session does not keep it from expiring; the
// same holds for list.
bool SessionRoom::has_session(const std::string& sid) {
  std::lock_guard lock(mutex_);
  expire_locked();
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.sid == sid; });
}

common::Json SessionRoom::list(const std::string& machine) {
  std::lock_guard lock(mutex_);
  expire_locked();
  common::Json out = common::Json::array();
  // Fetched once for the whole list, since with a shared store this is a call to the store.
  const auto hosts = hosts_seen_locked();
  for (const auto& s : sessions_) {
    if (machine.empty() || s.machine == machine) {
      out.push_back({{"sid", s.sid}, {"machine", s.machine}, {"kind", s.kind}, {"created_at", s.created_at},
                     {"viewer", viewer_state_locked(s)}});
      if (!s.machine_id.empty()) out.back()[push_client::protocol::kMachineId] = s.machine_id;
      add_host_state_locked(s, out.back(), hosts);
    }
  }
  return {{"ok", true}, {"sessions", std::move(out)}};
}

std::vector<std::pair<std::string, double>> SessionRoom::hosts_seen_locked() {
  return log_ && log_->shared() ? log_->hosts_seen() : host_seen_;
}

void SessionRoom::add_host_state_locked(const Session& s, common::Json& entry,
                                        const std::vector<std::pair<std::string, double>>& hosts) const {
  // What the starter of a session can tell its user: whether a computer is asking for the
  // machine's offers at all, and how the current offer was answered ("answer", or "decline"
  // with the host's reason: "refused", "timeout", "busy").
  entry["offer"] = s.offer_id > 0;
  entry["answer"] = s.answered ? s.answer_type : std::string();
  // A decline has no SDP; its reason travels in the answer_sdp field.
  if (s.answered && s.answer_type == "decline") entry["decline"] = s.answer_sdp;
  double seen = 0;
  for (const auto& [machine, at] : hosts) {
    // A host that asks with an empty machine name takes offers for every machine, so it counts as
    // present for each session.
    if (machine.empty() || machine == s.machine) seen = std::max(seen, at);
  }
  // A host in a long poll may stay silent for up to kMaxWaitS; the grace covers the gap before its
  // next poll. A time of 0 means no host has asked.
  entry["host_present"] = seen > 0 && clock_() - seen <= kMaxWaitS + kHostGraceS;
}

// Records that a host is asking now, in the shared store if there is one, otherwise in memory. The
// local list holds one entry per name and at most kMaxSessions names; when it is full, the name
// added first makes way.
void SessionRoom::note_host_locked(const std::string& machine) {
  const double now = clock_();
  if (log_ && log_->shared()) {
    log_->note_host(machine, now, kMaxSessions);
    return;
  }
  for (auto& [name, at] : host_seen_) {
    if (name == machine) {
      at = now;
      return;
    }
  }
  if (host_seen_.size() >= kMaxSessions) host_seen_.erase(host_seen_.begin());
  host_seen_.emplace_back(machine, now);
}

// The pointer holds only until sessions_ changes or is reloaded, and must not be used after mutex_
// has been released.
SessionRoom::Session* SessionRoom::find_locked(const std::string& sid) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.sid == sid; });
  return it == sessions_.end() ? nullptr : &*it;
}

// Common entry for the page's calls: drops expired sessions, finds this one, checks the token
// against the stored hash and marks the page as present. An unknown session gives 404 before the
// token is looked at.
SessionRoom::Session& SessionRoom::viewer_session_locked(const std::string& sid, const std::string& view) {
  expire_locked();
  Session* s = find_locked(sid);
  if (!s) throw HttpError(404, "会话不存在或已结束");
  if (!tokens_equal(sha256_hex(view), s->view_hash)) throw HttpError(403, "观看令牌错误");
  // Every call of the page shows it is there; a parked wait running again is the same call (and
  // storing its time again would announce a change that wakes every wait once more).
  if (first_run()) {
    s->last_active = s->viewer_seen = clock_();
    s->viewer_left = false;
    save_activity_locked();
  }
  return *s;
}

// Counterpart of viewer_session_locked for hosts, which identify themselves by session and offer
// id and do not count as the viewer being present.
SessionRoom::Session& SessionRoom::host_offer_locked(const std::string& sid, std::int64_t offer_id) {
  expire_locked();
  Session* s = find_locked(sid);
  if (!s) throw HttpError(404, "会话不存在或已结束");
  s->last_active = clock_();
  save_activity_locked();
  // The test for 0 keeps a request naming offer 0 from matching a session that has no offer yet.
  if (s->offer_id == 0 || s->offer_id != offer_id) throw HttpError(404, "该 offer 不存在或已被取代");
  return *s;
}

// Used after a wait, when the session may have been stopped or given a newer offer. It records no
// activity, as the call was already counted before the wait.
const SessionRoom::Session& SessionRoom::waited_offer_locked(const std::string& sid, std::int64_t offer_id) {
  const Session* s = find_locked(sid);
  if (!s) throw HttpError(404, "会话不存在或已结束");
  if (s->offer_id != offer_id) throw HttpError(404, "该 offer 已被新的 offer 取代");
  return *s;
}

common::Json SessionRoom::viewer_presence(const std::string& sid, const std::string& view, bool leaving) {
  std::lock_guard lock(mutex_);
  // viewer_session_locked clears viewer_left and may save it that way, so `leaving` has to be
  // applied afterwards, and a shared store needs the second save to see it. With an unshared store
  // the flag reaches disk with a later save.
  auto mark = [&] {
    Session& s = viewer_session_locked(sid, view);
    s.viewer_left = leaving;
    return true;
  };
  // Other servers of a shared store tell the host at once whether the page is there.
  if (log_ && log_->shared()) {
    stored_locked(mark);
  } else {
    mark();
  }
  return {{"ok", true}};
}

// Counts as activity of the page, so it also takes back an earlier leave notice.
common::Json SessionRoom::info(const std::string& sid, const std::string& view, const common::Json& ice_servers) {
  std::lock_guard lock(mutex_);
  const Session& s = viewer_session_locked(sid, view);
  // `offer_id` and `answer` (the current offer and how the host answered it: "", "answer" or
  // "decline") let a connected page see that a newer connection of its session replaced it.
  return {{"ok", true},
          {"sid", s.sid},
          {"machine", s.machine},
          {"ice_servers", ice_servers.is_array() ? ice_servers : common::Json::array()},
          {"offer_id", s.offer_id},
          {"answer", s.answered ? s.answer_type : std::string()}};
}

common::Json SessionRoom::post_offer(const std::string& sid, const std::string& view, const std::string& type, const std::string& sdp,
                                     bool trickle, const std::string& device, const std::string& resume) {
  std::lock_guard lock(mutex_);
  const std::int64_t offer_id = stored_locked([&] {
    Session& s = viewer_session_locked(sid, view);
    // Ids come from one counter for the room, not per session, so a host can follow all sessions
    // with a single `since`.
    s.offer_id = ++last_offer_id_;
    s.offer_type = type;
    s.offer_sdp = sdp;
    s.offer_ts = clock_();
    s.offer_trickle = trickle;
    s.offer_device = device;
    s.offer_resume = resume;
    // Everything belonging to the previous offer is reset, so its answer or candidates cannot be
    // taken for those of the new one.
    s.answered = false;
    s.answer_type.clear();
    s.answer_sdp.clear();
    s.host_candidates = common::Json::array();
    s.candidates_done = false;
    return s.offer_id;
  });
  // Wakes hosts waiting for offers, and also polls on the offer just replaced, which then end with
  // 404.
  notify_locked();
  return {{"ok", true}, {"offer_id", offer_id}};
}

common::Json SessionRoom::wait_answer(const std::string& sid, const std::string& view, std::int64_t offer_id, double wait_s) {
  const auto deadline = poll_deadline(wait_s, kMaxWaitS);
  std::unique_lock lock(mutex_);
  // Checks the token and records activity once, before waiting. The returned reference is dropped
  // on purpose, as the wait releases the lock.
  viewer_session_locked(sid, view);
  // The session may be stopped or re-offered while waiting: look it up again on every wake-up.
  wait_while_client_waits(changed_, *parked_, lock, deadline, [&] {
    // Reloading only when marked stale avoids a store query on wake-ups caused by this process.
    if (stale_) refresh_locked();
    const Session* s = find_locked(sid);
    return flags_.stopping.load() || !s || s->offer_id != offer_id || s->answered;
  });
  const Session& s = waited_offer_locked(sid, offer_id);
  // Reached on a timeout or a server stop; the page is expected to ask again.
  if (!s.answered) return {{"ok", true}, {"ready", false}};
  return {{"ok", true}, {"ready", true}, {"offer_id", s.offer_id}, {"type", s.answer_type}, {"sdp", s.answer_sdp}};
}

common::Json SessionRoom::wait_candidates(const std::string& sid, const std::string& view, std::int64_t offer_id,
                                          std::int64_t since, double wait_s) {
  const auto deadline = poll_deadline(wait_s, kMaxWaitS);
  std::unique_lock lock(mutex_);
  viewer_session_locked(sid, view);
  // Turns `since` into an index within the list. With 3 candidates stored, 1 yields the last two
  // and a `next` of 3, -4 starts at 0, and 9 becomes 3, which means nothing new yet.
  const auto from = [&](const Session& s) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(since, 0, static_cast<std::int64_t>(s.host_candidates.size())));
  };
  // candidates_done ends the wait even with nothing new to deliver, since no more can arrive for
  // this offer.
  wait_while_client_waits(changed_, *parked_, lock, deadline, [&] {
    if (stale_) refresh_locked();
    const Session* s = find_locked(sid);
    return flags_.stopping.load() || !s || s->offer_id != offer_id || s->candidates_done ||
           from(*s) < s->host_candidates.size();
  });
  const Session& s = waited_offer_locked(sid, offer_id);
  common::Json list = common::Json::array();
  for (std::size_t i = from(s); i < s.host_candidates.size(); ++i) list.push_back(s.host_candidates[i]);
  return {{"ok", true},
          {"candidates", std::move(list)},
          {"next", s.host_candidates.size()},
          {"done", s.candidates_done}};
}

// Collects the unanswered offers newer than `since` that this host may take. The pointers stay
// valid because the lock is held and nothing here changes sessions_.
common::Json SessionRoom::pending_offers_locked(const std::string& machine, const std::string& machine_id,
                                                std::int64_t since) const {
  std::vector<const Session*> pending;
  for (const auto& s : sessions_) {
    // Computers may share a name (cloned studio machines): a session meant for one install id
    // goes to that computer alone. A host that names no install id is matched by name only.
    const bool for_this_host = machine_id.empty() || s.machine_id.empty() || s.machine_id == machine_id;
    if (s.offer_id > since && !s.answered && (machine.empty() || s.machine == machine) && for_this_host) {
      pending.push_back(&s);
    }
  }
  // Sessions are stored in creation order, but a renewed offer gets a higher id: if the first
  // session holds offer 3 and the second offer 2, the host still receives 2 before 3.
  std::sort(pending.begin(), pending.end(), [](const Session* a, const Session* b) { return a->offer_id < b->offer_id; });
  common::Json offers = common::Json::array();
  for (const Session* s : pending) {
    offers.push_back({{"offer_id", s->offer_id}, {"sid", s->sid}, {"machine", s->machine}, {"type", s->offer_type}, {"sdp", s->offer_sdp}, {"ts", s->offer_ts},
                      {push_client::protocol::kTrickle, s->offer_trickle}, {"requester", s->requester},
                      {"device", s->offer_device}});
    if (!s->offer_resume.empty()) offers.back()[push_client::protocol::kResume] = s->offer_resume;
  }
  return offers;
}

common::Json SessionRoom::offers(const std::string& machine, const std::string& machine_id, std::int64_t since,
                                 double wait_s) {
  const auto deadline = poll_deadline(wait_s, kMaxWaitS);
  std::unique_lock lock(mutex_);
  expire_locked();
  // A `since` beyond the counter comes from another numbering. A host remembering 40 while the
  // counter is at 3 would otherwise miss offers up to 40; starting from 0 gives it those pending
  // now. This has to follow expire_locked, which may load a newer counter.
  if (since > last_offer_id_ || since < 0) since = 0;
  if (first_run()) note_host_locked(machine);
  wait_while_client_waits(changed_, *parked_, lock, deadline, [&] {
    if (stale_) refresh_locked();
    return flags_.stopping.load() || !pending_offers_locked(machine, machine_id, since).empty();
  });
  // Noted again at the end of the wait, so the host's presence is measured from when it was
  // answered and not from when it began to ask.
  note_host_locked(machine);
  auto offers = pending_offers_locked(machine, machine_id, since);
  // With no offers the host gets its own position back, or 0 if that was reset above.
  std::int64_t last = since;
  for (const auto& o : offers) last = std::max(last, o["offer_id"].get<std::int64_t>());
  return {{push_client::protocol::kOk, true}, {push_client::protocol::kLastId, last}, {"offers", std::move(offers)}};
}

common::Json SessionRoom::post_answer(const std::string& sid, std::int64_t offer_id, const std::string& type, const std::string& sdp) {
  std::lock_guard lock(mutex_);
  stored_locked([&] {
    Session& session = host_offer_locked(sid, offer_id);
    session.answered = true;
    session.answer_type = type;
    session.answer_sdp = sdp;
    // The host has the offer and has judged its secret: nobody needs either any more.
    session.offer_sdp.clear();
    session.offer_resume.clear();
    return true;
  });
  notify_locked();
  return {{"ok", true}};
}

common::Json SessionRoom::post_candidates(const std::string& sid, std::int64_t offer_id, common::Json candidates, bool done) {
  std::lock_guard lock(mutex_);
  const std::size_t next = stored_locked([&] {
    Session& session = host_offer_locked(sid, offer_id);
    if (session.candidates_done && !candidates.empty()) bad_request("候选地址已经结束");
    // The limit is tested for the whole batch before any of it is added, so a batch is taken
    // completely or not at all. An empty batch is still accepted after the end, which lets a host
    // repeat `done`.
    if (session.host_candidates.size() + candidates.size() > push_client::protocol::kMaxCandidatesPerOffer) {
      bad_request("候选地址太多");
    }
    // Copied: a change that lost a race with another server runs again on their sessions.
    for (const auto& c : candidates) session.host_candidates.push_back(c);
    if (done) session.candidates_done = true;
    return session.host_candidates.size();
  });
  notify_locked();
  return {{"ok", true}, {"next", next}};
}

// Makes every wait test its condition again. For a shutdown, flags_.stopping has to be set before
// this call, or the waits go back to sleep. Taking the lock ensures that a wait between its test
// and its sleep does not miss the wake-up.
void SessionRoom::wake_all() {
  std::lock_guard lock(mutex_);
  notify_locked();
}

}  // namespace push_server
