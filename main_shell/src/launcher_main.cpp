// The program entry: the worker start-up hook, then the business module.

#include <cstdlib>

#include <QApplication>
#include <QMessageBox>

#include "main_shell/launcher.h"
#include "main_shell/worker.h"

namespace main_shell {
namespace {

// Without a display the toolkit would abort instead of failing, so the dialog is skipped.
bool display_available() {
#if defined(__linux__)
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
#else
  return true;
#endif
}

void show_error_dialog(const std::string& title, const std::string& text) {
  if (!display_available()) return;
  if (QApplication::instance() != nullptr) {
    QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(text));
    return;
  }
  int argc = 1;
  char name[] = "main_shell";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(text));
}

}  // namespace

void main() { run_business_module(_app_dir(), show_error_dialog); }

}  // namespace main_shell

int main(int argc, char** argv) {
  if (auto status = main_shell::run_worker_if_requested(argc, argv)) return *status;
  main_shell::main();
  return 0;
}
