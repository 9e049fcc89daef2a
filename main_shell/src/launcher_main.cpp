// The program entry: the worker start-up hook, then the business module.

#include <QApplication>
#include <QMessageBox>

#include "common/tls_library.h"
#include "main_shell/display.h"
#include "main_shell/launcher.h"
#include "main_shell/worker.h"

namespace main_shell {
namespace {

// Without a usable display the toolkit would abort instead of failing, and on a headless
// platform nobody could dismiss the dialog; in both cases it is skipped.
void show_error_dialog(const std::string& title, const std::string& text) {
  if (!display_usable()) return;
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
  common::init_tls_library();
  if (auto status = main_shell::run_worker_if_requested(argc, argv)) return *status;
  main_shell::main();
  return 0;
}
