/*
 * Builds the settings window from a snapshot of the configuration and writes the choices back on
 * saving. The constructor lays out title, scrolling body and footer, then records the form's
 * state, against which Esc later checks for changes. Radio groups, menus and text fields are kept
 * in members that form_state() and save() read by position, so their order must match the order in
 * which build_body() fills them. Saving updates the configuration in memory first, then persists
 * it and closes the window. The connection test works on the typed text without saving it, and
 * returns from its background task through the host's UI call.
 */
#include "settings_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFormLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "anchor_features/anchor_features.h"
#include "anchor_features/settings_model.h"
#include "common/background.h"
#include "common/logging.h"
#include "style.h"

namespace anchor_features::ui {

namespace {

constexpr const char* kPageBackground = "#f4f7fb";

// The label belongs to `parent`, but the caller still has to place it in a layout. The background
// is given explicitly so that it matches the surface the label sits on.
QLabel* label(QWidget* parent, const QString& text, const char* background, const char* colour, int points, bool bold) {
  auto* l = new QLabel(text, parent);
  colours(l, background, colour);
  l->setFont(yahei(points, bold));
  return l;
}

// A widget placed with outer spacing: left, top, right, bottom.
void add_padded(QVBoxLayout* layout, QWidget* widget, int left, int top, int right, int bottom) {
  auto* box = new QHBoxLayout();
  box->setContentsMargins(left, top, right, bottom);
  box->addWidget(widget);
  layout->addLayout(box);
}

// Strips blanks at both ends, so a pasted value with a trailing space is stored and tested without
// it.
std::string trimmed(const QLineEdit* edit) { return edit->text().trimmed().toStdString(); }

}  // namespace

// Takes the frame off the free area, with a floor of 320 each way, and cuts both sizes to what is
// left. With 1366 x 728 free and the default frame of 16 x 40 the room is 1350 x 688, so the size
// becomes 760 x 688 and the minimum 720 x 688. Cutting both to the same room keeps the minimum
// from exceeding the size.
WindowFit fit_settings_window(const QRect& available, const QSize& frame) {
  const QSize room(std::max(available.width() - frame.width(), 320), std::max(available.height() - frame.height(), 320));
  WindowFit fit;
  fit.size = QSize(760, 780).boundedTo(room);
  fit.minimum = QSize(720, 700).boundedTo(room);
  return fit;
}

SettingsWindow::SettingsWindow(std::shared_ptr<main_shell::HostApp> app, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), app_(std::move(app)) {
  setObjectName(QStringLiteral("anchor_settings"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("主播接收端设置"));
  // As designed where it fits; on a small screen (1366 x 768) as large as the free area allows,
  // the body scrolling and the footer with its buttons staying on the screen.
  QScreen* screen = parent != nullptr && parent->screen() != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
  // Without any screen a 1920 x 1080 area is assumed, so the arithmetic below still has something
  // to work with.
  const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  const WindowFit fit = fit_settings_window(available);
  setMinimumSize(fit.minimum);
  resize(fit.size);
  // Centres the window in the free area, whose origin need not be 0,0. The 40 allows for the
  // height of the frame, and the max keeps the top edge from going above the free area when the
  // window fills it.
  move(available.x() + (available.width() - fit.size.width()) / 2, available.y() + std::max(0, (available.height() - fit.size.height() - 40) / 2));
  fill(this, kPageBackground);

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  auto* title = label(this, QStringLiteral("主播接收端设置"), kPageBackground, "#0f172a", 17, true);
  title->setAlignment(Qt::AlignCenter);
  add_padded(page, title, 0, 16, 0, 3);
  auto* subtitle = label(this, QStringLiteral("警报方式、自动远程连接和远程窗口管理"), kPageBackground, "#64748b", 9, false);
  subtitle->setAlignment(Qt::AlignCenter);
  add_padded(page, subtitle, 0, 0, 0, 10);

  // The scrolling area: the body on a canvas with a vertical scroll bar; the body always takes
  // the canvas's width and the scroll range follows the body's height.
  canvas_ = new QScrollArea(this);
  canvas_->setObjectName(QStringLiteral("canvas"));
  canvas_->setFrameShape(QFrame::NoFrame);
  canvas_->setFocusPolicy(Qt::NoFocus);
  canvas_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The bar is always shown, so the body's width does not jump when the content starts or stops
  // fitting.
  canvas_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  canvas_->setWidgetResizable(true);
  canvas_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  fill(canvas_, kPageBackground);
  fill(canvas_->viewport(), kPageBackground);
  QWidget* body = build_body();
  canvas_->setWidget(body);

  // The footer is laid out at the bottom, so it keeps its place when the window shrinks.
  auto* footer = new QWidget(this);
  footer->setObjectName(QStringLiteral("footer"));
  fill(footer, kPageBackground);
  auto* buttons = new QHBoxLayout(footer);
  buttons->setContentsMargins(20, 6, 20, 14);
  buttons->setSpacing(0);
  buttons->addStretch(1);
  auto* save_button = new QPushButton(QStringLiteral("保存设置"), footer);
  save_button->setObjectName(QStringLiteral("save"));
  save_button->setStyleSheet(flat_button_style("#0ea5e9", 18, 7));
  save_button->setFont(yahei(10, true));
  auto* cancel_button = new QPushButton(QStringLiteral("取消"), footer);
  cancel_button->setObjectName(QStringLiteral("cancel"));
  cancel_button->setStyleSheet(flat_button_style("#64748b", 18, 7));
  cancel_button->setFont(yahei(10, false));
  buttons->addWidget(save_button);
  buttons->addSpacing(8);
  buttons->addWidget(cancel_button);
  connect(save_button, &QPushButton::clicked, this, [this] { save(); });
  // Closes without the question that Esc asks when something was changed.
  connect(cancel_button, &QPushButton::clicked, this, [this] { close(); });
  save_button->setToolTip(QStringLiteral("Ctrl+Enter"));
  cancel_button->setToolTip(QStringLiteral("Esc"));

  // Must come after build_body(), since it reaches only the widgets that exist at this moment. A
  // widget added to the body later needs its own call.
  bind_wheel(body);

  auto* area = new QHBoxLayout();
  area->setContentsMargins(20, 0, 20, 4);
  area->addWidget(canvas_);
  // The stretch of 1 gives spare height to the scrolling area, so the footer keeps its own height.
  page->addLayout(area, 1);
  page->addWidget(footer);

  canvas_->verticalScrollBar()->setValue(0);
  // Taken last, when every field holds its initial value; taken earlier, an untouched window would
  // count as changed.
  opened_with_ = form_state();
}

// Flattens the form into one array: the checked id of each radio group (-1 for none), the index of
// each menu, then the six texts. Two states are equal only if every position agrees, so setting a
// menu back to its old option counts as unchanged. The texts are not trimmed here, so an added
// blank counts as a change.
common::Json SettingsWindow::form_state() const {
  common::Json state = common::Json::array();
  for (const QButtonGroup* group : groups_) state.push_back(group->checkedId());
  for (const auto& row : menus_) {
    for (const QComboBox* menu : row) state.push_back(menu != nullptr ? menu->currentIndex() : -1);
  }
  for (const QLineEdit* edit : {server_, alt_server_, topic_, token_, device_name_, machine_name_}) {
    state.push_back(edit != nullptr ? edit->text().toStdString() : std::string());
  }
  return state;
}

bool SettingsWindow::changed() const { return form_state() != opened_with_; }

void SettingsWindow::cancel_with_question() {
  if (!changed()) {
    close();
    return;
  }
  QMessageBox box(QMessageBox::Question, QStringLiteral("主播接收端设置"), QStringLiteral("设置已修改但还没有保存。要保存吗？"),
                  QMessageBox::NoButton, this);
  box.setObjectName(QStringLiteral("unsaved_question"));
  auto* keep = box.addButton(QStringLiteral("保存设置"), QMessageBox::AcceptRole);
  auto* drop = box.addButton(QStringLiteral("不保存"), QMessageBox::DestructiveRole);
  auto* back = box.addButton(QStringLiteral("继续修改"), QMessageBox::RejectRole);
  box.setDefaultButton(keep);
  // Dismissing the question with Esc counts as "继续修改", so no edits are lost by it.
  box.setEscapeButton(back);
  QPointer<SettingsWindow> self = this;
  box.exec();
  if (!self) return;  // the program ended meanwhile
  // For "继续修改" neither branch runs, and the window stays open with its edits.
  if (box.clickedButton() == keep) {
    save();
  } else if (box.clickedButton() == drop) {
    close();
  }
}

// Reads one snapshot for the whole body, so all controls show the same state of the configuration
// even if it changes meanwhile. The body has no parent yet; the scroll area takes ownership when
// the constructor passes it to setWidget().
QWidget* SettingsWindow::build_body() {
  const common::Json cfg = app_->cfg().snapshot();
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("body"));
  fill(body, "#ffffff");
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 18, 24, 18);
  column->setSpacing(0);

