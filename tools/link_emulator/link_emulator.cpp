// link_emulator: an impaired network link in user space. Packets that an iptables NFQUEUE rule
// hands to queue N are given a verdict at the time the link would deliver them: dropped at once
// when lost or when the rate cap's buffer is full, accepted after the delay otherwise.
//
//   link_emulator --queue N --control SOCKET [--set "delay=40ms loss=1% ..."] [--queue-maxlen N]
//                 [--fail-open] [--realtime]
//   link_emulator ctl SOCKET set|get|stats|reset [KEY=VALUE...]
//   link_emulator probe [--rate 8mbit] [--size 1200] [--seconds 5]   (UDP 127.0.0.1 -> 127.0.0.2)
//
// See docs/emulated_link.md.

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link_control.h"
#include "link_shaper.h"
#include "udp_probe.h"

namespace le = link_emulator;
using le::Clock;

namespace {

// Lets unique_ptr close the library handle, so a constructor that throws halfway leaves nothing
// open.
struct NfqHandleClose {
  void operator()(nfq_handle* h) const { nfq_close(h); }
};
struct NfqQueueDestroy {
  void operator()(nfq_q_handle* q) const { nfq_destroy_queue(q); }
};
using NfqHandle = std::unique_ptr<nfq_handle, NfqHandleClose>;
using NfqQueue = std::unique_ptr<nfq_q_handle, NfqQueueDestroy>;

// Sole owner of one file descriptor, where -1 stands for none. Declaring the moves removes the
// copies, and a moved-from object is left at -1, so a descriptor is closed once.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor in reset() and then store -1.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Adds the text of errno when it is not 0, so call it directly after the failing call, before
// anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + (errno ? std::string(": ") + std::strerror(errno) : std::string()));
}

