#include "receiver_app.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTabBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <stdexcept>

#include "alert_window.h"
#include "tray_state.h"
#include "window_stack.h"
#include "anchor_features/anchor_features.h"
#include "anchor_features/anchor_widgets.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "common/utf8_path.h"
#include "common/ui_call.h"
#include "config_file.h"
#include "device_claim.h"
#include "main_shell/launcher.h"
#include "note_page.h"
#include "push_client/client.h"
#include "push_client/protocol.h"
#ifdef RECEIVER_REMOTE_PAGE
#include "remote_page.h"
#endif

namespace receiver {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The settings window's own words for the same choices.
const char* policy_name(const std::string& policy) {
  if (policy == "auto") return "自动连接";
  if (policy == "notice") return "只提醒";
  if (policy == "silent") return "静默处理";
  return "";
}

std::string_view display_name(const std::string& mode) {
  if (mode == "fullscreen") return "全屏";
  if (mode == "none") return "不显示";
  return "气泡";  // anything else is shown as a bubble
}

QString delay_name(std::int64_t seconds) { return seconds > 0 ? QStringLiteral("%1 秒").arg(seconds) : QStringLiteral("立即"); }

constexpr const char* kTrayNoticeKey = "tray_close_notice_shown";
// The name this computer is served under for remote viewing (the remote-assistance page's key).
constexpr const char* kMachineNameSetting = "machine_name";

// What the alert channel and the pages are built from, per part: a change of one of them
// rebuilds that part.
struct BuiltFrom {
  common::Json cloud, device_name, machine_name;
  static BuiltFrom of(const common::Json& cfg) {
    // Compared as they are used: an empty text and a missing key are the same setting.
    const auto cloud = push_client::cloud_settings(cfg);
    auto text = [&](const char* key) { return common::trim(common::text_of(common::member(cfg, key))); };
    return {common::Json::array({cloud.servers, cloud.topic, cloud.token, cloud.enabled}), text(kDeviceNameKey),
            text(kMachineNameSetting)};
  }
  common::Json json() const { return common::Json::array({cloud, device_name, machine_name}); }
};
constexpr int kLostNoticeMs = 30'000;

// Runs `fn` each time the watched window becomes active.
class ActivationWatcher : public QObject {
 public:
  ActivationWatcher(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowActivate) fn_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

ReceiverApp::ReceiverApp(std::string app_dir) : app_dir_(std::move(app_dir)) {}

ReceiverApp::~ReceiverApp() = default;

void ReceiverApp::start() {
  auto log = common::logger("receiver");
  auto file = common::path_from_utf8(app_dir_) / kConfigFileName;
  auto loaded = load_config_file(file);
  if (loaded.problem.empty() && loaded.cfg.empty()) {
    log->info("配置文件 {} 不存在或为空，以空配置启动", file.string());
  } else if (!loaded.problem.empty()) {
    if (loaded.set_aside) {
      log->error("配置文件 {} 无法使用（{}），已另存为 {}，以空配置启动", file.string(), loaded.problem,
                 loaded.set_aside->string());
    } else {
      log->error("配置文件 {} 无法使用（{}），且无法另存，以空配置启动", file.string(), loaded.problem);
    }
  }
  cfg_.replace(std::move(loaded.cfg));
  // Two running copies (a copied application folder) never present one device id.
  {
    DeviceIdClaim device = claim_device_id(common::text_of(common::member(cfg_.snapshot(), kDeviceIdKey)), device_claim_folder());
    device_claim_ = std::move(device.claim);
    if (device.changed) {
      cfg_.set(kDeviceIdKey, device.id);
      try {
        main_shell::utils::save_config(cfg_.snapshot());
      } catch (const std::exception& e) {
        log->warn("设备标识无法保存：{}", e.what());
      }
    }
  }

  window_ = std::make_unique<QMainWindow>();
  window_->setWindowTitle(q(main_shell::kAppTitle));
  window_->resize(720, 620);
  auto* quit = window_->menuBar()->addMenu(QStringLiteral("文件"))->addAction(QStringLiteral("退出"));
  quit->setShortcut(QKeySequence::Quit);
  QObject::connect(quit, &QAction::triggered, window_.get(), [this] { this->quit(); });

  tabs_ = new QTabWidget(window_.get());
  auto* central = new QWidget(tabs_);
  auto* layout = new QVBoxLayout(central);
  auto* top = new QHBoxLayout();
  status_ = new QLabel(central);
  status_->setObjectName(QStringLiteral("anchor_status"));
  status_->setWordWrap(true);
  auto* settings_button = new QPushButton(QStringLiteral("设置"), central);
  settings_button->setObjectName(QStringLiteral("open_settings"));
  top->addWidget(status_, 1);
  top->addWidget(settings_button);
  channel_label_ = new QLabel(central);
  channel_label_->setObjectName(QStringLiteral("channel_state"));
  channel_label_->setWordWrap(true);
  policy_table_ = new QTableWidget(0, 4, central);
  policy_table_->setHorizontalHeaderLabels({QStringLiteral("报警类型"), QStringLiteral("远程策略"),
                                            QStringLiteral("显示方式"), QStringLiteral("远程延迟")});
  policy_table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  policy_table_->verticalHeader()->hide();
  policy_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  history_table_ = new QTableWidget(0, 5, central);
  history_table_->setObjectName(QStringLiteral("alert_history"));
  history_table_->setHorizontalHeaderLabels({QStringLiteral("时间"), QStringLiteral("电脑"), QStringLiteral("报警类型"),
                                             QStringLiteral("内容"), QStringLiteral("状态")});
  history_table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  history_table_->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
  history_table_->verticalHeader()->hide();
  history_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  history_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  layout->addLayout(top);
  layout->addWidget(channel_label_);
  alarm_label_ = new QLabel(central);
  alarm_label_->setObjectName(QStringLiteral("alarm_problem"));
  alarm_label_->setWordWrap(true);
  alarm_label_->setStyleSheet(QStringLiteral("color:#b91c1c; font-weight:bold;"));
  alarm_label_->hide();
  layout->addWidget(alarm_label_);
  layout->addWidget(policy_table_, 1);
  layout->addWidget(new QLabel(QStringLiteral("报警记录（最近 %1 条）").arg(AlertHistory::kKept), central));
  layout->addWidget(history_table_, 1);
  tabs_->addTab(central, QStringLiteral("报警"));
  window_->setCentralWidget(tabs_);

  // The alerts of earlier runs; new ones are numbered after them.
  history_ = AlertHistory::load(history_file());
  next_alert_id_.store(history_.next_id());
  refresh_history();

  std::weak_ptr<ReceiverApp> weak_self = weak_from_this();
  alert_windows_ = new AlertWindowQueue(window_.get(), [weak_self](const FullScreenAlert& alert) {
    auto self = weak_self.lock();
    if (!self) return;
    self->_alert_stop().set();
    self->_stop_alarm();
    self->history_.handled(alert.id);
    self->refresh_history();
    if (self->features_) self->features_->mark_handled(alert.machine.toStdString(), alert.id);
  });
  // Bubbles over a full-screen alert, the viewers' banner and the consent question over both.
  new WindowStack(window_.get());

  features_ = std::make_shared<anchor_features::AnchorFeatures>(shared_from_this());
  widgets_ = anchor_features::AnchorWidgets::attach(features_);
  applied_ = BuiltFrom::of(cfg_.snapshot()).json();
  build_note_page();
  build_remote_page();
  alarm_.on_problem = [weak_self](const std::string& problem) {
    auto self = weak_self.lock();
    if (!self) return;
    self->_ui_call([weak_self, problem] {
      if (auto app = weak_self.lock()) app->show_alarm_problem(problem);
    });
  };
  features_->on_bubble_acknowledged = [this](const std::string&, long long alert_id) {
    history_.handled(alert_id);
    refresh_history();
  };
  QObject::connect(settings_button, &QPushButton::clicked, window_.get(), [this] { open_settings(); });
  // The policy table follows saved settings: it is redrawn whenever the main window comes back.
  window_->installEventFilter(new ActivationWatcher(window_.get(), [this] { refresh_policy_table(); }));
  build_tray();
  // Until the feed's first report: a configured program is connecting, not unconfigured.
  auto cloud = anchor_features::cloud_config(cfg_.snapshot());
  show_channel_state({cloud.server.empty() || cloud.topic.empty() || cloud.token.empty() ? FeedState::not_configured
                                                                                          : FeedState::connecting,
                      {}, {}});
  start_alert_feed();
  refresh_policy_table();
  log->info("{} started, anchor features {}", main_shell::kAppTitle, features_->enabled ? "enabled" : "disabled");
}

void ReceiverApp::stop() {
  if (close_to_tray_) close_to_tray_->quitting = true;
  note_page_.reset();  // sends pending note edits, ends its poll
  remote_page_.reset();  // closes the sessions served to viewers
  stopped_.store(true);
  feed_.reset();  // joins the feed thread, the only other user of the features here
  alarm_.stop();
  tray_.reset();
  features_.reset();
  window_.reset();
}

void ReceiverApp::build_note_page() {
  int index = -1;
  bool current = false;
  if (note_page_) {
    QWidget* old = note_page_->page();
    index = tabs_->indexOf(old);
    current = index >= 0 && tabs_->currentIndex() == index;
    note_page_.reset();  // what waits is sent with the settings it was written under
    delete old;
  }
  note_page_ = std::make_unique<NotePage>(shared_from_this(), tabs_);
  if (index >= 0) {
    tabs_->tabBar()->moveTab(tabs_->indexOf(note_page_->page()), index);
    if (current) tabs_->setCurrentIndex(index);
  }
}

void ReceiverApp::build_remote_page() {
#ifdef RECEIVER_REMOTE_PAGE
  int index = -1;
  bool current = false;
  if (remote_page_) {
    QWidget* old = remote_page_->page();
    index = tabs_->indexOf(old);
    current = index >= 0 && tabs_->currentIndex() == index;
    remote_page_.reset();  // the sessions of the old room or name end
    delete old;
  }
  remote_page_ = std::make_shared<RemotePage>(shared_from_this(), tabs_);
  if (index >= 0) {
    tabs_->tabBar()->moveTab(tabs_->indexOf(remote_page_->page()), index);
    if (current) tabs_->setCurrentIndex(index);
  }
#endif
}

void ReceiverApp::apply_saved_settings() {
  if (stopped_.load() || quitting_ || !window_) return;
  const BuiltFrom now = BuiltFrom::of(cfg_.snapshot());
  const common::Json& before = applied_;
  const bool cloud = before.size() != 3 || before[0] != now.cloud;
  const bool device_name = before.size() != 3 || before[1] != now.device_name;
  const bool machine_name = before.size() != 3 || before[2] != now.machine_name;
  applied_ = now.json();
  if (!cloud && !device_name && !machine_name) return;
  auto log = common::logger("receiver");
  log->info("设置已更改（{}{}{}），立即生效", cloud ? "云端 " : "", device_name ? "设备名称 " : "", machine_name ? "本机名称" : "");
  if (cloud && feed_) feed_->settings_changed();
  if (cloud || device_name) build_note_page();
  if (cloud || machine_name) build_remote_page();
}

void ReceiverApp::show_alarm_problem(const std::string& problem) {
  if (!alarm_label_) return;
  alarm_label_->setText(q(problem));
  alarm_label_->setVisible(!problem.empty());
}

void ReceiverApp::refresh_policy_table() {
  policy_table_->setRowCount(0);
  if (!features_->enabled) return;
  for (const auto& type : anchor_features::ALERT_TYPES) {
    auto options = features_->alert_options(type.key);
    int row = policy_table_->rowCount();
    policy_table_->insertRow(row);
    policy_table_->setItem(row, 0, new QTableWidgetItem(q(type.name)));
    policy_table_->setItem(row, 1, new QTableWidgetItem(q(policy_name(options.remote_policy))));
    policy_table_->setItem(row, 2, new QTableWidgetItem(q(display_name(options.display_mode))));
    policy_table_->setItem(row, 3, new QTableWidgetItem(delay_name(options.remote_delay)));
  }
}

void ReceiverApp::refresh_history() {
  show_history(history_table_, history_);
  history_.save(history_file());
}

std::filesystem::path ReceiverApp::history_file() const {
  return common::path_from_utf8(app_dir_) / kHistoryFileName;
}

void ReceiverApp::refresh_status() {
  if (!features_->enabled) {
    status_->setText(QStringLiteral("主播提醒：未启用"));
  } else if (channel_.state == FeedState::not_configured) {
    status_->setText(QStringLiteral("主播提醒：已启用，但还没有配置云端，收不到报警。请点击“设置”，在“云端”中填写。"));
  } else {
    status_->setText(QStringLiteral("主播提醒：已启用"));
  }
}

void ReceiverApp::show_channel_state(const FeedStatus& status) {
  channel_ = status;
  QString text = channel_text(status);
  if (text != channel_label_->text()) common::logger("receiver")->info("主窗口显示 {}", text.toStdString());
  channel_label_->setText(text);
  const char* colour = status.state == FeedState::connected ? "#15803d" : channel_down(status.state) ? "#c2410c" : "#64748b";
  channel_label_->setStyleSheet(QStringLiteral("color:%1; font-weight:bold;").arg(QLatin1String(colour)));
  refresh_status();
  if (tray_) {
    tray_->setIcon(channel_icon(status.state));
    tray_->setToolTip(q(main_shell::kAppTitle) + QStringLiteral("\n") + text);
  }
  // The tray speaks up when the channel is down for more than 30 s, and when it is back.
  channel_notices_->update(status);
}

void ReceiverApp::show_main_window() { bring_back(window_.get()); }

void ReceiverApp::quit() {
  quitting_ = true;
  if (close_to_tray_) close_to_tray_->quitting = true;
  // The note page sends unsent text while the application still runs (stop() ends the rest).
  note_page_.reset();
  // Every event loop ends; no window (a bubble, a dialog) can hold the program open.
  QCoreApplication::exit(0);
}

void ReceiverApp::terminate() {
  quitting_ = true;
  if (close_to_tray_) close_to_tray_->quitting = true;
  // The note writes its draft and starts sending before anything else goes.
  note_page_.reset();
  // Every event loop ends, a modal dialog's own included; no window is asked to close.
  QCoreApplication::exit(0);
}

void ReceiverApp::set_alert_message(std::string message) {
  std::lock_guard lock(alert_message_mutex_);
  alert_message_ = std::move(message);
}

std::string ReceiverApp::_alert_message() const {
  std::lock_guard lock(alert_message_mutex_);
  return alert_message_;
}

void ReceiverApp::_ui_call(common::UiTask task) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) throw std::runtime_error("no UI thread");
  // Tasks belong to this host: once it is gone or stopped they are dropped, and a failing task
  // is logged with its trace instead of ending the application.
  QMetaObject::invokeMethod(
      app,
      [self = weak_from_this(), task = std::move(task)] {
        auto host = self.lock();
        if (host && !host->stopped_.load()) common::run_ui_task(task);
      },
      Qt::QueuedConnection);
}

