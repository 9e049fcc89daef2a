/*
 * Keeps a room's shared note as a chain of numbered versions and settles saves arriving from
 * several devices. Save and restore read a snapshot from the log, build the next version on it and
 * commit only if the log still stands at that revision; otherwise they start over on the newer
 * state. A save made on an older revision is merged, with the text it started from as the base.
 * Polls sleep on the change signal until the note's revision differs from the client's. Successful
 * replies carry the store's id, because revision numbers mean nothing across stores.
 */
#include <algorithm>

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

// Lives for the whole process, so the helpers below can return a reference or pointer to an empty
// text.
const std::string kEmpty;

}  // namespace

common::Json note_version_json(const NoteVersion& v) {
  return {{"rev", v.rev},
          {"text", v.text},
          {"editor", v.editor},
          {"ts", v.ts},
          {"base_rev", v.base_rev},
          {"merged", v.merged},
          {"device_id", v.device_id},
          {"replaced_rev", v.replaced_rev},
          {"replaced_device", v.replaced_device},
          {"replaced_editor", v.replaced_editor}};
}

// Reverses note_version_json; both stores save versions in that form, so the field names must stay
// in step. A missing or unusable number becomes 0 instead of an error, so a caller that needs a
// valid revision must check it itself.
NoteVersion note_version_of(const common::Json& v) {
  NoteVersion version;
  version.rev = common::to_whole_number(common::member(v, "rev")).value_or(0);
  version.text = common::text_of(common::member(v, "text"));
  version.editor = common::text_of(common::member(v, "editor"));
  const auto& ts = common::member(v, "ts");
  version.ts = ts.is_number() ? ts.get<double>() : 0.0;
  version.base_rev = common::to_whole_number(common::member(v, "base_rev")).value_or(0);
  version.merged = common::truth(common::member(v, "merged"));
  version.device_id = common::text_of(common::member(v, "device_id"));
  version.replaced_rev = common::to_whole_number(common::member(v, "replaced_rev")).value_or(0);
  version.replaced_device = common::text_of(common::member(v, "replaced_device"));
  version.replaced_editor = common::text_of(common::member(v, "replaced_editor"));
  return version;
}

namespace {

const std::string& current_text(const NoteState& note) { return note.versions.empty() ? kEmpty : note.versions.back().text; }

// The text of `rev` when it is still known (rev 0 is the empty note while revision 1 is kept).
const std::string* text_of_rev(const NoteState& note, std::int64_t rev) {
  // With revisions 1 to 3 kept, rev 0 gives the empty text. Once the list begins at 2, it gives
  // null like any other dropped revision. The pointer leads into `note` or to kEmpty, so it must
  // not outlive the snapshot.
  if (rev == 0) return note.versions.empty() || note.versions.front().rev == 1 ? &kEmpty : nullptr;
  for (const auto& v : note.versions) {
    if (v.rev == rev) return &v.text;
  }
  return nullptr;
}

// A busy room: this many changes of others may come first before a save gives up.
constexpr int kCommitAttempts = 32;

}  // namespace

NoteRoom::NoteRoom(std::unique_ptr<NoteLog> log, std::shared_ptr<ChangeSignal> changed, const ServerFlags& flags, WallClock clock)
    : log_(std::move(log)), changed_(std::move(changed)), flags_(flags), clock_(std::move(clock)) {}

std::vector<SeenDevice> NoteRoom::see(const Device& device) {
  return log_->see(SeenDevice{device.id, device.name}, clock_(), kPresenceWindowS, kMaxDevices);
}

common::Json NoteRoom::state_of(const NoteState& note, const std::vector<SeenDevice>& seen) const {
  common::Json editors = common::Json::array();
  for (const auto& s : seen) editors.push_back({{"id", s.id}, {"name", s.name}});
  const NoteVersion* current = note.versions.empty() ? nullptr : &note.versions.back();
  common::Json state = {{"ok", true},
                        {"rev", note.current_rev()},
                        {"text", current_text(note)},
                        {"editor", current ? current->editor : std::string()},
                        {"updated_at", current ? current->ts : 0.0},
                        {"editors", std::move(editors)},
                        {protocol::kStore, note.store_id}};
  // Shown only while the forced version is the current one; the next revision ends the notice
  // unless it replaces a text itself.
  if (current && current->replaced_rev != 0) {
    // The device whose version was replaced is told by whom; that version stays in the history.
    state["replaced"] = {{"rev", current->replaced_rev},
                         {"device_id", current->replaced_device},
                         {"editor", current->replaced_editor},
                         {"by", current->editor}};
  }
  return state;
}

