#pragma once
// Percent-encoding of URL parts (query values, user information).

#include <string>
#include <string_view>

namespace common {

// `text` with every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) and those in `keep`
// written as %XX (upper-case hex), as libcurl's curl_easy_escape does.
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace common