void ReceiverApp::_show_alert_window(const std::string& machine, int countdown, const std::string& message) {
  FullScreenAlert alert;
  if (!fullscreen_ids_.empty()) {
    alert.id = fullscreen_ids_.front();
    fullscreen_ids_.pop_front();
    for (const auto& entry : history_.entries()) {
      if (entry.id == alert.id) alert.type_name = q(entry.type_name);
    }
  }
  alert.machine = q(machine);
  alert.countdown = countdown;
  alert.message = q(message);
  alert_windows_->show(std::move(alert));
}

void ReceiverApp::_stop_alarm() { alarm_.stop(); }

void ReceiverApp::open_settings() {
  try {
    features_->open_settings();
    // The policy table shows what a saved window changed once the window goes.
    for (QWidget* settings : window_->findChildren<QWidget*>(QStringLiteral("anchor_settings"))) {
      if (settings->property("receiver_watched").toBool()) continue;
      settings->setProperty("receiver_watched", true);
      QObject::connect(settings, &QObject::destroyed, window_.get(), [this] {
        if (stopped_.load()) return;  // not while the main window is torn down
        refresh_policy_table();
        apply_saved_settings();  // saved settings are used at once, by every part
      });
    }
  } catch (...) {
    common::log_current_exception("receiver", "opening the settings window");
  }
}