// Adds 1 to the eventfd's counter, which makes it readable for poll. Several signals before one
// drain merge into a single wake-up, so the reader must take all waiting work at once.
void signal_event(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

// Reading sets the counter back to 0; otherwise the next poll would return at once. The eventfds
// are non-blocking, so a drain with nothing to read returns instead of hanging.
void drain_event(int efd) {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(efd, &value, sizeof value);
}

double ms(le::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The kernel's own counters of queue `queue`: packets waiting for a verdict, dropped because the
// queue was full, dropped because they could not be handed to this program.
nlohmann::json kernel_queue_stats(unsigned queue) {
  std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned number = 0, portid = 0, total = 0, mode = 0, range = 0, dropped = 0, user_dropped = 0;
    // The first seven columns are enough to find the queue's row, and the rest of the line is
    // ignored.
    if (fields >> number >> portid >> total >> mode >> range >> dropped >> user_dropped && number == queue) {
      return {{"waiting", total}, {"dropped", dropped}, {"user_dropped", user_dropped}};
    }
  }
  // Shows as null in the stats reply when the file cannot be opened or has no row for this queue.
  return nullptr;
}

// The packet thread's counters at one moment, copied as plain values so that the control thread
// never touches the Emulator. `held` and `queue_bytes` are current levels; the other fields are
// totals or maxima since the last reset.
struct Snapshot {
  le::ShaperCounters shaper;
  uint64_t passed = 0, passed_bytes = 0, held = 0, held_max = 0, queue_bytes = 0;
  le::Duration late_max{0};
  uint64_t late_10ms = 0, receive_overruns = 0, verdict_errors = 0;
};

// What the packet thread and the control thread share.
struct Shared {
  std::mutex mutex;
  le::LinkSettings settings;                 // the settings in force, or about to be
  std::optional<le::LinkSettings> pending;   // set by the control thread, applied by the packet thread
  // Set by the control thread and cleared by the packet thread once the counters are zeroed, both
  // under the mutex.
  bool reset = false;
  Snapshot snapshot;  // the packet thread's latest counters
  // A change counts as made once the packet thread has taken it: the control thread answers
  // `set` and `reset` only then, so traffic sent after the answer sees the change.
  uint64_t requested = 0, applied = 0;
  std::condition_variable applied_changed;
};

// The average queue delay divides by scheduled packets only, as dropped ones never get a delay:
// three packets with 0, 1 and 2 ms give 1.0. With none scheduled it is 0.0, which avoids a
// division by zero.
nlohmann::json stats_json(const Snapshot& s) {
  const le::ShaperCounters& c = s.shaper;
  return {
      {"offered", c.offered},
      {"offered_bytes", c.offered_bytes},
      {"passed", s.passed},
      {"passed_bytes", s.passed_bytes},
      {"dropped_loss", c.dropped_loss},
      {"dropped_buffer", c.dropped_buffer},
      {"held", s.held},
      {"held_max", s.held_max},
      {"queue_bytes", s.queue_bytes},
      {"queue_delay_avg_ms", c.scheduled ? ms(c.queue_delay_sum) / static_cast<double>(c.scheduled) : 0.0},
      {"queue_delay_max_ms", ms(c.queue_delay_max)},
      {"release_late_max_ms", ms(s.late_max)},
      {"released_late_10ms", s.late_10ms},
      {"receive_overruns", s.receive_overruns},
      {"verdict_errors", s.verdict_errors},
  };
}

// A packet waiting for its release time. The kernel keeps the packet itself until the verdict, so
// its id and its size for the counters are all that is stored.
struct Held {
  Clock::time_point release_at;
  uint64_t order;
  uint32_t id;
  uint32_t bytes;
  // Together with std::greater this puts the earliest release on top of the heap. Equal times are
  // common, because the shaper lifts a packet to the previous release time when reordering is off;
  // `order` then keeps arrival order, so 7 leaves before 8.
  bool operator>(const Held& other) const {
    return release_at != other.release_at ? release_at > other.release_at : order > other.order;
  }
};

// Binds to the queue and runs the link on the thread that calls run(). A packet goes from recv
// through nfq_handle_packet and on_packet to packet(), which drops it or puts it in held_;
// release_due() accepts it when its time comes. That thread alone uses the shaper, the heap and
// the counters, so they need no lock; just `shared_` is used under its mutex. `shared` and
// `wake_fd` are borrowed and must outlive this object.
class Emulator {
 public:
  Emulator(unsigned queue, uint32_t maxlen, bool fail_open, const le::LinkSettings& settings, Shared& shared,
           int wake_fd)
      : queue_number_(queue), shaper_(settings), shared_(shared), wake_fd_(wake_fd) {
    handle_.reset(nfq_open());
    if (!handle_) fail("nfq_open (is nfnetlink_queue available, and are we root?)");
    // The library keeps `this` for the callback, so the object must stay at its address while the
    // queue exists.
    queue_.reset(nfq_create_queue(handle_.get(), static_cast<uint16_t>(queue), &Emulator::on_packet, this));
    if (!queue_) fail("binding to queue " + std::to_string(queue));
    // The IP header is enough: the packet's size comes from its length field.
    if (nfq_set_mode(queue_.get(), NFQNL_COPY_PACKET, 128) < 0) fail("nfq_set_mode");
    // Packets held for their delay still count as waiting in the kernel, so the limit must cover
    // rate times delay: 10000 packets/s held for 100 ms occupy about 1000 places.
    if (nfq_set_queue_maxlen(queue_.get(), maxlen) < 0) fail("nfq_set_queue_maxlen");
    // With this flag the kernel accepts packets when the queue is full instead of dropping them,
    // so those pass without any shaping.
    if (fail_open && nfq_set_queue_flags(queue_.get(), NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) < 0) {
      fail("nfq_set_queue_flags");
    }
    // An 8 MiB receive buffer takes up bursts that arrive while this thread is busy with verdicts.
    nfnl_rcvbufsiz(nfq_nfnlh(handle_.get()), 8u << 20);
    // The descriptor belongs to handle_ and is closed with it. It is made non-blocking below
    // because run() reads until nothing is left; a blocking recv would stall there and hold back
    // packets that are due.
    fd_ = nfq_fd(handle_.get());
    int on = 1;
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }

  // Runs until a signal arrives on `signal_fd`; then lets through what it still holds.
  void run(int signal_fd) {
    std::vector<char> buf(1 << 16);
    publish();
    for (;;) {
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
      timespec timeout{};
      // A null timeout waits without limit, which is right when no packet is held: only a
      // descriptor can then bring work.
      timespec* wait = nullptr;
      if (!held_.empty()) {
        // Sleeps until the earliest release. An overdue packet gives a negative difference, which
        // ppoll would refuse, so it becomes 0. With 1.5 s left, tv_sec is 1 and tv_nsec is
        // 500000000.
        auto left = std::max(le::Duration{0}, held_.top().release_at - Clock::now());
        timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        wait = &timeout;
      }
      // An interrupted wait goes on as a round without events, and due packets are still released
      // in it.
      if (::ppoll(fds, 3, wait, nullptr) < 0 && errno != EINTR) fail("ppoll");
      if (fds[2].revents & POLLIN) break;
      if (fds[1].revents & POLLIN) {
        // Drain first, then take. A request made between the two steps signals again and gets its
        // own round; in the other order its wake-up could be swallowed and the request left
        // waiting.
        drain_event(wake_fd_);
        take_control();
      }
      // Due packets go out before new ones are read, so that a long burst of arrivals does not
      // delay them further.
      release_due(Clock::now());
      if (fds[0].revents & POLLIN) {
        for (;;) {
          ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
          if (n < 0) {
            // This error reports lost messages, not an empty socket, so reading goes on.
            if (errno == ENOBUFS) {
              ++receive_overruns_;
              continue;
            }
            break;  // EAGAIN: all read
          }
          // Calls on_packet from inside this call, so held_ is up to date when it returns.
          nfq_handle_packet(handle_.get(), buf.data(), static_cast<int>(n));
        }
      }
      // Reading took time, and a packet without delay is due as soon as it is scheduled, so a
      // second pass releases it in the same round.
      release_due(Clock::now());
      publish();
    }
    // On shutdown the rest is accepted at once, in release order but ahead of time. Packets left
    // without a verdict would be dropped by the kernel when the queue is destroyed.
    while (!held_.empty()) {
      verdict(held_.top().id, NF_ACCEPT);
      held_.pop();
    }
  }

 private:
  // The C library needs a plain function; `self` is the pointer given to nfq_create_queue.
  static int on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
    return static_cast<Emulator*>(self)->packet(data);
  }

  int packet(nfq_data* data) {
    nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    // The id comes from this header, and without an id no verdict can be given.
    if (!header) return 0;
    uint32_t id = ntohl(header->packet_id);
    unsigned char* payload = nullptr;
    int copied = nfq_get_payload(data, &payload);
    // The copied length is just the fallback for data that is neither IPv4 nor IPv6, since the
    // copy is cut at 128 bytes.
    uint32_t bytes = copied > 0 ? static_cast<uint32_t>(copied) : 0;
    if (copied >= 4 && (payload[0] >> 4) == 4) {
      // IPv4 total length, high byte first, header included: bytes 0x04 0xB0 give 4 * 256 + 176 =
      // 1200.
      bytes = (uint32_t{payload[2]} << 8) | payload[3];
    } else if (copied >= 6 && (payload[0] >> 4) == 6) {
      // The IPv6 length field leaves out the fixed 40-byte header, so it is added: 1160 in the
      // field gives 1200.
      bytes = 40 + ((uint32_t{payload[4]} << 8) | payload[5]);
    }
    // The clock is read anew for each packet, and it is steady, so the arrival times meet the
    // shaper's rule that they must not go back.
    le::Verdict v = shaper_.offer(bytes, Clock::now());
    if (v.kind == le::Verdict::Kind::release) {
      held_.push({v.release_at, next_order_++, id, bytes});
      held_max_ = std::max<uint64_t>(held_max_, held_.size());
    } else {
      // Loss and a full buffer look the same to the kernel; the shaper has already counted which
      // one it was.
      verdict(id, NF_DROP);
    }
    return 0;
  }

  // Ends the kernel's hold on packet `id`. A failure is counted rather than thrown, so one refused
  // verdict does not stop the link.
  void verdict(uint32_t id, uint32_t what) {
    if (nfq_set_verdict(queue_.get(), id, what, 0, nullptr) < 0) ++verdict_errors_;
  }

  void release_due(Clock::time_point now) {
    while (!held_.empty() && held_.top().release_at <= now) {
      Held packet = held_.top();
      held_.pop();
      verdict(packet.id, NF_ACCEPT);
      ++passed_;
      passed_bytes_ += packet.bytes;
      // Lateness is measured against the planned release. A packet due at 100 ms and released at
      // 112 ms is 12 ms late and counts in late_10ms_; one exactly 10 ms late does not.
      le::Duration late = now - packet.release_at;
      lateness_max_ = std::max(lateness_max_, late);
      if (late > std::chrono::milliseconds(10)) ++late_10ms_;
    }
  }

  void take_control() {
    uint64_t generation = 0;
    {
      std::lock_guard lock(shared_.mutex);
      // Read under the same lock as the requests themselves, so `applied` later confirms exactly
      // what is taken here. A request made afterwards has a higher number and keeps waiting.
      generation = shared_.requested;
      if (shared_.pending) {
        shaper_.apply(*shared_.pending);
        shared_.pending.reset();
      }
      if (shared_.reset) {
        shaper_.reset_counters();
        passed_ = passed_bytes_ = held_max_ = receive_overruns_ = verdict_errors_ = late_10ms_ = 0;
        lateness_max_ = {};
        shared_.reset = false;
      }
    }
    // The zeroed counters must be published before the request is confirmed, or a `stats` sent
    // right after the "ok" to `reset` could show old values. publish() locks the mutex itself, so
    // the lock above has to be released first.
    publish();
    {
      std::lock_guard lock(shared_.mutex);
      shared_.applied = generation;
    }
    shared_.applied_changed.notify_all();
  }

  // Copies the counters for the control thread; cheap, as it runs after every wake-up.
  void publish() {
    // The values are listed in the order of Snapshot's fields, so a field added there needs its
    // value at the same place here. Building the copy before locking keeps the lock short.
    Snapshot snap{shaper_.counters(), passed_,  passed_bytes_,   held_.size(),    held_max_,
                  shaper_.backlog_bytes(Clock::now()), lateness_max_, late_10ms_, receive_overruns_, verdict_errors_};
    std::lock_guard lock(shared_.mutex);
    shared_.snapshot = snap;
  }

  unsigned queue_number_;
  // Declared before queue_ so that it is destroyed after it: the queue must be destroyed while the
  // handle is still open.
  NfqHandle handle_;
  NfqQueue queue_;
  int fd_ = -1;
  le::LinkShaper shaper_;
  Shared& shared_;
  int wake_fd_;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  uint64_t next_order_ = 0;
  uint64_t passed_ = 0, passed_bytes_ = 0, held_max_ = 0, receive_overruns_ = 0, verdict_errors_ = 0, late_10ms_ = 0;
  le::Duration lateness_max_{0};

 public:
  unsigned queue_number() const { return queue_number_; }
};

