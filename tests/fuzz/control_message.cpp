// A data-channel control message from a viewer, as text (first byte even) or as bytes (odd),
// handed to a session that has no track yet, with an input callback that takes every event.
// Anything the sanitizers see, or an input callback given more than 200 events of one message,
// is a finding.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "webrtc_remote/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static int events = 0;
  static auto session = std::make_unique<webrtc_remote::WebRTCSession>(
      [](const common::Json&) { return common::Json(true); }, [](const common::Json&) { ++events; });
  events = 0;
  if (data[0] % 2 == 0) {
    session->on_message(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    session->on_message(std::vector<std::uint8_t>(data + 1, data + size));
  }
  if (events > 200) std::abort();
  if (session->monitor() < 0) std::abort();
  return 0;
}