  // Adds a heading at the current end of the column, so it has to be called just before the
  // widgets it introduces.
  auto section = [&](const QString& heading) {
    auto* l = label(body, heading, "#ffffff", "#0ea5e9", 10, true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    add_padded(column, l, 0, 10, 0, 4);
  };

  build_cloud(body, column, cfg);

  for (const auto& global : global_sections()) {
    section(q(global.heading));
    auto* group = new QButtonGroup(body);
    group->setObjectName(QStringLiteral("global:") + q(global.key));
    group->setExclusive(true);
    // The stored value and the option it selects are kept apart: the first goes into initial_ for
    // save(), the second only decides which button is checked.
    auto initial = radio_initial(cfg, global.key);
    auto selected = radio_selected(global, initial);
    for (std::size_t i = 0; i < global.options.size(); ++i) {
      auto* radio = new QRadioButton(q(global.options[i].label), body);
      radio->setObjectName(q(global.key) + QStringLiteral(":") + QString::number(i));
      radio->setStyleSheet(QStringLiteral("QRadioButton{background:#ffffff;color:#1f2937;}"
                                          "QRadioButton:hover{background:#ffffff;}"));
      radio->setFont(yahei(10, false));
      // The button's id is its option index, which is what checkedId() returns to form_state() and
      // save().
      group->addButton(radio, static_cast<int>(i));
      // With no matching option no button is checked. checkedId() then stays -1 until the user
      // picks one, and save() passes that on as "nothing selected".
      if (selected && *selected == i) radio->setChecked(true);
      add_padded(column, radio, 12, 0, 12, 0);
    }
    // groups_ and initial_ grow together, since save() pairs them by index.
    groups_.push_back(group);
    initial_.push_back(initial);
  }

  section(QStringLiteral("按警报类型单独设置"));
  auto* note = label(body,
                     QStringLiteral("每行是一类报警，可分别设置显示方式、自动远程、报警声、语音播报和远程延迟；未单独设置时跟随全局。"),
                     "#ffffff", "#64748b", 8, false);
  note->setWordWrap(true);
  note->setFixedWidth(500);  // wraps at 500
  note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  {
    auto* box = new QHBoxLayout();
    box->setContentsMargins(8, 0, 8, 4);
    box->addWidget(note);
    box->addStretch(1);
    column->addLayout(box);
  }

  auto* table = new QWidget(body);
  table->setObjectName(QStringLiteral("type_table"));
  fill(table, "#ffffff");
  auto* grid = new QGridLayout(table);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(2);
  grid->setVerticalSpacing(2);
  const auto& columns = type_columns();
  auto header = [&](const QString& text, int col) {
    auto* h = label(table, text, "#e0f2fe", "#0c4a6e", 8, true);
    h->setContentsMargins(4, 3, 4, 3);
    h->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(h, 0, col);
  };
  header(q(kTypeColumnHeader), 0);
  // Column 0 holds the alert type's name, so option column c sits in grid column c + 1. Row 0 is
  // the header, which shifts the types by one row in the same way.
  for (std::size_t c = 0; c < columns.size(); ++c) header(q(columns[c].header), static_cast<int>(c) + 1);

  for (std::size_t t = 0; t < ALERT_TYPES.size(); ++t) {
    int row = static_cast<int>(t) + 1;
    auto* name = label(table, q(ALERT_TYPES[t].name), "#ffffff", "#0f172a", 8, true);
    name->setContentsMargins(4, 1, 4, 1);
    name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(name, row, 0);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto* menu = new QComboBox(table);
      menu->setObjectName(q(ALERT_TYPES[t].key) + QStringLiteral(":") + q(columns[c].field));
      for (const auto& option : columns[c].options) menu->addItem(q(option.label));
      // Set before the constructor records the form's state, so the initial option is not taken
      // for an edit.
      menu->setCurrentIndex(static_cast<int>(option_initial(cfg, ALERT_TYPES[t].key, columns[c])));
      menu->setFont(yahei(8, false));
      menu->setMinimumContentsLength(7);
      // Sizes the menu by the 7 characters set above and not by its longest option, so a long
      // label does not widen the table.
      menu->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
      menu->setStyleSheet(QStringLiteral("QComboBox{background:#f8fafc;color:#0f172a;border:1px solid #94a3b8;"
                                         "padding:1px 4px;}QComboBox:hover{background:#e0f2fe;}"));
      grid->addWidget(menu, row, static_cast<int>(c) + 1);
      // The first index is the alert type and the second the option column; save() copies the
      // selection into type_selected at the same two indices.
      menus_[t][c] = menu;
    }
  }
  // One name column plus five option columns share the width equally.
  for (int c = 0; c < 6; ++c) grid->setColumnStretch(c, 1);
  {
    auto* box = new QHBoxLayout();
    box->setContentsMargins(4, 4, 4, 4);
    box->addWidget(table);
    column->addLayout(box);
  }
  column->addSpacing(8);
  column->addStretch(1);
  return body;
}