common::Json NoteRoom::get(const Device&) {
  auto note = log_->read();
  // The empty Device lists the editors without counting the reader as one.
  return state_of(note, see(Device{}));
}

common::Json NoteRoom::poll(const Device&, std::int64_t rev, const std::string& store, double wait_s) {
  const auto deadline = poll_deadline(wait_s, kMaxWaitS);
  // The generation is taken before the note is read. In the other order, a change landing between
  // the two would already be counted in `seen`, and the poll would sleep on an outdated note.
  std::uint64_t seen = changed_->generation();
  NoteState note = log_->read();
  // A revision of another store is not this one's, whatever its number.
  auto ready = [&] { return flags_.stopping.load() || (!store.empty() && store != note.store_id) || note.current_rev() != rev; };
  while (!ready()) {
    const bool woken = changed_->wait_past(seen, deadline, flags_.stopping);
    // A wake need not mean a new revision, so both are taken afresh, in the same order, and
    // checked again. On a timeout the note is still read once more before the loop ends, so a
    // change at the deadline is reported.
    seen = changed_->generation();
    note = log_->read();
    if (!woken) break;
  }
  return state_of(note, see(Device{}));
}

Reply NoteRoom::save(const Device& device, std::int64_t base_rev, const std::string& base_store, const std::string& text,
                     bool force) {
  // Saving is editing; merely having the note open (get, poll) is not.
  see(device);
  // The merge runs on a snapshot and is stored only when no other revision arrived meanwhile
  // (else it is redone on the newer one).
  for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
    // `last`, current_text_ and the answers below refer into this snapshot, so it must stay
    // unchanged for the whole round.
    const NoteState note = log_->read();
    const std::int64_t current = note.current_rev();
    const std::string& current_text_ = current_text(note);
    const NoteVersion* last = note.versions.empty() ? nullptr : &note.versions.back();
    const std::string& store_id = note.store_id;
    auto stored_answer = [&](const NoteVersion& v, bool merged) {
      return common::Json{{"ok", true},        {"rev", v.rev},         {"text", v.text}, {"merged", merged},
                          {"editor", v.editor}, {"updated_at", v.ts}, {protocol::kStore, store_id}};
    };
    auto unchanged_answer = [&](bool merged) {
      return common::Json{{"ok", true},
                          {"rev", current},
                          {"text", current_text_},
                          {"merged", merged},
                          {"editor", last ? last->editor : std::string()},
                          {"updated_at", last ? last->ts : 0.0},
                          {protocol::kStore, store_id}};
    };
    auto conflict_answer = [&](common::Json places) {
      return Reply(409, {{"ok", false},
                         {"error", "conflict"},
                         {"rev", current},
                         {"text", current_text_},
                         {"editor", last ? last->editor : std::string()},
                         {"updated_at", last ? last->ts : 0.0},
                         {"conflicts", std::move(places)},
                         {protocol::kStore, store_id}});
    };
    auto next_version = [&](std::string next_text, bool merged) {
      NoteVersion next;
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
    const bool other_store = !base_store.empty() && base_store != store_id;
    // Force does not override a foreign store, but it does pass a base that is too high. An empty
    // base_store skips the store check. At revision 4, an unforced base of 9 with a differing text
    // is answered as a conflict over the whole note.
    if (other_store || (!force && base_rev > current)) {
      if (text == current_text_) return unchanged_answer(false);
      return conflict_answer(common::Json::array({{{"line", 1}, {"server", current_text_}, {"mine", text}}}));
    }

    if (force || base_rev == current) {
      // Sending the current text again adds no revision, unless forced.
      if (!force && text == current_text_) return unchanged_answer(false);
      NoteVersion next = next_version(text, false);
      if (force && last && text != current_text_) {
        // A device without an id can only be recognised by its editor name. Overwriting one's own
        // last version is not recorded as a replacement.
        const bool same_device = device.id.empty() ? last->editor == next.editor : last->device_id == device.id;
        if (!same_device) {
          next.replaced_rev = last->rev;
          next.replaced_device = last->device_id;
          next.replaced_editor = last->editor;
        }
      }
      // Another save came first. If base and current were both 4 and someone stored 5, the next
      // round finds base 4 below current 5 and merges instead, unless forced.
      if (!log_->commit(note, next, kKeptVersions)) continue;
      return stored_answer(next, false);
    }
    // With revisions 3 to 7 kept, a base of 2 has no text to merge from, so the sender is told its
    // copy is stale.
    const std::string* known_base = base_rev < current ? text_of_rev(note, base_rev) : nullptr;
    if (!known_base) {
      return Reply(409, {{"ok", false}, {"error", "stale"}, {"rev", current}, {"text", current_text_}, {protocol::kStore, store_id}});
    }

    auto merge = merge_texts(*known_base, current_text_, text);
    if (!merge.clean) {
      common::Json places = common::Json::array();
      for (const auto& p : merge.places) places.push_back({{"line", p.line}, {"server", p.server}, {"mine", p.mine}});
      return conflict_answer(std::move(places));
    }
    // The sent changes were already in the note, so no version is added.
    if (merge.text == current_text_) return unchanged_answer(true);
    // Checked after the merge, since additions from both sides can pass the limit together though
    // neither text does alone.
    if (common::utf8_length(merge.text) > kMaxChars) {
      throw HttpError(400, "合并后的文本超过 " + std::to_string(kMaxChars) + " 个字符");
    }
    NoteVersion next = next_version(std::move(merge.text), true);
    if (!log_->commit(note, next, kKeptVersions)) continue;
    return stored_answer(next, true);
  }
  throw StoreUnavailable("the note changed under every attempt to save");
}

