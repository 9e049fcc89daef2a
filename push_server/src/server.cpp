/*
 * Serves the push service's HTTP endpoints: an alert feed, a shared note and the signalling for
 * remote viewing, grouped in rooms guarded by tokens. `Server::start` picks the store, builds one
 * `Room` per configured topic, sets the connection limits, installs the routes and only then binds
 * the port. A request passes the pre-routing checks, then a handler that reads its `Fields`, finds
 * the room by topic and token (viewer calls: by session id) and calls the room's feed, note or
 * sessions; `route` turns the `Reply` or exception into JSON. Long polls share the `stopping`
 * flag, which `stop` sets before it wakes them and takes the server apart.
 */
#include "push_server/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <list>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "common/duration.h"
#include "common/utf8.h"
#include "common/logging.h"
#include "connection_guard.h"
#include "request_fields.h"
#include "push_client/protocol.h"
#include "rooms.h"
#include "store.h"

namespace push_server {
namespace {

namespace protocol = push_client::protocol;

constexpr const char* kLogger = "push_server";
constexpr std::size_t kMaxBodyBytes = 1u << 20;
// Not a limit of its own here: it is added to the body limit to give the bytes one whole request
// may take, 1048576 + 65536 = 1114112.
constexpr std::size_t kMaxHeadBytes = 64u << 10;
// Counted in characters, while the body limit above counts bytes, so a description must pass both.
constexpr std::size_t kMaxSdpChars = 256u << 10;
constexpr std::size_t kMaxStoreIdChars = 128;

// The offer a signalling call names: a positive whole number, required.
std::int64_t required_offer_id(const Fields& f) {
  // The fallback 0 lies outside the accepted range, so a result of 0 can only mean that the field
  // was missing; a sent 0 is already refused by the range.
  const auto offer_id = f.whole(protocol::kOfferId, 1, INT64_MAX, 0);
  if (offer_id == 0) bad_request("offer_id 不能为空");
  return offer_id;
}

// What one topic owns. Members are initialized in the order declared, so the signals must stay
// above `alerts`, `note` and `sessions`, whose initializers hand them on.
struct Room {
  std::string token;
  std::shared_ptr<ChangeSignal> alerts_changed = std::make_shared<ChangeSignal>();
  std::shared_ptr<ChangeSignal> note_changed = std::make_shared<ChangeSignal>();
  std::shared_ptr<ChangeSignal> session_changed = std::make_shared<ChangeSignal>();
  AlertFeed alerts;
  NoteRoom note;
  SessionRoom sessions;

