#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/process_paths.h"
#include "main_shell/worker.h"

extern char** environ;

namespace main_shell {

std::vector<std::string> utf8_arguments(int argc, const char* const* argv) { return {argv, argv + argc}; }
namespace {

// Gives the exit status once the process has ended, else no value; -1 for a signal.
std::optional<int> try_reap(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return -1;  // not our child any more (already reaped): nothing to wait for
  }
}

class SpawnActions {
 public:
  SpawnActions() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) throw std::runtime_error(std::strerror(rc));
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

WorkerProcess start_worker(const std::string& module, const std::string& task, const std::vector<std::string>& args) {
  std::string exe = common::executable_path().string();
  std::vector<std::string> words{exe, kWorkerMarker, module, task};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // Only standard input, output and error reach the worker: log files, sockets and anything a
  // library opened without close-on-exec stay with this process.
  SpawnActions actions;
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
    throw std::runtime_error("cannot start worker: " + std::string(std::strerror(rc)));
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot start worker: " + std::string(std::strerror(rc)));
  WorkerProcess process;
  process.handle_ = pid;
  return process;
}

std::optional<int> WorkerProcess::wait(std::chrono::milliseconds timeout, OnTimeout on_timeout) {
  if (handle_ == 0) return -1;
  auto pid = static_cast<pid_t>(handle_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = try_reap(pid, false)) {
      handle_ = 0;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (on_timeout == OnTimeout::end_worker) {
    ::kill(pid, SIGKILL);
    try_reap(pid, true);
    handle_ = 0;
  }
  return std::nullopt;
}

void WorkerProcess::release() noexcept {
  if (handle_ == 0) return;
  auto pid = static_cast<pid_t>(handle_);
  handle_ = 0;
  if (try_reap(pid, false)) return;
  try {
    // A reaper that owns nothing but the process id, so it may outlive everything else.
    std::thread([pid] { try_reap(pid, true); }).detach();
  } catch (...) {
    // No thread to be had: the ended worker stays a zombie until this process ends.
  }
}

}  // namespace main_shell
