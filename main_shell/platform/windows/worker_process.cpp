/*
 * Starts worker processes and waits for them through a process handle, which WorkerProcess keeps
 * as an integer with 0 for none. Starting builds one command line from the marker, module, task
 * and arguments; waiting or releasing closes the handle and sets it back to 0.
 */
#include <windows.h>
#include <shellapi.h>

#include <stdexcept>
#include <string>

#include "common/process_paths.h"
#include "common/windows_text.h"
#include "main_shell/worker.h"

namespace main_shell {

std::vector<std::string> utf8_arguments(int, const char* const*) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) throw std::runtime_error("cannot read the command line: error " + std::to_string(GetLastError()));
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(common::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

WorkerProcess start_worker(const std::string& module, const std::string& task, const std::vector<std::string>& args) {
  std::wstring exe = common::executable_path().wstring();
  std::wstring line;
  common::append_command_line_argument(line, exe);
  common::append_command_line_argument(line, common::widen(kWorkerMarker));
  common::append_command_line_argument(line, common::widen(module));
  common::append_command_line_argument(line, common::widen(task));
  for (const auto& a : args) common::append_command_line_argument(line, common::widen(a));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command-line buffer, so it gets the string's own storage.
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    throw std::runtime_error("cannot start worker: error " + std::to_string(GetLastError()));
  }
  // Closing the thread handle does not stop the thread; the process handle passes to the
  // WorkerProcess.
  CloseHandle(info.hThread);
  WorkerProcess process;
  process.handle_ = reinterpret_cast<long long>(info.hProcess);
  return process;
}

std::optional<int> WorkerProcess::wait(std::chrono::milliseconds timeout, OnTimeout on_timeout) {
  if (handle_ == 0) return -1;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  // INFINITE is the largest DWORD, 4294967295, so a time-out that long or longer is cut to
  // 4294967294 ms and still ends.
  DWORD ms = timeout.count() >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(timeout.count());
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) {
    // The handle stays open here, so the caller can wait again.
    if (on_timeout == OnTimeout::keep_running) return std::nullopt;
    TerminateProcess(process, 1);
    // TerminateProcess returns before the process has ended; this second wait makes sure it is
    // gone.
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    handle_ = 0;
    return std::nullopt;
  }
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(process, &code);
  CloseHandle(process);
  // A further wait then finds no process and gives -1.
  handle_ = 0;
  return ok ? std::optional<int>(static_cast<int>(code)) : std::optional<int>(-1);
}

void WorkerProcess::release() noexcept {
  // A process handle can be closed at any time; Windows reaps the process by itself.
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = 0;
}

}  // namespace main_shell
