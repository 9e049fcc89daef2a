/*
 * Builds the note page and joins its widgets to the engine. Clicks and edits reach the engine
 * through weak pointers, and the engine answers through the NoteView and NoteEditor interfaces,
 * which Widgets and QtNoteEditor implement over guarded widget pointers. build configures the
 * engine first, then creates the widgets, attaches them and last restores the draft; without the
 * cloud it stops at a single label and attaches nothing. The history and difference windows belong
 * to the panel's parent, not to the page. Since the container owns the widgets, they may outlive
 * the panel or go before it, and the slots allow for both.
 */
#include "shared_note/shared_note_panel.h"

#include <QAbstractTextDocumentLayout>
#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

#include "note_text.h"
#include "note_windows.h"
#include "push_client/protocol.h"

namespace shared_note {
namespace {

using common::Json;

QString q(const std::string& text) { return QString::fromStdString(text); }

// A one-shot timer on the UI thread; cancelling only marks it, the queued call then does nothing.
class QtUiTimer : public UiTimer {
 public:
  QtUiTimer(std::chrono::milliseconds delay, common::UiTask action) {
    // The queued call holds the flag itself, not this object, so the timer may be destroyed before
    // it fires. Destroying it does not cancel: an action not cancelled still runs.
    auto cancelled = cancelled_;
    QTimer::singleShot(delay, QCoreApplication::instance(), [cancelled, action = std::move(action)] {
      if (!*cancelled) common::run_ui_task(action);
    });
  }
  void cancel() noexcept override { *cancelled_ = true; }

 private:
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
};

class QtNoteEditor : public NoteEditor {
 public:
  explicit QtNoteEditor(QPlainTextEdit* edit) : edit_(edit) {}

  std::string text() noexcept override { return widget()->toPlainText().toStdString(); }

  // Swaps the whole text while keeping the caret and the scroll position as near as possible to
  // where they were, then marks the document unmodified, so that text put in by the engine does
  // not count as the user's edit.
  void replace_text(const std::string& text) noexcept override {
    QPlainTextEdit* edit = widget();
    QTextCursor cursor = edit->textCursor();
    int line = cursor.blockNumber();
    int column = cursor.positionInBlock();
    QScrollBar* bar = edit->verticalScrollBar();
    // The position is kept as a share of the scroll range. With maximum 80, page step 20 and value
    // 40 it is 40 / 100 = 0.4; if the new text has maximum 180, the bar goes to 0.4 * 200 = 80.
    double span = bar->maximum() + bar->pageStep();
    double fraction = span > 0 ? bar->value() / span : 0.0;

    QTextCursor all(edit->document());
    all.select(QTextCursor::Document);
    // One edit block makes the removal and the insertion a single undo step. setPlainText would
    // instead clear the undo history.
    all.beginEditBlock();
    all.removeSelectedText();
    all.insertText(q(text));
    all.endEditBlock();
    // The insertion and this reset can both emit modificationChanged, which build connects to the
    // engine, so _on_modified can run while replace_text is still at work.
    edit->document()->setModified(false);

    QTextDocument* doc = edit->document();
    // The new text may be shorter: line index 9 in a document of 4 blocks becomes index 3.
    QTextBlock block = doc->findBlockByNumber(std::min(line, doc->blockCount() - 1));
    if (block.isValid()) {
      QTextCursor back(block);
      // A block's length counts its separator, so the last caret place in "abc" is 4 - 1 = 3; an
      // old column of 10 ends up there.
      back.setPosition(block.position() + std::min(column, std::max(0, block.length() - 1)));
      edit->setTextCursor(back);
    }
    // Comes after setTextCursor, which may scroll to bring the caret into view and would undo
    // this.
    bar->setValue(static_cast<int>(fraction * (bar->maximum() + bar->pageStep())));
  }

  bool modified() noexcept override { return widget()->document()->isModified(); }
  void set_modified(bool modified) noexcept override { widget()->document()->setModified(modified); }