void ReceiverApp::build_tray() {
  tray_ = std::make_unique<QSystemTrayIcon>(channel_icon(FeedState::not_configured));
  tray_->setToolTip(q(main_shell::kAppTitle));
  auto* menu = new QMenu(window_.get());
  QObject::connect(menu->addAction(QStringLiteral("显示主窗口")), &QAction::triggered, window_.get(), [this] { show_main_window(); });
  QObject::connect(menu->addAction(QStringLiteral("设置")), &QAction::triggered, window_.get(), [this] { open_settings(); });
  QObject::connect(menu->addAction(QStringLiteral("退出")), &QAction::triggered, window_.get(), [this] { quit(); });
  tray_->setContextMenu(menu);
  restore_on_tray_click(tray_.get(), window_.get());
  const bool tray_available = QSystemTrayIcon::isSystemTrayAvailable();
  if (tray_available) tray_->show();

  channel_notices_ = new ChannelNotices(window_.get(), kLostNoticeMs, [this](const QString& title, const QString& text, bool warning) {
    if (tray_) tray_->showMessage(title, text, warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, warning ? 10000 : 8000);
  });

  // Closing the window keeps the program in the tray; the first time says so.
  std::function<void()> first_hidden;
  if (!common::truth(common::member(cfg_.snapshot(), kTrayNoticeKey))) {
    first_hidden = [this] {
      tray_->showMessage(q(main_shell::kAppTitle),
                         QStringLiteral("程序仍在托盘中运行，继续接收报警。单击托盘图标打开主窗口，右键选择“退出”结束程序。"),
                         QSystemTrayIcon::Information, 10000);
      cfg_.set(kTrayNoticeKey, true);
      try {
        main_shell::utils::save_config(cfg_.snapshot());
      } catch (const std::exception& e) {
        common::logger("receiver")->warn("配置保存失败: {}", e.what());
      }
    };
  }
  close_to_tray_ = new CloseToTray(window_.get(), [] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::move(first_hidden));
  if (tray_available) QApplication::setQuitOnLastWindowClosed(false);
}

