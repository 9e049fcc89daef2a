#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/process_paths.h"
#include "main_shell/worker.h"

extern char** environ;

namespace main_shell {

WorkerProcess start_worker(const std::string& module, const std::string& task, const std::vector<std::string>& args) {
  std::string exe = common::executable_path().string();
  std::vector<std::string> words{exe, kWorkerMarker, module, task};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot start worker: " + std::string(std::strerror(rc)));
  WorkerProcess process;
  process.handle_ = pid;
  return process;
}

int WorkerProcess::wait() {
  if (handle_ == 0) return -1;
  int status = 0;
  pid_t pid = static_cast<pid_t>(handle_);
  handle_ = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace main_shell
