#include "alert_history.h"

#include <QDateTime>
#include <QTableWidget>

namespace receiver {

long long AlertHistory::add(std::string machine, std::string type_name, std::string message, std::string shown_as,
                            std::chrono::system_clock::time_point at) {
  HistoryEntry e;
  e.id = next_id_++;
  e.at = at;
  e.machine = std::move(machine);
  e.type_name = std::move(type_name);
  e.message = std::move(message);
  e.shown_as = std::move(shown_as);
  entries_.push_back(std::move(e));
  while (entries_.size() > kKept) entries_.pop_front();
  return entries_.back().id;
}

void AlertHistory::bubble_acknowledged() {
  for (auto& e : entries_) {
    if (e.shown_as == "bubble") e.handled = true;
  }
}

void AlertHistory::handled(long long id) {
  for (auto& e : entries_) {
    if (e.id == id) e.handled = true;
  }
}

const char* history_state_text(const HistoryEntry& entry) {
  if (entry.shown_as == "none") return "静默处理";
  return entry.handled ? "已处理" : "未处理";
}

void show_history(QTableWidget* table, const AlertHistory& history) {
  const auto& entries = history.entries();
  table->setRowCount(static_cast<int>(entries.size()));
  int row = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it, ++row) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->at.time_since_epoch()).count();
    const QString cells[] = {QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss")),
                             QString::fromStdString(it->machine), QString::fromStdString(it->type_name),
                             QString::fromStdString(it->message).simplified(), QString::fromUtf8(history_state_text(*it))};
    for (int col = 0; col < 5; ++col) {
      auto* item = table->item(row, col);
      if (item == nullptr) {
        item = new QTableWidgetItem();
        table->setItem(row, col, item);
      }
      item->setText(cells[col]);
      if (col == 3) item->setToolTip(QString::fromStdString(it->message));
      if (col == 4) item->setForeground(it->handled || it->shown_as == "none" ? QColor("#64748b") : QColor("#b91c1c"));
    }
  }
}

}  // namespace receiver
