// The program entry: the worker start-up hook, then the business module.

#if defined(MAIN_SHELL_NATIVE_DIALOG)
#include <windows.h>

#include "common/windows_text.h"
#else
#include <QApplication>
#include <QMessageBox>
#endif

#include <chrono>
#include <vector>

#include "common/background.h"
#include "common/logging.h"
#include "common/tls_library.h"
#include "common/utf8_path.h"
#include "main_shell/display.h"
#include "main_shell/launcher.h"
#include "main_shell/worker.h"

namespace main_shell {
namespace {

#if defined(MAIN_SHELL_NATIVE_DIALOG)

void show_error_dialog(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, common::widen(text).c_str(), common::widen(title).c_str(), MB_OK | MB_ICONERROR);
}

#else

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

#endif

}  // namespace

void main() { run_business_module(common::path_from_utf8(_app_dir()), show_error_dialog); }

}  // namespace main_shell

int main(int argc, char** argv) {
  common::init_tls_library();
  // The arguments as UTF-8 (on Windows from the wide command line, not the code page).
  std::vector<std::string> args = main_shell::utf8_arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const auto& a : args) pointers.push_back(a.c_str());
  pointers.push_back(nullptr);
  auto status = main_shell::run_worker_if_requested(static_cast<int>(args.size()), pointers.data());
  if (!status) main_shell::main();
  // Every thread of ours ends here, before `main` returns: on Windows the threads are already
  // gone when libraries tear down, and joining one there never returns.
  common::stop_background_work(std::chrono::seconds(5));
  common::shutdown_logging();
  return status.value_or(0);
}
