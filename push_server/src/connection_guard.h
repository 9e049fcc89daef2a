#pragma once
// The HTTP server's connection handling, bounded against hostile clients, on one event loop.
//
// One thread runs the loop: it accepts, reads, frames requests (HTTP/1.1 with http-parser),
// writes answers and keeps every time-out. A complete request is answered on a small pool of
// worker threads by httplib's router (the routes, hooks and answers of httplib::Server), which
// reads the request from memory and writes its answer to memory; the loop sends it. So no
// connection holds a thread while it waits:
// - every request (request line, headers and body together) must arrive within
//   `request_deadline` and within `max_request_bytes`; past either the connection is closed
//   (past the size limit after a 413 answer);
// - one peer address holds at most `max_per_address` connections; more are answered 429 and
//   closed at once;
// - of `max_connections`, a share (`reserved_for_members`) is kept for connections whose request
//   proved a room or viewer token (`count_as_member`): the others, idle or still sending their
//   request, may hold only the rest, and when they would exceed it, or when every connection is
//   taken, the one of them open longest is cut. Proven connections are never cut for room, so
//   honest requests and held long polls are served while strangers fill the server; with every
//   connection proven, accepting waits until one ends;
// - a long poll that finds nothing parks (`wait_while_client_waits`): its handler registers a
//   waiter on the thing it waits for (a WakeList) and gives its thread back. A change of that
//   thing, the poll's deadline, or its client closing its side runs the request again on the
//   pool, which answers (or parks again until the same deadline); a connection that breaks
//   while parked drops its waiter.
//
// Threads: handlers run on the pool; the functions below that take no server act on the request
// the calling worker answers and do nothing on any other thread. Failure: socket faults close
// the connection; nothing here throws into the loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

namespace push_server {

struct ConnectionLimits {
  std::size_t max_request_bytes = (1u << 20) + (64u << 10);
  // A declared body over this is refused before it is read.
  std::size_t max_body_bytes = 1u << 20;
  std::chrono::milliseconds request_deadline{10000};
  std::chrono::milliseconds keep_alive_timeout{2000};
  std::chrono::milliseconds write_timeout{15000};
  int max_per_address = 64;
  int max_connections = 16384;
  int reserved_for_members = 4096;
  int worker_threads = 6;
};

// ---------------------------------------------------------------------------------------------
// Parked long polls.

class WakeList;

// One parked request. It is resumed once: by a change (WakeList::wake_all), its deadline, its
// client's end, or dropped with its connection.
struct ParkedPoll {
  enum State : int { parked, resumed, dropped };
  std::atomic<int> state{parked};
  std::weak_ptr<WakeList> list;
  std::list<std::shared_ptr<ParkedPoll>>::iterator where{};  // in `list`, under its mutex
  bool listed = false;                                       // under the list's mutex
  std::function<void()> on_wake;                             // set before it is listed

  // Moves from parked to `to`; false when another cause came first.
  bool claim(State to) {
    int expected = parked;
    return state.compare_exchange_strong(expected, to);
  }
  // Takes it off its list (when still there).
  void unlist();
};

// The parked polls waiting for one thing to change (a room's feed, note or sessions).
class WakeList : public std::enable_shared_from_this<WakeList> {
 public:
  void add(const std::shared_ptr<ParkedPoll>& poll);
  // Resumes every parked poll of the list.
  void wake_all();
  std::size_t size() const;

 private:
  friend struct ParkedPoll;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<ParkedPoll>> polls_;
};

// Thrown by `wait_while_client_waits` out of a handler whose request parked; the route gives it
// no answer.
struct PollParked {};

// The request being answered on the calling worker thread, while it may park.
class ParkingRequest {
 public:
  virtual ~ParkingRequest() = default;
  // This run follows a parked one (woken by a change, or at its deadline).
  virtual bool runs_again() const = 0;
  // The deadline of the poll: `fresh` on its first run, the first run's on later ones.
  virtual std::chrono::steady_clock::time_point deadline(std::chrono::steady_clock::time_point fresh) = 0;
  // A value the first run chose (`fresh`), handed to later runs unchanged.
  virtual std::int64_t remembered(std::int64_t fresh) = 0;
  // Registers the request on `list` (the caller holds the lock its changes are made under).
  virtual void park(WakeList& list, std::chrono::steady_clock::time_point deadline) = 0;
};
ParkingRequest* parking_request();

// ---------------------------------------------------------------------------------------------

class GuardedHttpServer : public httplib::Server {
 public:
  GuardedHttpServer(ConnectionLimits limits, const std::atomic<bool>& stopping);
  ~GuardedHttpServer() override;

  // Binds `host:port` (0: any free port); gives the port or -1.
  int bind_port(const std::string& host, int port);
  // Starts the loop and the workers.
  void serve();
  // Stops accepting, closes every connection (parked polls are dropped), joins every thread.
  void shut_down();

  // Connections now served for `address` (the peer's IP text).
  int connections_of(const std::string& address) const;
  // Requests parked now.
  int parked_requests() const;
  // Answers one request read from `stream` (for the workers).
  bool answer(httplib::Stream& stream, bool close_connection, bool& closed_by_client);

  struct Core;

 private:
  friend struct Core;
  std::shared_ptr<Core> core_;
};

// For handlers and httplib's hooks, about the request answered on the calling worker thread:
// the request went past the size limit while it was read (its answer becomes 413).
bool request_over_limit();
// Close the connection after this answer (the rest of the request is left unread).
void close_after_answer();
// The request parked: its present answer is not sent (nor logged).
bool request_parked();
// The request being served proved a room or viewer token: its connection is kept when
// connections run short (for the rest of its life). Call it only after the token check.
void count_as_member();

// Waits on `changed` like `wait_until` with a predicate. Answering a request, it does not wait:
// when `pred` does not hold and the deadline is ahead it parks the request on `parked` and
// throws PollParked, the request being run again when `parked` is woken or at the deadline
// (the deadline is the first run's). Requests wait only after their token was checked, so a
// waiting connection counts as a member's. `lock` guards what `pred` looks at, and every change
// of that is followed by a notify of `changed` and a `parked.wake_all()`.
template <class Predicate>
bool wait_while_client_waits(std::condition_variable& changed, WakeList& parked, std::unique_lock<std::mutex>& lock,
                             std::chrono::steady_clock::time_point deadline, Predicate pred) {
  count_as_member();
  if (ParkingRequest* request = parking_request()) {
    deadline = request->deadline(deadline);
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    request->park(parked, deadline);
    throw PollParked{};
  }
  return changed.wait_until(lock, deadline, pred);
}

}  // namespace push_server
