#pragma once
// The push-server client: the cloud settings read once, the list of servers to try, and a
// request function that walks that list, returning the result triple (success flag, answer
// mapping, server that answered).
//
// Threads: request functions are called from background threads only, several at once; a
// function's server list is fixed when it is made, and its memory of the server that answered
// last is locked, so it is safe for concurrent use. Failure: the built-in request function
// never throws; every failure is a result.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lenient.h"

namespace push_client {

// Used only when the cloud settings name no server: the service's push domain over HTTPS, then
// the push server's direct address over plain HTTP on port 8000. The configuration key
// `default_push_server` replaces the first without a rebuild.
inline constexpr const char* kDefaultPushServer = "https://push.live-receiver.example";
inline constexpr const char* kDefaultDirectServer = "http://127.0.0.1:8000";
inline constexpr const char* kDefaultPushServerKey = "default_push_server";
inline constexpr const char* kDefaultTopic = "room-001";

// The configuration's `cloud` entry, read leniently (a missing or odd entry counts as empty).
struct CloudSettings {
  // `server`, trimmed and without trailing "/"; the default push server when empty.
  std::string server;
  // `server` then `alt_server`, trimmed, trailing "/" removed, empty and repeated ones left
  // out; the default pair when none remains.
  std::vector<std::string> servers;
  std::string topic;  // trimmed text ("" when missing); the anchor features use kDefaultTopic when empty
  std::string token;  // trimmed text
  bool enabled = false;  // truth value of `enabled`
};
CloudSettings cloud_settings(const common::Json& cfg);

// A base address as a setting holds it: the text of the value, trimmed, every trailing "/" removed.
std::string base_address(const common::Json& value);

struct Result {
  bool ok = false;                               // a server answered with a success status
  common::Json answer = common::Json::object();  // the answer's JSON object, else empty
  std::string server;                            // base address of the server that answered, or ""
  long status = 0;                               // HTTP status of that answer; 0 when none is known
};

// request(path, query, data, timeout_s): `path` begins with "/"; `query` is already encoded,
// without "?" (empty: none); `data` is sent as a JSON POST body (non-ASCII escaped) when given,
// otherwise the request is a GET. A host may hand its own function; it may throw.
using RequestFn = std::function<Result(std::string_view path, std::string_view query,
                                       const std::optional<common::Json>& data, double timeout_s)>;

// How long the built-in request function keeps trying first the server that answered last.
inline constexpr std::chrono::seconds kRememberServer{300};

// Which server of a list answered last, and until when it is tried first: the order in which to
// try a list's servers. Shared by the request function below and the alert feed, so that every
// client walks two servers of the same rooms alike. Safe for concurrent use.
class ServerMemory {
 public:
  explicit ServerMemory(std::chrono::milliseconds remember = kRememberServer) : remember_(remember) {}
  ServerMemory(const ServerMemory&) = delete;
  ServerMemory& operator=(const ServerMemory&) = delete;
  // Indexes into a list of `count` servers in the order to try: the one that answered within
  // `remember` first, then the list order.
  std::vector<std::size_t> order(std::size_t count);
  // The server at `index` answered (with any status).
  void answered(std::size_t index);
  // The list changed: back to the list order.
  void forget();

 private:
  const std::chrono::milliseconds remember_;
  std::mutex mutex_;
  std::size_t preferred_ = static_cast<std::size_t>(-1);  // under mutex_
  std::chrono::steady_clock::time_point until_{};         // under mutex_
};

// The built-in request function over `servers`: tries them in order, going on only after
// connection-level failures (an HTTP error status ends the walk). For `remember` after a server
// answered, that server is tried first, so that a dead first server does not cost a time-out on
// every request.
RequestFn make_request_function(std::vector<std::string> servers, std::chrono::milliseconds remember = kRememberServer);

// The result of one exchange that reached a server: the decoded JSON object of the body (an
// empty mapping for an empty body or one that is not an object); for an error status whose body
// cannot be read or parsed, a mapping holding only `error` with the status and its reason.
Result answer_of(long status, bool body_readable, const std::string& body, const std::string& reason);

// HTML form encoding of a mapping in key order: "k=v" joined by "&", UTF-8 percent escapes,
// a space as "+", numbers in decimal. Null or an empty mapping gives "".
std::string form_encode(const common::Json& params);

// While an instance lives, requests of the built-in function made on this thread end early
// once `stopped` turns true (used by a long poll so that its request can be ended).
class RequestAbortScope {
 public:
  explicit RequestAbortScope(std::function<bool()> stopped);
  ~RequestAbortScope();
  RequestAbortScope(const RequestAbortScope&) = delete;
  RequestAbortScope& operator=(const RequestAbortScope&) = delete;

 private:
  std::function<bool()> previous_;
};

// True when an abort scope of this thread asks its requests to end (host request functions may
// check it to end a long poll early).
bool request_abort_requested();

}  // namespace push_client
