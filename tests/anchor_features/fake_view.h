#pragma once
// A view without widgets: keeps what the features show and lets the test fire the tick. Its
// calls may come from any thread here (FakeHost runs UI tasks on the caller's thread).

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "anchor_features/alert_view.h"

class FakeView : public anchor_features::AlertView {
 public:
  void open_bubble(const anchor_features::BubbleContent& content) override {
    std::lock_guard lock(mutex_);
    if (fail_open) throw std::runtime_error("no window");
    bubble_ = content;
    status_ = content.status;
    remaining_ = content.remaining;
    ++opened_;
  }
  bool bubble_open() const noexcept override {
    std::lock_guard lock(mutex_);
    return bubble_.has_value();
  }
  void set_status_line(const std::string& text) noexcept override {
    std::lock_guard lock(mutex_);
    if (bubble_) status_ = text;
  }
  void set_remaining_line(const std::string& text) noexcept override {
    std::lock_guard lock(mutex_);
    if (bubble_) remaining_ = text;
  }
  void set_retry(bool shown) noexcept override {
    std::lock_guard lock(mutex_);
    if (bubble_) bubble_->retry = shown;
  }
  void set_waiting(int count) noexcept override {
    std::lock_guard lock(mutex_);
    if (bubble_) bubble_->unhandled = count;
  }
  void schedule_tick() noexcept override {
    std::lock_guard lock(mutex_);
    tick_pending_ = bubble_.has_value();
  }
  void close_bubble() noexcept override {
    std::lock_guard lock(mutex_);
    bubble_.reset();
    tick_pending_ = false;
  }
  void show_warning(const std::string& text) noexcept override {
    std::lock_guard lock(mutex_);
    warnings_.push_back(text);
  }
  void open_settings() override {
    std::lock_guard lock(mutex_);
    ++settings_opened_;
  }

  // The open bubble's content (as it opened, with its "重试" and waiting count as they are now);
  // no value while none is open.
  std::optional<anchor_features::BubbleContent> bubble() const {
    std::lock_guard lock(mutex_);
    return bubble_;
  }
  std::optional<std::string> status() const {
    std::lock_guard lock(mutex_);
    return bubble_ ? std::optional<std::string>(status_) : std::nullopt;
  }
  std::string remaining() const {
    std::lock_guard lock(mutex_);
    return remaining_;
  }
  bool tick_pending() const {
    std::lock_guard lock(mutex_);
    return tick_pending_;
  }
  int opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> warnings() const {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  int settings_opened() const {
    std::lock_guard lock(mutex_);
    return settings_opened_;
  }

  bool fail_open = false;

 private:
  mutable std::mutex mutex_;
  std::optional<anchor_features::BubbleContent> bubble_;
  std::string status_, remaining_;
  bool tick_pending_ = false;
  int opened_ = 0;
  std::vector<std::string> warnings_;
  int settings_opened_ = 0;
};
