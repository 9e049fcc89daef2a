#include <algorithm>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "push_client/protocol.h"
#include "request_fields.h"
#include "rooms.h"
#include "text_merge.h"

namespace push_server {
namespace {

namespace protocol = push_client::protocol;

const std::string kEmpty;

}  // namespace

NoteRoom::NoteRoom(std::filesystem::path file, const ServerFlags& flags, WallClock clock, std::string store_id)
    : file_(std::move(file)), flags_(flags), clock_(std::move(clock)), store_id_(std::move(store_id)) {
  if (file_.empty()) return;
  auto read = common::read_json_file_if_present(file_);
  if (!read) return;
  const common::Json& stored = *read;
  const auto& versions = common::member(stored, "versions");
  if (!versions.is_array()) throw std::runtime_error(file_.string() + ": not a note file");
  for (const auto& v : versions) {
    auto rev = common::to_whole_number(common::member(v, "rev"));
    const auto& text = common::member(v, "text");
    if (!rev || *rev <= current_rev_locked() || !text.is_string()) {
      throw std::runtime_error(file_.string() + ": damaged version list");
    }
    Version version;
    version.rev = *rev;
    version.text = text.get<std::string>();
    version.editor = common::text_of(common::member(v, "editor"));
    const auto& ts = common::member(v, "ts");
    version.ts = ts.is_number() ? ts.get<double>() : 0.0;
    version.base_rev = common::to_whole_number(common::member(v, "base_rev")).value_or(0);
    version.merged = common::truth(common::member(v, "merged"));
    version.device_id = common::text_of(common::member(v, "device_id"));
    version.replaced_rev = common::to_whole_number(common::member(v, "replaced_rev")).value_or(0);
    version.replaced_device = common::text_of(common::member(v, "replaced_device"));
    version.replaced_editor = common::text_of(common::member(v, "replaced_editor"));
    versions_.push_back(std::move(version));
  }
  while (versions_.size() > kKeptVersions) versions_.pop_front();
}

const std::string& NoteRoom::current_text_locked() const { return versions_.empty() ? kEmpty : versions_.back().text; }

const std::string* NoteRoom::text_of_rev_locked(std::int64_t rev) const {
  if (rev == 0) return versions_.empty() || versions_.front().rev == 1 ? &kEmpty : nullptr;
  for (const auto& v : versions_) {
    if (v.rev == rev) return &v.text;
  }
  return nullptr;
}

void NoteRoom::see_locked(const Device& device) {
  const double now = clock_();
  std::erase_if(seen_, [&](const Seen& s) { return now - s.last > kPresenceWindowS; });
  if (device.id.empty() && device.name.empty()) return;
  auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
    return device.id.empty() ? s.device.id.empty() && s.device.name == device.name : s.device.id == device.id;
  });
  if (it != seen_.end()) {
    it->device.name = device.name;
    it->last = now;
    return;
  }
  if (seen_.size() >= kMaxDevices) {
    seen_.erase(std::min_element(seen_.begin(), seen_.end(), [](const Seen& a, const Seen& b) { return a.last < b.last; }));
  }
  seen_.push_back(Seen{device, now, now});
}

common::Json NoteRoom::state_locked() {
  common::Json editors = common::Json::array();
  const double now = clock_();
  for (const auto& s : seen_) {
    if (now - s.last <= kPresenceWindowS) editors.push_back({{"id", s.device.id}, {"name", s.device.name}});
  }
  const Version* current = versions_.empty() ? nullptr : &versions_.back();
  common::Json state = {{"ok", true},
                        {"rev", current_rev_locked()},
                        {"text", current_text_locked()},
                        {"editor", current ? current->editor : std::string()},
                        {"updated_at", current ? current->ts : 0.0},
                        {"editors", std::move(editors)},
                        {protocol::kStore, store_id_}};
  if (current && current->replaced_rev != 0) {
    // The device whose version was replaced is told by whom; that version stays in the history.
    state["replaced"] = {{"rev", current->replaced_rev},
                         {"device_id", current->replaced_device},
                         {"editor", current->replaced_editor},
                         {"by", current->editor}};
  }
  return state;
}

