/*
 * Puts the shared-note panel into a tab and connects it to the host through callbacks. The
 * constructor settles the device id, builds the panel and adds the page; after that, tab changes
 * are turned into on_show() and on_hide() calls. shown_ remembers the last state told to the
 * panel.
 */
#include "note_page.h"

#include <QSysInfo>
#include <QTabWidget>
#include <QUuid>
#include <QWidget>

#include "common/logging.h"
#include "common/utf8_path.h"
#include "shared_note/shared_note_panel.h"

namespace receiver {

std::string ensure_device_id(main_shell::HostApp& host) {
  std::string id;
  // Lookup and insertion happen in one update call, so an id that is already present is kept.
  host.cfg().update([&](common::Json& cfg) {
    id = common::text_of(common::member(cfg, kDeviceIdKey));
    if (id.empty()) {
      id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
      cfg[kDeviceIdKey] = id;
    }
  });
  try {
    // Runs also when the id already existed. If saving fails, the id stays in the configuration in
    // memory and is still returned.
    main_shell::utils::save_config(host.cfg().snapshot());
  } catch (const std::exception& e) {
    common::logger("receiver")->warn("设备标识无法保存：{}", e.what());
  }
  return id;
}

NotePage::NotePage(std::shared_ptr<main_shell::HostApp> host, QTabWidget* tabs) : tabs_(tabs) {
  // The panel's callbacks hold only a weak reference, so they do not keep the host alive; once it
  // is gone, they see an empty configuration and drop UI tasks.
  std::weak_ptr<main_shell::HostApp> weak = host;
  std::string device_id = common::text_of(common::member(host->cfg().snapshot(), kDeviceIdKey));
  if (device_id.empty()) device_id = ensure_device_id(*host);
  auto cfg_of = [weak]() -> common::Json {
    auto h = weak.lock();
    return h ? h->cfg().snapshot() : common::Json::object();
  };
  panel_ = std::make_unique<shared_note::SharedNotePanel>(
      host->root(), common::path_from_utf8(host->APP_DIR()), cfg_of, shared_note::RequestFn{}, [device_id] { return device_id; },
      [cfg_of] {
        std::string name = common::text_of(common::member(cfg_of(), kDeviceNameKey));
        // The name is looked up at each call, so a changed setting takes effect; one made of
        // blanks falls back to the host name.
        if (name.find_first_not_of(" \t\r\n") == std::string::npos) name = QSysInfo::machineHostName().toStdString();
        return name;
      },
      [weak](common::UiTask task) {
        if (auto h = weak.lock()) h->_ui_call(std::move(task));
      },
      common::logger("receiver"), [cfg_of] { return common::mapping_member(cfg_of(), kNoteStyleKey); });
  page_ = new QWidget(tabs);
  panel_->build(page_);
  tabs_->addTab(page_, QStringLiteral("共享文本"));
  QObject::connect(tabs_, &QTabWidget::currentChanged, page_, [this](int index) { on_tab_changed(index); });
  // Adding the first tab makes it current before the signal is connected, so the starting state is
  // passed on by hand.
  on_tab_changed(tabs_->currentIndex());
}

NotePage::~NotePage() { shutdown(); }

void NotePage::on_tab_changed(int index) {
  bool show = index >= 0 && tabs_->widget(index) == page_;
  // Switching between two other tabs leaves `show` false both times, and the panel is not told
  // again.
  if (show == shown_) return;
  shown_ = show;
  if (show) {
    panel_->on_show();
  } else {
    panel_->on_hide();
  }
}

void NotePage::shutdown() {
  if (!panel_) return;
  shown_ = false;
  // The panel object is kept, so panel() stays usable; the destructor calls this again after an
  // explicit shutdown.
  panel_->shutdown();
}

}  // namespace receiver
