// Remote-view sessions on the push server: creating them for a detector computer (duplicate
// rule, window limit, queue), opening the viewer page, ending them.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "anchor_features/anchor_features.h"
#include "browser.h"
#include "common/background.h"
#include "common/timer.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/percent_encode.h"
#include "common/utf8.h"
#include "push_client/client.h"
#include "push_client/http.h"
#include "push_client/protocol.h"

namespace anchor_features {

using common::Json;
namespace protocol = push_client::protocol;

namespace {

constexpr double kStartTimeout_s = 12;
constexpr double kStopTimeout_s = 8;
constexpr double kDuplicateWindow_s = 60;
constexpr double kAutoClose_s = 300;
constexpr const char* kStartFailed = "创建远程会话失败";
// Replies larger than this are not a session answer; reading stops there.
constexpr std::size_t kMaxReplyBytes = 1u << 20;

std::shared_ptr<spdlog::logger> log() { return common::logger(common::kAnchorLogger); }

template <class... Args>
std::string format_text(const char* pattern, const Args&... args) {
  int n = std::snprintf(nullptr, 0, pattern, args...);
  std::string out(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
  std::snprintf(out.data(), out.size(), pattern, args...);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

CloudConfig cloud_config(const Json& cfg) {
  const push_client::CloudSettings settings = push_client::cloud_settings(cfg);
  const bool no_topic = common::is_empty(common::member(common::mapping_member(cfg, "cloud"), protocol::kTopic));
  return {settings.server, no_topic ? push_client::kDefaultTopic : settings.topic, settings.token};
}

std::string viewer_url(const Json& cfg, const std::string& sid, const std::string& view_token,
                       const std::string& machine) {
  std::string origin = common::text_or(common::member(cfg, kViewerHostKey), kDefaultViewerHost);
  if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) origin = "https://" + origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string quality = common::text_or(common::member(cfg, "remote_quality"), "clear");
  return origin + protocol::kViewerPage + "?sid=" + common::percent_encode(sid, "/") + "&view=" + common::percent_encode(view_token, "/") +
         "&name=" + common::percent_encode(machine, "/") + "&quality=" + common::percent_encode(quality, "/") + "&auto=1";
}

std::string mask_view_token(const std::string& url) {
  auto query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query + 1);
  std::size_t pos = query + 1;
  while (pos <= url.size()) {
    auto end = url.find('&', pos);
    if (end == std::string::npos) end = url.size();
    std::string part = url.substr(pos, end - pos);
    if (part.rfind("view=", 0) == 0) part = std::string("view=") + kTokenMask;
    out += part;
    if (end < url.size()) out += '&';
    pos = end + 1;
  }
  return out;
}

CloudConfig AnchorFeatures::_cloud_cfg() const { return cloud_config(app->cfg().snapshot()); }

namespace {

// What a push server answered: the reply's JSON object. Failures reach the caller in plain
// Chinese; the technical detail goes to `where` in the log.
Json reply_of(const push_client::Exchange& ex, const std::string& where) {
  if (!ex.completed()) {
    log()->warn("推送服务器请求失败 {}: {}", where, ex.detail);
    throw std::runtime_error(push_client::plain_transfer_error(ex.transfer_code));
  }
  const std::string reply = common::drop_invalid_utf8(ex.body);
  auto parsed = reply.empty() ? std::optional<Json>(Json::object()) : common::try_parse_json(reply);
  if (ex.status >= 400) {
    std::string why;
    if (parsed && parsed->is_object()) why = common::text_or(common::member(*parsed, protocol::kError), "");
    log()->warn("推送服务器拒绝请求 {}: HTTP {} {}", where, ex.status, why);
    throw std::runtime_error(push_client::plain_http_error(ex.status, why));
  }
  if (!parsed) throw std::runtime_error("服务器回复不是 JSON");
  if (!parsed->is_object()) throw std::runtime_error("服务器回复不是 JSON 对象");
  return std::move(*parsed);
}

push_client::Request request_of(std::string url, std::optional<std::string> body, double timeout_s) {
  push_client::Request request;
  request.url = std::move(url);
  request.body = std::move(body);
  request.timeout_s = timeout_s;
  request.max_answer_bytes = kMaxReplyBytes;
  return request;
}

// One request to the push server at `url`: POST of `body` when given, else GET.
Json perform(const std::string& url, std::optional<std::string> body, double timeout_s) {
  // The address without its query: the room token stays out of the log.
  return reply_of(push_client::exchange(request_of(url, std::move(body), timeout_s)), url.substr(0, url.find('?')));
}

// The same request to the room's servers (`server`, then `alt_server`) in the order `memory`
// gives: the next one is asked only when one cannot be reached. A POST goes on only when it surely
// never arrived, so that a server that took it and then fell silent does not see it made twice.
Json perform(const std::vector<std::string>& servers, push_client::ServerMemory& memory, std::string_view path,
             std::string_view query, std::optional<std::string> body, double timeout_s) {
  const auto order = memory.order(servers.size());
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::string& server = servers[order[n]];
    const push_client::Exchange ex =
        push_client::exchange(request_of(push_client::join_url(server, path, query), body, timeout_s));
    const bool last = n + 1 == order.size();
    if (!last && !ex.completed() && !ex.answered_unreadable() && (!body || push_client::never_reached(ex.transfer_code))) {
      log()->warn("推送服务器请求失败 {}{}: {}；改用下一个服务器", server, path, ex.detail);
      continue;
    }
    if (ex.completed() || ex.answered_unreadable()) memory.answered(order[n]);
    return reply_of(ex, server + std::string(path));
  }
  throw std::runtime_error(push_client::plain_transfer_error(0));  // no server in the list
}

// The window limit: the whole number stored in `remote_max_windows`, 1 when it is missing, null
// or empty text; 0 means no limit.
std::int64_t window_limit(const Json& cfg) {
  const Json& limit_value = common::member(cfg, "remote_max_windows");
  if (limit_value.is_null() || (limit_value.is_string() && limit_value.get_ref<const std::string&>().empty())) return 1;
  // A value that is not a whole number cannot come from the settings window; it keeps the
  // default limit rather than ending the opening.
  return common::to_whole_number(limit_value).value_or(1);
}

}  // namespace

std::pair<bool, std::string> test_cloud_connection(const std::string& server, const std::string& topic,
                                                   const std::string& token) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  try {
    perform(push_client::join_url(base, protocol::kRdSessions, push_client::query_text({{protocol::kTopic, topic}, {protocol::kToken, token}})),
            std::nullopt, kStopTimeout_s);
    return {true, "连接成功，房间和令牌正确"};
  } catch (const std::exception& e) {
    return {false, std::string("连接失败：") + e.what()};
  }
}

