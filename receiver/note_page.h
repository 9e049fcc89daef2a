#pragma once
// The "共享文本" page of the main window: one shared-note panel for the room of the cloud
// settings. The page polls while its tab is the current one; `shutdown` (also run by the
// destructor) sends pending edits and stops the poll.
//
// Threads: UI thread only. Ownership: the page's widgets belong to the tab widget; this object
// owns the panel and must go before the host does.

#include <memory>

#include "main_shell/host.h"

class QTabWidget;
class QWidget;

namespace shared_note {
class SharedNotePanel;
}

namespace receiver {

// Configuration keys of this device's identity in the room.
inline constexpr const char* kDeviceIdKey = "device_id";
inline constexpr const char* kDeviceNameKey = "device_name";
inline constexpr const char* kNoteStyleKey = "note_style";

class NotePage {
 public:
  // `host` must outlive this object. Adds the tab to `tabs`.
  NotePage(std::shared_ptr<main_shell::HostApp> host, QTabWidget* tabs);
  ~NotePage();
  NotePage(const NotePage&) = delete;
  NotePage& operator=(const NotePage&) = delete;

  void shutdown();
  shared_note::SharedNotePanel& panel() { return *panel_; }
  QWidget* page() const { return page_; }

 private:
  void on_tab_changed(int index);

  QTabWidget* tabs_;
  QWidget* page_ = nullptr;
  std::unique_ptr<shared_note::SharedNotePanel> panel_;
  bool shown_ = false;
};

// This device's id in the configuration, made (and saved through `utils`) on first use.
std::string ensure_device_id(main_shell::HostApp& host);

}  // namespace receiver
