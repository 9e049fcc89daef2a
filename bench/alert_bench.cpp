// Alerts in the running program: the real push server and the real receiver (launched through
// main_shell on the X display in $DISPLAY, no window manager needed). Prints
//  - start of the program to a visible main window over several starts (median), and the idle
//    receiver's resident memory and threads a few seconds after each start;
//  - for 1,000 alerts posted one after the other (the bubble of each replaces the last, the
//    history fills at 200 and stays there):
//      * time from the start of POST /alert to the receiver's "收到报警 #N" line, written right
//        before it hands the alert on (median, worst),
//      * time from the start of POST /alert to the X MapNotify of the alert's bubble window
//        (a 430x210 top-level window of the receiver), seen by this program's own X connection,
//      * the receiver's resident memory after 1, 100, 200, 400, 600, 800 and 1,000 alerts;
//  - the alert feed's reconnect time after the push server is stopped and started again on
//    its data and port (server printing "listening on" to the receiver's "报警通道已重新连接"),
//    for several outage lengths, and whether an alert posted after each return arrives.
// Every wait has a time-out; whatever happens, the run ends with the summary of what was
// measured (an overall time-out prints what there is and stops the programs).
//
//   alert_bench [APP_DIR] [ALERTS]   (default: the bin/ directory beside this program's
//                                     directory, 1000 alerts)

#include <httplib.h>  // before Xlib, whose macros (Success, ...) clash with its names

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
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
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/lenient.h"
#include "common/process_paths.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kStarts = 5;
constexpr int kBubbleWidth = 430;  // the bubble's fixed size
constexpr int kBubbleHeight = 210;
constexpr std::chrono::seconds kOverallLimit{900};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The figures measured so far; printed at the end, or by the overall time-out.
class Summary {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
  }
  void print(const char* heading) {
    std::lock_guard lock(mutex_);
    std::printf("\n%s\n", heading);
    for (const auto& line : lines_) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string format(const char* fmt, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

// Child programs, stopped at the end or by the overall time-out.
std::mutex g_children_mutex;
std::set<pid_t> g_children;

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
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  c.out_fd = fds[0];
  std::lock_guard lock(g_children_mutex);
  g_children.insert(c.pid);
  return c;
}

// Stops a child: SIGTERM, then SIGKILL when it is still there after `grace`. Returns its status.
int stop_child(pid_t pid, std::chrono::milliseconds grace = 5000ms) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  auto until = Clock::now() + grace;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) break;
    if (Clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(g_children_mutex);
  g_children.erase(pid);
  return status;
}

// Reads a child's output line by line on a thread; lets others wait for a line with a text.
// The thread ends when it is destroyed even if a grandchild still holds the pipe open.
class LineReader {
 public:
  explicit LineReader(int fd) : thread_([this, fd] { run(fd); }) {}
  ~LineReader() {
    done_.store(true);
    thread_.join();
  }