Json AnchorFeatures::_post(const std::string& path, const Json& payload, double timeout_s) const {
  return perform(push_client::cloud_settings(app->cfg().snapshot()).servers, server_memory_, path, "",
                 common::dump_compact(payload), timeout_s);
}

Json AnchorFeatures::get_json(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                              double timeout_s) const {
  return perform(push_client::cloud_settings(app->cfg().snapshot()).servers, server_memory_, path,
                 push_client::query_text(query), std::nullopt, timeout_s);
}

void AnchorFeatures::auto_open_remote(const std::string& machine, bool force) { open_remote(machine, force, false); }

void AnchorFeatures::set_machine_id(const std::string& machine, const std::string& id) {
  std::lock_guard lock(_lock);
  std::erase_if(_machine_ids, [&](const auto& e) { return e.first == machine; });
  if (id.empty()) return;
  if (_machine_ids.size() >= kMaxMachineIds) _machine_ids.erase(_machine_ids.begin());  // the longest silent goes
  _machine_ids.emplace_back(machine, id);
}

std::string AnchorFeatures::machine_id(const std::string& machine) const {
  std::lock_guard lock(_lock);
  auto it = std::find_if(_machine_ids.begin(), _machine_ids.end(), [&](const auto& e) { return e.first == machine; });
  return it == _machine_ids.end() ? std::string() : it->second;
}

