#pragma once
// The alerts of this run, newest last, at most `kKept`: those the feed delivered (also those it
// replayed after a reconnection), with whether each was handled. The main window's "报警" tab
// lists them. UI thread only.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

class QTableWidget;

namespace receiver {

struct HistoryEntry {
  long long id = 0;  // this run's own number
  std::chrono::system_clock::time_point at;
  std::string machine;
  std::string type_name;
  std::string message;
  // "bubble", "fullscreen" or "none" (silent: nothing shown, nothing to handle)
  std::string shown_as;
  bool handled = false;
};

class AlertHistory {
 public:
  static constexpr std::size_t kKept = 200;

  // Gives the new entry's id.
  long long add(std::string machine, std::string type_name, std::string message, std::string shown_as,
                std::chrono::system_clock::time_point at = std::chrono::system_clock::now());
  // The bubble was acknowledged: every bubble alert not yet handled is (the bubble covered them).
  void bubble_acknowledged();
  void handled(long long id);
  const std::deque<HistoryEntry>& entries() const { return entries_; }

 private:
  std::deque<HistoryEntry> entries_;
  long long next_id_ = 1;
};

// Fills `table` (time, machine, type, message, state), newest first.
void show_history(QTableWidget* table, const AlertHistory& history);

// The state column's text for one entry.
const char* history_state_text(const HistoryEntry& entry);

}  // namespace receiver
