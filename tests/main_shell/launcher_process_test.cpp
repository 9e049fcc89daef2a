// The launcher executable itself, started as its own process in a scratch application directory.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support.h"

// POSIX leaves this declaration to the program; run() walks the array up to its null entry to copy
// the environment for the child.
extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Result {
  // It also stays -1 when the spawn itself fails; a normal exit gives 0 to 255, so -1 never stands
  // for a real exit status.
  int status = -1;  // exit status, -1 when killed by a signal
  std::string stderr_text;
};

// A scratch application directory with a copy of the launcher and no module until add_module puts
// one there. Test modules write their marks beside their own file, so the marks land here too and
// operator/ finds them.
class AppDir {
 public:
  AppDir() { fs::copy_file(LAUNCHER_EXE, dir_ / "main_shell"); }
  // `as` is the name the launcher will look for, so any test module can play `receiver`. copy_file
  // throws when the target exists, so a name can be added only once per directory.
  void add_module(const std::string& test_module, const std::string& as) {
    fs::copy_file(fs::path(TEST_MODULE_DIR) / (test_module + ".so"), dir_ / (as + ".so"));
  }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

  // Runs the launcher without a display, so no dialog can block.
  Result run(std::vector<std::string> args = {}) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // The compared text includes the equals sign, so only variables with exactly these names are
      // dropped and everything else reaches the launcher unchanged.
      if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
          entry.rfind("QT_QPA_PLATFORM=", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    // The launcher's path goes in front because argv[0] is also the file that posix_spawn is told
    // to run.
    args.insert(args.begin(), (dir_ / "main_shell").string());
    auto err_file = dir_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptor 2 is opened on this file. O_TRUNC empties it first, so a second run()
    // in the same directory reads only its own output.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers refer into the strings of `words`, so args and env must stay alive and
    // unchanged until posix_spawn has returned. The null at the end marks where each array stops.
    auto pointers = [](std::vector<std::string>& words) {
      std::vector<char*> out;
      for (auto& w : words) out.push_back(w.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = 0;
    Result result;
    // posix_spawn returns the error number instead of setting errno, which is why rc is what
    // strerror gets.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << std::strerror(rc);
      return result;
    }
    int status = 0;
    // The launcher must have ended before its standard error is read back, or the text could be
    // cut short.
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.stderr_text = test_support::read_file(err_file);
    return result;
  }

 private:
  test_support::TempDir dir_;
};

}  // namespace

// No module is added, so loading fails. Status 0 shows that the failure is told through the text
// and not through the exit status.
TEST(LauncherProcess, MissingModuleEndsNormallyWithTheTrace) {
  AppDir app;
  Result result = app.run();
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.stderr_text.find("未找到 receiver（业务代码缺失），请重新下载完整安装包"), std::string::npos)
      << result.stderr_text;
}

TEST(LauncherProcess, FailingMainEndsNormally) {
  AppDir app;
  app.add_module("t_main_fail", "receiver");
  Result result = app.run();
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.stderr_text.find("运行失败：测试"), std::string::npos) << result.stderr_text;
}

TEST(LauncherProcess, ExitRequestOfTheModulePassesThrough) {
  AppDir app;
  app.add_module("t_exit", "receiver");
  Result result = app.run();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.stderr_text.find("Traceback"), std::string::npos) << result.stderr_text;
}

// t_ok is installed as `receiver` only as a trap: its main would leave main_ran if the launcher
// ran it in worker mode.
TEST(LauncherProcess, WorkerProcessRunsItsTaskAndNeverMain) {
  AppDir app;
  app.add_module("t_ok", "receiver");
  app.add_module("t_worker", "t_worker");
  auto target = app / "out.txt";
  // After the marker come the module and the task; the rest becomes the task's own arguments, so
  // write_file sees the target as argv[0] and the text as argv[1]. It returns 7 when done.
  Result result = app.run({"--main-shell-worker", "t_worker", "write_file", target.string(), "内容"});
  EXPECT_EQ(result.status, 7) << result.stderr_text;
  EXPECT_EQ(test_support::read_file(target), "内容");
  EXPECT_FALSE(fs::exists(app / "main_ran"));
}

// An unknown task, a module name with a path in it and a task that throws all end with 1, while a
// marker with no names after it ends with 2.
TEST(LauncherProcess, WorkerMarkerWithUnknownTaskFails) {
  AppDir app;
  app.add_module("t_ok", "receiver");
  app.add_module("t_worker", "t_worker");
  EXPECT_EQ(app.run({"--main-shell-worker", "t_worker", "no_such_task"}).status, 1);
  EXPECT_EQ(app.run({"--main-shell-worker", "../t_worker", "write_file"}).status, 1);
  EXPECT_EQ(app.run({"--main-shell-worker"}).status, 2);
  Result failing = app.run({"--main-shell-worker", "t_worker", "fail"});
  EXPECT_EQ(failing.status, 1);
  EXPECT_NE(failing.stderr_text.find("工作任务失败"), std::string::npos) << failing.stderr_text;
  EXPECT_FALSE(fs::exists(app / "main_ran"));
}

// t_spawn throws unless its worker ended with 7, and marks main_ran only after that check, so the
// mark also proves the worker's status.
TEST(LauncherProcess, BusinessModuleStartsAWorker) {
  AppDir app;
  app.add_module("t_spawn", "receiver");
  app.add_module("t_worker", "t_worker");
  Result result = app.run();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(test_support::read_file(app / "from_worker"), "工作进程");
  EXPECT_TRUE(fs::exists(app / "main_ran"));
}

TEST(LauncherProcess, WorkerHandlesNeverBlockAndWorkersInheritNoDescriptors) {
  AppDir app;
  app.add_module("t_workers_owned", "receiver");
  app.add_module("t_worker", "t_worker");
  Result result = app.run();
  ASSERT_EQ(result.status, 0) << result.stderr_text;
  // Dropping the handle of a worker that sleeps 5 s returns at once.
  EXPECT_LT(std::stoi(test_support::read_file(app / "drop_ms")), 1000);
  // A hung worker is ended once the wait's time-out has passed, and the handle lets it go.
  auto hung = test_support::read_file(app / "hung_wait");
  // The mark reads like `timed out 203 released`: the first 10 characters are the outcome, and
  // stoi then takes 203 and stops at the space.
  EXPECT_EQ(hung.substr(0, 10), "timed out ") << hung;
  EXPECT_LT(std::stoi(hung.substr(10)), 5000) << hung;
  EXPECT_NE(hung.find("released"), std::string::npos) << hung;
  EXPECT_EQ(test_support::read_file(app / "quick_status"), "3");
  // The file must exist before its content counts: an empty list means no inherited descriptors
  // only if the worker really wrote it.
  ASSERT_TRUE(fs::exists(app / "fds"));
  EXPECT_EQ(test_support::read_file(app / "fds"), "");
}
