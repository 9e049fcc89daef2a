// The emulator's control socket: one request line per connection, one reply.
//   set KEY=VALUE...   changes the named settings; replies "ok " and all settings
//   get                replies "ok " and all settings
//   stats              replies "ok " and the counters as one JSON object
//   reset              zeroes the counters; replies "ok"
// A refused request is answered "error " and the reason.
#pragma once

#include <string>

namespace link_emulator {

// Sends `request` to the emulator listening on the Unix socket `path` and returns its reply
// line. Throws std::runtime_error when the socket cannot be reached or gives no answer.
std::string control_request(const std::string& path, const std::string& request);

}  // namespace link_emulator