 private:
  QPlainTextEdit* widget() const {
    if (!edit_) throw std::runtime_error("editor is gone");
    return edit_;
  }
  QPointer<QPlainTextEdit> edit_;
};

// Every key release in the editor counts as a possible edit.
class KeyReleaseFilter : public QObject {
 public:
  KeyReleaseFilter(std::weak_ptr<SharedNoteEngine> engine, QObject* parent) : QObject(parent), engine_(std::move(engine)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyRelease) {
      if (auto engine = engine_.lock()) engine->_on_modified();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::weak_ptr<SharedNoteEngine> engine_;
};

QWidget* padded(QWidget* inner, int left, int top, int right, int bottom, QWidget* parent) {
  auto* wrap = new QWidget(parent);
  auto* layout = new QHBoxLayout(wrap);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  layout->addWidget(inner);
  return wrap;
}

// A missing, empty or invalid value gives the fallback: with "bg" set to "#12" the editor
// background is "#fef3c7".
QString colour_or(const Json& style, const char* key, const char* fallback) {
  std::string value = common::is_empty(common::member(style, key)) ? "" : common::text_of(common::member(style, key));
  // Only a colour Qt understands reaches the style sheet.
  return !value.empty() && QColor::isValidColorName(q(value)) ? q(value) : QString::fromLatin1(fallback);
}

}  // namespace

// The guarded pointers turn null when Qt deletes their widgets, so view calls arriving after the
// container is gone do nothing. On a page without the cloud all but page stay null.
struct SharedNotePanel::Widgets : NoteView {
  QPointer<QWidget> page;
  QPointer<QLabel> status;
  QPointer<QLabel> presence;
  QPointer<QWidget> conflict_wrap;
  QPointer<QFrame> conflict_frame;
  QPointer<QLabel> conflict_label;
  QPointer<QPlainTextEdit> text;
  std::unique_ptr<QtNoteEditor> editor_adapter;

