// Alert delivery in the running program: the real push server and the real receiver (launched
// through main_shell on the X display in $DISPLAY). Prints
//  - launcher start to visible main window,
//  - for 100 alerts posted one after the other: time from the start of POST /alert to the
//    receiver's "收到报警 #N" line, written right before it calls on_alert (median, worst),
//  - the receiver's resident memory after 1, 10, 50 and 100 alerts.
//
//   alert_bench [APP_DIR]     (default: the bin/ directory beside this program's directory)

#include <httplib.h>  // before Xlib, whose macros (Success, ...) clash with its names

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.h"
#include "common/lenient.h"
#include "common/process_paths.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAlerts = 100;

struct Child {
  pid_t pid = 0;
  int out_fd = -1;  // the child's standard output and error
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child c;
  int rc = posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  c.out_fd = fds[0];
  return c;
}

// Reads a child's output line by line on a thread; lets others wait for a line with a text.
class LineReader {
 public:
  explicit LineReader(int fd) : thread_([this, fd] { run(fd); }) {}
  ~LineReader() { thread_.join(); }

  struct Line {
    std::string text;
    Clock::time_point read_at;
  };
  // Waits until a line holding `needle` has been read.
  std::optional<Line> wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Line> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& [line, at] : lines_) {
        if (line.find(needle) != std::string::npos) {
          found = Line{line, at};
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

 private:
  void run(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard lock(mutex_);
      while ((nl = pending.find('\n')) != std::string::npos) {
        lines_.emplace_back(pending.substr(0, nl), now);
        pending.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  bool closed_ = false;
  std::thread thread_;
};

bool main_window_visible(Display* display, const std::string& title) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      std::string name(reinterpret_cast<char*>(data), items);
      XFree(data);
      XWindowAttributes attrs;
      if (name == title && XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable) found = true;
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::cerr << "alert_bench: needs an X display (DISPLAY)\n";
    return 2;
  }
  fs::path app_src = argc > 1 ? fs::path(argv[1]) : common::executable_path().parent_path().parent_path() / "bin";
  fs::path work = fs::temp_directory_path() / ("alert-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  fs::copy(app_src, work / "app", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove(work / "app" / "config.json");
  fs::remove_all(work / "app" / "logs");
  std::ofstream(work / "anchor_receiver.marker").close();
  // Bubbles only: no remote views, no alarm sound.
  std::ofstream(work / "app" / "config.json") << R"({"remote_policy": "notice", "alert_sound": false, "speak_alert": false})";

  Child server = spawn({(work / "app" / "push_server").string(), "--listen", "127.0.0.1:0", "--room", "bench:bench-token"});
  LineReader server_out(server.out_fd);
  auto listening = server_out.wait_for("listening on http://", std::chrono::seconds(10));
  if (!listening) {
    std::cerr << "alert_bench: push server did not start\n";
    return 1;
  }
  std::string base = listening->text.substr(listening->text.find("http://"));
  base = base.substr(0, base.find_first_of(" \r\n"));
  int port = std::stoi(base.substr(base.rfind(':') + 1));

  Child configure = spawn({(work / "app" / "main_shell").string(), "--main-shell-worker", "utils", "configure_room", base,
                           "bench", "bench-token", base});
  { LineReader drain(configure.out_fd); }
  int status = 0;
  waitpid(configure.pid, &status, 0);

  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) {
    std::cerr << "alert_bench: cannot open the display\n";
    return 1;
  }
  auto started = Clock::now();
  Child receiver = spawn({(work / "app" / "main_shell").string()});
  LineReader receiver_out(receiver.out_fd);
  while (!main_window_visible(display.get(), "直播接收端")) {
    if (Clock::now() - started > std::chrono::seconds(20)) {
      std::cerr << "alert_bench: the main window did not appear\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double startup_ms = ms(Clock::now() - started);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the feed's first poll is waiting

  httplib::Client client("127.0.0.1", port);
  std::vector<double> delivery;
  std::map<int, long> rss;
  for (int i = 1; i <= kAlerts; ++i) {
    common::Json body = {{"topic", "bench"}, {"token", "bench-token"}, {"machine", "直播机" + std::to_string(i % 3)},
                         {"alert_key", "face_verify"}, {"message", "请完成人脸验证"}, {"countdown", 60}};
    auto posted = Clock::now();
    auto res = client.Post("/alert", common::dump_compact(body), "application/json");
    if (!res || res->status != 200) {
      std::cerr << "alert_bench: POST /alert failed\n";
      return 1;
    }
    auto line = receiver_out.wait_for("收到报警 #" + std::to_string(i) + ":", std::chrono::seconds(10));
    if (!line) {
      std::cerr << "alert_bench: alert " << i << " did not arrive\n";
      return 1;
    }
    delivery.push_back(ms(line->read_at - posted));
    if (i == 1 || i == 10 || i == 50 || i == 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the bubble is built
      rss[i] = rss_kib(receiver.pid);
    }
  }

  std::vector<double> sorted = delivery;
  std::sort(sorted.begin(), sorted.end());
  double median = (sorted[kAlerts / 2 - 1] + sorted[kAlerts / 2]) / 2;
  std::printf("launcher start -> visible main window: %.1f ms\n", startup_ms);
  std::printf("alert delivery (POST /alert -> on_alert in the running receiver), %d alerts: median %.2f ms, worst %.2f ms, best %.2f ms (target: median < 20 ms)\n",
              kAlerts, median, sorted.back(), sorted.front());
  std::printf("receiver resident memory:");
  for (const auto& [n, kib] : rss) std::printf(" after %d: %.1f MiB;", n, kib / 1024.0);
  std::printf("\n");

  kill(receiver.pid, SIGTERM);
  waitpid(receiver.pid, &status, 0);
  kill(server.pid, SIGTERM);
  waitpid(server.pid, &status, 0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