void AnchorFeatures::open_remote(const std::string& machine, bool force, bool from_queue) {
  struct QueueOpening {  // a queued machine's slot counts until its opening ends
    AnchorFeatures* self;
    bool active;
    ~QueueOpening() {
      if (!active) return;
      std::lock_guard lock(self->_lock);
      --self->queue_openings_;
    }
  } queue_opening{this, from_queue};
  if (!enabled || machine.empty()) return;
  const Json cfg = app->cfg().snapshot();

  {
    std::lock_guard lock(_lock);
    double now = timing.now_s();
    double last = 0;
    auto last_it = std::find_if(_last_remote.begin(), _last_remote.end(), [&](const auto& e) { return e.first == machine; });
    if (last_it != _last_remote.end()) last = last_it->second;
    auto has_record = [&] {
      return std::any_of(_active_remote.begin(), _active_remote.end(), [&](const auto& e) { return e.first == machine; });
    };

    // 2. Duplicate rule.
    std::string duplicate_policy = common::text_or(common::member(cfg, "remote_duplicate_policy"), "once_60s");
    if (!force && duplicate_policy == "once_60s" && now - last < kDuplicateWindow_s && has_record()) {
      _set_status(format_text("%s 已在远程连接中，请查看已打开的远程页面", machine.c_str()), machine);
      return;
    }

    // 3. Window limit. Queued machines being opened hold their slots already.
    std::int64_t limit = window_limit(cfg);
    std::int64_t taken = static_cast<std::int64_t>(_active_remote.size()) + queue_openings_ - (from_queue ? 1 : 0);
    if (!force && limit > 0 && taken >= limit && !has_record()) {
      std::erase(_remote_queue, machine);
      if (from_queue) {
        _remote_queue.insert(_remote_queue.begin(), machine);  // keeps its turn
      } else {
        _remote_queue.push_back(machine);
      }
      if (_remote_queue.size() > kMaxRemoteQueue) {
        log()->warn("远程连接队列已满，{} 不再等待", _remote_queue.front());
        _remote_queue.erase(_remote_queue.begin());
      }
      _set_status(format_text("%s 已在远程连接队列中", machine.c_str()), machine);
      watch_sessions();
      return;
    }
    // Admitted: no longer waiting.
    std::erase(_remote_queue, machine);

    // 4. Time stamp of the admitted opening. Stamps older than the duplicate window decide
    // nothing, so the table stays small however many machines report.
    if (last_it != _last_remote.end()) {
      last_it->second = now;
    } else {
      std::erase_if(_last_remote, [&](const auto& e) { return now - e.second >= kDuplicateWindow_s; });
      _last_remote.emplace_back(machine, now);
    }
  }

  // 5. Room and token.
  CloudConfig cloud = cloud_config(cfg);
  if (cloud.topic.empty() || cloud.token.empty()) {
    _set_status("未配置房间或房间令牌", machine);
    return;
  }

  // 6.-8. The session on the server.
  _set_status(format_text("正在连接 %s...", machine.c_str()), machine);
  protocol::RdStartAnswer started;
  try {
    protocol::RdStart start{{cloud.topic, cloud.token}, machine};
    start.machine_id = machine_id(machine);
    // The computer asked for consent shows who asks: this device's name.
    start.requester = common::utf8_prefix(common::trim(common::text_or(common::member(cfg, "device_name"), "")), 64);
    started = _post(protocol::kRdStart, start, kStartTimeout_s).get<protocol::RdStartAnswer>();
    if (!started.ok || started.sid.empty()) throw std::runtime_error(started.error.empty() ? kStartFailed : started.error);
  } catch (const std::exception& e) {
    std::string text = e.what();
    log()->error("创建主播远程会话失败: {}\n{}", text, common::describe_current_exception());
    _set_status(format_text("远程连接失败：%s", text.c_str()), machine);
    if (force) _show_manual_error(text);
    return;
  }

  // 9.-10. The record. A session it replaces is ended on the server, so its viewer link stops
  // working instead of living on unseen.
  const std::string& sid = started.sid;
  const std::string& view = started.view_token;
  std::string replaced;
  {
    std::lock_guard lock(_lock);
    auto old = std::find_if(_active_remote.begin(), _active_remote.end(), [&](const auto& e) { return e.first == machine; });
    if (old != _active_remote.end()) {
      replaced = old->second.sid;
      _active_remote.erase(old);
    }
    _active_remote.emplace_back(machine, RemoteRecord{sid, view, timing.now_s(), false, {}});
    std::erase(_remote_queue, machine);
  }
  if (!replaced.empty()) {
    try {
      _post(protocol::kRdStop, protocol::RdStop{replaced, {cloud.topic, cloud.token}}, kStopTimeout_s);
    } catch (const std::exception& e) {
      log()->warn("结束被替换的远程会话失败: {}", e.what());
    }
  }
  // 11.-12. The viewer page. The status says what happened to it; the session watch then tells
  // what the other computer does with the request.
  bool opened = false;
  try {
    opened = _launch_remote(viewer_url(app->cfg().snapshot(), sid, view, machine));
  } catch (const std::exception&) {
    common::log_current_exception(common::kAnchorLogger, "打开远程页面");
  }
  {
    std::lock_guard lock(_lock);
    for (auto& [name, record] : _active_remote) {
      if (name == machine && record.sid == sid) record.page_opened = opened;
    }
  }
  const RemoteProgress progress = remote_progress(machine, opened, Json::object());
  post_status(progress.text, machine, progress.retry);
  watch_sessions();

  // 13. Auto-close.
  if (common::text_or(app->cfg().get("remote_auto_close"), "never") == "after_5m") {
    start_timer(kAutoClose_s, [machine](AnchorFeatures& self) { self.stop_remote(machine); });
  }
}