  // Each signal goes both to the log made by the store and to the part that waits on it. That
  // shared object is how a change seen by the store reaches the waiting polls, so the two must
  // never get different ones.
  Room(std::string t, Store& store, const std::string& topic, const ServerFlags& flags, const WallClock& clock, double session_idle_s)
      : token(std::move(t)),
        alerts(store.alert_log(topic, alerts_changed), alerts_changed, flags),
        note(store.note_log(topic, note_changed), note_changed, flags, clock),
        sessions(flags, clock, session_idle_s, store.session_log(topic, session_changed, session_idle_s), session_changed) {}
};

// Forbids caching for every JSON answer, since the same poll address gives different answers over
// time and some answers carry tokens or session data.
void write_json(httplib::Response& res, int status, const common::Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(common::dump_compact(body), "application/json; charset=utf-8");
}

// Both fields are optional. A caller that sends neither still gets its answer, but is not recorded
// among the editors.
Device device_of(const Fields& f) { return Device{f.text("device_id", 128), f.text("device_name", 64)}; }

// The `candidates` of a host's POST /rd/candidates, each checked: an object with `candidate`, an
// SDP candidate attribute value ("candidate:..." in printable ASCII, so it cannot add lines to
// the page's description) and `sdpMLineIndex` in range. Anything else is refused whole.
common::Json checked_candidates(const common::Json& body) {
  const common::Json& list = common::member(body, "candidates");
  // A null list counts as no candidates, so a host can send a post that only says `done`.
  if (list.is_null()) return common::Json::array();
  if (!list.is_array()) bad_request("candidates 必须是列表");
  if (list.size() > protocol::kMaxCandidatesPerPost) bad_request("一次提交的候选地址太多");
  common::Json out = common::Json::array();
  for (const auto& entry : list) {
    if (!entry.is_object()) bad_request("候选地址必须是对象");
    JsonFields f(entry);
    auto text = f.text("candidate", protocol::kMaxCandidateChars, true);
    // Bytes of 0x80 and above fail whether `char` is signed (negative, below 0x20) or not (above
    // 0x7e). Line breaks fail too, so "candidate:1\r\na=x" is refused.
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (text.rfind("candidate:", 0) != 0 || !printable) bad_request("候选地址格式错误");
    // 0 is a valid index, so -1 stands for a missing one.
    auto index = f.whole("sdpMLineIndex", 0, protocol::kMaxMLineIndex, -1);
    if (index < 0) bad_request("sdpMLineIndex 不能为空");
    // Builds a new object from the two checked fields, so whatever else the host put in the entry
    // is dropped and not passed to the page.
    out.push_back({{"candidate", std::move(text)}, {"sdpMLineIndex", index}});
  }
  return out;
}

// Whole seconds from 0 to 3600; a fraction in `fallback` is cut off. Values beyond a poll's own
// maximum are accepted here, as `poll_deadline` is what clamps them: 600 with a maximum of 25
// waits 25 s.
double wait_of(const Fields& f, double fallback) {
  return static_cast<double>(f.whole("wait", 0, 3600, static_cast<std::int64_t>(fallback)));
}

// The two numbers are joined without padding, so the length varies (0x1 and 0xab give "1ab").
// Treat the id as opaque and compare it whole.
std::string random_instance_id() {
  std::random_device rd;
  std::ostringstream id;
  id << std::hex << rd() << rd();
  return id.str();
}

// Both values come from the page's query, so they must go through `html_escape` before they stand
// in the markup.
std::string placeholder_page(const std::string& sid, const std::string& name) {
  std::ostringstream html;
  html << "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>远程查看</title></head>\n"
       << "<body><h1>远程查看</h1>\n<p>会话：<code>" << html_escape(sid) << "</code></p>\n"
       << "<p>电脑：" << html_escape(name) << "</p>\n"
       << "<p>查看页面尚未安装。</p></body></html>\n";
  return html.str();
}

}  // namespace

// Splits each line at its first colon, so the token may hold colons: "lab:a:b" is room "lab" with
// token "a:b". Blanks around the line are dropped, those next to the colon are kept. Throws
// std::invalid_argument at the first bad line; a text without rooms gives an empty map.
std::map<std::string, std::string> parse_rooms(const std::string& text) {
  std::map<std::string, std::string> rooms;
  std::size_t number = 0;
  // `start` may equal the size once, for the empty rest after a final newline: "a:b\n" gives the
  // line "a:b", then an empty one that is skipped. Without a final newline `end` becomes the size
  // and `start` moves past it, which ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Counted before blank and comment lines are skipped, so the number in an error matches what
    // an editor shows.
    ++number;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    // The check above guarantees a character that is not blank, so the search from the end finds
    // one too. Dropping "\r" here keeps it out of the token when the file has Windows line ends.
    line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    // The line itself is never quoted back: it holds a token.
    const std::string where = "line " + std::to_string(number) + ": ";
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
      throw std::invalid_argument(where + "a room is written TOPIC:TOKEN");
    }
    auto topic = line.substr(0, colon);
    if (topic.size() > 100) throw std::invalid_argument(where + "the room topic is longer than 100 bytes");
    // `emplace` leaves an existing entry as it is and reports false, so a repeated topic is an
    // error and neither token silently wins.
    if (!rooms.emplace(topic, line.substr(colon + 1)).second) {
      throw std::invalid_argument(where + "room \"" + topic + "\" is given twice");
    }
  }
  return rooms;
}

// Opens the file first and then checks the open descriptor, so the type and mode tested belong to
// the very file that is read, even if the path is replaced meanwhile. Throws std::runtime_error
// when the file is unusable and std::invalid_argument when its text is.
std::map<std::string, std::string> read_rooms_file(const std::filesystem::path& file) {
  const std::string name = file.string();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(name + " is not a file");
  // Any single permission bit for group or others is enough to refuse: 0600 and 0400 pass, 0640
  // and 0604 do not.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw std::runtime_error(name + " holds room tokens but other users may read or change it (mode " + mode +
                             "); make it private with: chmod 600 " + name);
  }
  constexpr std::size_t kMaxBytes = 1u << 20;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A signal interrupted the read before any data came; nothing is lost by reading again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so memory stays within the limit plus one buffer even if the file
    // grows while it is read. Exactly 1 MiB still passes.
    if (text.size() > kMaxBytes) throw std::runtime_error(name + " is larger than 1 MiB");
  }
  try {
    return parse_rooms(text);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(name + ", " + e.what());
  }
}