const NoteRoom::Version& NoteRoom::commit_locked(Version version) {
  auto kept = versions_;
  kept.push_back(std::move(version));
  while (kept.size() > kKeptVersions) kept.pop_front();
  if (!file_.empty()) {
    common::Json stored = {{"versions", common::Json::array()}};
    for (const auto& v : kept) {
      stored["versions"].push_back({{"rev", v.rev},
                                    {"text", v.text},
                                    {"editor", v.editor},
                                    {"ts", v.ts},
                                    {"base_rev", v.base_rev},
                                    {"merged", v.merged},
                                    {"device_id", v.device_id},
                                    {"replaced_rev", v.replaced_rev},
                                    {"replaced_device", v.replaced_device},
                                    {"replaced_editor", v.replaced_editor}});
    }
    common::write_file_atomically(file_, common::dump_pretty(stored));
  }
  versions_ = std::move(kept);
  changed_.notify_all();
  return versions_.back();
}

common::Json NoteRoom::get(const Device&) {
  std::lock_guard lock(mutex_);
  return state_locked();
}

common::Json NoteRoom::poll(const Device& device, std::int64_t rev, const std::string& store, double wait_s) {
  const auto deadline = poll_deadline(wait_s, kMaxWaitS);
  std::unique_lock lock(mutex_);
  (void)device;
  // A revision of another store is not this one's, whatever its number.
  const bool other_store = !store.empty() && store != store_id_;
  wait_while_client_waits(changed_, lock, deadline,
                          [&] { return flags_.stopping.load() || other_store || current_rev_locked() != rev; });
  return state_locked();
}