// Hands a change to the packet thread and waits until it has taken it.
bool await_applied(std::unique_lock<std::mutex>& lock, Shared& shared, int wake_fd) {
  uint64_t generation = ++shared.requested;
  signal_event(wake_fd);
  return shared.applied_changed.wait_for(lock, std::chrono::seconds(2),
                                         [&] { return shared.applied >= generation; });
}

std::string answer(const std::string& line, Shared& shared, int wake_fd, unsigned queue) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::string rest;
  std::getline(in, rest);
  if (command == "stats") {
    // Reads the kernel's file before locking, so that file access never holds up the packet
    // thread, which needs the mutex in every round.
    nlohmann::json kernel = kernel_queue_stats(queue);
    std::lock_guard lock(shared.mutex);
    nlohmann::json stats = stats_json(shared.snapshot);
    stats["kernel"] = std::move(kernel);
    return "ok " + stats.dump();
  }
  std::unique_lock lock(shared.mutex);
  if (command == "set") {
    // Starts from the current settings, so keys that are not named keep their values. On a parse
    // error nothing has been stored yet.
    le::LinkSettings next = shared.settings;
    if (auto error = le::parse_settings(rest, next)) return "error " + *error;
    shared.settings = next;
    shared.pending = next;
    if (!await_applied(lock, shared, wake_fd)) return "error the link did not take the change in time";
    return "ok " + le::format_settings(next);
  }
  if (command == "get") return "ok " + le::format_settings(shared.settings);
  if (command == "reset") {
    shared.reset = true;
    if (!await_applied(lock, shared, wake_fd)) return "error the link did not take the change in time";
    return "ok";
  }
  return "error unknown command \"" + command + "\" (set, get, stats, reset)";
}

