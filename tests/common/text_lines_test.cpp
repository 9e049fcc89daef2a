/*
 * Checks that split_lines and join_lines undo each other: each newline adds a line, so "a\n" gives
 * "a" and "", and a `\r` stays in its line.
 */
#include "common/text_lines.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string text;
  std::vector<std::string> lines;
};

TEST(TextLines, SplitKeepsEmptyLinesAndJoinGivesTheTextBack) {
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n", {"a", ""}},
      {"\n\n", {"", "", ""}},
      {"行一\r\n行二", {"行一\r", "行二"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::split_lines(c.text), c.lines) << c.text;
    EXPECT_EQ(common::join_lines(c.lines), c.text) << c.text;
  }
}

}  // namespace
