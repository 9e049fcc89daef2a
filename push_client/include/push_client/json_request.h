#pragma once
// One JSON request to the push server (blocking, on the caller's thread), as the alert feed and
// the remote page host make them: query values percent-encoded, an optional JSON body posted, the answer body
// read up to a size limit. A long poll can be cut short from another thread through `stopping`.

#include <atomic>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/lenient.h"

namespace push_client {

struct PushAnswer {
  long status = 0;
  // The body as JSON; no value when it is not JSON.
  std::optional<common::Json> json;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A request that got no answer: the user's text, and whether it surely never reached the server
// (never_reached in http.h), so that one that must not be made twice may go to another server.
struct TransportError : std::runtime_error {
  TransportError(const std::string& what, bool never_reached) : std::runtime_error(what), never_reached(never_reached) {}
  bool never_reached;
};

// Sends `server + path` with `query` (and `body` as JSON when not null). Throws TransportError
// on a transport failure (connection, time-out, an answer over `max_answer_bytes`). Gives no
// value when `stopping` was set while the request ran.
std::optional<PushAnswer> push_request(const std::string& server, const std::string& path, const QueryPairs& query,
                                       const common::Json* body, long timeout_ms, const std::atomic<bool>* stopping,
                                       std::size_t max_answer_bytes);

}  // namespace push_client