  void set_status(const std::string& value) noexcept override {
    if (status) status->setText(q(value));
  }
  void set_presence(const std::string& value) noexcept override {
    if (presence) presence->setText(q(value));
  }
  void show_conflict(const std::string& label) noexcept override {
    if (!conflict_wrap) return;
    conflict_label->setText(q(label));
    conflict_wrap->show();
  }
  void hide_conflict() noexcept override {
    if (conflict_wrap) conflict_wrap->hide();
  }
  // Gives null once the text widget is gone, although the adapter still exists, so a caller should
  // ask afresh and not keep the pointer.
  NoteEditor* editor() noexcept override { return text && editor_adapter ? editor_adapter.get() : nullptr; }
};

// Hands over to the other constructor with timers made by QtUiTimer. NoteOptions is filled by
// position, so a change in its field order must be matched here.
SharedNotePanel::SharedNotePanel(QWidget* parent, std::filesystem::path app_dir, std::function<Json()> cfg_getter,
                                 RequestFn cloud_request, std::function<std::string()> device_id_getter,
                                 std::function<std::string()> device_name_getter, common::UiCall ui_call,
                                 std::shared_ptr<spdlog::logger> log, std::function<Json()> style_getter)
    : SharedNotePanel(parent,
                      NoteOptions{std::move(app_dir), std::move(cfg_getter), std::move(cloud_request),
                                  std::move(device_id_getter), std::move(device_name_getter), std::move(ui_call),
                                  std::move(log),
                                  [](std::chrono::milliseconds delay, common::UiTask action) {
                                    return std::unique_ptr<UiTimer>(new QtUiTimer(delay, std::move(action)));
                                  },
                                  {}, std::chrono::milliseconds(3000)},
                      std::move(style_getter)) {}

SharedNotePanel::SharedNotePanel(QWidget* parent, NoteOptions options, std::function<Json()> style_getter)
    : parent_(parent), style_getter_(std::move(style_getter)), engine_(SharedNoteEngine::create(std::move(options))) {}

// shutdown runs while the widgets are still attached; the detaching follows. Releasing engine_
// alone would not be enough if something else still held the engine.
SharedNotePanel::~SharedNotePanel() {
  engine_->shutdown();
  engine_->attach(nullptr);
}

void SharedNotePanel::build(QWidget* container) {
  if (widgets_ || container == nullptr) return;
  // Set before the cloud check, so a second call is refused even when the page shows just the
  // notice.
  widgets_ = std::make_shared<Widgets>();
  bool enabled = engine_->configure();
  // A widget can have one layout. A vertical one already there is reused, a missing one is
  // created, and for some other kind outer stays null and the page goes in through the container's
  // own layout.
  auto* outer = qobject_cast<QVBoxLayout*>(container->layout());
  if (outer == nullptr && container->layout() == nullptr) {
    outer = new QVBoxLayout(container);
    outer->setContentsMargins(0, 0, 0, 0);
  }
  auto* page = new QWidget(container);
  page->setObjectName(QStringLiteral("shared_note_page"));
  page->setAttribute(Qt::WA_StyledBackground, true);
  page->setStyleSheet(QStringLiteral("#shared_note_page { background: #f4f7fb; }"));
  if (outer != nullptr) {
    outer->addWidget(page);
  } else {
    container->layout()->addWidget(page);
  }
  widgets_->page = page;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  if (!enabled) {
    auto* label = new QLabel(QStringLiteral("未配置云端，共享文本不可用"), page);
    label->setObjectName(QStringLiteral("note_unavailable"));
    label->setFont(ui::note_font(10));
    label->setStyleSheet(QStringLiteral("background: #f4f7fb; color: #94a3b8;"));
    label->setAlignment(Qt::AlignCenter);
    label->setContentsMargins(0, 40, 0, 40);
    layout->addWidget(label);
    layout->addStretch(1);
    return;
  }

  Json style;
  try {
    if (style_getter_) style = style_getter_();
  } catch (...) {
  }
  if (!style.is_object()) style = Json::object();
  QString bg = colour_or(style, "bg", "#fef3c7");
  QString fg = colour_or(style, "fg", "#1f2937");
  std::string family = common::text_or(common::member(style, "font_family"), ui::kFontFamily);
  std::int64_t size = 14;
  if (!common::is_empty(common::member(style, "font_size"))) {
    size = common::to_whole_number(common::member(style, "font_size")).value_or(14);
  }
  // Kept within range before the narrowing cast to int, and above zero because QFont needs a
  // positive point size: 500 becomes 200 and -3 becomes 1.
  size = std::clamp<std::int64_t>(size, 1, 200);
  bool bold = common::truth(common::member(style, "bold"));

  // Top bar.
  auto* bar = new QFrame(page);
  bar->setObjectName(QStringLiteral("note_top_bar"));
  bar->setStyleSheet(QStringLiteral("#note_top_bar { background: #eaf2fb; }"));
  auto* bar_layout = new QHBoxLayout(bar);
  bar_layout->setContentsMargins(2, 2, 2, 2);
  bar_layout->setSpacing(2);
  auto* status = new QLabel(QStringLiteral("🟢 已连接 · 正在加载…"), bar);
  status->setObjectName(QStringLiteral("note_status"));
  status->setFont(ui::note_font(9, true));
  status->setStyleSheet(QStringLiteral("background: #eaf2fb; color: #0f172a;"));
  status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status->setMinimumWidth(0);
  status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // A long status (an over-long note, a replaced version) wraps rather than running under the
  // buttons of a narrow window.
  status->setWordWrap(true);
  auto* refresh = ui::flat_button(QStringLiteral("刷新"), "#0ea5e9", "white", 9, 10, 3, false, bar);
  auto* history = ui::flat_button(QStringLiteral("历史"), "#e2e8f0", "#334155", 9, 10, 3, false, bar);
  bar_layout->addWidget(status, 1);
  bar_layout->addWidget(refresh);
  bar_layout->addWidget(history);
  layout->addWidget(padded(bar, 10, 10, 10, 4, page));

  // Presence line.
  auto* presence = new QLabel(page);
  presence->setObjectName(QStringLiteral("note_presence"));
  presence->setFont(ui::note_font(8));
  presence->setStyleSheet(QStringLiteral("background: #f4f7fb; color: #2563eb;"));
  presence->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(padded(presence, 14, 0, 14, 2, page));

  // Conflict bar, hidden until a conflict.
  auto* conflict = new QFrame(page);
  conflict->setObjectName(QStringLiteral("note_conflict_bar"));
  conflict->setStyleSheet(QStringLiteral("#note_conflict_bar { background: #fef3c7; }"));
  auto* conflict_layout = new QHBoxLayout(conflict);
  conflict_layout->setContentsMargins(0, 4, 4, 4);
  conflict_layout->setSpacing(6);
  auto* conflict_label = new QLabel(conflict);
  conflict_label->setObjectName(QStringLiteral("note_conflict_label"));
  conflict_label->setFont(ui::note_font(9));
  conflict_label->setStyleSheet(QStringLiteral("background: #fef3c7; color: #92400e;"));
  conflict_label->setContentsMargins(8, 5, 8, 5);
  conflict_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  conflict_label->setWordWrap(true);  // a long device name in a narrow window
  conflict_label->setMinimumWidth(0);
  conflict_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Sized to be hit easily: the user's text depends on these three.
  auto* diff = ui::flat_button(QStringLiteral("查看差异"), "#dbeafe", "#1d4ed8", 9, 12, 5, false, conflict);
  auto* mine = ui::flat_button(QStringLiteral("保留我的"), "#f59e0b", "#111827", 9, 12, 5, true, conflict);
  auto* theirs = ui::flat_button(QStringLiteral("使用云端"), "#e2e8f0", "#334155", 9, 12, 5, false, conflict);
  for (auto* b : {diff, mine, theirs}) b->setMinimumHeight(30);
  conflict_layout->addWidget(conflict_label, 1);
  conflict_layout->addWidget(diff);
  conflict_layout->addWidget(mine);
  conflict_layout->addWidget(theirs);
  auto* conflict_wrap = padded(conflict, 10, 0, 10, 4, page);
  conflict_wrap->hide();
  layout->addWidget(conflict_wrap);

  // Editor area.
  auto* editor_wrap = new QFrame(page);
  editor_wrap->setObjectName(QStringLiteral("note_editor_wrap"));
  auto* editor_layout = new QHBoxLayout(editor_wrap);
  editor_layout->setContentsMargins(0, 0, 0, 0);
  auto* text = new QPlainTextEdit(editor_wrap);
  text->setObjectName(QStringLiteral("note_text"));
  text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text->setUndoRedoEnabled(true);
  text->setCursorWidth(2);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont font(q(family), static_cast<int>(size));
  font.setBold(bold);
  text->setFont(font);
  text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid #cbd5e1; "
                                     "padding: 15px 16px; } QPlainTextEdit:focus { border: 1px solid #0ea5e9; }")
                          .arg(bg, fg));
  editor_layout->addWidget(text);
  layout->addWidget(padded(editor_wrap, 10, 6, 10, 10, page), 1);