RemoteProgress remote_progress(const std::string& machine, bool page_opened, const Json& listed) {
  const char* m = machine.c_str();
  const std::string answer = common::text_or(common::member(listed, "answer"), "");
  if (answer == "answer") return {format_text("%s 的电脑已同意远程协助，远程画面正在连接", m)};
  if (answer == "decline") {
    const std::string why = common::text_or(common::member(listed, "decline"), "");
    if (why == "timeout") return {format_text("%s 的电脑无人应答：对方没有确认远程协助请求", m)};
    if (why == "busy") return {format_text("%s 的电脑正在处理另一个远程请求，请稍后再试", m)};
    return {format_text("%s 的电脑拒绝了远程协助", m)};
  }
  if (!page_opened) return {format_text("无法打开 %s 的远程页面：没有找到可用的浏览器", m), true};
  const Json& present = common::member(listed, "host_present");
  if (present.is_boolean() && !present.get<bool>()) {
    return {format_text("远程页面已交给浏览器，但 %s 的电脑没有应答（未开启远程协助或已离线）", m)};
  }
  if (common::truth(common::member(listed, "offer"))) return {format_text("远程页面已打开，等待 %s 的电脑同意…", m)};
  return {format_text("已把 %s 的远程页面交给浏览器", m)};
}