// Members are destroyed from the last to the first: `http` goes before `rooms`, whose handlers use
// them, and `rooms` before `store` and `flags`, which they were built from. Keep this order when
// adding members.
struct Server::Impl {
  Options options;
  ServerFlags flags;
  std::unique_ptr<Store> store;
  std::map<std::string, std::unique_ptr<Room>> rooms;
  std::unique_ptr<GuardedHttpServer> http;
  int port = 0;
  bool started = false;
  const std::string instance_id = random_instance_id();

  using Handler = std::function<Reply(const httplib::Request&)>;

  // Input problems answer 4xx with `error`; anything else is logged and answers 500.
  httplib::Server::Handler route(Handler handler) {
    // Specific exceptions must stay above `catch (...)`: a parked poll leaves the handler as
    // `PollParked`, and the last clause would answer it with 500. Writing the reply is inside the
    // `try` as well, so a failure to serialize it is also answered.
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      try {
        Reply reply = handler(req);
        write_json(res, reply.status, reply.body);
      } catch (const PollParked&) {
        // Answered when it runs again.
      } catch (const HttpError& e) {
        // The exception's text goes to the client as it is, so an HttpError must never carry
        // internal details.
        write_json(res, e.status(), {{"ok", false}, {"error", e.what()}});
      } catch (const StoreUnavailable& e) {
        // Nothing was changed; the client tries again (or another server) later.
        common::logger(kLogger)->warn("{} {}: store unavailable: {}", req.method, req.path, e.what());
        res.set_header("Retry-After", "1");
        write_json(res, 503, {{"ok", false}, {"error", "服务器暂时无法读写数据，本次操作未生效，请稍后重试"}});
      } catch (const std::system_error& e) {
        common::logger(kLogger)->error("{} {}: storing failed: {}", req.method, req.path, e.what());
        write_json(res, 500, {{"ok", false}, {"error", "保存失败，本次修改未生效"}});
      } catch (...) {
        common::log_current_exception(kLogger, req.method + " " + req.path);
        write_json(res, 500, {{"ok", false}, {"error", "服务器内部错误"}});
      }
    };
  }

  // Finds the room for callers that hold its token. A missing topic or token reads as empty, and
  // `start` refuses rooms with either empty, so leaving one out never matches.
  Room& room_of(const Fields& f) {
    auto topic = f.raw_text(protocol::kTopic).value_or("");
    auto token = f.raw_text(protocol::kToken).value_or("");
    auto it = rooms.find(topic);
    // Unknown rooms and wrong tokens get the same answer; the token is compared in constant time.
    if (it == rooms.end() || !tokens_equal(token, it->second->token)) throw HttpError(403, "房间或房间令牌错误");
    // Stands after the token check so that a refused request is not counted.
    count_as_member();
    return *it->second;
  }

  // Viewer calls carry a session id but no topic, so the rooms are searched in turn. The session
  // may end between this search and the call that follows; that call looks it up again and answers
  // 404 itself.
  Room& room_of_session(const std::string& sid) {
    for (auto& [topic, room] : rooms) {
      if (room->sessions.has_session(sid)) return *room;
    }
    throw HttpError(404, "会话不存在或已结束");
  }

  // Looked up at each request, so a page put in place while the server runs is served without a
  // restart. An empty path means there is none; errors of the file system count as that too.
  std::filesystem::path viewer_page() const {
    if (options.viewer_dir.empty()) return {};
    std::error_code ec;
    auto page = options.viewer_dir / "rd.html";
    return std::filesystem::is_regular_file(page, ec) ? page : std::filesystem::path();
  }

  void install_routes();
};

