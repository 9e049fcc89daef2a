/*
 * Checks the three JSON writers against exact text: compact and pretty keep non-ASCII characters,
 * the ASCII form escapes them, and bytes that are not UTF-8 are replaced.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

using common::Json;

TEST(JsonText, CompactKeepsOrderSeparatorsAndNonAscii) {
  Json value = {{"type", "mode"}, {"name", "直播"}, {"list", {1, 2.5, nullptr, true}}, {"empty", Json::object()}};
  EXPECT_EQ(common::dump_compact(value),
            R"({"type": "mode", "name": "直播", "list": [1, 2.5, null, true], "empty": {}})");
}

TEST(JsonText, AsciiEscapesEverythingOutsideAscii) {
  Json value = {{"text", "笔记 😀"}, {"quote", "a\"b\n"}};
  std::string text = common::dump_ascii(value);
  // The emoji lies beyond U+FFFF, so its escape takes a surrogate pair.
  EXPECT_EQ(text, R"({"text": "\u7b14\u8bb0 \ud83d\ude00", "quote": "a\"b\n"})");
  // `unsigned char` matters: as a signed char, a byte from 0x80 up would be negative and pass.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(Json::parse(text), value);
}

TEST(JsonText, PrettyIndentsByTwoAndKeepsNonAscii) {
  Json value = {{"text", "草稿"}, {"n", {1}}};
  EXPECT_EQ(common::dump_pretty(value), "{\n  \"text\": \"草稿\",\n  \"n\": [\n    1\n  ]\n}");
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  Json value = {{"bad", std::string("a\xff" "b")}};
  // EF BF BD is U+FFFD in UTF-8. The literal is split because `b` would otherwise be read as part
  // of the hex escape.
  EXPECT_EQ(common::dump_compact(value), "{\"bad\": \"a\xEF\xBF\xBD" "b\"}");
  EXPECT_EQ(common::dump_ascii(value), R"({"bad": "a\ufffdb"})");
  EXPECT_NO_THROW(common::dump_pretty(value));
}