void ReceiverApp::start_alert_feed() {
  std::weak_ptr<ReceiverApp> weak = weak_from_this();
  feed_ = std::make_unique<AlertFeed>(
      [weak]() -> FeedSettings {
        auto self = weak.lock();
        if (!self) return {};
        const common::Json cfg = self->cfg_.snapshot();
        auto cloud = anchor_features::cloud_config(cfg);
        // The note's servers, in its order: `server`, then `alt_server` of the same rooms.
        auto servers = push_client::cloud_settings(cfg).servers;
        return {servers.front(), cloud.topic, cloud.token, {servers.begin() + 1, servers.end()}};
      },
      [weak](const common::Json& alert) {
        if (auto self = weak.lock()) self->handle_alert(alert);
      });
  feed_->on_state = [weak](const FeedStatus& status) {
    if (auto self = weak.lock()) {
      self->_ui_call([weak, status] {
        if (auto app = weak.lock()) app->show_channel_state(status);
      });
    }
  };
  feed_->start();
}

void ReceiverApp::handle_alert(const common::Json& alert) {
  auto log = common::logger("receiver");
  std::string machine = common::text_or(common::member(alert, "machine"), "");
  std::string message = common::text_or(common::member(alert, "message"), "");
  std::string priority = common::text_or(common::member(alert, "priority"), "normal");
  std::string key = common::text_or(common::member(alert, "alert_key"), "");
  bool offline = common::truth(common::member(alert, "offline"));
  const common::Json& countdown = common::member(alert, "countdown");
  log->info("收到报警 #{}: {} {}", common::text_of(common::member(alert, "id")), machine, key);

  auto features = features_;  // set before the feed starts, cleared only after it stopped
  if (!features || !features->enabled) return;
  set_alert_message(message);
  // Sessions for this machine go to the computer that sent the alert, not to another of its name.
  features->set_machine_id(machine, common::text_or(common::member(alert, push_client::protocol::kMachineId), ""));
  auto options = features->alert_options(std::string_view(key));

  // The history entry, made on the UI thread before the features' own UI work for this alert
  // (UI calls run in order), so a full-screen window finds its entry.
  std::string type_name = "其他弹窗";
  std::string resolved = anchor_features::is_alert_type(key) ? key : std::string(anchor_features::classify_message(message));
  for (const auto& type : anchor_features::ALERT_TYPES) {
    if (type.key == resolved) type_name = type.name;
  }
  std::string shown_as = options.silent ? "none"
                         : common::ascii_lower(options.display_mode) == "fullscreen" ? "fullscreen"
                                                                                       : "bubble";
  // One number for the alert in the history and in the features, so each "知道了" marks its own.
  const long long id = next_alert_id_.fetch_add(1);
  _ui_call([weak = weak_from_this(), machine, type_name, message, shown_as, id] {
    auto self = weak.lock();
    if (!self) return;
    self->history_.add(machine, type_name, message, shown_as, std::chrono::system_clock::now(), id);
    if (shown_as == "fullscreen") self->fullscreen_ids_.push_back(id);
    self->refresh_history();
  });
  if (!options.silent) {
    alert_stop_.clear();
    if (options.sound) alarm_.start();
  }
  features->on_alert(machine, countdown, message, priority, offline, key, id);
}

}  // namespace receiver