// Handlers that need the room token call `room_of` before they read their other fields, so a
// caller without it gets 403 and learns nothing about the fields. Viewer handlers pass the viewer
// token on, and the session call checks it.
void Server::Impl::install_routes() {
  using Req = httplib::Request;

  // ---- alert feed
  http->Post(protocol::kAlert, route([this](const Req& req) -> Reply {
    auto body = body_object(req.body);
    JsonFields f(body);
    Room& room = room_of(f);
    // The time is this server's own, so it does not depend on the clock of the computer that sends
    // the alert.
    common::Json alert = {{"machine", f.text("machine", 200, true)},
                          {"alert_key", f.text("alert_key", 64)},
                          {"message", f.text("message", 4000)},
                          {"countdown", f.whole("countdown", 0, 86400, 0)},
                          {"priority", f.text("priority", 32)},
                          {"offline", f.truth("offline")},
                          {"ts", options.wall_clock()}};
    // The detecting computer's install id, when its detector sends one: sessions started for
    // this alert are then answered by that computer alone.
    if (auto id = f.text(protocol::kMachineId, protocol::kMaxMachineIdChars); !id.empty()) alert[protocol::kMachineId] = id;
    return common::Json{{"ok", true}, {"id", room.alerts.post(std::move(alert))}};
  }));
  http->Get(protocol::kAlertPoll, route([this](const Req& req) -> Reply {
    QueryFields f(req.params);
    Room& room = room_of(f);
    // `raw_whole` keeps a missing `since` apart from a sent 0; `whole` would need a fallback
    // number and lose the "from now on" case.
    auto since = f.raw_whole("since");
    return room.alerts.poll(since, wait_of(f, AlertFeed::kMaxWaitS));
  }));

  // ---- remote-view sessions
  http->Post(protocol::kRdStart, route([this](const Req& req) -> Reply {
    auto body = body_object(req.body);
    JsonFields f(body);
    Room& room = room_of(f);
    auto machine = f.text("machine", 200, true);
    auto kind = f.text("kind", 32);
    auto machine_id = f.text(protocol::kMachineId, protocol::kMaxMachineIdChars);
    auto requester = f.text("requester", SessionRoom::kMaxDeviceNameChars);
    return room.sessions.start(machine, kind.empty() ? "detector" : kind, machine_id, requester);
  }));
  http->Post(protocol::kRdStop, route([this](const Req& req) -> Reply {
    auto body = body_object(req.body);
    JsonFields f(body);
    Room& room = room_of(f);
    // Stopping a session that already ended answers 404, so a repeated stop is not reported as a
    // success.
    if (!room.sessions.stop(f.text("sid", 64, true))) throw HttpError(404, "会话不存在或已结束");
    return common::Json{{"ok", true}};
  }));
  http->Get(protocol::kRdSessions, route([this](const Req& req) -> Reply {
    QueryFields f(req.params);
    Room& room = room_of(f);
    auto answer = room.sessions.list(f.text("machine", 200));
    // Tells hosts which server instance answers: a restarted server has lost its sessions, which
    // is not the same as having them stopped.
    answer["server_id"] = store->sessions_holder(instance_id);
    return answer;
  }));

  // ---- signalling relay
  http->Get(protocol::kRdInfo, route([this](const Req& req) -> Reply {
    QueryFields f(req.params);
    auto sid = f.text("sid", 64, true);
    return room_of_session(sid).sessions.info(sid, f.text("view", 64), options.ice_servers);
  }));
  // The viewer page is there (sent every 15 s) or leaves (`leave` true, sent as it closes).
  http->Post(protocol::kRdViewer, route([this](const Req& req) -> Reply {
    auto body = body_object(req.body);
    JsonFields f(body);
    auto sid = f.text("sid", 64, true);
    return room_of_session(sid).sessions.viewer_presence(sid, f.text("view", 64), f.truth("leave"));
  }));
  http->Post(protocol::kRdOffer, route([this](const Req& req) -> Reply {
    auto body = body_object(req.body);
    JsonFields f(body);
    auto sid = f.text("sid", 64, true);
    auto view = f.text("view", 64);
    auto type = f.text("type", 16);
    auto sdp = f.text("sdp", kMaxSdpChars, true);
    auto device = f.text("device", SessionRoom::kMaxDeviceNameChars);
    auto resume = f.text(protocol::kResume, protocol::kMaxResumeChars);
    // A missing `type` becomes "offer". An empty `view` is not refused as a field; it goes on to
    // the session's token check.
    return room_of_session(sid).sessions.post_offer(sid, view, type.empty() ? "offer" : type, sdp,
                                                    f.truth(protocol::kTrickle), device, resume);
  }));
  http->Get(protocol::kRdAnswer, route([this](const Req& req) -> Reply {
    QueryFields f(req.params);
    auto sid = f.text("sid", 64, true);
    auto view = f.text("view", 64);
    auto offer_id = required_offer_id(f);
    return room_of_session(sid).sessions.wait_answer(sid, view, offer_id, wait_of(f, SessionRoom::kMaxWaitS));
  }));
  http->Get(protocol::kRdOffers, route([this](const Req& req) -> Reply {
    QueryFields f(req.params);
    Room& room = room_of(f);
    // Optional here, unlike for starting a session: a host that names no machine asks for the
    // offers of all of them.
    auto machine = f.text("machine", 200);
    auto machine_id = f.text(protocol::kMachineId, protocol::kMaxMachineIdChars);
    auto since = f.whole("since", INT64_MIN, INT64_MAX, 0);
    return room.sessions.offers(machine, machine_id, since, wait_of(f, SessionRoom::kMaxWaitS));
  }));
  http->Post(protocol::kRdAnswer, route([this](const Req& req) -> Reply {
    auto body = body_object(req.body);
    JsonFields f(body);
    Room& room = room_of(f);
    auto sid = f.text("sid", 64, true);
    auto offer_id = required_offer_id(f);
    auto type = f.text("type", 16);
    auto sdp = f.text("sdp", kMaxSdpChars, true);
    return room.sessions.post_answer(sid, offer_id, type.empty() ? "answer" : type, sdp);
  }));

  // Trickled candidates of the host's answer: the host posts (room token), the page polls
  // (viewer token).
  http->Post(protocol::kRdCandidates, route([this](const Req& req) -> Reply {
    auto body = body_object(req.body);
    JsonFields f(body);
    Room& room = room_of(f);
    auto sid = f.text("sid", 64, true);
    auto offer_id = required_offer_id(f);
    // The whole list is checked before the session is touched, so one bad entry means none of the
    // post is stored.
    auto candidates = checked_candidates(body);
    return room.sessions.post_candidates(sid, offer_id, std::move(candidates), f.truth("done"));
  }));
  http->Get(protocol::kRdCandidates, route([this](const Req& req) -> Reply {
    QueryFields f(req.params);
    auto sid = f.text("sid", 64, true);
    auto view = f.text("view", 64);
    auto offer_id = required_offer_id(f);
    // A position in the offer's candidate list, not an id: a page that already has 3 candidates
    // asks with 3, and a missing value starts at the first.
    auto since = f.whole("since", 0, INT64_MAX, 0);
    return room_of_session(sid).sessions.wait_candidates(sid, view, offer_id, since,
                                                         wait_of(f, SessionRoom::kMaxWaitS));
  }));

  // ---- shared note
  http->Get(protocol::kNoteGet, route([this](const Req& req) -> Reply {
    QueryFields f(req.params);
    Room& room = room_of(f);
    return room.note.get(device_of(f));
  }));
  http->Get(protocol::kNotePoll, route([this](const Req& req) -> Reply {
    QueryFields f(req.params);
    Room& room = room_of(f);
    auto device = device_of(f);
    auto rev = f.whole("rev", 0, INT64_MAX, 0);
    return room.note.poll(device, rev, f.text(protocol::kStore, kMaxStoreIdChars), wait_of(f, 20));
  }));
  http->Post(protocol::kNoteSave, route([this](const Req& req) -> Reply {
    auto body = body_object(req.body);
    JsonFields f(body);
    Room& room = room_of(f);
    auto device = device_of(f);
    auto base_rev = f.whole("base_rev", 0, INT64_MAX, 0);
    auto base_store = f.text(protocol::kBaseStore, kMaxStoreIdChars);
    // Read from the body directly because `text()` would accept a number as its decimal text. Here
    // only a real string counts, and an empty one is accepted, so a note can be cleared.
    const auto& text_value = common::member(body, "text");
    if (!text_value.is_string()) bad_request("text 应为文本");
    const auto& text = text_value.get_ref<const std::string&>();
    // Characters, not bytes: 20000 Chinese characters take 60000 bytes in UTF-8 and still pass.
    if (common::utf8_length(text) > NoteRoom::kMaxChars) {
      throw HttpError(400, "文本超过 " + std::to_string(NoteRoom::kMaxChars) + " 个字符");
    }
    return room.note.save(device, base_rev, base_store, text, f.truth("force"));
  }));
  http->Get(protocol::kNoteHistory, route([this](const Req& req) -> Reply {
    QueryFields f(req.params);
    Room& room = room_of(f);
    // Numbers out of range are pulled in and not refused: 0 becomes 1, 500 becomes 50, and a
    // missing limit gives 50.
    auto limit = std::clamp<std::int64_t>(f.whole("limit", 0, INT64_MAX, 50), 1, NoteRoom::kKeptVersions);
    return room.note.history(static_cast<std::size_t>(limit));
  }));
  http->Post(protocol::kNoteRestore, route([this](const Req& req) -> Reply {
    auto body = body_object(req.body);
    JsonFields f(body);
    Room& room = room_of(f);
    auto device = device_of(f);
    auto rev = f.whole("rev", 1, INT64_MAX, 0);
    if (rev == 0) bad_request("rev 不能为空");
    return room.note.restore(device, rev, f.text(protocol::kStore, kMaxStoreIdChars));
  }));

  // ---- viewer page
  http->Get(protocol::kViewerPage, [this](const Req& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (auto page = viewer_page(); !page.empty()) {
      std::ifstream in(page, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      // A file that could not be opened leaves the stream failed, and the request falls through to
      // the placeholder.
      if (in) {
        res.set_content(content.str(), "text/html; charset=utf-8");
        return;
      }
    }
    auto sid = req.get_param_value("sid");
    auto name = req.get_param_value("name");
    // The placeholder declares UTF-8, so a parameter that is not valid UTF-8 is shown as empty.
    res.set_content(placeholder_page(common::valid_utf8(sid) ? sid : "", common::valid_utf8(name) ? name : ""), "text/html; charset=utf-8");
  });
}

// Only keeps the options and fills in the system clock when none was given; stores, rooms and
// sockets wait for `start`.
Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.wall_clock) {
    impl_->options.wall_clock = common::wall_seconds;
  }
}

