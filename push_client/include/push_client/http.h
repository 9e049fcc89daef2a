#pragma once
// One HTTP exchange with one push server (libcurl, blocking, on the caller's thread), and the
// plain Chinese texts for what went wrong. Every client of the push server goes through
// `exchange`: the note's failover request function, the alert feed, the remote host, the anchor
// features' session requests and the tools.
//
// Threads: any thread, several at once; libcurl's global set-up is done once, before any handle.
// Failure: `exchange` never throws for a network failure; it reports it in the `Exchange`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace push_client {

// Most time spent on connecting to one server (a request's own time-out may be shorter).
inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
// Answers larger than this are not read.
inline constexpr std::size_t kMaxAnswerBytes = 2 * 1024 * 1024;

struct Request {
  std::string url;                  // whole address, query included
  std::optional<std::string> body;  // posted as "application/json" when given; otherwise a GET
  double timeout_s = 8;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;  // bounded by `timeout_s`
  std::size_t max_answer_bytes = kMaxAnswerBytes;
  bool follow_redirects = false;
  // Asked while the transfer runs; true ends it early (`Exchange::aborted`).
  std::function<bool()> stopped;
};

struct Exchange {
  bool aborted = false;       // `stopped` ended the transfer
  int transfer_code = 0;      // the CURLcode; 0 when the transfer completed
  long status = 0;            // HTTP status, 0 when none came
  std::string body;           // what was read of the answer
  bool body_too_large = false;
  std::string reason;         // reason phrase of the last status line
  std::string detail;         // libcurl's own text for a failed transfer (for the log only)

  bool completed() const { return !aborted && transfer_code == 0; }
  bool success_status() const { return status >= 200 && status < 300; }
  // A status line came but its body could not be read whole.
  bool answered_unreadable() const;
};

Exchange exchange(const Request& request);

// `base + path`, then the already encoded `query` after "?" (or "&" when the address already
// holds a "?"); no separator for an empty query.
std::string join_url(const std::string& base, std::string_view path, std::string_view query);

// "k=v&k2=v2" of `pairs`, each value percent-encoded from its UTF-8 bytes.
std::string query_text(const std::vector<std::pair<std::string, std::string>>& pairs);

// True for a failed transfer that surely never reached the server (nobody listening, the name not
// found): a request that must not be made twice may then go to another server.
bool never_reached(int transfer_code);

// The user's text for a failed transfer, by libcurl result code (a CURLcode): cannot connect,
// time-out, name not found, TLS, connection cut, bad address; anything else is a network error.
std::string plain_transfer_error(int transfer_code);

// The user's text for an HTTP error status, with the server's own `error` text when it gave one.
// The status number itself is for the log; the text says what it means.
std::string plain_http_error(long status, const std::string& server_error);

// True for the statuses by which a server refuses the room or its token (401, 403): asking again
// with the same settings gets the same answer.
inline bool refused_credentials(long status) { return status == 401 || status == 403; }

}  // namespace push_client
