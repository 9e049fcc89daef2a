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
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(common::drop_invalid_utf8(in), out) << testing::PrintToString(in);
    EXPECT_EQ(common::valid_utf8(in), in == out) << testing::PrintToString(in);
  }
}

TEST(Utf8, LengthAndPrefixCountCharactersNotBytes) {
  const std::string text = "直播a\xf0\x9f\x9f\xa2";  // 4 characters, 11 bytes
  EXPECT_EQ(common::utf8_length(text), 4u);
  EXPECT_EQ(common::utf8_prefix(text, 0), "");
  EXPECT_EQ(common::utf8_prefix(text, 1), "直");
  EXPECT_EQ(common::utf8_prefix(text, 3), "直播a");
  EXPECT_EQ(common::utf8_prefix(text, 4), text);
  EXPECT_EQ(common::utf8_prefix(text, 99), text);
}

TEST(Utf8, TrimRemovesSurroundingAsciiBlanksOnly) {
  EXPECT_EQ(common::trim(" \t\r\n 主播 a \f\v"), "主播 a");
  EXPECT_EQ(common::trim(" \n "), "");
  EXPECT_EQ(common::trim("\xe3\x80\x80x"), "\xe3\x80\x80x");  // an ideographic space is text
}
