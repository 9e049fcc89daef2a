#pragma once
// The HTTP server's connection handling, bounded against hostile clients. httplib reads a
// request with a timeout per read only and without any limit on a chunked body or a header
// line, so the server serves each connection through its own stream instead:
// - every request (request line, headers and body together) must arrive within
//   `request_deadline` and within `max_request_bytes`; past either the connection is closed
//   (past the size limit after a 413 answer);
// - one peer address holds at most `max_per_address` connections; more are answered 429 and
//   closed at once;
// - of `max_connections`, a share (`reserved_for_members`) is kept for connections whose request
//   proved a room or viewer token (`count_as_member`): the others, idle or still sending their
//   request, may hold only the rest, and when they would exceed it, or when every connection is
//   taken, the one of them open longest is cut. Proven connections are never cut for room, so
//   honest requests and held long polls are served while strangers fill the server;
// - every wait on the socket looks at `stopping` several times a second, so a stopping server
//   is never held by a client that trickles bytes or reads nothing;
// - a handler that waits (a long poll) can ask whether its client has gone (`client_gone`).
//
// Threads: `process_and_close_socket` runs on the connection's own thread; the functions below
// that take no server act on the connection served by the calling thread and do nothing on
// any other thread. Failure: socket faults close the connection; nothing here throws.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include <httplib.h>

namespace push_server {
namespace detail {
struct Connection;
}

struct ConnectionLimits {
  std::size_t max_request_bytes = (1u << 20) + (64u << 10);
  std::chrono::milliseconds request_deadline{10000};
  std::chrono::milliseconds keep_alive_timeout{2000};
  std::chrono::milliseconds write_timeout{15000};
  int max_per_address = 64;
  int max_connections = 2048;
  int reserved_for_members = 512;
};

class GuardedHttpServer : public httplib::Server {
 public:
  GuardedHttpServer(ConnectionLimits limits, const std::atomic<bool>& stopping) : limits_(limits), stopping_(stopping) {}

  // Connections now served for `address` (the peer's IP text).
  int connections_of(const std::string& address) const;
  // Called on the accepting thread while every connection is taken: cuts the unproven
  // connection open longest; false when there is none.
  bool cut_oldest_unproven();
  // After binding: lets `backlog` connections wait for their accept (httplib listens with a
  // handful, so a burst of connections would wait for the client's SYN retries).
  void widen_backlog(int backlog);

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool take_slot(const std::string& address);
  void give_slot(const std::string& address);
  friend void count_as_member();
  // Adds `conn` as unproven, cutting the unproven connection open longest when they are more
  // than their share.
  void track(detail::Connection& conn);
  // Before the descriptor is closed: from then on nothing shuts it down from another thread.
  void untrack(detail::Connection& conn);
  void promote(detail::Connection& conn);
  void cut_locked(detail::Connection& conn);

  const ConnectionLimits limits_;
  const std::atomic<bool>& stopping_;
  mutable std::mutex mutex_;
  std::map<std::string, int> per_address_;
  std::list<detail::Connection*> unproven_;  // oldest first
};

// For handlers and httplib's hooks, about the request served on the calling thread:
// the request went past the size limit while it was read (its answer becomes 413).
bool request_over_limit();
// Close the connection after this answer (the rest of the request is left unread).
void close_after_answer();
// The client closed its side or the connection broke; false off a connection thread.
bool client_gone();
// The request being served proved a room or viewer token: its connection is kept when
// connections run short (for the rest of its life). Call it only after the token check.
void count_as_member();

// Waits on `changed` like `wait_until` with a predicate, but ends early, giving false, when the
// client of the calling connection thread has gone (looked at twice a second). Requests wait
// only after their token was checked, so a waiting connection counts as a member's.
template <class Predicate>
bool wait_while_client_waits(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                             std::chrono::steady_clock::time_point deadline, Predicate pred) {
  constexpr auto kLook = std::chrono::milliseconds(500);
  count_as_member();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto until = std::min(deadline, now + kLook);
    if (changed.wait_until(lock, until, pred)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    if (client_gone()) return pred();
  }
}

}  // namespace push_server