bool AnchorFeatures::_launch_remote(const std::string& url) {
  auto logger = log();
  logger->info("打开远程页面: {}", mask_view_token(url));

#if defined(_WIN32)
  try {
    if (browser::shell_open(url)) return true;
  } catch (const std::exception& e) {
    logger->warn("系统默认方式打开远程页面失败: {}", e.what());
  }
#endif

  try {
    if (browser::open(url, /*new_window=*/true)) return true;
  } catch (const std::exception& e) {
    logger->warn("浏览器服务打开远程页面失败: {}", e.what());
  }

  try {
    for (const auto& program : browser::candidate_programs()) {
      try {
        browser::start_program(program, {"--new-window", url});
        return true;
      } catch (const std::exception&) {
        // The next candidate.
      }
    }
  } catch (const std::exception&) {
    // Collecting the candidates failed: this way ends silently.
  }

  try {
    if (browser::open(url, /*new_window=*/false)) return true;
    logger->error("打开远程页面失败");
  } catch (const std::exception&) {
    logger->error("打开远程页面失败\n{}", common::describe_current_exception());
  }
  return false;
}

void AnchorFeatures::stop_remote(const std::string& machine) {
  RemoteRecord record;
  {
    std::lock_guard lock(_lock);
    auto it = std::find_if(_active_remote.begin(), _active_remote.end(), [&](const auto& e) { return e.first == machine; });
    if (it == _active_remote.end()) return;
    record = it->second;
    _active_remote.erase(it);
  }
  try {
    CloudConfig cloud = _cloud_cfg();
    _post(protocol::kRdStop, protocol::RdStop{record.sid, {cloud.topic, cloud.token}}, kStopTimeout_s);
  } catch (const std::exception&) {
    // The record is gone either way.
  }
  _set_status(format_text("%s 远程会话已结束", machine.c_str()), machine);
  serve_queue();
}

void AnchorFeatures::end_record(const std::string& machine, const std::string& sid, bool stop_on_server) {
  {
    std::lock_guard lock(_lock);
    auto removed = std::erase_if(_active_remote, [&](const auto& e) { return e.first == machine && e.second.sid == sid; });
    if (removed == 0) return;  // stopped or replaced meanwhile
  }
  if (stop_on_server) {
    try {
      CloudConfig cloud = _cloud_cfg();
      _post(protocol::kRdStop, protocol::RdStop{sid, {cloud.topic, cloud.token}}, kStopTimeout_s);
    } catch (const std::exception&) {
      // The record is gone either way.
    }
  }
  _set_status(format_text("%s 远程会话已结束", machine.c_str()), machine);
}

void AnchorFeatures::serve_queue() {
  std::vector<std::string> next;
  {
    std::lock_guard lock(_lock);
    std::int64_t limit = window_limit(app->cfg().snapshot());
    while (!_remote_queue.empty() &&
           (limit <= 0 || static_cast<std::int64_t>(_active_remote.size()) + queue_openings_ < limit)) {
      next.push_back(_remote_queue.front());
      _remote_queue.erase(_remote_queue.begin());
      ++queue_openings_;
    }
  }
  for (const auto& machine : next) {
    log()->info("远程窗口已空出，打开排队的 {}", machine);
    try {
      start_background([machine](AnchorFeatures& self) { self.open_remote(machine, false, true); });
    } catch (const std::exception&) {
      std::lock_guard lock(_lock);
      --queue_openings_;
      common::log_current_exception(common::kAnchorLogger, "打开排队的远程连接");
    }
  }
}

void AnchorFeatures::check_sessions() {
  auto records = active_remote();
  if (!records.empty()) {
    CloudConfig cloud = _cloud_cfg();
    Json reply;
    bool answered = false;
    try {
      reply = get_json(protocol::kRdSessions, {{protocol::kTopic, cloud.topic}, {protocol::kToken, cloud.token}}, kStopTimeout_s);
      answered = common::member(reply, "sessions").is_array();
    } catch (const std::exception& e) {
      log()->debug("远程会话状态未能取得: {}", e.what());
    }
    if (answered) {
      for (const auto& [machine, record] : records) {
        const Json* listed = nullptr;
        for (const auto& session : reply["sessions"]) {
          if (common::text_of(common::member(session, "sid")) == record.sid) listed = &session;
        }
        if (listed == nullptr) {
          log()->info("{} 的远程会话已在服务器上结束", machine);
          end_record(machine, record.sid, false);
        } else if (common::text_of(common::member(*listed, "viewer")) == "gone") {
          log()->info("{} 的远程页面已关闭，结束其会话", machine);
          end_record(machine, record.sid, true);
        } else {
          report_progress(machine, record, *listed);
        }
      }
    }
  }
  serve_queue();
}