// Fills the column's first section and sets the six text members that form_state(),
// test_connection() and save() read. The server fields, room and token come from the "cloud"
// member; the two names come from the top level of the configuration.
void SettingsWindow::build_cloud(QWidget* body, QVBoxLayout* column, const common::Json& cfg) {
  auto* heading = label(body, QStringLiteral("云端"), "#ffffff", "#0ea5e9", 10, true);
  add_padded(column, heading, 0, 10, 0, 4);
  auto* hint = label(body, QStringLiteral("填写推送服务器、房间和房间令牌后才能收到报警。保存后立即生效：报警通道、共享文本和远程协助都改用新的设置。"), "#ffffff",
                     "#64748b", 8, false);
  hint->setWordWrap(true);
  add_padded(column, hint, 8, 0, 8, 4);

  const common::Json& cloud = common::mapping_member(cfg, "cloud");
  auto* form_box = new QWidget(body);
  form_box->setObjectName(QStringLiteral("cloud"));
  fill(form_box, "#ffffff");
  auto* form = new QFormLayout(form_box);
  form->setContentsMargins(12, 0, 12, 0);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  // Makes one labelled row and returns its edit. A value that text_or() cannot give as text falls
  // back to an empty field, where the placeholder shows.
  auto field = [&](const char* name, const common::Json& value, const QString& label_text, const QString& placeholder) {
    auto* edit = new QLineEdit(q(common::text_or(value, "")), form_box);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(placeholder);
    edit->setFont(yahei(9, false));
    auto* l = label(form_box, label_text, "#ffffff", "#1f2937", 9, false);
    form->addRow(l, edit);
    return edit;
  };
  server_ = field("cloud:server", common::member(cloud, "server"), QStringLiteral("服务器"),
                  QStringLiteral("例如 https://push.example.com（不填用内置地址）"));
  alt_server_ = field("cloud:alt_server", common::member(cloud, "alt_server"), QStringLiteral("备用服务器"), QStringLiteral("可不填"));
  topic_ = field("cloud:topic", common::member(cloud, "topic"), QStringLiteral("房间"), QStringLiteral("room-001"));
  token_ = field("cloud:token", common::member(cloud, "token"), QStringLiteral("房间令牌"), QStringLiteral("向房间管理员索取"));
  // Shows the token as masked characters; text() still returns the real one, so testing and saving
  // are not affected.
  token_->setEchoMode(QLineEdit::Password);
  device_name_ = field("device_name", common::member(cfg, "device_name"), QStringLiteral("设备名称"),
                       QStringLiteral("共享文本里显示的名字，不填用电脑名"));
  machine_name_ = field("machine_name", common::member(cfg, "machine_name"), QStringLiteral("本机名称"),
                        QStringLiteral("别人远程查看本机时用的名字，不填用电脑名"));

  auto* row = new QHBoxLayout();
  auto* test = new QPushButton(QStringLiteral("测试连接"), form_box);
  test->setObjectName(QStringLiteral("test_connection"));
  test->setStyleSheet(flat_button_style("#334155", 12, 4));
  test->setFont(yahei(9, true));
  test_result_ = new QLabel(form_box);
  test_result_->setObjectName(QStringLiteral("test_result"));
  test_result_->setWordWrap(true);
  test_result_->setFont(yahei(9, false));
  row->addWidget(test);
  row->addWidget(test_result_, 1);
  form->addRow(row);
  connect(test, &QPushButton::clicked, this, [this] { test_connection(); });
  column->addWidget(form_box);
}

