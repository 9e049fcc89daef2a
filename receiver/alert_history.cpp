/*
 * Keeps recent alerts in memory, carries them through a JSON file and mirrors them into a table
 * widget. add() gives out strictly rising ids and appends at the back, so the deque runs from
 * lowest id to highest; load() rebuilds a history through add(), so the order also holds after a
 * restart. show_history() depends on it: it compares the ids stored in the table rows with both
 * ends of the deque to find which rows to remove and which to insert.
 */
#include "alert_history.h"

#include <stdexcept>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/lenient.h"
#include "common/logging.h"

#include <QDateTime>
#include <QTableWidget>

namespace receiver {

long long AlertHistory::add(std::string machine, std::string type_name, std::string message, std::string shown_as,
                            std::chrono::system_clock::time_point at, long long id) {
  HistoryEntry e;
  // A requested id below the next free one is replaced, which keeps ids unique and rising. With
  // next_id_ at 5, a request for 9 gives 9 and moves next_id_ to 10; a request for 3, or the
  // default 0, gives 5.
  e.id = id >= next_id_ ? id : next_id_;
  next_id_ = e.id + 1;
  e.at = at;
  e.machine = std::move(machine);
  e.type_name = std::move(type_name);
  e.message = std::move(message);
  e.shown_as = std::move(shown_as);
  entries_.push_back(std::move(e));
  while (entries_.size() > kKept) entries_.pop_front();
  return entries_.back().id;
}

void AlertHistory::handled(long long id) {
  // Ids are unique, so at most one entry changes; an id that has already been dropped changes
  // nothing.
  for (auto& e : entries_) {
    if (e.id == id) e.handled = true;
  }
}

AlertHistory AlertHistory::load(const std::filesystem::path& file) {
  AlertHistory history;
  try {
    auto json = common::read_json_file_if_present(file);
    if (!json) return history;
    const auto& list = common::member(*json, "alerts");
    if (!list.is_array()) throw std::runtime_error("没有 alerts 列表");
    for (const auto& item : list) {
      if (!item.is_object()) continue;
      // A missing or unusable id becomes 0, so add() assigns the next free one and the alert is
      // still kept.
      auto id = common::to_whole_number(common::member(item, "id")).value_or(0);
      auto at_ms = common::to_whole_number(common::member(item, "at_ms")).value_or(0);
      history.add(common::text_or(common::member(item, "machine"), ""), common::text_or(common::member(item, "type"), ""),
                  common::text_or(common::member(item, "message"), ""), common::text_or(common::member(item, "shown_as"), "bubble"),
                  std::chrono::system_clock::time_point(std::chrono::milliseconds(at_ms)), id);
      // add() has just put this item at the back and trims from the front, so back() is the entry
      // that belongs to `item`.
      history.entries_.back().handled = common::truth(common::member(item, "handled"));
    }
  } catch (const std::exception& e) {
    common::logger("receiver")->warn("报警记录 {} 无法读取（{}），从空记录开始", file.string(), e.what());
    // The exception can come after some items were added; a fresh object discards them and
    // restarts the numbering at 1.
    history = AlertHistory();
  }
  return history;
}

bool AlertHistory::save(const std::filesystem::path& file) const {
  try {
    common::Json list = common::Json::array();
    for (const auto& e : entries_) {
      // load() reads these same keys, so a rename has to be made in both places. The time is cut
      // to whole milliseconds. next_id_ is not stored, because load() derives it again from the
      // ids.
      list.push_back({{"id", e.id},
                      {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(e.at.time_since_epoch()).count()},
                      {"machine", e.machine},
                      {"type", e.type_name},
                      {"message", e.message},
                      {"shown_as", e.shown_as},
                      {"handled", e.handled}});
    }
    common::write_file_atomically(file, common::dump_compact(common::Json{{"alerts", std::move(list)}}));
    return true;
  } catch (const std::exception& e) {
    common::logger("receiver")->warn("报警记录 {} 保存失败: {}", file.string(), e.what());
    return false;
  }
}

const char* history_state_text(const HistoryEntry& entry) {
  // Tested before the handled flag, so a silent entry shows its own text whatever that flag says.
  if (entry.shown_as == "none") return "静默处理";
  return entry.handled ? "已处理" : "未处理";
}

namespace {

constexpr int kIdRole = Qt::UserRole;

void fill_row(QTableWidget* table, int row, const HistoryEntry& entry) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(entry.at.time_since_epoch()).count();
  const QString cells[] = {QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("MM-dd HH:mm:ss")),
                           QString::fromStdString(entry.machine), QString::fromStdString(entry.type_name),
                           QString::fromStdString(entry.message).simplified()};
  for (int col = 0; col < 4; ++col) {
    auto* item = new QTableWidgetItem(cells[col]);
    // The id rides along in the time cell without being displayed; row_id() reads it from there.
    if (col == 0) item->setData(kIdRole, entry.id);
    if (col == 3) item->setToolTip(QString::fromStdString(entry.message));
    table->setItem(row, col, item);
  }
  // Left empty here; show_history() sets the text and colour of this cell for new and old rows
  // alike.
  table->setItem(row, 4, new QTableWidgetItem());
}

long long row_id(const QTableWidget* table, int row) {
  const auto* item = table->item(row, 0);
  // Ids start at 1, so the 0 for a missing cell sorts below every real entry.
  return item != nullptr ? item->data(kIdRole).toLongLong() : 0;
}

}  // namespace

// Only what changed is touched: rows of entries the history dropped leave at the bottom, new
// entries come in on top, and the state cells that changed are rewritten. Rewriting every cell
// of a full list made each alert cost seconds of header sizing.
void show_history(QTableWidget* table, const AlertHistory& history) {
  const auto& entries = history.entries();
  const long long oldest = entries.empty() ? 0 : entries.front().id;
  int rows = table->rowCount();
  while (rows > 0 && (entries.empty() || row_id(table, rows - 1) < oldest)) table->removeRow(--rows);
  // Rows 7, 6, 5 against entries 6, 7, 8: row 5 is below the oldest id and has been removed, the
  // newest shown is 7, so only 8 is inserted, giving 8, 7, 6.
  const long long newest_shown = rows > 0 ? row_id(table, 0) : 0;
  for (const auto& entry : entries) {
    if (entry.id <= newest_shown) continue;
    table->insertRow(0);
    fill_row(table, 0, entry);
  }
  if (table->rowCount() != static_cast<int>(entries.size()) ||
      (!entries.empty() && row_id(table, 0) != entries.back().id)) {
    // Not this history's rows (another history was shown here): start again.
    table->setRowCount(0);
    for (const auto& entry : entries) {
      table->insertRow(0);
      fill_row(table, 0, entry);
    }
  }
  int row = 0;
  // Walked from the back because row 0 holds the newest entry. By now the table has one row per
  // entry, each with a state cell from fill_row().
  for (auto it = entries.rbegin(); it != entries.rend(); ++it, ++row) {
    auto* item = table->item(row, 4);
    item->setText(QString::fromUtf8(history_state_text(*it)));  // unchanged text is not redrawn
    item->setForeground(it->handled || it->shown_as == "none" ? QColor("#64748b") : QColor("#b91c1c"));
  }
}

}  // namespace receiver
