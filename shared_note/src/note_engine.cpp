#include "shared_note/note_engine.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/background.h"
#include "common/duration.h"
#include "common/timer.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "shared_note/draft.h"
#include "line_merge.h"
#include "note_text.h"
#include "push_client/protocol.h"

namespace shared_note {
namespace {

using common::Json;
namespace protocol = push_client::protocol;
using namespace std::chrono_literals;

constexpr auto kDraftDelay = 300ms;
constexpr auto kSaveDelay = 600ms;

std::string format_rev(const char* pattern, std::int64_t rev) {
  char buf[256];
  std::snprintf(buf, sizeof buf, pattern, static_cast<long long>(rev));
  return buf;
}

// The default UI-thread timer: a shared one-shot timer that hands its action to `ui_call`.
class BackgroundTimer : public UiTimer {
 public:
  BackgroundTimer(std::chrono::milliseconds delay, common::UiTask action, common::UiCall ui_call)
      : timer_(delay, [action = std::move(action), ui_call = std::move(ui_call)] { ui_call(action); }) {
    timer_.start();
  }
  void cancel() noexcept override { timer_.cancel(); }

 private:
  common::OneShotTimer timer_;
};

}  // namespace

std::shared_ptr<SharedNoteEngine> SharedNoteEngine::create(NoteOptions options) {
  return std::shared_ptr<SharedNoteEngine>(new SharedNoteEngine(std::move(options)));
}

SharedNoteEngine::SharedNoteEngine(NoteOptions options) : options_(std::move(options)) {
  if (!options_.ui_call) options_.ui_call = [](common::UiTask task) { common::run_ui_task(task); };
  if (!options_.clock) {
    options_.clock = common::wall_seconds;
  }
  if (!options_.start_timer) {
    options_.start_timer = [ui_call = options_.ui_call](std::chrono::milliseconds delay, common::UiTask action) {
      return std::unique_ptr<UiTimer>(new BackgroundTimer(delay, std::move(action), ui_call));
    };
  }
  if (!options_.cloud_request) {
    Json cfg;
    try {
      if (options_.cfg_getter) cfg = options_.cfg_getter();
    } catch (...) {
    }
    options_.cloud_request = _direct_cloud_request(cfg.is_object() ? cfg : Json::object());
  }
  ctx_ = std::make_shared<CallContext>(CallContext{options_.cloud_request, options_.log, "", "", "", "", options_.ui_call});
}

SharedNoteEngine::~SharedNoteEngine() {
  stop_->set();
  if (thread_) retired_.push_back(std::move(*thread_));
  for (auto& t : retired_) {
    t.stop->set();
    if (!t.thread.joinable()) continue;
    // The last reference can go on the poll thread itself (a handler run there at once).
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

double SharedNoteEngine::now() const { return options_.clock(); }

NoteEditor* SharedNoteEngine::editor() const { return view_ ? view_->editor() : nullptr; }

void SharedNoteEngine::background(std::function<void(const CallContext&)> job) {
  common::run_background([ctx = ctx_, job = std::move(job)] { job(*ctx); });
}

// ---------------------------------------------------------------- set-up

bool SharedNoteEngine::configure() {
  auto lock = guard();
  Json cfg;
  try {
    if (options_.cfg_getter) cfg = options_.cfg_getter();
  } catch (...) {
  }
  const Json& cloud = common::mapping_member(cfg, "cloud");
  auto call_text = [](const std::function<std::string()>& getter) {
    try {
      return getter ? common::trim(getter()) : std::string();
    } catch (...) {
      return std::string();
    }
  };
  const push_client::CloudSettings settings = push_client::cloud_settings(cfg);
  topic_ = settings.topic;
  token_ = settings.token;
  device_id_ = call_text(options_.device_id_getter);
  device_name_ = call_text(options_.device_name_getter);
  if (device_name_.empty()) device_name_ = kNoDeviceName;
  enabled_ = settings.enabled && common::truth(common::member(cloud, "server")) &&
             !topic_.empty() && !token_.empty();
  ctx_ = std::make_shared<CallContext>(
      CallContext{options_.cloud_request, options_.log, topic_, token_, device_id_, device_name_, options_.ui_call});
  return enabled_;
}

void SharedNoteEngine::attach(std::shared_ptr<NoteView> view) {
  auto lock = guard();
  if (!view) {
    if (save_job_) save_job_->cancel();
    if (draft_job_) draft_job_->cancel();
    save_job_.reset();
    draft_job_.reset();
  }
  view_ = std::move(view);
}

void SharedNoteEngine::_restore_draft() {
  auto lock = guard();
  if (!enabled_) return;
  Json draft = load_draft(options_.app_dir);
  if (draft.empty()) return;
  if (common::text_of(common::member(draft, "topic")) != topic_) return;
  std::string text = common::text_of(common::member(draft, "text"));
  if (text.empty()) return;
  const Json& base = common::member(draft, "base_rev");
  std::int64_t base_rev = 0;
  if (!base.is_null()) {
    // A base that is not a whole number cannot be merged on: the draft is left alone.
    if (!base.is_number_integer() && !base.is_number_unsigned()) return;
    base_rev = detail::rev_of(base);
    if (base_rev < 0) return;
  }
  _apply_text(text);
  rev_ = base_rev;
  // Drafts written before revisions named their store have none: the base is taken as is.
  base_store_ = common::text_of(common::member(draft, "base_store"));
  shared_->poll_rev = base_rev;
  dirty_ = true;
  _status("🟡 本地草稿待合并（联网后自动处理）");
}

// ---------------------------------------------------------------- status and presence

void SharedNoteEngine::_status(const std::string& text) {
  auto lock = guard();
  if (!view_) return;
  view_->set_status(text);
}

std::string SharedNoteEngine::_status_text(const std::string& prefix, std::int64_t rev) const {
  std::string line = prefix + format_rev(" · v%lld", rev);
  if (!editor_.empty()) line += " · 最后编辑：" + editor_;
  if (updated_at_ != 0.0) {
    std::string time = detail::local_time(updated_at_, "%H:%M:%S");
    if (!time.empty()) line += " · " + time;
  }
  return line;
}

void SharedNoteEngine::_update_presence(const Json& editors) {
  if (!view_) return;
  std::vector<std::string> names;
  if (!common::is_empty(editors)) {
    if (!editors.is_array()) return;  // not a sequence of devices: the line stays as it was
    for (const auto& entry : editors) {
      if (!entry.is_object()) return;
      if (common::text_of(common::member(entry, "id")) == device_id_) continue;
      std::string name = common::trim(common::text_of(common::member(entry, "name")));
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::string line;
  if (!names.empty()) {
    line = "✍ 正在编辑：";
    for (std::size_t i = 0; i < names.size() && i < 4; ++i) line += (i ? "、" : "") + names[i];
  }
  view_->set_presence(line);
}

void SharedNoteEngine::take_server_picture(const Json& answer) {
  server_rev_ = detail::rev_of(common::member(answer, "rev"));
  server_text_ = common::text_of(common::member(answer, "text"));
  server_store_ = common::text_of(common::member(answer, protocol::kStore));
  editor_ = common::text_of(common::member(answer, "editor"));
  updated_at_ = detail::seconds_of(common::member(answer, "updated_at"));
  _update_presence(common::member(answer, "editors"));
}

// ---------------------------------------------------------------- editor

void SharedNoteEngine::_apply_text(const std::string& text) {
  NoteEditor* ed = editor();
  if (ed == nullptr) return;
  applying_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{applying_};
  ed->replace_text(text);
  known_text_ = text;
}

void SharedNoteEngine::_on_modified() {
  auto lock = guard();
  NoteEditor* ed = editor();
  if (applying_ || !enabled_ || ed == nullptr) return;
  // An edit is a change of the content against what the engine last knew, however soon after a
  // replacement it comes; a notification without a change (a cursor key, an undone key) is none.
  ed->set_modified(false);
  std::string text = ed->text();
  if (text == known_text_) return;
  known_text_ = std::move(text);
  mark_edited();
}

void SharedNoteEngine::mark_edited() {
  dirty_ = true;
  _status("🟡 有未保存修改…");
  _schedule_draft();
  _schedule_save();
}

bool SharedNoteEngine::take_unreported_edit() {
  NoteEditor* ed = editor();
  if (ed == nullptr || applying_) return false;
  std::string text = ed->text();
  if (text == known_text_) return false;
  known_text_ = std::move(text);
  mark_edited();
  return true;
}

// ---------------------------------------------------------------- draft and timers

void SharedNoteEngine::_write_draft() {
  NoteEditor* ed = editor();
  if (!enabled_ || ed == nullptr) return;
  std::string text = ed->text();
  Json record = Json::object();
  record["topic"] = topic_;
  record["base_rev"] = rev_;
  if (!base_store_.empty()) record["base_store"] = base_store_;
  record["text"] = text;
  record["updated_at"] = detail::local_time(now(), "%Y-%m-%d %H:%M:%S");
  save_draft(options_.app_dir, record);
}

void SharedNoteEngine::_clear_draft() { clear_draft(options_.app_dir); }

void SharedNoteEngine::_schedule_draft() {
  try {
    if (draft_job_) draft_job_->cancel();
    draft_job_.reset();
    std::weak_ptr<SharedNoteEngine> weak = weak_from_this();
    draft_job_ = options_.start_timer(kDraftDelay, [weak] {
      if (auto self = weak.lock()) {
        auto lock = self->guard();
        self->draft_job_.reset();
        self->_write_draft();
      }
    });
  } catch (...) {
  }
}

void SharedNoteEngine::_schedule_save() {
  try {
    if (save_job_) save_job_->cancel();
    save_job_.reset();
    std::weak_ptr<SharedNoteEngine> weak = weak_from_this();
    save_job_ = options_.start_timer(kSaveDelay, [weak] {
      if (auto self = weak.lock()) {
        auto lock = self->guard();
        self->save_job_.reset();
        self->_save_now();
      }
    });
  } catch (...) {
  }
}

// ---------------------------------------------------------------- requests

RequestResult SharedNoteEngine::_call(const CallContext& ctx, std::string_view path, const Json& params,
                                      const std::optional<Json>& payload, double timeout_s) {
  try {
    std::string query = form_encode(params.is_object() ? params : Json::object());
    RequestResult result = ctx.request(path, query, payload, timeout_s);
    if (!result.answer.is_object()) result.answer = Json::object();
    return result;
  } catch (...) {
    // A host's request function may throw anything; the engine's threads must go on.
    if (ctx.log) ctx.log->warn("共享文本请求失败 {}: {}", path, common::current_exception_text());
    return {};
  }
}

namespace {
bool answered_ok(const RequestResult& r) { return r.ok && common::truth(common::member(r.answer, "ok")); }
}  // namespace

void SharedNoteEngine::refresh() {
  auto lock = guard();
  if (!enabled_) return;
  _status("🟡 正在加载…");
  std::weak_ptr<SharedNoteEngine> weak = weak_from_this();
  background([weak](const CallContext& ctx) {
    Json params = {{"topic", ctx.topic}, {"token", ctx.token}, {"device_id", ctx.device_id},
                   {"device_name", ctx.device_name}};
    RequestResult r = _call(ctx, protocol::kNoteGet, params, std::nullopt, 8);
    ctx.ui_call([weak, r = std::move(r)] {
      auto self = weak.lock();
      if (!self) return;
      if (push_client::refused_credentials(r.status)) {
        self->_on_refused(r.answer);
      } else {
        self->_on_loaded(r.ok, r.answer);
      }
    });
  });
}

void SharedNoteEngine::_on_loaded(bool ok, const Json& answer) {
  auto lock = guard();
  if (!ok) {
    offline_ = true;
    if (view_) view_->set_presence("");
    _status("🔴 云端不可用（本地编辑会自动保存草稿）");
    return;
  }
  offline_ = false;
  if (!common::truth(common::member(answer, "ok"))) {
    _status("🔴 " + common::text_or(common::member(answer, "error"), "加载失败"));
    return;
  }
  take_server_picture(answer);
  std::int64_t rev = server_rev_;
  if (!dirty_) take_unreported_edit();
  if (dirty_) {
    shared_->poll_rev = rev;
    if (other_store(server_store_)) {
      // The local text was edited from another store's revision: nothing can be merged on it.
      conflict_with_server_text();
      return;
    }
    if (common::truth(conflicts_)) {
      // The bar stays; its label and the status follow the server's current state.
      _show_conflict();
      return;
    }
    _status(format_rev("🟡 本地草稿待合并 · 云端 v%lld", rev));
    // The server answers again: what waits is sent now, not only after the next key.
    _flush();
    return;
  }
  _apply_text(server_text_);
  rev_ = rev;
  base_store_ = server_store_;
  shared_->poll_rev = rev;
  dirty_ = false;
  _clear_draft();
  _status(_status_text("🟢 已同步", rev));
}

bool SharedNoteEngine::other_store(const std::string& store) const {
  return !base_store_.empty() && !store.empty() && store != base_store_;
}

// ---------------------------------------------------------------- long poll

void SharedNoteEngine::start_poll_thread() {
  stop_ = std::make_shared<common::Event>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<SharedNoteEngine> weak = weak_from_this();
  auto loop = [weak, ctx = ctx_, shared = shared_, stop = stop_, done, retry = options_.poll_retry_delay,
               refused_retry = options_.refused_retry_delay] {
    RequestAbortScope abort_scope([stop] { return stop->is_set(); });
    try {
      // The first poll after a failure asks without waiting, so that a server that is back is
      // noticed at once instead of after a full wait.
      bool quick = false;
      // The store of the last answer: a server whose store differs answers at once.
      std::string store;
      while (!stop->is_set() && shared->active.load()) {
        const std::int64_t sent_rev = shared->poll_rev.load();
        Json params = {{"topic", ctx->topic}, {"token", ctx->token}, {"rev", sent_rev}};
        if (!store.empty()) params[protocol::kStore] = store;
        params["wait"] = quick ? 0 : POLL_WAIT;
        params["device_id"] = ctx->device_id;
        params["device_name"] = ctx->device_name;
        const auto started = std::chrono::steady_clock::now();
        RequestResult r = _call(*ctx, protocol::kNotePoll, params, std::nullopt, POLL_WAIT + 8);
        if (stop->is_set()) break;
        if (answered_ok(r)) {
          // The cursor moves here, whatever the UI thread is busy with; a server that went back
          // to an older revision (started again without its data) is followed too.
          const std::int64_t rev = detail::rev_of(common::member(r.answer, "rev"));
          shared->poll_rev = rev;
          store = common::text_of(common::member(r.answer, protocol::kStore));
          ctx->ui_call([weak, answer = std::move(r.answer)] {
            if (auto self = weak.lock()) self->_on_poll(answer);
          });
          const bool was_quick = std::exchange(quick, false);
          // A poll that brought nothing new and came back early is not repeated before the pause.
          const auto spent = std::chrono::steady_clock::now() - started;
          if (rev == sent_rev && !was_quick && spent < retry) {
            stop->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(retry - spent));
          }
          continue;
        }
        if (push_client::refused_credentials(r.status)) {
          // The same room and token get the same answer: asked again only after a long pause
          // (new settings make a new page at once).
          ctx->ui_call([weak, answer = std::move(r.answer)] {
            if (auto self = weak.lock()) self->_on_refused(answer);
          });
          quick = true;
          stop->wait_for(refused_retry);
          continue;
        }
        ctx->ui_call([weak] {
          if (auto self = weak.lock()) self->_on_poll_failed();
        });
        quick = true;
        stop->wait_for(retry);
      }
    } catch (...) {
      // A failing ui_call ends this loop; the next show starts a new one.
    }
    done->store(true);
  };
  thread_ = PollThread{std::thread(std::move(loop)), stop_, done};
}

void SharedNoteEngine::_on_poll(const Json& answer) {
  auto lock = guard();
  if (!shared_->active.load()) return;
  const bool resuming = std::exchange(offline_, false) || std::exchange(resend_, false);
  take_server_picture(answer);
  std::int64_t rev = server_rev_;
  if (!dirty_) take_unreported_edit();
  if (other_store(server_store_)) {
    if (dirty_) {
      // Edited from another store's revision (the server started again without its data):
      // whatever the numbers say, the server's text is the other side of a conflict.
      conflict_with_server_text();
      return;
    }
    if (server_text_ == known_text_) {
      rev_ = rev;
      base_store_ = server_store_;
      if (resuming) resume_after_outage();
      return;
    }
    // An empty new store keeps the text shown (below, as for revision 0); the next edit stores it
    // there. Any other text replaces it, as a newer revision does.
  }
  // The same revision with another text: a server started again without its data has reached
  // this number with other content.
  if (rev == 0 || (rev == rev_ && (dirty_ || server_text_ == known_text_))) {
    if (resuming) resume_after_outage();
    return;
  }
  if (dirty_) {
    _status("🟡 有新修改待合并…");
    if (resuming) resume_after_outage();
    notice_replaced(answer, rev);
    deferred_poll_ = answer;
    return;
  }
  deferred_poll_.reset();
  _apply_text(server_text_);
  rev_ = rev;
  base_store_ = server_store_;
  dirty_ = false;
  _clear_draft();
  _status(_status_text("🟢 已同步", rev));
  notice_replaced(answer, rev);
}

void SharedNoteEngine::notice_replaced(const Json& answer, std::int64_t rev) {
  const Json& replaced = common::member(answer, "replaced");
  if (!replaced.is_object() || device_id_.empty() || rev == noticed_replaced_rev_) return;
  if (common::text_of(common::member(replaced, "device_id")) != device_id_) return;
  noticed_replaced_rev_ = rev;
  std::string by = common::text_or(common::member(replaced, "by"), "其他设备");
  // The name goes in after formatting: it is the server's text, not a pattern.
  _status("⚠ 你的修改已被「" + by + "」替换" +
          format_rev("，原版本 v%lld 可在“历史”中恢复", detail::rev_of(common::member(replaced, "rev"))));
}

void SharedNoteEngine::_on_poll_failed() {
  auto lock = guard();
  offline_ = true;
  // Nobody is known to be editing while this device cannot see the server.
  if (view_) view_->set_presence("");
  _status("🔴 连接中断，重试中…");
}

void SharedNoteEngine::_on_refused(const Json& answer) {
  auto lock = guard();
  if (view_) view_->set_presence("");
  std::string why = common::text_of(common::member(answer, "error"));
  if (why.empty() || why.starts_with("HTTP")) why = "房间或房间令牌不对";
  _status("🔴 云端拒绝了这个房间或房间令牌（" + why + "），请在“设置”中检查；本地编辑会自动保存草稿");
}

void SharedNoteEngine::resume_after_outage() {
  if (!dirty_) {
    _status(_status_text("🟢 已同步", rev_));
  } else if (common::truth(conflicts_)) {
    _show_conflict();
  } else {
    _flush();
  }
}

// ---------------------------------------------------------------- saving

void SharedNoteEngine::_save_now() {
  auto lock = guard();
  NoteEditor* ed = editor();
  if (!enabled_ || ed == nullptr || saving_) {
    pending_save_ = true;
    return;
  }
  if (!dirty_) return;
  std::string text = ed->text();
  _write_draft();
  if (refuse_too_long(text)) {
    pending_save_ = false;
    return;
  }
  saving_ = true;
  pending_save_ = false;
  _status("🟡 保存中…");
  std::int64_t base_rev = rev_;
  sent_base_rev_ = base_rev;
  sent_base_store_ = base_store_;
  std::weak_ptr<SharedNoteEngine> weak = weak_from_this();
  background([weak, base_rev, base_store = base_store_, text = std::move(text)](const CallContext& ctx) {
    Json payload = {{"topic", ctx.topic},   {"token", ctx.token},       {"device_id", ctx.device_id},
                    {"device_name", ctx.device_name}, {"base_rev", base_rev}, {"text", text}};
    if (!base_store.empty()) payload[protocol::kBaseStore] = base_store;
    RequestResult r = _call(ctx, protocol::kNoteSave, Json(), payload, 12);
    ctx.ui_call([weak, r = std::move(r), text] {
      if (auto self = weak.lock()) self->_on_saved(r.ok, r.answer, text);
    });
  });
}

bool SharedNoteEngine::refuse_too_long(const std::string& text) {
  const std::size_t chars = common::utf8_length(text);
  if (chars <= MAX_LEN) return false;
  // Nothing is cut: the whole text stays in the editor and in the draft until it is shortened.
  _status("🔴 内容超过 " + std::to_string(MAX_LEN) + " 字（现有 " + std::to_string(chars) +
          " 字），未保存到云端，请删减后自动保存；全文已保留在本地草稿");
  return true;
}

void SharedNoteEngine::flush() {
  auto lock = guard();
  _flush();
}

void SharedNoteEngine::_flush() {
  if (!enabled_ || !dirty_ || common::truth(conflicts_)) return;
  if (save_job_) save_job_->cancel();
  save_job_.reset();
  _save_now();
}

void SharedNoteEngine::_on_saved(bool ok, const Json& answer, const std::string& sent_text) {
  auto lock = guard();
  saving_ = false;
  if (ok && common::truth(common::member(answer, "ok"))) {
    std::int64_t rev = detail::rev_of(common::member(answer, "rev"));
    server_rev_ = rev;
    server_text_ = common::text_of(common::member(answer, "text"));
    server_store_ = common::text_of(common::member(answer, protocol::kStore));
    rev_ = rev;
    base_store_ = server_store_;
    shared_->poll_rev = std::max(shared_->poll_rev.load(), rev);
    editor_ = device_name_;
    updated_at_ = now();
    std::string current = sent_text;
    if (NoteEditor* ed = editor()) current = ed->text();
    bool changed = current != sent_text;
    bool merged = common::truth(common::member(answer, "merged"));
    if (merged && server_text_ != sent_text) {
      if (!changed) {
        _apply_text(server_text_);
      } else if (auto combined = detail::merge_lines(sent_text, server_text_, current)) {
        // Text typed during the save goes on top of the merged text; nothing typed is dropped.
        if (*combined != current) _apply_text(*combined);
      } else {
        // What was typed during the save and the other device's change touch the same lines:
        // the user chooses. The editor keeps the typed text; the next ordinary save is merged
        // from the base this one was sent from.
        rev_ = sent_base_rev_;
        base_store_ = sent_base_store_;
        dirty_ = true;
        conflicts_ = Json::array({Json{{"line", 0}, {"server", server_text_}, {"mine", current}}});
        _show_conflict();
        _write_draft();
        return;
      }
    }
    if (changed) {
      dirty_ = true;
      _write_draft();
      _schedule_save();
    } else {
      dirty_ = false;
      _clear_draft();
      _status(merged ? format_rev("🟢 已自动合并 · v%lld", rev) : _status_text("🟢 已同步", rev));
    }
    _hide_conflict();
    if (pending_save_) _save_now();
    // A newer revision a poll brought during the save is taken in now (the next poll waits past it).
    if (!dirty_ && deferred_poll_) {
      const Json deferred = std::move(*deferred_poll_);
      deferred_poll_.reset();
      if (detail::rev_of(common::member(deferred, "rev")) > rev) _on_poll(deferred);
    }
    return;
  }
  std::string err = common::text_of(common::member(answer, "error"));
  if (err == "conflict") {
    const Json& rev = common::member(answer, "rev");
    if (!rev.is_null()) server_rev_ = detail::rev_of(rev);
    server_text_ = common::text_of(common::member(answer, "text"));
    const std::string store = common::text_of(common::member(answer, protocol::kStore));
    if (!store.empty()) server_store_ = store;
    // Refused because the base is another store's revision, or one the server has not reached:
    // the whole of the server's text stands against the local one.
    const bool other_numbering = (!sent_base_store_.empty() && !store.empty() && store != sent_base_store_) ||
                                 (!rev.is_null() && sent_base_rev_ > server_rev_);
    if (other_numbering) {
      conflict_with_server_text();
      return;
    }
    const Json& conflicts = common::member(answer, "conflicts");
    conflicts_ = common::is_empty(conflicts) ? Json::array() : conflicts;
    _show_conflict();
    _write_draft();
  } else if (err == "stale") {
    server_rev_ = detail::rev_of(common::member(answer, "rev"));
    server_text_ = common::text_of(common::member(answer, "text"));
    if (auto store = common::text_of(common::member(answer, protocol::kStore)); !store.empty()) server_store_ = store;
    conflict_with_server_text();
  } else {
    _status("🔴 保存失败，已保留本地草稿");
    _write_draft();
    pending_save_ = false;
    // A save that reached no server goes again as soon as the server answers a poll.
    if (common::is_empty(common::member(answer, "error"))) resend_ = true;
  }
}

void SharedNoteEngine::conflict_with_server_text() {
  std::string current = known_text_;
  if (NoteEditor* ed = editor()) current = ed->text();
  if (current == server_text_) {
    _in_step_with_server();
    return;
  }
  if (server_rev_ == 0 && server_text_.empty()) {
    // The server holds no note at all (started again without its data): the local text
    // becomes its first version.
    rev_ = 0;
    base_store_ = server_store_;
    _save_now();
    return;
  }
  // The server's current text becomes the other side of a conflict; "保留我的" stores the local
  // text over it, "使用云端" takes it.
  conflicts_ = Json::array({Json{{"line", 0}, {"server", server_text_}, {"mine", current}}});
  _show_conflict();
  _write_draft();
}

// ---------------------------------------------------------------- conflicts

void SharedNoteEngine::_show_conflict() {
  auto lock = guard();
  if (!view_) return;
  std::size_t count = 0;
  if (conflicts_.is_array() || conflicts_.is_object()) {
    count = conflicts_.size();
  } else if (common::truth(conflicts_)) {
    count = 1;  // a single value that is not a sequence counts as one place
  }
  std::string who = editor_.empty() ? "其他设备" : editor_;
  std::string label = "⚠ 检测到同时编辑冲突（" + std::to_string(count) + " 处）：与「" + who + "」";
  view_->show_conflict(label);
  _status("⚠ 有冲突待处理");
}

void SharedNoteEngine::_hide_conflict() {
  auto lock = guard();
  if (view_) view_->hide_conflict();
  conflicts_ = Json::array();
}

void SharedNoteEngine::_use_mine() {
  auto lock = guard();
  NoteEditor* ed = editor();
  if (!enabled_ || ed == nullptr) return;
  std::string text = ed->text();
  if (refuse_too_long(text)) return;
  _hide_conflict();
  saving_ = true;
  sent_base_rev_ = server_rev_;
  sent_base_store_ = server_store_;
  _status("🟡 正在保存我的版本…");
  std::int64_t base_rev = server_rev_;
  std::weak_ptr<SharedNoteEngine> weak = weak_from_this();
  // The store of the server text the user chose against: a server that has another one by now
  // answers with a conflict over its own text instead of replacing a text nobody here has seen.
  background([weak, base_rev, base_store = server_store_, text = std::move(text)](const CallContext& ctx) {
    Json payload = {{"topic", ctx.topic},     {"token", ctx.token},   {"device_id", ctx.device_id},
                    {"device_name", ctx.device_name}, {"base_rev", base_rev}, {"text", text}};
    if (!base_store.empty()) payload[protocol::kBaseStore] = base_store;
    payload["force"] = true;
    RequestResult r = _call(ctx, protocol::kNoteSave, Json(), payload, 12);
    ctx.ui_call([weak, r = std::move(r), text] {
      if (auto self = weak.lock()) self->_on_saved(r.ok, r.answer, text);
    });
  });
}

void SharedNoteEngine::_use_server() {
  auto lock = guard();
  _apply_text(server_text_);
  _in_step_with_server();
}

void SharedNoteEngine::_in_step_with_server() {
  rev_ = server_rev_;
  base_store_ = server_store_;
  shared_->poll_rev = std::max(shared_->poll_rev.load(), server_rev_);
  dirty_ = false;
  _clear_draft();
  _hide_conflict();
  _status(_status_text("🟢 已同步", server_rev_));
}

// ---------------------------------------------------------------- history and restore

void SharedNoteEngine::request_history(std::function<void(bool, Json)> deliver_fn) {
  auto lock = guard();
  if (!enabled_) return;
  std::weak_ptr<SharedNoteEngine> weak = weak_from_this();
  background([weak, deliver_fn = std::move(deliver_fn)](const CallContext& ctx) {
    Json params = {{"topic", ctx.topic}, {"token", ctx.token}, {"limit", 50}};
    RequestResult r = _call(ctx, protocol::kNoteHistory, params, std::nullopt, 10);
    ctx.ui_call([weak, deliver_fn, r = std::move(r)] {
      if (weak.lock()) deliver_fn(r.ok, r.answer);
    });
  });
}

void SharedNoteEngine::restore_version(std::int64_t rev, const std::string& store) {
  auto lock = guard();
  if (!enabled_ || rev == 0) return;
  std::weak_ptr<SharedNoteEngine> weak = weak_from_this();
  background([weak, rev, store](const CallContext& ctx) {
    Json payload = {{"topic", ctx.topic}, {"token", ctx.token}, {"rev", rev}, {"device_id", ctx.device_id},
                    {"device_name", ctx.device_name}};
    // The version is the one listed only while the store that listed it still answers.
    if (!store.empty()) payload[protocol::kStore] = store;
    RequestResult r = _call(ctx, protocol::kNoteRestore, Json(), payload, 12);
    ctx.ui_call([weak, r = std::move(r)] {
      if (auto self = weak.lock()) self->_on_restored(r.ok, r.answer);
    });
  });
}

void SharedNoteEngine::_on_restored(bool ok, const Json& answer) {
  auto lock = guard();
  if (!ok || !common::truth(common::member(answer, "ok"))) {
    _status("🔴 恢复失败：" + common::text_of(common::member(answer, "error")));
    return;
  }
  std::string text = common::text_of(common::member(answer, "text"));
  _apply_text(text);
  rev_ = detail::rev_of(common::member(answer, "rev"));
  shared_->poll_rev = std::max(shared_->poll_rev.load(), rev_);
  server_rev_ = rev_;
  server_text_ = text;
  server_store_ = common::text_of(common::member(answer, protocol::kStore));
  base_store_ = server_store_;
  // The restore made a new version: its editor is the one who restored (this device, unless the
  // server names it) and its time is now, not those of the version shown before.
  editor_ = common::text_or(common::member(answer, "editor"), device_name_);
  updated_at_ = detail::seconds_of(common::member(answer, "updated_at"));
  if (updated_at_ == 0.0) updated_at_ = now();
  dirty_ = false;
  _clear_draft();
  _hide_conflict();
  _status(_status_text("🟢 已恢复", rev_));
}

// ---------------------------------------------------------------- showing and hiding

void SharedNoteEngine::on_show() {
  auto lock = guard();
  if (!enabled_) return;
  shared_->active = true;
  // Threads told to stop earlier and finished by now are joined here.
  std::erase_if(retired_, [](PollThread& t) {
    if (!t.done->load()) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
  if (!thread_ || thread_->done->load()) {
    if (thread_) retired_.push_back(std::move(*thread_));
    thread_.reset();
    start_poll_thread();
  }
  refresh();
}

void SharedNoteEngine::on_hide() {
  auto lock = guard();
  shared_->active = false;
  stop_->set();
  if (thread_) retired_.push_back(std::move(*thread_));
  thread_.reset();
  _flush();
}

void SharedNoteEngine::shutdown() {
  std::vector<PollThread> threads;
  {
    auto lock = guard();
    on_hide();
    threads.swap(retired_);
  }
  // Joined without the lock: a poll thread may be waiting for it to hand over its answer.
  for (auto& t : threads) {
    t.stop->set();
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
    if (t.thread.joinable()) t.thread.detach();
  }
}

bool SharedNoteEngine::has_unsaved() const {
  auto lock = guard();
  return dirty_ || common::truth(conflicts_);
}

NoteState SharedNoteEngine::state() const {
  auto lock = guard();
  NoteState s;
  s.enabled = enabled_;
  s.topic = topic_;
  s.token = token_;
  s.device_id = device_id_;
  s.device_name = device_name_;
  s.active = shared_->active.load();
  s.dirty = dirty_;
  s.saving = saving_;
  s.pending_save = pending_save_;
  s.rev = rev_;
  s.poll_rev = shared_->poll_rev.load();
  s.server_rev = server_rev_;
  s.base_store = base_store_;
  s.server_store = server_store_;
  s.server_text = server_text_;
  s.editor = editor_;
  s.updated_at = updated_at_;
  s.conflicts = conflicts_;
  s.save_scheduled = save_job_ != nullptr;
  s.draft_scheduled = draft_job_ != nullptr;
  s.offline = offline_;
  return s;
}

}  // namespace shared_note