Reply NoteRoom::save(const Device& device, std::int64_t base_rev, const std::string& base_store, const std::string& text,
                     bool force) {
  // A merge of long, very different texts can take a while: it runs outside the lock on a
  // snapshot, and is stored only when no other revision arrived meanwhile (else it is redone;
  // the last attempt keeps the lock so that a busy room still makes progress).
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    std::unique_lock lock(mutex_);
    // Saving is editing; merely having the note open (get, poll) is not.
    if (attempt == 1) see_locked(device);
    const std::int64_t current = current_rev_locked();
    const std::string current_text = current_text_locked();
    auto stored_answer = [&](const Version& v, bool merged) {
      return common::Json{{"ok", true},        {"rev", v.rev},         {"text", v.text}, {"merged", merged},
                          {"editor", v.editor}, {"updated_at", v.ts}, {protocol::kStore, store_id_}};
    };
    auto unchanged_answer = [&](bool merged) {
      const Version* v = versions_.empty() ? nullptr : &versions_.back();
      return common::Json{{"ok", true},
                          {"rev", current},
                          {"text", current_text},
                          {"merged", merged},
                          {"editor", v ? v->editor : std::string()},
                          {"updated_at", v ? v->ts : 0.0},
                          {protocol::kStore, store_id_}};
    };
    auto conflict_answer = [&](common::Json places) {
      const Version* v = versions_.empty() ? nullptr : &versions_.back();
      return Reply(409, {{"ok", false},
                         {"error", "conflict"},
                         {"rev", current},
                         {"text", current_text},
                         {"editor", v ? v->editor : std::string()},
                         {"updated_at", v ? v->ts : 0.0},
                         {"conflicts", std::move(places)},
                         {protocol::kStore, store_id_}});
    };
    auto next_version = [&](std::string next_text, bool merged) {
      Version next;
      next.rev = current + 1;
      next.text = std::move(next_text);
      next.editor = device.name.empty() ? device.id : device.name;
      next.ts = clock_();
      next.base_rev = base_rev;
      next.merged = merged;
      next.device_id = device.id;
      return next;
    };

    // A base numbered by another store (this server started again without its data, say), or
    // one this store has not reached yet, says nothing about which changes the sent text lacks:
    // merging on it, or storing the text as the next revision, would drop what was stored here
    // meanwhile. The sender gets the whole current text as the other side of one conflict.
    const bool other_store = !base_store.empty() && base_store != store_id_;
    if (other_store || (!force && base_rev > current)) {
      if (text == current_text) return unchanged_answer(false);
      return conflict_answer(common::Json::array({{{"line", 1}, {"server", current_text}, {"mine", text}}}));
    }

    if (force || base_rev == current) {
      if (!force && text == current_text) return unchanged_answer(false);
      Version next = next_version(text, false);
      if (force && !versions_.empty() && text != current_text) {
        const Version& replaced = versions_.back();
        const bool same_device = device.id.empty() ? replaced.editor == next.editor : replaced.device_id == device.id;
        if (!same_device) {
          next.replaced_rev = replaced.rev;
          next.replaced_device = replaced.device_id;
          next.replaced_editor = replaced.editor;
        }
      }
      return stored_answer(commit_locked(std::move(next)), false);
    }
    const std::string* known_base = base_rev < current ? text_of_rev_locked(base_rev) : nullptr;
    if (!known_base) {
      return Reply(409, {{"ok", false}, {"error", "stale"}, {"rev", current}, {"text", current_text}, {protocol::kStore, store_id_}});
    }
    const std::string base_text = *known_base;

    if (attempt < kAttempts) lock.unlock();
    auto merge = merge_texts(base_text, current_text, text);
    if (!lock.owns_lock()) {
      lock.lock();
      if (current_rev_locked() != current) continue;
    }

    if (!merge.clean) {
      common::Json places = common::Json::array();
      for (const auto& p : merge.places) places.push_back({{"line", p.line}, {"server", p.server}, {"mine", p.mine}});
      return conflict_answer(std::move(places));
    }
    if (merge.text == current_text) return unchanged_answer(true);
    if (common::utf8_length(merge.text) > kMaxChars) {
      throw HttpError(400, "合并后的文本超过 " + std::to_string(kMaxChars) + " 个字符");
    }
    return stored_answer(commit_locked(next_version(std::move(merge.text), true)), true);
  }
}

common::Json NoteRoom::history(std::size_t limit) {
  std::lock_guard lock(mutex_);
  common::Json items = common::Json::array();
  for (auto it = versions_.rbegin(); it != versions_.rend() && items.size() < limit; ++it) {
    items.push_back({{"rev", it->rev},
                     {"editor", it->editor},
                     {"ts", it->ts},
                     {"text", it->text},
                     {"preview", common::utf8_prefix(it->text, 80)},
                     {"base_rev", it->base_rev},
                     {"merged", it->merged}});
  }
  return {{"ok", true}, {"items", std::move(items)}, {protocol::kStore, store_id_}};
}

Reply NoteRoom::restore(const Device& device, std::int64_t rev, const std::string& store) {
  std::lock_guard lock(mutex_);
  if (!store.empty() && store != store_id_) throw HttpError(409, "云端已重新开始，历史记录已更新，请重新打开“历史”");
  see_locked(device);
  const std::string* text = rev > 0 ? text_of_rev_locked(rev) : nullptr;
  if (!text) throw HttpError(404, "版本 " + std::to_string(rev) + " 不存在或已不在历史记录中");
  Version next;
  next.rev = current_rev_locked() + 1;
  next.text = *text;
  next.editor = device.name.empty() ? device.id : device.name;
  next.ts = clock_();
  next.base_rev = rev;
  next.device_id = device.id;
  const Version& v = commit_locked(std::move(next));
  return common::Json{{"ok", true}, {"rev", v.rev}, {"text", v.text}, {"editor", v.editor}, {"updated_at", v.ts}, {protocol::kStore, store_id_}};
}

void NoteRoom::wake_all() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace push_server
