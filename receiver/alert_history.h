#pragma once
// The latest alerts, newest last, at most `kKept`: those the feed delivered (also those it
// replayed after a reconnection), with whether each was handled. The main window's "报警" tab
// lists them. They are kept in a file beside the configuration (kHistoryFileName), so the list
// outlives a restart. UI thread only.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>

class QTableWidget;

namespace receiver {

inline constexpr const char* kHistoryFileName = "alert_history.json";

struct HistoryEntry {
  long long id = 0;  // the host's own number, unique across runs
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

  // Gives the new entry's id: `id` when it is above every id so far, else the next free one.
  long long add(std::string machine, std::string type_name, std::string message, std::string shown_as,
                std::chrono::system_clock::time_point at = std::chrono::system_clock::now(), long long id = 0);
  // The alert `id` was handled (its own "知道了"; nothing else is marked with it).
  void handled(long long id);
  const std::deque<HistoryEntry>& entries() const { return entries_; }
  // The id the next entry gets.
  long long next_id() const { return next_id_; }

  // The history kept in `file`; empty when there is none or it cannot be read (a damaged file
  // is logged and left for the next save to replace). Entries beyond kKept are dropped.
  static AlertHistory load(const std::filesystem::path& file);
  // Replaces `file` in one step; a failure is logged, the history in memory stays.
  bool save(const std::filesystem::path& file) const;

 private:
  std::deque<HistoryEntry> entries_;
  long long next_id_ = 1;
};

// Fills `table` (time, machine, type, message, state), newest first.
void show_history(QTableWidget* table, const AlertHistory& history);

// The state column's text for one entry.
const char* history_state_text(const HistoryEntry& entry);

}  // namespace receiver