void AnchorFeatures::report_progress(const std::string& machine, const RemoteRecord& record, const Json& listed) {
  const RemoteProgress progress = remote_progress(machine, record.page_opened, listed);
  {
    std::lock_guard lock(_lock);
    auto it = std::find_if(_active_remote.begin(), _active_remote.end(),
                           [&](const auto& e) { return e.first == machine && e.second.sid == record.sid; });
    if (it == _active_remote.end() || it->second.progress == progress.text) return;  // gone, or nothing new
    it->second.progress = progress.text;
  }
  log()->info("远程会话进展: {}", progress.text);
  post_status(progress.text, machine, progress.retry);
}

void AnchorFeatures::watch_sessions() {
  if (watching_.exchange(true)) return;
  std::function<void(AnchorFeatures&)> tick;
  tick = [](AnchorFeatures& self) {
    self.check_sessions();
    bool more;
    {
      std::lock_guard lock(self._lock);
      more = !self._active_remote.empty() || !self._remote_queue.empty();
      // Cleared under the lock: an opening that records or queues later starts a new watch.
      if (!more) self.watching_.store(false);
    }
    if (more) {
      self.watching_.store(false);
      self.watch_sessions();
    }
  };
  try {
    // Holds the features only while checking, not while waiting.
    std::weak_ptr<AnchorFeatures> weak = weak_from_this();
    common::OneShotTimer timer(std::chrono::milliseconds(static_cast<std::int64_t>(session_watch_s * 1000)), [weak, tick] {
      if (auto self = weak.lock()) tick(*self);
    });
    timer.start();  // left alone: dropping the handle does not cancel it
  } catch (const std::exception&) {
    watching_.store(false);
  }
}

void AnchorFeatures::mark_handled(const std::string& machine, long long alert_id) {
  bool machine_done = true;  // no alert of `machine` is left open
  {
    std::lock_guard lock(_lock);
    if (machine.empty()) {
      _open_alerts.clear();
      _remote_queue.clear();
    } else {
      auto it = std::find_if(_open_alerts.begin(), _open_alerts.end(), [&](const auto& e) {
        return alert_id != 0 ? e.first == alert_id : e.second == machine;
      });
      if (it != _open_alerts.end()) _open_alerts.erase(it);
      machine_done = std::none_of(_open_alerts.begin(), _open_alerts.end(), [&](const auto& e) { return e.second == machine; });
      // Its queued opening goes with its last open alert.
      if (machine_done) std::erase(_remote_queue, machine);
    }
  }
  if (!machine_done) return;
  if (common::text_or(app->cfg().get("remote_auto_close"), "never") != "after_done") return;
  std::vector<std::string> targets;
  {
    std::lock_guard lock(_lock);
    for (const auto& [name, record] : _active_remote) {
      // A handled alert ends its own machine's session, never one of an alert still open.
      if (machine.empty() || name == machine) targets.push_back(name);
    }
  }
  for (const auto& target : targets) stop_remote(target);
}

bool AnchorFeatures::alert_open(long long alert_id) const {
  std::lock_guard lock(_lock);
  return std::any_of(_open_alerts.begin(), _open_alerts.end(), [&](const auto& e) { return e.first == alert_id; });
}

std::vector<std::pair<std::string, RemoteRecord>> AnchorFeatures::active_remote() const {
  std::lock_guard lock(_lock);
  return _active_remote;
}

std::vector<std::string> AnchorFeatures::remote_queue() const {
  std::lock_guard lock(_lock);
  return _remote_queue;
}

}  // namespace anchor_features