  struct Line {
    std::string text;
    Clock::time_point read_at;
  };
  // Waits until a line holding `needle` read at or after `since` is there.
  std::optional<Line> wait_for(const std::string& needle, std::chrono::milliseconds timeout,
                               Clock::time_point since = Clock::time_point{}) {
    std::unique_lock lock(mutex_);
    std::optional<Line> found;
    std::size_t checked = 0;
    cv_.wait_for(lock, timeout, [&] {
      for (; checked < lines_.size(); ++checked) {
        const auto& [line, at] = lines_[checked];
        if (at >= since && line.find(needle) != std::string::npos) {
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
    while (!done_.load()) {
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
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
  std::atomic<bool> done_{false};
  std::thread thread_;
};

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // a window may go before it is asked about

// This program's own X connection: the main window's visibility, and the map events of the
// receiver's top-level windows.
class XWatch {
 public:
  XWatch() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("cannot open the display");
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~XWatch() { XCloseDisplay(display_); }
  XWatch(const XWatch&) = delete;
  XWatch& operator=(const XWatch&) = delete;

  bool main_window_visible(const std::string& title) {
    Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr) {
        std::string name(reinterpret_cast<char*>(data), items);
        XFree(data);
        XWindowAttributes attrs;
        if (name == title && XGetWindowAttributes(display_, children[i], &attrs) && attrs.map_state == IsViewable) {
          found = true;
        }
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Forgets the events received so far.
  void drain() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  // Waits for a window of the bubble's size to be mapped; returns when that was seen.
  std::optional<Clock::time_point> wait_bubble_mapped(std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        auto seen = Clock::now();
        if (event.type != MapNotify) continue;
        XWindowAttributes attrs;
        if (XGetWindowAttributes(display_, event.xmap.window, &attrs) && attrs.width == kBubbleWidth &&
            attrs.height == kBubbleHeight) {
          return seen;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

 private:
  Display* display_;
};

struct ProcessFigures {
  long rss_kib = -1;
  long threads = -1;
};

ProcessFigures process_figures(pid_t pid) {
  ProcessFigures figures;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) figures.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) figures.threads = std::stol(line.substr(8));
  }
  return figures;
}

struct Stats {
  double median = 0, worst = 0, best = 0;
  std::size_t count = 0;
};

Stats stats_of(std::vector<double> values) {
  Stats s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.worst = values.back();
  s.best = values.front();
  return s;
}

// The push server on its data directory; started again on the same port after a stop.
class PushServer {
 public:
  PushServer(fs::path exe, fs::path data) : exe_(std::move(exe)), data_(std::move(data)) {}
  ~PushServer() { stop(); }

  // Returns when it printed its address (read at `listening_at`), or nullopt after 10 s.
  std::optional<Clock::time_point> start(int port) {
    child_ = spawn({exe_.string(), "--listen", "127.0.0.1:" + std::to_string(port), "--data", data_.string()},
                   {"PUSH_SERVER_ROOMS=bench:bench-token"});
    out_ = std::make_unique<LineReader>(child_.out_fd);
    auto listening = out_->wait_for("listening on http://", 10s);
    if (!listening) return std::nullopt;
    std::string text = listening->text.substr(listening->text.find("http://"));
    base_ = text.substr(0, text.find_first_of(" \r\n"));
    port_ = std::stoi(base_.substr(base_.rfind(':') + 1));
    return listening->read_at;
  }
  void stop() {
    if (child_.pid > 0) stop_child(child_.pid);
    child_ = {};
    out_.reset();
  }
  const std::string& base() const { return base_; }
  int port() const { return port_; }

 private:
  fs::path exe_, data_;
  Child child_;
  std::unique_ptr<LineReader> out_;
  std::string base_;
  int port_ = 0;
};

// Posts an alert; gives the id the server gave it.
std::optional<long long> post_alert(int port, int n) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  client.set_write_timeout(5);
  common::Json body = {{"topic", "bench"},           {"token", "bench-token"},
                       {"machine", "直播机" + std::to_string(n % 3)}, {"alert_key", "face_verify"},
                       {"message", "请完成人脸验证 #" + std::to_string(n)}, {"countdown", 60}};
  auto res = client.Post("/alert", common::dump_compact(body), "application/json");
  if (!res || res->status != 200) return std::nullopt;
  auto answer = common::try_parse_json(res->body);
  if (!answer) return std::nullopt;
  auto id = common::to_whole_number(common::member(*answer, "id"));
  if (!id) return std::nullopt;
  return *id;
}

// A started receiver: the main_shell process and its output.
struct Receiver {
  Child child;
  std::unique_ptr<LineReader> out;
  double visible_ms = -1;  // start to visible main window; -1 when it did not appear
};

Receiver start_receiver(const fs::path& app, XWatch& x) {
  Receiver r;
  auto started = Clock::now();
  r.child = spawn({(app / "main_shell").string()});
  r.out = std::make_unique<LineReader>(r.child.out_fd);
  while (Clock::now() - started < 20s) {
    if (x.main_window_visible("直播接收端")) {
      r.visible_ms = ms(Clock::now() - started);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  return r;
}

void stop_receiver(Receiver& r) {
  if (r.child.pid > 0) stop_child(r.child.pid, 10s);
  r.child = {};
  r.out.reset();
}

int run(const fs::path& app, int alerts, Summary& summary) {
  XWatch x;
  PushServer server(app / "push_server", app.parent_path() / "push-data");
  if (!server.start(0)) {
    summary.add("push server did not start: nothing measured");
    return 1;
  }
  {
    Child configure = spawn({(app / "main_shell").string(), "--main-shell-worker", "utils", "configure_room",
                             server.base(), "bench", "bench-token", server.base()});
    LineReader drain(configure.out_fd);
    auto until = Clock::now() + 15s;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(configure.pid, &status, WNOHANG)) == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    if (reaped == configure.pid) {
      std::lock_guard lock(g_children_mutex);
      g_children.erase(configure.pid);
    } else {
      stop_child(configure.pid, 0ms);
    }
  }

  // Start-up and idle memory.
  std::printf("starts (%d): program start -> visible main window, then idle for 5 s\n", kStarts);
  std::vector<double> starts;
  std::vector<double> idle_rss;
  long idle_threads = -1;
  for (int i = 0; i < kStarts; ++i) {
    Receiver r = start_receiver(app, x);
    if (r.visible_ms < 0) {
      std::printf("  start %d: the main window did not appear within 20 s\n", i + 1);
    } else {
      starts.push_back(r.visible_ms);
      std::this_thread::sleep_for(5s);
      auto figures = process_figures(r.child.pid);
      idle_rss.push_back(figures.rss_kib / 1024.0);
      idle_threads = figures.threads;
      std::printf("  start %d: %.1f ms; idle resident %.1f MiB, %ld threads\n", i + 1, r.visible_ms,
                  figures.rss_kib / 1024.0, figures.threads);
    }
    std::fflush(stdout);
    stop_receiver(r);
  }
  auto start_stats = stats_of(starts);
  if (start_stats.count > 0) {
    summary.add(format("program start -> visible main window, %zu starts: median %.1f ms, best %.1f ms, worst %.1f ms (goal: median <= 150 ms)",
                       start_stats.count, start_stats.median, start_stats.best, start_stats.worst));
    auto rss_stats = stats_of(idle_rss);
    summary.add(format("idle receiver 5 s after start: resident memory median %.1f MiB (%.1f-%.1f), %ld threads (goal: <= 60 MB)",
                       rss_stats.median, rss_stats.best, rss_stats.worst, idle_threads));
  } else {
    summary.add("program start -> visible main window: the window never appeared");
  }

  // The alerts, one after the other, into one running receiver.
  Receiver r = start_receiver(app, x);
  if (r.visible_ms < 0) {
    summary.add("alerts: the main window did not appear, not measured");
    stop_receiver(r);
    return 1;
  }
  std::this_thread::sleep_for(1s);  // the feed's first poll is waiting
  std::vector<double> delivery, mapped;
  std::map<int, double> rss;
  int missed_delivery = 0, missed_bubble = 0, failed_posts = 0;
  const std::set<int> samples = {1, 100, 200, 400, 600, 800, 1000, alerts};
  std::printf("alerts (%d): posting\n", alerts);
  auto alerts_started = Clock::now();
  for (int i = 1; i <= alerts; ++i) {
    x.drain();
    auto posted = Clock::now();
    auto id = post_alert(server.port(), i);
    if (!id) {
      ++failed_posts;
      if (failed_posts > 5) break;
      continue;
    }
    auto bubble = x.wait_bubble_mapped(3s);
    if (bubble) {
      mapped.push_back(ms(*bubble - posted));
    } else {
      ++missed_bubble;
    }
    auto line = r.out->wait_for("收到报警 #" + std::to_string(*id) + ":", bubble ? 1s : 3s, posted);
    if (line) {
      delivery.push_back(ms(line->read_at - posted));
    } else {
      ++missed_delivery;
    }
    if (samples.contains(i)) {
      std::this_thread::sleep_for(300ms);  // the bubble is built and painted
      rss[i] = process_figures(r.child.pid).rss_kib / 1024.0;
      std::printf("  after %d alerts: resident %.1f MiB\n", i, rss[i]);
      std::fflush(stdout);
    }
    if (missed_bubble + missed_delivery > 20) break;  // something is broken; do not wait on every alert
  }
  double alerts_seconds = ms(Clock::now() - alerts_started) / 1000;
  auto d = stats_of(delivery);
  summary.add(format("alert delivery (POST /alert start -> \"收到报警 #N\" in the receiver), %zu of %d alerts: median %.2f ms, worst %.2f ms, best %.2f ms%s",
                     d.count, alerts, d.median, d.worst, d.best, failed_posts > 0 ? " (some posts failed)" : ""));
  auto m = stats_of(mapped);
  summary.add(format("alert posted -> bubble mapped (X MapNotify of the 430x210 bubble window), %zu of %d alerts: median %.2f ms, worst %.2f ms, best %.2f ms, %d never mapped within 3 s (goal: median <= 100 ms)",
                     m.count, alerts, m.median, m.worst, m.best, missed_bubble));
  std::string line = "receiver resident memory after N alerts (history keeps 200):";
  for (const auto& [n, mib] : rss) line += format(" %d: %.1f MiB;", n, mib);
  if (rss.contains(200) && !rss.empty()) {
    line += format(" growth from 200 to %d: %+.1f MiB", rss.rbegin()->first, rss.rbegin()->second - rss[200]);
  }
  summary.add(line);
  summary.add(format("(%d alerts took %.1f s)", alerts, alerts_seconds));

  // The push server stopped and started again on its port and data, for outages of 1, 5 and 12 s.
  int port = server.port();
  int next_alert = alerts + 1;
  std::vector<double> reconnects;
  std::string outages;
  for (int down_s : {1, 5, 12}) {
    auto stopped = Clock::now();
    server.stop();
    auto lost = r.out->wait_for("报警通道连接失败", 10s, stopped);
    std::this_thread::sleep_for(std::chrono::seconds(down_s));
    auto back = server.start(port);
    if (!back) {
      outages += format(" %d s down: the server did not start again;", down_s);
      break;
    }
    auto again = r.out->wait_for("报警通道已重新连接", 20s, *back);
    if (!again) {
      outages += format(" %d s down:%s no reconnect within 20 s;", down_s, lost ? "" : " loss not logged,");
      continue;
    }
    double took = ms(again->read_at - *back);
    reconnects.push_back(took);
    // An alert posted after the return arrives.
    auto posted = Clock::now();
    auto id = post_alert(port, next_alert);
    bool arrived = id && r.out->wait_for("收到报警 #" + std::to_string(*id) + ":", 10s, posted).has_value();
    ++next_alert;
    outages += format(" %d s down: %.0f ms, alert after it %s;", down_s, took, arrived ? "arrived" : "DID NOT ARRIVE");
  }
  auto rc = stats_of(reconnects);
  summary.add(format("feed reconnect after a push server restart (\"listening on\" -> \"报警通道已重新连接\"):%s worst %.0f ms (goal: <= 5000 ms)",
                     outages.c_str(), rc.worst));
  stop_receiver(r);
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::cerr << "alert_bench: needs an X display (DISPLAY)\n";
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  fs::path app_src = argc > 1 ? fs::path(argv[1]) : common::executable_path().parent_path().parent_path() / "bin";
  int alerts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  fs::path work = fs::temp_directory_path() / ("alert-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  fs::copy(app_src, work / "app", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove(work / "app" / "config.json");
  fs::remove_all(work / "app" / "logs");
  std::ofstream(work / "anchor_receiver.marker").close();
  // Bubbles only: no remote views, no alarm sound, no speech.
  std::ofstream(work / "app" / "config.json") << R"({"remote_policy": "notice", "alert_sound": false, "speak_alert": false})";

  Summary summary;
  // The overall time-out: print what there is, stop the programs, end.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(done_mutex);
    if (done_cv.wait_for(lock, kOverallLimit, [&] { return done; })) return;
    summary.print("alert_bench: OVERALL TIME-OUT; measured so far:");
    std::lock_guard children(g_children_mutex);
    for (pid_t pid : g_children) kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(work, ec);
    std::_Exit(3);
  });

  int status = 1;
  try {
    status = run(work / "app", alerts, summary);
  } catch (const std::exception& e) {
    summary.add(std::string("stopped by an error: ") + e.what());
  }
  {
    std::lock_guard lock(done_mutex);
    done = true;
  }
  done_cv.notify_all();
  watchdog.join();
  {
    std::lock_guard lock(g_children_mutex);
    for (pid_t pid : g_children) kill(pid, SIGKILL);
  }
  summary.print("alert_bench summary:");
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
