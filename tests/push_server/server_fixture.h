#pragma once
// A push server on a loopback port for tests: in-process (`LocalServer`) or as the real program
// in a child process (`ServerProcess`), and a small JSON client for both. Both run on the store
// under test (store_fixture.h).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json_read.h"
#include "common/json_text.h"
#include "push_server/server.h"
#include "store_fixture.h"

extern char** environ;

namespace push_test {

using common::Json;

struct Answer {
  int status = 0;  // 0: no HTTP answer at all
  Json body;
};

class Client {
 public:
  explicit Client(int port) : port_(port) {}

  Answer post(const std::string& path, const Json& body) const { return post_raw(path, common::dump_compact(body)); }

  Answer post_raw(const std::string& path, const std::string& body) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(40, 0);
    return to_answer(cli.Post(path.c_str(), body, "application/json"));
  }

  // `read_timeout_ms` cuts the request from the client side (a network fault mid-poll).
  Answer get(const std::string& path, const httplib::Params& params, int read_timeout_ms = 40000) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(read_timeout_ms / 1000, (read_timeout_ms % 1000) * 1000);
    return to_answer(cli.Get(path.c_str(), params, httplib::Headers{}));
  }

  std::string get_text(const std::string& path_and_query) const {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get(path_and_query.c_str());
    return res ? res->body : std::string();
  }

 private:
  static Answer to_answer(const httplib::Result& res) {
    Answer a;
    if (!res) return a;
    a.status = res->status;
    a.body = common::try_parse_json(res->body).value_or(Json());
    return a;
  }
  int port_;
};

// Options for the store under test: under Redis a data directory stands for its database.
inline push_server::Options on_store_under_test(push_server::Options options) {
  if (store_under_test() == StoreKind::Redis && options.store.empty()) {
    options.store = store_url_for(options.data_dir);
    options.data_dir.clear();
  }
  return options;
}

// The server in this process, on 127.0.0.1 and a free port, with a movable wall clock.
class LocalServer {
 public:
  explicit LocalServer(push_server::Options options = default_options()) {
    options = on_store_under_test(std::move(options));
    options.wall_clock = [this] { return clock_s.load(); };
    server_ = std::make_unique<push_server::Server>(std::move(options));
    port_ = server_->start("127.0.0.1", 0);
  }
  ~LocalServer() { stop(); }
  void stop() {
    if (server_) server_->stop();
  }
  push_server::Server& server() { return *server_; }
  // A new server on the same port, with nothing of the old one's memory (a restart).
  void restart(push_server::Options options = default_options()) {
    server_->stop();
    options = on_store_under_test(std::move(options));
    options.wall_clock = [this] { return clock_s.load(); };
    server_ = std::make_unique<push_server::Server>(std::move(options));
    server_->start("127.0.0.1", port_);
  }

  static push_server::Options default_options() {
    push_server::Options o;
    o.rooms = {{"room-a", "token-a"}, {"room-b", "token-b"}};
    return o;
  }

  int port() const { return port_; }
  Client client() const { return Client(port_); }

  std::atomic<double> clock_s{1'700'000'000.0};

 private:
  std::unique_ptr<push_server::Server> server_;
  int port_ = 0;
};

// Environment entries ("NAME=value") ahead of this process's own, for a child program.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(std::vector<std::string> first) : store_(std::move(first)) {
    for (char** e = environ; *e != nullptr; ++e) store_.emplace_back(*e);
    for (auto& e : store_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> pointers_;
};

// The real push_server program; `kill_hard` ends it with SIGKILL. Its rooms come from `env`
// (PUSH_SERVER_ROOMS) or a --rooms-file among `args`.
class ServerProcess {
 public:
  static constexpr const char* kRooms = "PUSH_SERVER_ROOMS=room-a:token-a";

  ServerProcess(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env = {kRooms}) {
    args = on_store_under_test(std::move(args));
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildEnvironment child_env(std::move(env));
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), child_env.get());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start " + exe);
    }
    // First line: "listening on http://127.0.0.1:PORT".
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    auto colon = line.rfind(':');
    if (line.rfind("listening on", 0) != 0 || colon == std::string::npos) {
      kill_hard();
      throw std::runtime_error("push_server did not start: \"" + line + "\"");
    }
    port_ = std::stoi(line.substr(colon + 1));
  }
  ~ServerProcess() { kill_hard(); }

  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The program's arguments for the store under test: under Redis `--data DIR` becomes the
  // database standing for DIR, and a program given neither gets a database of its own.
  static std::vector<std::string> on_store_under_test(std::vector<std::string> args) {
    if (store_under_test() != StoreKind::Redis) return args;
    for (const auto& a : args) {
      if (a == "--store") return args;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--data") {
        args[i] = "--store";
        args[i + 1] = store_url_for(args[i + 1]);
        return args;
      }
    }
    args.push_back("--store");
    args.push_back(store_url_for({}));
    return args;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  Client client() const { return Client(port_); }

  // Sends SIGTERM and waits up to `limit` for the exit; true when it ended in time (then reaped).
  bool terminate_within(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      usleep(10000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs a program with arguments (no shell) and gives its exit status; output is discarded.
inline int run_program(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ChildEnvironment child_env(std::move(env));
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), child_env.get());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace push_test
