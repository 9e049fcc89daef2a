#pragma once
// Worker processes: the launcher executable started again with a worker marker runs one
// exported task of a module and ends, before the business module's `main` could run.
//
// A task is exported with `MAIN_SHELL_WORKER_TASK(name, fn)` (module_abi.h), which guards it
// so no exception crosses the module boundary; it receives the arguments given to
// `start_worker` and returns the exit status.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace main_shell {

inline constexpr const char* kWorkerMarker = "--main-shell-worker";

// The start-up hook. When the command line carries the worker marker
// (`<exe> --main-shell-worker <module> <task> [args...]`), runs that task with the application
// directory on the module search path and gives its exit status; otherwise gives no value.
std::optional<int> run_worker_if_requested(int argc, const char* const* argv);

// The program's arguments as UTF-8, the program itself first. On Windows they come from the
// wide command line (`argv` is in the ANSI code page there and loses what it cannot show);
// elsewhere they are `argv` as given.
std::vector<std::string> utf8_arguments(int argc, const char* const* argv);

class WorkerProcess {
 public:
  WorkerProcess() = default;
  ~WorkerProcess();
  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool owns_process() const { return handle_ != 0; }

  enum class OnTimeout { keep_running, end_worker };
  // Waits up to `timeout` for the worker to end and gives its exit status (-1 when it died from
  // a signal). On time-out gives no value; with `end_worker` the worker is then killed and
  // reaped, and the handle lets it go either way only once it has been reaped.
  std::optional<int> wait(std::chrono::milliseconds timeout, OnTimeout on_timeout = OnTimeout::keep_running);

 private:
  friend WorkerProcess start_worker(const std::string&, const std::string&, const std::vector<std::string>&);
  // Lets the process go without blocking: it is reaped in the background when it ends.
  void release() noexcept;
  long long handle_ = 0;
};

// Starts the running executable as a worker for `module`'s task `task`. Throws
// std::runtime_error when the process cannot be started. The worker inherits only standard
// input, output and error. Dropping a handle never blocks: a worker not waited for is reaped
// in the background when it ends.
WorkerProcess start_worker(const std::string& module, const std::string& task, const std::vector<std::string>& args);

}  // namespace main_shell
