#pragma once
// Running real note clients against the real push server: the server as a child process (so it
// can be killed with SIGKILL and started again on its data directory), a UI thread per client,
// and a client = engine + fake widgets on that thread. Shared by the two-client tests and the
// propagation benchmark.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "note_fakes.h"
#include "shared_note/cloud_request.h"
#include "shared_note/note_engine.h"

extern char** environ;

namespace note_test {

// PUSH_SERVER_ROOMS=room1:tok build/bin/push_server --listen 127.0.0.1:PORT [--data DIR]
class PushServerProcess {
 public:
  PushServerProcess(std::string binary, std::filesystem::path data_dir, int port = 0)
      : binary_(std::move(binary)), data_dir_(std::move(data_dir)) {
    start(port);
  }
  ~PushServerProcess() { kill_hard(); }
  PushServerProcess(const PushServerProcess&) = delete;
  PushServerProcess& operator=(const PushServerProcess&) = delete;

  void start(int port) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {binary_, "--listen", listen};
    if (!data_dir_.empty()) {
      args.push_back("--data");
      args.push_back(data_dir_.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = {"PUSH_SERVER_ROOMS=room1:tok"};
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + binary_);
    }
    // "listening on http://HOST:PORT"
    std::string out;
    char c;
    while (::read(fds[0], &c, 1) == 1) {
      if (c == '\n') {
        if (out.rfind("listening on ", 0) == 0) break;
        out.clear();
      } else {
        out += c;
      }
    }
    ::close(fds[0]);
    auto colon = out.rfind(':');
    if (out.rfind("listening on ", 0) != 0 || colon == std::string::npos) throw std::runtime_error("no address");
    base_ = out.substr(std::string("listening on ").size());
    port_ = std::stoi(out.substr(colon + 1));
  }
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  void restart() {
    kill_hard();
    // The port may take a moment to be free again.
    for (int i = 0;; ++i) {
      try {
        start(port_);
        return;
      } catch (...) {
        kill_hard();
        if (i > 50) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  const std::string& base() const { return base_; }
  pid_t pid() const { return pid_; }

 private:
  std::string binary_;
  std::filesystem::path data_dir_;
  pid_t pid_ = -1;
  std::string base_;
  int port_ = 0;
};

// A thread that runs posted tasks one after another, as a UI thread does.
class UiThread {
 public:
  UiThread() : thread_([this] { run(); }) {}
  ~UiThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(common::UiTask task) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Runs `fn` on the thread and gives its result.
  template <class Fn>
  auto call(Fn fn) -> decltype(fn()) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

 private:
  void run() {
    for (;;) {
      common::UiTask task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      common::run_ui_task(task);
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<common::UiTask> tasks_;
  bool done_ = false;
  std::thread thread_;
};

// One device: an engine with fake widgets, driven on its own UI thread.
class Client {
 public:
  // `wrap`, when given, wraps the built-in request function (to slow it down or count requests).
  using Wrap = std::function<shared_note::RequestFn(shared_note::RequestFn)>;
  Client(const std::string& server, std::filesystem::path app_dir, const std::string& id, const std::string& name,
         Wrap wrap = {})
      : ui_(std::make_shared<UiThread>()), view_(std::make_shared<FakeView>()) {
    shared_note::NoteOptions o;
    o.app_dir = std::move(app_dir);
    Json cfg = {{"cloud", {{"enabled", true}, {"server", server}, {"topic", "room1"}, {"token", "tok"}}}};
    o.cfg_getter = [cfg] { return cfg; };
    if (wrap) o.cloud_request = wrap(shared_note::_direct_cloud_request(cfg));
    o.device_id_getter = [id] { return id; };
    o.device_name_getter = [name] { return name; };
    std::weak_ptr<UiThread> weak_ui = ui_;
    o.ui_call = [weak_ui](common::UiTask task) {
      if (auto ui = weak_ui.lock()) ui->post(std::move(task));
    };
    o.poll_retry_delay = std::chrono::milliseconds(200);
    engine_ = ui_->call([&] {
      auto e = shared_note::SharedNoteEngine::create(o);
      e->configure();
      e->attach(view_);
      e->_restore_draft();
      e->on_show();
      return e;
    });
  }
  ~Client() {
    ui_->call([&] {
      engine_->shutdown();
      return 0;
    });
    engine_.reset();
  }
  // The user replaces the whole text (as a paste would) and the editor reports the change.
  void edit(const std::string& text) {
    ui_->call([&] {
      view_->ed.content = text;
      view_->ed.modified_flag = true;
      engine_->_on_modified();
      return 0;
    });
  }
  std::string text() {
    return ui_->call([&] { return view_->ed.content; });
  }
  std::string status() {
    return ui_->call([&] { return view_->status; });
  }
  // Whether `text` was shown at some time (a later status may already have replaced it).
  bool was_shown(const std::string& text) {
    return ui_->call([&] { return std::find(view_->statuses.begin(), view_->statuses.end(), text) != view_->statuses.end(); });
  }
  std::string on_bar_label() {
    return ui_->call([&] { return view_->conflict_label; });
  }
  bool conflict_shown() {
    return ui_->call([&] { return view_->conflict_shown; });
  }
  shared_note::NoteState state() {
    return ui_->call([&] { return engine_->state(); });
  }
  // `fn` runs on the UI thread whenever the engine replaces the editor content.
  void on_replace(std::function<void(const std::string&)> fn) {
    ui_->call([&] {
      view_->ed.on_replace = std::move(fn);
      return 0;
    });
  }
  void flush() {
    ui_->call([&] {
      engine_->flush();
      return 0;
    });
  }
  void use_server() {
    ui_->call([&] {
      engine_->_use_server();
      return 0;
    });
  }
  void use_mine() {
    ui_->call([&] {
      engine_->_use_mine();
      return 0;
    });
  }

 private:
  std::shared_ptr<UiThread> ui_;
  std::shared_ptr<FakeView> view_;
  std::shared_ptr<shared_note::SharedNoteEngine> engine_;
};

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace note_test
