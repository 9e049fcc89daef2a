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
#include <QTableWidget>
#include <QVBoxLayout>

#include <stdexcept>

#include "alert_window.h"
#include "anchor_features/anchor_features.h"
#include "common/logging.h"
#include "common/utf8_path.h"
#include "common/ui_call.h"
#include "config_file.h"
#include "main_shell/launcher.h"
#include "note_page.h"
#ifdef RECEIVER_REMOTE_PAGE
#include "remote_page.h"
#endif

namespace receiver {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const char* policy_name(const std::string& policy) {
  if (policy == "auto") return "自动远程";
  if (policy == "notice") return "仅提醒";
  if (policy == "silent") return "静默";
  return "";
}

std::string_view display_name(const std::string& mode) {
  if (mode == "fullscreen") return "全屏";
  if (mode == "none") return "不显示";
  return "气泡";  // anything else is shown as a bubble
}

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

  window_ = std::make_unique<QMainWindow>();
  window_->setWindowTitle(q(main_shell::kAppTitle));
  window_->resize(560, 480);
  auto* quit = window_->menuBar()->addMenu(QStringLiteral("文件"))->addAction(QStringLiteral("退出"));
  quit->setShortcut(QKeySequence::Quit);
  QObject::connect(quit, &QAction::triggered, qApp, &QApplication::quit);

  tabs_ = new QTabWidget(window_.get());
  auto* central = new QWidget(tabs_);
  auto* layout = new QVBoxLayout(central);
  auto* top = new QHBoxLayout();
  status_ = new QLabel(central);
  auto* settings_button = new QPushButton(QStringLiteral("设置"), central);
  settings_button->setObjectName(QStringLiteral("open_settings"));
  top->addWidget(status_, 1);
  top->addWidget(settings_button);
  policy_table_ = new QTableWidget(0, 4, central);
  policy_table_->setHorizontalHeaderLabels({QStringLiteral("提醒类型"), QStringLiteral("远程"),
                                            QStringLiteral("显示方式"), QStringLiteral("远程延迟(秒)")});
  policy_table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  policy_table_->verticalHeader()->hide();
  policy_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addLayout(top);
  layout->addWidget(policy_table_);
  tabs_->addTab(central, QStringLiteral("报警"));
  window_->setCentralWidget(tabs_);

  features_ = std::make_shared<anchor_features::AnchorFeatures>(shared_from_this());
  note_page_ = std::make_unique<NotePage>(shared_from_this(), tabs_);
#ifdef RECEIVER_REMOTE_PAGE
  remote_page_ = std::make_shared<RemotePage>(shared_from_this(), tabs_);
#endif
  QObject::connect(settings_button, &QPushButton::clicked, window_.get(), [this] { open_settings(); });
  // The policy table follows saved settings: it is redrawn whenever the main window comes back.
  window_->installEventFilter(new ActivationWatcher(window_.get(), [this] { refresh_policy_table(); }));
  build_tray();
  start_alert_feed();
  status_->setText(features_->enabled ? QStringLiteral("主播提醒：已启用") : QStringLiteral("主播提醒：未启用"));
  refresh_policy_table();
  log->info("{} started, anchor features {}", main_shell::kAppTitle, features_->enabled ? "enabled" : "disabled");
}

void ReceiverApp::stop() {
  note_page_.reset();  // sends pending note edits, ends its poll
  remote_page_.reset();  // closes the sessions served to viewers
  stopped_.store(true);
  feed_.reset();  // joins the feed thread, the only other user of the features here
  alarm_.stop();
  tray_.reset();
  features_.reset();
  window_.reset();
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
    policy_table_->setItem(row, 3, new QTableWidgetItem(QString::number(options.remote_delay)));
  }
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
  std::weak_ptr<ReceiverApp> self = shared_from_this();
  show_alert_window(window_.get(), q(machine), countdown, q(message), [self] {
    if (auto app = self.lock()) {
      app->_alert_stop().set();
      app->_stop_alarm();
    }
  });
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
        if (!stopped_.load()) refresh_policy_table();  // not while the main window is torn down
      });
    }
  } catch (...) {
    common::log_current_exception("receiver", "opening the settings window");
  }
}

void ReceiverApp::build_tray() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor("#0ea5e9"));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 28, 28);
    painter.setPen(Qt::white);
    painter.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 13, QFont::Bold));
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("播"));
  }
  tray_ = std::make_unique<QSystemTrayIcon>(QIcon(pixmap));
  tray_->setToolTip(q(main_shell::kAppTitle));
  auto* menu = new QMenu(window_.get());
  QObject::connect(menu->addAction(QStringLiteral("设置")), &QAction::triggered, window_.get(), [this] { open_settings(); });
  QObject::connect(menu->addAction(QStringLiteral("退出")), &QAction::triggered, qApp, &QApplication::quit);
  tray_->setContextMenu(menu);
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
}

void ReceiverApp::start_alert_feed() {
  std::weak_ptr<ReceiverApp> weak = weak_from_this();
  feed_ = std::make_unique<AlertFeed>(
      [weak]() -> FeedSettings {
        auto self = weak.lock();
        if (!self) return {};
        auto cloud = anchor_features::cloud_config(self->cfg_.snapshot());
        return {cloud.server, cloud.topic, cloud.token};
      },
      [weak](const common::Json& alert) {
        if (auto self = weak.lock()) self->handle_alert(alert);
      });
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
  auto options = features->alert_options(std::string_view(key));
  if (!options.silent) {
    alert_stop_.clear();
    if (options.sound) alarm_.start();
  }
  features->on_alert(machine, countdown, message, priority, offline, key);
}

}  // namespace receiver
