/*
 * Checks the limits on reading JSON: text must be well formed, valid UTF-8 and at most 64 levels
 * deep, and files must keep within a size limit. Parse failures surface as JsonReadError or as an
 * empty optional, file failures as JsonFileError, which also tells whether the file was missing.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "test_support.h"

using common::Json;

namespace {

// Puts all openings before all closings, so `nested(2)` gives `[[]]` and `depth` is exactly the
// number of levels.
std::string nested(int depth, const std::string& open = "[", const std::string& close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

TEST(JsonRead, ParsesOrRefusesByShapeAndDepth) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"mapping", R"({"a": [1, {"b": "主播"}]})", true},
      {"64 levels", nested(64), true},
      {"65 levels", nested(65), false},
      {"65 levels of objects", nested(64, "{\"k\":", "}").insert(0, "["), false},
      {"brackets inside a text do not count", "[\"" + nested(200) + "\"]", true},
      {"escaped quote keeps the text open", R"(["\"[[[[", 1])", true},
      {"400 KB of [", std::string(400 * 1024, '['), false},
      {"unbalanced", "[[]", false},
      {"malformed", "{not json", false},
      {"empty", "", false},
      {"not UTF-8", "{\"a\": \"\xff\xfe\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      Json value = common::parse_json(c.text);
      // What was read can be copied and written again.
      Json copy = value;
      // Compared as values after a round trip, so the spacing of the input text does not matter.
      EXPECT_EQ(common::parse_json(common::dump_compact(copy)), value);
    } else {
      EXPECT_THROW(common::parse_json(c.text), common::JsonReadError);
      EXPECT_FALSE(common::try_parse_json(c.text).has_value());
    }
  }
}

TEST(JsonRead, FilesAreLimitedInSize) {
  test_support::TempDir dir;
  // The brackets and quotes add four bytes to a filler that is already as long as the limit, so
  // the file is valid JSON and only its size can refuse it.
  std::string big = "[\"" + std::string(common::kMaxJsonFileBytes, 'x') + "\"]";
  test_support::write_file(dir / "big.json", big);
  test_support::write_file(dir / "ok.json", R"({"a": 1})");
  EXPECT_EQ(common::read_json_file(dir / "ok.json"), Json({{"a", 1}}));
  try {
    common::read_json_file(dir / "big.json");
    ADD_FAILURE() << "an oversized file was read";
  } catch (const common::JsonFileError& e) {
    EXPECT_FALSE(e.file_missing());
  }
  try {
    common::read_json_file(dir / "missing.json");
    ADD_FAILURE() << "a missing file was read";
  } catch (const common::JsonFileError& e) {
    EXPECT_TRUE(e.file_missing());
  }
}

TEST(JsonRead, AMissingFileIsNoValueWhereThatIsAllowed) {
  test_support::TempDir dir;
  EXPECT_FALSE(common::read_json_file_if_present(dir / "missing.json").has_value());
  test_support::write_file(dir / "bad.json", "{");
  // Only absence counts as no value; a file that exists but does not parse must still throw.
  EXPECT_THROW(common::read_json_file_if_present(dir / "bad.json"), common::JsonFileError);
}