Server::~Server() { stop(); }

int Server::start(const std::string& host, int port) {
  if (impl_->started) throw std::logic_error("push server already started");
  auto& o = impl_->options;
  if (o.rooms.empty()) throw std::runtime_error("no room configured");
  if (o.store.empty()) {
    impl_->store = make_embedded_store(o.data_dir);
  } else {
    // The embedded store keeps its files in the data directory and a shared store keeps the state
    // elsewhere, so giving both is refused and neither is ignored.
    if (!o.data_dir.empty()) throw std::runtime_error("a data directory and a shared store cannot be used together");
    impl_->store = make_redis_store(parse_redis_url(o.store), o.store_password);
  }
  // Checks all rooms before the store hears of any. Options may be filled without `parse_rooms`,
  // so its rules are enforced again here.
  for (const auto& [topic, token] : o.rooms) {
    if (topic.empty() || topic.size() > 100 || token.empty()) throw std::runtime_error("invalid room \"" + topic + "\"");
  }
  impl_->store->add_rooms(o.rooms);
  for (const auto& [topic, token] : o.rooms) {
    impl_->rooms.emplace(topic, std::make_unique<Room>(token, *impl_->store, topic, impl_->flags, o.wall_clock, o.session_idle_s));
  }

  ConnectionLimits limits;
  limits.max_request_bytes = kMaxBodyBytes + kMaxHeadBytes;
  limits.request_deadline = std::chrono::milliseconds(std::max(1, o.request_deadline_ms));
  limits.max_per_address = std::max(1, o.max_connections_per_address);
  limits.max_connections = std::max(2, o.max_connections);
  // Every connection holds an open file; some are kept for the store, the data files and the
  // listening socket.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Signed on purpose: with a limit of 40 open files this is -24, which the code below raises to
    // 2, where an unsigned value would wrap to a huge one. A limit of 256 leaves 192 connections.
    const auto usable = static_cast<long long>(files.rlim_cur) - 64;
    if (usable < limits.max_connections) {
      limits.max_connections = static_cast<int>(std::max<long long>(2, usable));
      common::logger(kLogger)->info("serving at most {} connections (the limit of open files)", limits.max_connections);
    }
  }
  // Taken after the limit was lowered to fit the open files, so it stays a quarter of the real
  // number: 192 gives 48. For fewer than 4 connections it is 0.
  limits.reserved_for_members = limits.max_connections / 4;
  limits.max_body_bytes = kMaxBodyBytes;
  impl_->http = std::make_unique<GuardedHttpServer>(limits, impl_->flags.stopping);
  auto& http = *impl_->http;
  http.set_payload_max_length(kMaxBodyBytes);
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // A parked poll is logged once, with the answer it finally gets.
    if (request_parked()) return;
    // The path only: queries carry room and viewer tokens.
    common::logger(kLogger)->debug("{} {} -> {}", req.method, req.path, res.status);
  });
  // Refused before a byte of the body is read: a declared length over the limit, and any
  // compressed body (it could inflate far beyond the limit while being read).
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const auto encoding = req.get_header_value("Content-Encoding");
    if (!encoding.empty() && encoding != "identity") {
      // The body stays unread, so its bytes would be taken for the next request if the connection
      // were kept.
      close_after_answer();
      write_json(res, 415, {{"ok", false}, {"error", "不支持压缩的请求正文"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Content-Length")) {
      const auto& text = req.get_header_value("Content-Length");
      // `strtoull` sets errno on overflow but does not clear it, so an old ERANGE would make a
      // good length look too large.
      errno = 0;
      char* end = nullptr;
      const unsigned long long length = std::strtoull(text.c_str(), &end, 10);
      // 1048576 passes and 1048577 is refused. A value that does not start with a number is not
      // judged here and goes on to httplib.
      if (errno == ERANGE || (end != text.c_str() && length > kMaxBodyBytes)) {
        close_after_answer();
        write_json(res, 413, {{"ok", false}, {"error", "请求正文过大"}});
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Answers httplib makes itself (unknown path, body too large, unreadable request) are JSON too.
  // A body cut at the size limit while it was read (chunked or unannounced) answers 413.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // Must come before the test for an empty body: clearing what was written so far lets the 413
    // text below replace it.
    if (request_over_limit()) {
      res.status = 413;
      res.body.clear();
    }
    // Answers written by `route` or the pre-routing check already have their JSON body and are
    // left alone, so a 403 keeps its own error text.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 400) {
      // httplib could not read the request line or headers and stopped where it failed: what
      // follows on the connection is no request of its own, so the connection ends here.
      close_after_answer();
      res.set_header("Connection", "close");
    }
    const char* what = res.status == 404 ? "没有这个接口" : res.status == 413 ? "请求正文过大" : "请求无法处理";
    write_json(res, res.status, {{"ok", false}, {"error", what}});
    return httplib::Server::HandlerResponse::Handled;
  }));
  impl_->install_routes();
  std::error_code ec;
  // The directory is tested once at start; one created later is not mounted until the next start.
  if (!o.viewer_dir.empty() && std::filesystem::is_directory(o.viewer_dir, ec)) {
    http.set_mount_point("/", o.viewer_dir.string(), {{"Cache-Control", "no-store"}});
  }

  const int bound = http.bind_port(host, port);
  // Thrown before `started` is set, so after a failed bind `stop` and the destructor do not try to
  // shut down a server that never ran.
  if (bound <= 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  impl_->port = bound;
  impl_->started = true;
  http.serve();
  return bound;
}

// Does nothing before a successful start or on a second call, so the destructor may call it after
// an explicit stop.
void Server::stop() {
  if (!impl_ || !impl_->started) return;
  impl_->started = false;
  // Set before the polls are woken: a poll that ran again and still saw false would find no change
  // and park once more.
  impl_->flags.stopping = true;
  for (auto& [topic, room] : impl_->rooms) {
    room->alerts.wake_all();
    room->note.wake_all();
    room->sessions.wake_all();
  }
  // Handlers hold references to rooms, so the HTTP server ends before the rooms are cleared, and
  // the rooms go before the store their logs came from.
  impl_->http->shut_down();
  impl_->store->stop();
  impl_->rooms.clear();
  impl_->store.reset();
}

int Server::port() const { return impl_->port; }

int Server::connections_from(const std::string& address) const {
  // There is no HTTP server before the first start. It is kept after `stop`, so the question can
  // still be asked then.
  return impl_->http ? impl_->http->connections_of(address) : 0;
}

int Server::parked_polls() const {
  if (!impl_->started) return 0;
  std::size_t n = 0;
  // Feed and note polls park on their change signals, while the waits of viewers and hosts park on
  // the session room's own list, hence the different sources.
  for (const auto& [topic, room] : impl_->rooms) n += room->alerts_changed->parked() + room->note_changed->parked() + room->sessions.parked();
  return static_cast<int>(n);
}

}  // namespace push_server
