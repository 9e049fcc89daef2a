// Answers of the push server as the shared note's request function reads them: a local server
// answers with the input's bytes (the first byte picks the status), and the request function
// must give its result triple without a failure.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "canned_server.h"
#include "shared_note/cloud_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CannedServer server(/*once=*/false);
  static auto request = shared_note::make_request_function({server.base()});
  if (size < 1) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 400, 403, 404, 409, 500};
  server.set(kStatuses[data[0] % std::size(kStatuses)], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const bool post = data[0] & 0x80;
  auto result = request("/note/shared/get", "topic=room-a&token=token-a", post ? std::optional<common::Json>(common::Json::object())
                                                                                   : std::nullopt, 5.0);
  if (!result.answer.is_object()) std::abort();
  if (result.ok && result.server.empty()) std::abort();
  return 0;
}