// Serves the control socket until `stop_fd` is signalled. One short request per connection.
void serve_control(int listen_fd, int stop_fd, Shared& shared, int wake_fd, unsigned queue) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Checked before the listening socket, so a stop wins over a client that is waiting at the
    // same time.
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    // Limits each receive and send to one second, so a silent client cannot keep the only control
    // thread for long.
    timeval timeout{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The request ends at a newline, at 4096 characters, or when the client closes or times out;
    // whatever has arrived by then is answered.
    std::string line;
    char c = 0;
    while (line.size() < 4096 && ::recv(client.get(), &c, 1, 0) == 1 && c != '\n') line.push_back(c);
    std::string reply = answer(line, shared, wake_fd, queue) + "\n";
    // MSG_NOSIGNAL turns a client that has already gone into an ignored error instead of a SIGPIPE
    // that would end the process.
    [[maybe_unused]] ssize_t n = ::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

UniqueFd listen_control(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the field is refused too, as the terminating null needs a place.
  if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("control socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind fails on an existing path, so a socket left from an earlier run is removed first. lstat
  // looks at the path itself, so a symbolic link is refused like any other non-socket.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail("socket");
  // Only this program's user may change the link.
  mode_t old_mask = ::umask(077);
  // The umask belongs to the whole process, so it is narrowed just around this call; main makes it
  // before the control thread starts.
  int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0) fail("bind " + path);
  if (::listen(fd.get(), 16) != 0) fail("listen");
  return fd;
}

int usage() {
  std::cerr << "usage: link_emulator --queue N --control SOCKET [--set SETTINGS] [--queue-maxlen N] [--fail-open] [--realtime]\n"
               "       link_emulator ctl SOCKET set KEY=VALUE... | get | stats | reset\n"
               "       link_emulator probe [--rate 8mbit] [--size IP-BYTES] [--seconds S] [--drain-ms MS]\n"
               "settings: delay=40ms jitter=5ms reorder=off loss=1% rate=8mbit buffer=50ms|64kb seed=1\n";
  return 2;
}

// Joins the arguments with spaces into one request line, such as "set delay=40ms loss=1%". The
// exit status is 0 for a reply that starts with "ok", otherwise 1, so scripts can test it.
int control_client(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string request = argv[3];
  for (int i = 4; i < argc; ++i) request += std::string(" ") + argv[i];
  std::string reply = le::control_request(argv[2], request);
  std::cout << reply << "\n";
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

// An iperf-like UDP stream from 127.0.0.1 to 127.0.0.2, measured at both ends.
int probe(int argc, char** argv) {
  le::ProbeOptions options;
  options.rate_bps = 8e6;
  options.duration = std::chrono::seconds(5);
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--rate") {
      le::LinkSettings s;
      // Uses the settings parser so that rates are written alike everywhere: "8mbit" gives
      // 8000000. A rate of 0 or "off" means no cap there but is no speed to send at, so it is
      // refused.
      if (auto error = le::parse_settings("rate=" + value, s); error || s.rate_bps == 0) return usage();
      options.rate_bps = static_cast<double>(s.rate_bps);
    } else if (arg == "--size") {
      // The option gives the IP packet size; 20 bytes of IPv4 header and 8 of UDP header come off,
      // so 1200 leaves a payload of 1172.
      options.payload_bytes = static_cast<uint32_t>(std::stoul(value)) - 28;
    } else if (arg == "--seconds") {
      options.duration = std::chrono::milliseconds(static_cast<int64_t>(std::stod(value) * 1000));
    } else if (arg == "--drain-ms") {
      options.drain = std::chrono::milliseconds(std::stol(value));
    } else {
      return usage();
    }
  }
  std::cout << le::run_udp_probe(options).summary() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc >= 2 && std::string(argv[1]) == "ctl") return control_client(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "probe") return probe(argc, argv);

  std::optional<unsigned> queue;
  std::string control_path;
  uint32_t maxlen = 65536;
  bool fail_open = false;
  bool realtime = false;
  le::LinkSettings settings;
  // Each run draws different losses unless --set gives a seed. The seed is printed with the
  // settings at startup, so a run's draws can be repeated.
  settings.seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves `i` past it, so the loop does not read the value as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--queue") {
      queue = static_cast<unsigned>(std::stoul(value()));
    } else if (arg == "--control") {
      control_path = value();
    } else if (arg == "--set") {
      if (auto error = le::parse_settings(value(), settings)) throw std::runtime_error(*error);
    } else if (arg == "--queue-maxlen") {
      maxlen = static_cast<uint32_t>(std::stoul(value()));
    } else if (arg == "--fail-open") {
      fail_open = true;
    } else if (arg == "--realtime") {
      realtime = true;
    } else {
      return usage();
    }
  }
  // Queue numbers have 16 bits; a larger one would be cut to another queue by the cast in
  // Emulator.
  if (!queue || *queue > 65535 || control_path.empty()) return usage();

  // Release times are kept to well under a millisecond only with a fine timer slack.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  if (realtime) {
    // A link on a busy machine keeps its timing only when it runs before the traffic it shapes.
    sched_param param{};
    param.sched_priority = 10;
    // Without the privilege for this the link still runs, so a failure gives just a warning.
    if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
      std::cerr << "link_emulator: no real-time priority (" << std::strerror(errno) << "), timing may suffer under load\n";
    }
  }

  // The signals are blocked so that they arrive through signal_fd in run(). Unblocked, their
  // default action would end the process before the held packets are let through.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the control thread starts: it inherits the mask
  UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (signal_fd.get() < 0 || wake_fd.get() < 0 || stop_fd.get() < 0) fail("signalfd/eventfd");

  // Declared before the emulator and the thread, which both keep references to it.
  Shared shared;
  shared.settings = settings;
  // Built before the control thread starts, so a failure to bind the queue throws while there is
  // no thread to join.
  Emulator emulator(*queue, maxlen, fail_open, settings, shared, wake_fd.get());
  UniqueFd listen_fd = listen_control(control_path);
  std::thread control(serve_control, listen_fd.get(), stop_fd.get(), std::ref(shared), wake_fd.get(), *queue);
  std::cerr << "link_emulator: queue " << *queue << ", control " << control_path << ", "
            << le::format_settings(settings) << "\n";
  try {
    emulator.run(signal_fd.get());
  } catch (...) {
    // The thread must be joined before the exception leaves, since destroying a joinable
    // std::thread ends the program. stop_fd is never drained, so it stays readable until the
    // thread sees it.
    signal_event(stop_fd.get());
    control.join();
    ::unlink(control_path.c_str());
    throw;
  }
  signal_event(stop_fd.get());
  control.join();
  ::unlink(control_path.c_str());
  return 0;
} catch (const std::exception& e) {
  std::cerr << "link_emulator: " << e.what() << "\n";
  return 1;
}
