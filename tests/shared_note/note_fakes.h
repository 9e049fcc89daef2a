#pragma once
// Fakes for driving the note engine without widgets or network: an editor, a view, a manual
// clock with manual UI timers, a UI-task queue run by the test thread, and a scripted request
// function that records what was sent.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared_note/note_engine.h"

namespace note_test {

using common::Json;
using namespace std::chrono_literals;

struct FakeEditor : shared_note::NoteEditor {
  std::string content;
  bool modified_flag = false;
  int replacements = 0;
  std::function<void(const std::string&)> on_replace;  // optional observer
  std::string text() noexcept override { return content; }
  void replace_text(const std::string& text) noexcept override {
    content = text;
    modified_flag = false;
    ++replacements;
    if (on_replace) on_replace(text);
  }
  bool modified() noexcept override { return modified_flag; }
  void set_modified(bool m) noexcept override { modified_flag = m; }
};

struct FakeView : shared_note::NoteView {
  FakeEditor ed;
  std::string status, presence = "<unset>", conflict_label;
  bool conflict_shown = false;
  void set_status(const std::string& t) noexcept override {
    status = t;
    try {
      statuses.push_back(t);
    } catch (...) {
    }
  }
  std::vector<std::string> statuses;  // every status shown, in order
  void set_presence(const std::string& t) noexcept override { presence = t; }
  void show_conflict(const std::string& label) noexcept override {
    conflict_label = label;
    conflict_shown = true;
  }
  void hide_conflict() noexcept override { conflict_shown = false; }
  shared_note::NoteEditor* editor() noexcept override { return &ed; }
};

// Manual time: UI timers fire when the test advances the clock.
struct ManualTime {
  struct Pending {
    double due;
    common::UiTask action;
    std::shared_ptr<bool> cancelled;
  };
  double now = 1'700'000'000.0;
  std::vector<Pending> pending;

  struct Timer : shared_note::UiTimer {
    std::shared_ptr<bool> cancelled;
    void cancel() noexcept override { *cancelled = true; }
  };
  shared_note::UiTimerStart starter() {
    return [this](std::chrono::milliseconds delay, common::UiTask action) {
      auto t = std::make_unique<Timer>();
      t->cancelled = std::make_shared<bool>(false);
      pending.push_back({now + delay.count() / 1000.0, std::move(action), t->cancelled});
      return std::unique_ptr<shared_note::UiTimer>(std::move(t));
    };
  }
  // Moves time on, firing due timers in order.
  void advance(std::chrono::milliseconds by) {
    double end = now + by.count() / 1000.0;
    for (;;) {
      auto next = pending.end();
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (!*it->cancelled && it->due <= end && (next == pending.end() || it->due < next->due)) next = it;
      }
      if (next == pending.end()) break;
      now = next->due;
      auto action = std::move(next->action);
      pending.erase(next);
      action();
    }
    now = end;
    std::erase_if(pending, [](const Pending& p) { return *p.cancelled; });
  }
};

// Tasks handed to ui_call, run by the test thread.
// Held by shared pointer: background work may still hand in tasks after a test ends.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  common::UiCall caller() {
    return [self = shared_from_this()](common::UiTask task) {
      std::lock_guard lock(self->mutex_);
      self->tasks_.push_back(std::move(task));
      self->cv_.notify_all();
    };
  }
  // Waits (bounded) for at least `count` tasks, then runs every queued task.
  bool run(std::size_t count = 1, std::chrono::milliseconds bound = 5s) {
    std::deque<common::UiTask> tasks;
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, bound, [&] { return tasks_.size() >= count; })) return false;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    return true;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<common::UiTask> tasks_;
};

struct SentRequest {
  std::string path, query;
  std::optional<Json> data;
  double timeout_s;
};

// Answers per path; a path without an answer gets a request that reached no server. Poll
// requests wait for a scripted answer (or for the abort of their thread). Held by shared pointer.
class FakeServer : public std::enable_shared_from_this<FakeServer> {
 public:
  shared_note::RequestFn fn() {
    return [self = shared_from_this()](std::string_view path, std::string_view query, const std::optional<Json>& data,
                                       double timeout) { return self->handle(path, query, data, timeout); };
  }
  shared_note::RequestResult handle(std::string_view path, std::string_view query, const std::optional<Json>& data, double timeout) {
      std::unique_lock lock(mutex_);
      sent_.push_back({std::string(path), std::string(query), data, timeout});
      cv_.notify_all();
      if (path == "/note/shared/poll") {
        if (sticky_poll_ && polls_.empty()) return *sticky_poll_;
        while (polls_.empty() && !shared_note::request_abort_requested()) cv_.wait_for(lock, 5ms);
        if (polls_.empty()) return shared_note::RequestResult{};
        auto r = polls_.front();
        polls_.pop_front();
        return r;
      }
      auto it = answers_.find(std::string(path));
      if (it == answers_.end() || it->second.empty()) return shared_note::RequestResult{};
      auto r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return r;
  }
  void answer(const std::string& path, bool ok, Json answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = {{ok, std::move(answer), "http://fake"}};
  }
  void poll_answer(bool ok, Json answer) {
    std::lock_guard lock(mutex_);
    polls_.push_back({ok, std::move(answer), "http://fake"});
    cv_.notify_all();
  }
  // A poll answered with an HTTP error status.
  void poll_refused(long status, Json answer) {
    std::lock_guard lock(mutex_);
    polls_.push_back({false, std::move(answer), "http://fake", status});
    cv_.notify_all();
  }
  void answer_status(const std::string& path, long status, Json answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = {{false, std::move(answer), "http://fake", status}};
  }
  // Every poll from now on is answered at once with this (after the scripted ones).
  void poll_always(bool ok, Json answer) {
    std::lock_guard lock(mutex_);
    sticky_poll_ = shared_note::RequestResult{ok, std::move(answer), "http://fake"};
    cv_.notify_all();
  }
  std::vector<SentRequest> sent(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<SentRequest> out;
    for (const auto& s : sent_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  bool wait_sent(const std::string& path, std::size_t count, std::chrono::milliseconds bound = 5s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] {
      std::size_t n = 0;
      for (const auto& s : sent_) n += s.path == path;
      return n >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SentRequest> sent_;
  std::map<std::string, std::deque<shared_note::RequestResult>> answers_;
  std::deque<shared_note::RequestResult> polls_;
  std::optional<shared_note::RequestResult> sticky_poll_;
};

inline Json cloud_cfg(const std::string& topic = "room1", const std::string& token = "tok") {
  return {{"cloud", {{"enabled", true}, {"server", "http://fake"}, {"topic", topic}, {"token", token}}}};
}

}  // namespace note_test