  // Footer.
  auto* footer = new QLabel(QStringLiteral("自动保存 · 多人实时同步 · 只保留纯文本"), page);
  footer->setFont(ui::note_font(8));
  footer->setStyleSheet(QStringLiteral("background: #f4f7fb; color: #94a3b8;"));
  footer->setAlignment(Qt::AlignCenter);
  footer->setContentsMargins(0, 0, 0, 7);
  layout->addWidget(footer);

  widgets_->status = status;
  widgets_->presence = presence;
  widgets_->conflict_wrap = conflict_wrap;
  widgets_->conflict_frame = conflict;
  widgets_->conflict_label = conflict_label;
  widgets_->text = text;
  widgets_->editor_adapter = std::make_unique<QtNoteEditor>(text);

  // Weak, so that connections on widgets that outlive the panel do not keep its engine alive.
  std::weak_ptr<SharedNoteEngine> weak = engine_;
  auto on_engine = [weak](auto fn) {
    return [weak, fn] {
      if (auto engine = weak.lock()) fn(*engine);
    };
  };
  QObject::connect(refresh, &QPushButton::clicked, page, on_engine([](SharedNoteEngine& e) { e.refresh(); }));
  QObject::connect(mine, &QPushButton::clicked, page, on_engine([](SharedNoteEngine& e) { e._use_mine(); }));
  QObject::connect(theirs, &QPushButton::clicked, page, on_engine([](SharedNoteEngine& e) { e._use_server(); }));
  // The next two slots use the panel itself, so a live engine is not enough: alive_ expires with
  // the panel, and the lock fails for a page that outlasts it.
  std::weak_ptr<int> alive = alive_;
  QObject::connect(history, &QPushButton::clicked, page, [this, alive] {
    if (alive.lock()) _open_history();
  });
  QObject::connect(diff, &QPushButton::clicked, page, [this, alive] {
    if (alive.lock()) _show_diff();
  });
  // Emitted when the modified flag flips, in either direction, and not for further typing in a
  // document already modified. The key filter below covers that typing.
  QObject::connect(text->document(), &QTextDocument::modificationChanged, page,
                   on_engine([](SharedNoteEngine& e) { e._on_modified(); }));
  text->installEventFilter(new KeyReleaseFilter(weak, text));