// Tests what is typed now, saved or not. The text goes through cloud_config() in a temporary
// configuration. The widgets are read here on the UI thread, and the background task gets only
// copies.
void SettingsWindow::test_connection() {
  CloudConfig cloud;
  common::Json cfg = common::Json::object();
  cfg["cloud"] = {{"server", trimmed(server_)}, {"topic", trimmed(topic_)}, {"token", trimmed(token_)}};
  cloud = cloud_config(cfg);
  // Looks at the typed room itself and not at cloud.topic. An empty server is let through, since
  // the field's hint says the built-in address is then used.
  if (trimmed(topic_).empty() || cloud.token.empty()) {
    test_result_->setStyleSheet(QStringLiteral("color:#b91c1c;"));
    test_result_->setText(QStringLiteral("请先填写房间和房间令牌"));
    return;
  }
  std::vector<std::string> servers{cloud.server};
  // The second server is tested only if one is typed; with a single server the result carries no
  // "服务器：" prefix.
  if (!trimmed(alt_server_).empty()) servers.push_back(trimmed(alt_server_));
  test_result_->setStyleSheet(QStringLiteral("color:#64748b;"));
  test_result_->setText(QStringLiteral("正在测试…"));
  // The window may be closed before the answer arrives. The label is therefore held by a QPointer,
  // which is tested inside the UI call, and the host only weakly.
  QPointer<QLabel> result = test_result_;
  std::weak_ptr<main_shell::HostApp> weak = app_;
  common::run_background([weak, result, servers, cloud] {
    std::string text;
    bool all_ok = true;
    // Goes on after a failure, so each server gets its own line. If the first answers and the
    // second does not, both lines appear, in red, because all_ok needs every test to succeed.
    for (std::size_t i = 0; i < servers.size(); ++i) {
      auto [ok, said] = test_cloud_connection(servers[i], cloud.topic, cloud.token);
      all_ok = all_ok && ok;
      if (!text.empty()) text += "\n";
      text += std::string(servers.size() > 1 ? (i == 0 ? "服务器：" : "备用服务器：") : "") + said;
    }
    auto app = weak.lock();
    if (!app) return;
    try {
      app->_ui_call([result, text, all_ok] {
        if (!result) return;
        result->setStyleSheet(all_ok ? QStringLiteral("color:#15803d;") : QStringLiteral("color:#b91c1c;"));
        result->setText(q(text));
      });
    } catch (...) {
    }
  });
}

