#pragma once
// The note page of a room: top bar with the status line and "刷新"/"历史", the presence line, the
// conflict bar, the editor and the footer, plus the difference and history windows. The
// behaviour behind the widgets is SharedNoteEngine's.
//
// Threads: UI thread only (construction, `build`, every operation, destruction). The host must
// hand a `ui_call` that queues tasks for the UI thread.
// Ownership: the widgets belong to the container handed to `build` (Qt parent ownership); the
// panel owns the engine. Destroying the panel shuts the engine down and detaches it from the
// widgets, so late answers never reach them. Destroying the container first is safe too.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "common/lenient.h"
#include "common/ui_call.h"
#include "shared_note/cloud_request.h"
#include "shared_note/note_engine.h"

class QWidget;
class QLabel;
class QFrame;
class QPlainTextEdit;
class QPushButton;

namespace shared_note {

class SharedNotePanel {
 public:
  SharedNotePanel(QWidget* parent, std::filesystem::path app_dir, std::function<common::Json()> cfg_getter,
                  RequestFn cloud_request = {}, std::function<std::string()> device_id_getter = {},
                  std::function<std::string()> device_name_getter = {}, common::UiCall ui_call = {},
                  std::shared_ptr<spdlog::logger> log = {}, std::function<common::Json()> style_getter = {});
  // Only for tests: engine options as given (timers and clock included).
  SharedNotePanel(QWidget* parent, NoteOptions options, std::function<common::Json()> style_getter = {});
  ~SharedNotePanel();
  SharedNotePanel(const SharedNotePanel&) = delete;
  SharedNotePanel& operator=(const SharedNotePanel&) = delete;

  // Builds the page into `container` (once).
  void build(QWidget* container);

  void on_show() { engine_->on_show(); }
  void on_hide() { engine_->on_hide(); }
  void shutdown() { engine_->shutdown(); }
  void refresh() { engine_->refresh(); }
  void flush() { engine_->flush(); }
  bool has_unsaved() const { return engine_->has_unsaved(); }
  bool enabled() const { return engine_->state().enabled; }

  // "查看差异": a window with the editor's text beside the server's.
  QWidget* _show_diff();
  // "历史": loads the history, then `_show_history_ui`.
  void _open_history();
  // Gives the history window, or null when the history failed to load.
  QWidget* _show_history_ui(bool ok, const common::Json& answer);

  SharedNoteEngine& engine() { return *engine_; }

  // The page's widgets (null before `build` or on a page without the cloud).
  QLabel* status_var() const;
  QLabel* presence_var() const;
  QFrame* conflict_frame() const;
  QLabel* conflict_label() const;
  QPlainTextEdit* text() const;
  QPushButton* button(const char* label) const;

  struct Widgets;

 private:
  QWidget* parent_;
  std::function<common::Json()> style_getter_;
  std::shared_ptr<SharedNoteEngine> engine_;
  std::shared_ptr<Widgets> widgets_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // weakly held by queued window work
};

}  // namespace shared_note
