/*
 * Checks the forgiving readers of JSON values, which turn a value of an unexpected type into a
 * fallback instead of an error: emptiness and truth, text, members of an object, and whole
 * numbers.
 */
#include "common/lenient.h"

#include <gtest/gtest.h>

#include <limits>

using common::Json;

TEST(Lenient, EmptinessAndTruth) {
  struct Case {
    Json value;
    bool empty;
  };
  // Emptiness goes by type: zero, false, null and empty containers are empty, but the texts
  // "false" and "0" are not, since they have characters. An array holding only 0 is not empty
  // either.
  const Case cases[] = {
      {Json(), true},           {Json(false), true},         {Json(0), true},          {Json(0u), true},
      {Json(0.0), true},        {Json(""), true},            {Json::object(), true},   {Json::array(), true},
      {Json(true), false},      {Json(-1), false},           {Json(0.5), false},       {Json("false"), false},
      {Json("0"), false},       {Json{{"a", nullptr}}, false}, {Json::array({0}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::is_empty(c.value), c.empty) << c.value.dump();
    EXPECT_EQ(common::truth(c.value), !c.empty) << c.value.dump();
  }
}

TEST(Lenient, TextOf) {
  EXPECT_EQ(common::text_of(Json("anchor")), "anchor");
  EXPECT_EQ(common::text_of(Json("人脸")), "人脸");
  EXPECT_EQ(common::text_of(Json(42)), "42");
  EXPECT_EQ(common::text_of(Json(-7)), "-7");
  EXPECT_EQ(common::text_of(Json(2.5)), "2.5");
  EXPECT_EQ(common::text_of(Json()), "");
  EXPECT_EQ(common::text_or(Json(""), "auto"), "auto");
  // The fallback goes by emptiness, not by type: 0 gives "auto" although other numbers do have a
  // text.
  EXPECT_EQ(common::text_or(Json(0), "auto"), "auto");
  EXPECT_EQ(common::text_or(Json("notice"), "auto"), "notice");
}

TEST(Lenient, MemberOfAnythingIsSafe) {
  Json cfg = {{"a", 1}, {"m", {{"x", 2}}}, {"l", Json::array({1})}};
  EXPECT_EQ(common::member(cfg, "a"), 1);
  EXPECT_TRUE(common::member(cfg, "missing").is_null());
  EXPECT_TRUE(common::member(Json::array({1, 2}), "a").is_null());
  EXPECT_TRUE(common::member(Json("text"), "a").is_null());
  EXPECT_EQ(common::mapping_member(cfg, "m"), (Json{{"x", 2}}));
  // A member that exists but is no object, here a list and then a number, reads as an empty
  // object.
  EXPECT_EQ(common::mapping_member(cfg, "l"), Json::object());
  EXPECT_EQ(common::mapping_member(cfg, "a"), Json::object());
}

TEST(Lenient, WholeNumbers) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Json value;
    std::optional<std::int64_t> expected;
  };
  // Numbers are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, while the text "2.5" is
  // refused. Values beyond 64 signed bits stop at the nearest limit. Blanks around a text are
  // allowed, but not between sign and digits.
  const Case cases[] = {
      {Json(10), 10},
      {Json("10"), 10},
      {Json("  10\t"), 10},
      {Json("+3"), 3},
      {Json("-5"), -5},
      {Json(2.9), 2},
      {Json(-2.9), -2},
      {Json(true), 1},
      {Json(18446744073709551615u), max},
      {Json("99999999999999999999999"), max},
      {Json("-99999999999999999999999"), min},
      {Json(1e300), max},
      {Json("2.5"), std::nullopt},
      {Json("ten"), std::nullopt},
      {Json(""), std::nullopt},
      {Json("- 5"), std::nullopt},
      {Json("5 5"), std::nullopt},
      {Json::array({5}), std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::to_whole_number(c.value), c.expected) << c.value.dump();
}
