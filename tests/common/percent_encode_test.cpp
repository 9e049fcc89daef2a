/*
 * Checks percent_encode over a table: unreserved characters and the bytes named in `keep` pass
 * through, the others become `%` and two uppercase hex digits, byte by byte.
 */
#include "common/percent_encode.h"

#include <gtest/gtest.h>

namespace {

TEST(PercentEncode, KeepsUnreservedAndTheGivenBytesAndEncodesTheRest) {
  struct Case {
    std::string text, keep, encoded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Az09-._~", "", "Az09-._~"},
      {"a b&c=d/e?", "", "a%20b%26c%3Dd%2Fe%3F"},
      {"a/b c", "/", "a/b%20c"},
      {"直播", "", "%E7%9B%B4%E6%92%AD"},
      {std::string("\0\xff", 2), "", "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::percent_encode(c.text, c.keep), c.encoded) << c.text;
}

}  // namespace
