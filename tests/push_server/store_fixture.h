#pragma once
// The store the server suites run on: the embedded one, or with PUSH_TEST_STORE=redis a Redis
// database of a redis-server this test process starts on a free loopback port with its own
// data folder (append-only file on). ctest runs the suites once each way. Every server of a
// test gets a database of its own; a data directory given to a server stands for one database
// (the same directory, the same database), so restarts keep or lose their state as on the
// embedded store.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "test_support.h"

extern char** environ;

namespace push_test {

enum class StoreKind { Embedded, Redis };

inline StoreKind store_under_test() {
  const char* kind = std::getenv("PUSH_TEST_STORE");
  return kind && std::string(kind) == "redis" ? StoreKind::Redis : StoreKind::Embedded;
}

// The path of `name` on the search path; empty when absent.
inline std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

inline bool redis_installed() { return !find_program("redis-server").empty(); }

inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A redis-server of this test, on 127.0.0.1, its data (the append-only file) in a folder of its
// own that outlives stops and starts.
class RedisServer {
 public:
  // `fsync`: when its append-only file reaches the disk ("always": before each answer).
  explicit RedisServer(std::string fsync = "always") : fsync_(std::move(fsync)) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_loopback_port();
      if (start()) return;
    }
    throw std::runtime_error("redis-server did not start");
  }
  ~RedisServer() { kill_hard(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts it (again) on its port; true once it answers.
  bool start() {
    const std::string exe = find_program("redis-server");
    if (exe.empty()) throw std::runtime_error("redis-server is not installed");
    std::vector<std::string> args = {exe,          "--port",        std::to_string(port_), "--bind", "127.0.0.1", "--dir",
                                     dir_.path(),  "--appendonly",  "yes",                  "--appendfsync", fsync_,
                                     "--save",     "",              "--databases",          "4096", "--daemonize", "no"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    // Forked rather than spawned: the child asks to be killed when this process ends, also when
    // it ends without running its destructors (a crash, a sanitizer's halt).
    pid_ = ::fork();
    if (pid_ < 0) {
      pid_ = -1;
      return false;
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDOUT_FILENO);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (ping()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_hard();
    return false;
  }

  // SIGTERM: it writes what it holds and ends.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool ping() const {
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, timeval{0, 200000});
    bool ok = false;
    if (c && !c->err) {
      redisSetTimeout(c, timeval{1, 0});
      auto* reply = static_cast<redisReply*>(redisCommand(c, "PING"));
      ok = reply && reply->type == REDIS_REPLY_STATUS;
      if (reply) freeReplyObject(reply);
    }
    if (c) redisFree(c);
    return ok;
  }

  int port() const { return port_; }
  std::string url(int db) const { return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db); }

 private:
  const std::string fsync_;
  test_support::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The redis-server of this test process, started at the first use.
inline RedisServer& shared_redis() {
  static std::mutex mutex;
  static std::unique_ptr<RedisServer> server;
  std::lock_guard lock(mutex);
  // The suites' databases need not survive a crash of redis-server itself.
  if (!server) server = std::make_unique<RedisServer>("everysec");
  return *server;
}

// A database no server of this process used yet; the same one for the same data directory.
inline int store_database(const std::filesystem::path& data_dir = {}) {
  static std::mutex mutex;
  static int next = 1;
  static std::map<std::string, int> of_dir;
  std::lock_guard lock(mutex);
  if (data_dir.empty()) return next++;
  auto [it, added] = of_dir.emplace(data_dir.string(), next);
  if (added) ++next;
  return it->second;
}

// The store URL standing for `data_dir` (empty: a new database) under the store being tested;
// empty under the embedded store.
inline std::string store_url_for(const std::filesystem::path& data_dir) {
  if (store_under_test() != StoreKind::Redis) return {};
  return shared_redis().url(store_database(data_dir));
}

// Every text the database standing for `data_dir` holds (strings, hash fields and values, list
// items), for looking for what must not be stored.
inline std::string redis_stored_text(const std::filesystem::path& data_dir) {
  redisContext* c = redisConnect("127.0.0.1", shared_redis().port());
  std::string all;
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), nullptr));
  };
  auto add = [&](redisReply* r) {
    if (!r) return;
    if (r->type == REDIS_REPLY_STRING) all.append(r->str, r->len).push_back('\n');
    for (std::size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) {
      if (r->element[i]->type == REDIS_REPLY_STRING) all.append(r->element[i]->str, r->element[i]->len).push_back('\n');
    }
    freeReplyObject(r);
  };
  freeReplyObject(run({"SELECT", std::to_string(store_database(data_dir))}));
  redisReply* keys = run({"KEYS", "*"});
  for (std::size_t i = 0; keys && i < keys->elements; ++i) {
    const std::string key(keys->element[i]->str, keys->element[i]->len);
    redisReply* type = run({"TYPE", key});
    const std::string t = type && type->str ? type->str : "";
    if (type) freeReplyObject(type);
    if (t == "string") add(run({"GET", key}));
    if (t == "hash") add(run({"HGETALL", key}));
    if (t == "list") add(run({"LRANGE", key, "0", "-1"}));
  }
  if (keys) freeReplyObject(keys);
  redisFree(c);
  return all;
}

}  // namespace push_test

// In a test body: skips the test unless the suites run on the embedded store (what it checks,
// files of a data directory, exists on that store alone).
#define SKIP_UNLESS_EMBEDDED_STORE()                                                       \
  do {                                                                                     \
    if (push_test::store_under_test() != push_test::StoreKind::Embedded)                   \
      GTEST_SKIP() << "checks the files of the embedded store's data directory";           \
  } while (false)

// In a test body: skips the test unless the suites run on the Redis store.
#define SKIP_UNLESS_REDIS_STORE()                                                          \
  do {                                                                                     \
    if (push_test::store_under_test() != push_test::StoreKind::Redis)                      \
      GTEST_SKIP() << "runs in the Redis store's pass (PUSH_TEST_STORE=redis)";            \
    if (!push_test::redis_installed()) GTEST_SKIP() << "redis-server is not installed";    \
  } while (false)
