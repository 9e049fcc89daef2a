#pragma once
// A host whose UI calls queue tasks for the test's main thread (the UI thread here), which runs
// them with `pump_until`. It records the status line of the open bubble after every task (as
// `status_line` reads it from the features' view), the host's full-screen alerts and the alarm
// stops.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "anchor_features/anchor_features.h"
#include "fake_host.h"

class QueueHost : public main_shell::HostApp {
 public:
  explicit QueueHost(common::Json cfg) : cfg_(std::move(cfg)) {}

  std::string APP_DIR() const override { return ""; }
  common::ConfigStore& cfg() override { return cfg_; }
  QWidget* root() override { return nullptr; }
  std::string _alert_message() const override {
    std::lock_guard lock(mutex_);
    return alert_message;
  }
  void _ui_call(common::UiTask task) override {
    if (fail_ui_call) throw std::runtime_error("UI is gone");
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void _show_alert_window(const std::string& machine, int countdown, const std::string& message) override {
    std::lock_guard lock(mutex_);
    fullscreen.push_back(machine + "|" + std::to_string(countdown) + "|" + message);
  }
  common::Event& _alert_stop() override { return stop_; }
  void _stop_alarm() override { ++alarm_stops; }

  // Runs queued tasks and the toolkit's events (`process_events`, set by suites with widgets) until `done` holds or `timeout` passes; gives `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      run_tasks();
      if (process_events) process_events();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Runs what is queued now and keeps running for `period`.
  void pump_for(std::chrono::milliseconds period) { pump_until([] { return false; }, period); }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  bool saw_status(const std::string& text) const {
    auto all = statuses();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  std::vector<std::string> fullscreen_calls() const {
    std::lock_guard lock(mutex_);
    return fullscreen;
  }

  // The text of the open bubble's status line; no value while none is open.
  std::function<std::optional<std::string>()> status_line;
  static inline std::function<void()> process_events;
  std::string alert_message;
  std::atomic<bool> fail_ui_call{false};
  std::atomic<int> alarm_stops{0};

 private:
  void run_tasks() {
    for (;;) {
      common::UiTask task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      if (auto text = status_line ? status_line() : std::nullopt) {
        std::lock_guard lock(mutex_);
        if (statuses_.empty() || statuses_.back() != *text) statuses_.push_back(*text);
      }
    }
  }

  common::ConfigStore cfg_;
  common::Event stop_;
  mutable std::mutex mutex_;
  std::deque<common::UiTask> tasks_;
  std::vector<std::string> statuses_;
  std::vector<std::string> fullscreen;
};
