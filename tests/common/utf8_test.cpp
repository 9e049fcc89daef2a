#include "common/utf8.h"

#include <gtest/gtest.h>

TEST(Utf8, InvalidBytesAreDroppedAndValidTextKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"主播 ok", "主播 ok"},
      {"a\xff" "b", "ab"},                      // a byte that starts nothing
      {"\x80x", "x"},                           // stray continuation byte
      {"\xe4\xb8", ""},                         // sequence cut at the end
      {"\xc0\xaf/", "/"},                       // overlong form of '/'
      {"\xed\xa0\x80z", "z"},                   // surrogate
      {"\xf4\x90\x80\x80!", "!"},               // beyond U+10FFFF
      {"\xf0\x9f\x9f\xa2 ok", "\xf0\x9f\x9f\xa2 ok"},  // four bytes, kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::drop_invalid_utf8(in), out) << testing::PrintToString(in);
}