// Collects all choices from the widgets before touching the configuration, then changes it in a
// single update. The window closes even if persisting fails.
void SettingsWindow::save() {
  SettingsChoice choice;
  for (std::size_t s = 0; s < groups_.size(); ++s) {
    int id = groups_[s]->checkedId();
    // An id of -1 means no button is checked and becomes nullopt, so store_settings() can tell it
    // from option 0.
    choice.global_selected.push_back(id >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(id)) : std::nullopt);
    choice.global_initial.push_back(initial_[s]);
  }
  for (std::size_t t = 0; t < menus_.size(); ++t) {
    for (std::size_t c = 0; c < menus_[t].size(); ++c) {
      // A menu without a selection reports -1, which would turn into a huge index as size_t; it is
      // stored as option 0.
      choice.type_selected[t][c] = static_cast<std::size_t>(std::max(menus_[t][c]->currentIndex(), 0));
    }
  }
  const std::string server = trimmed(server_), alt_server = trimmed(alt_server_), topic = trimmed(topic_),
                    token = trimmed(token_), device_name = trimmed(device_name_),
                    machine_name = trimmed(machine_name_);
  // Writes all six texts, empty ones included, so clearing a field clears the stored value. A
  // missing "cloud", or one that is not an object, is replaced by an empty object; other members
  // of an existing one stay. "enabled" is only ever turned on here: emptying the room or token
  // leaves it as it was.
  app_->cfg().update([&](common::Json& cfg) {
    store_settings(cfg, choice);
    if (!cfg.contains("cloud") || !cfg["cloud"].is_object()) cfg["cloud"] = common::Json::object();
    common::Json& cloud = cfg["cloud"];
    cloud["server"] = server;
    cloud["alt_server"] = alt_server;
    cloud["topic"] = topic;
    cloud["token"] = token;
    // A room filled in is a room to use, for the shared note as for the alerts.
    if (!topic.empty() && !token.empty()) cloud["enabled"] = true;
    cfg["device_name"] = device_name;
    cfg["machine_name"] = machine_name;
  });
  try {
    // Takes a fresh snapshot after the update, so the new values are what gets persisted.
    main_shell::utils::save_config(app_->cfg().snapshot());
  } catch (...) {
    // The values stay in the configuration held in memory.
    common::log_current_exception(common::kAnchorLogger, "保存设置");
  }
  close();
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  // Keys no field took: Esc cancels, Ctrl+Enter saves.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Esc counts only without modifiers. The test for Ctrl below is a bit test, because Enter on the
  // number pad also carries the keypad modifier and would fail a test for equality.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    cancel_with_question();
  } else if (enter && (event->modifiers() & Qt::ControlModifier)) {
    save();
  } else {
    QWidget::keyPressEvent(event);
  }
}