  // Attached once the pointers above are filled, because the engine may call the view from here
  // on; the draft comes after, when an editor is there to take it.
  engine_->attach(widgets_);
  engine_->_restore_draft();
}

// Compares a snapshot: both texts are copied now. Gives null before build, on a page without the
// cloud or after the editor is gone. An empty editor name in the state is shown as another device.
QWidget* SharedNotePanel::_show_diff() {
  if (!widgets_ || !widgets_->text) return nullptr;
  QString mine = widgets_->text->toPlainText();
  NoteState s = engine_->state();
  QString who = s.editor.empty() ? QStringLiteral("其他设备") : q(s.editor);
  return ui::open_diff_window(parent_, mine, who, q(s.server_text));
}

void SharedNotePanel::_open_history() {
  if (!engine_->state().enabled) return;
  // The answer may arrive after the panel is destroyed, so the callback checks this token before
  // it touches the panel.
  std::weak_ptr<int> alive = alive_;
  engine_->request_history([this, alive](bool ok, Json answer) {
    if (alive.lock()) _show_history_ui(ok, answer);
  });
}

QWidget* SharedNotePanel::_show_history_ui(bool ok, const Json& answer) {
  // Both the request and the answer's own ok field must be good; a request that went through can
  // still carry a refusal.
  if (!ok || !common::truth(common::member(answer, "ok"))) {
    engine_->_status("🔴 历史记录加载失败");
    return nullptr;
  }
  const Json& items = common::member(answer, "items");
  std::weak_ptr<SharedNoteEngine> weak = engine_;
  // The store named in the answer travels with the chosen revision, so restore_version gets the
  // number together with the store its list came from. The window can outlive the panel, hence the
  // weak engine pointer.
  std::string store = common::text_of(common::member(answer, push_client::protocol::kStore));
  return ui::open_history_window(parent_, items, [weak, store](std::int64_t rev) {
    if (auto engine = weak.lock()) engine->restore_version(rev, store);
  });
}

QLabel* SharedNotePanel::status_var() const { return widgets_ ? widgets_->status.data() : nullptr; }
QLabel* SharedNotePanel::presence_var() const { return widgets_ ? widgets_->presence.data() : nullptr; }
QFrame* SharedNotePanel::conflict_frame() const { return widgets_ ? widgets_->conflict_frame.data() : nullptr; }
QLabel* SharedNotePanel::conflict_label() const { return widgets_ ? widgets_->conflict_label.data() : nullptr; }
QPlainTextEdit* SharedNotePanel::text() const { return widgets_ ? widgets_->text.data() : nullptr; }

QPushButton* SharedNotePanel::button(const char* label) const {
  if (!widgets_ || !widgets_->page) return nullptr;
  // Matched by the exact caption, so renaming a button breaks lookups by its old label. The search
  // covers nested and hidden widgets, the conflict buttons included.
  for (auto* b : widgets_->page->findChildren<QPushButton*>()) {
    if (b->text() == QString::fromUtf8(label)) return b;
  }
  return nullptr;
}

}  // namespace shared_note