common::Json NoteRoom::history(std::size_t limit) {
  const NoteState note = log_->read();
  common::Json items = common::Json::array();
  for (auto it = note.versions.rbegin(); it != note.versions.rend() && items.size() < limit; ++it) {
    items.push_back({{"rev", it->rev},
                     {"editor", it->editor},
                     {"ts", it->ts},
                     {"text", it->text},
                     {"preview", common::utf8_prefix(it->text, 80)},
                     {"base_rev", it->base_rev},
                     {"merged", it->merged}});
  }
  return {{"ok", true}, {"items", std::move(items)}, {protocol::kStore, note.store_id}};
}

// Restoring adds a version and never rewinds: with 7 current, restoring 3 stores its text as
// revision 8 with base_rev 3, and 4 to 7 stay in the history as far as the kept count allows.
Reply NoteRoom::restore(const Device& device, std::int64_t rev, const std::string& store) {
  for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
    const NoteState note = log_->read();
    if (!store.empty() && store != note.store_id) throw HttpError(409, "云端已重新开始，历史记录已更新，请重新打开“历史”");
    // Once per request, and only after the store check, so a refused request is not counted as
    // editing.
    if (attempt == 1) see(device);
    // Revision 0 is refused, being no entry of the history. The lookup is repeated each round
    // because a competing commit may have pushed the wanted revision out.
    const std::string* text = rev > 0 ? text_of_rev(note, rev) : nullptr;
    if (!text) throw HttpError(404, "版本 " + std::to_string(rev) + " 不存在或已不在历史记录中");
    NoteVersion next;
    next.rev = note.current_rev() + 1;
    next.text = *text;
    next.editor = device.name.empty() ? device.id : device.name;
    next.ts = clock_();
    next.base_rev = rev;
    next.device_id = device.id;
    if (!log_->commit(note, next, kKeptVersions)) continue;
    return common::Json{{"ok", true}, {"rev", next.rev}, {"text", next.text}, {"editor", next.editor}, {"updated_at", next.ts},
                        {protocol::kStore, note.store_id}};
  }
  throw StoreUnavailable("the note changed under every attempt to restore");
}

// For a shutdown, flags_.stopping must be set before this call: a poll that wakes and finds
// neither the flag nor a new revision goes back to sleep.
void NoteRoom::wake_all() { changed_->notify(); }

}  // namespace push_server