// Positive deltas scroll up. With a viewport 600 high one unit is 60, so a delta of -240 gives 2
// units and moves the bar down by 120, while a delta of 60 gives 0 units and moves nothing.
void SettingsWindow::wheel(int delta) {
  const std::int64_t units = -(delta / 120);  // integer division cuts towards zero
  if (units == 0) return;
  QScrollBar* bar = canvas_->verticalScrollBar();
  // At least 1, so a viewport lower than 10 pixels still scrolls.
  const std::int64_t unit = std::max(1, canvas_->viewport()->height() / 10);
  bar->setValue(static_cast<int>(std::clamp<std::int64_t>(bar->value() + units * unit, bar->minimum(), bar->maximum())));
}

// findChildren() searches the whole tree below the widget, so menus nested in the table are
// reached as well as direct children.
void SettingsWindow::bind_wheel(QWidget* widget) {
  widget->installEventFilter(this);
  for (QWidget* child : widget->findChildren<QWidget*>()) child->installEventFilter(this);
}

// Turns a wheel event over any bound widget into a scroll of the body and stops it there, even if
// it moved too little to scroll. Other events take their normal course.
bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    wheel(static_cast<QWheelEvent*>(event)->angleDelta().y());
    return true;  // an option menu under the mouse keeps its selection
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace anchor_features::ui
