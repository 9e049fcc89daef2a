// The typed request bodies keep the fields, values and order that the server and older clients
// exchange.

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "push_client/protocol.h"

namespace {

using common::Json;
namespace protocol = push_client::protocol;

// Every body is built as the typed struct, converted to Json and compared as one whole text, so a
// renamed key, a changed order or a wrong separator fails. Room and token sit in a nested struct
// but come out as plain keys of the same object, and each body has its own order.
TEST(Protocol, RequestBodiesAsSent) {
  EXPECT_EQ(common::dump_compact(Json(protocol::RdStart{{"room-a", "tok"}, "直播机A", "detector", ""})),
            R"({"topic": "room-a", "machine": "直播机A", "token": "tok", "kind": "detector"})");
  // With a machine_id the key is added at the end; with the empty one above it is left out
  // altogether, not sent as "".
  EXPECT_EQ(common::dump_compact(Json(protocol::RdStart{{"room-a", "tok"}, "直播机A", "detector", "id-1"})),
            R"({"topic": "room-a", "machine": "直播机A", "token": "tok", "kind": "detector", "machine_id": "id-1"})");
  EXPECT_EQ(common::dump_compact(Json(protocol::RdStop{"s1", {"room-a", "tok"}})),
            R"({"sid": "s1", "topic": "room-a", "token": "tok"})");
  EXPECT_EQ(common::dump_compact(Json(protocol::AlertPost{{"room-a", "tok"}, "m", "face_verify", "请验证", 30, "high", true, ""})),
            R"({"topic": "room-a", "token": "tok", "machine": "m", "alert_key": "face_verify", "message": "请验证", )"
            R"("countdown": 30, "priority": "high", "offline": true})");
}

// Reading an answer must not throw on odd types. The number 1 and the text "yes" both count as ok,
// the number 42 becomes the sid "42", null becomes an empty text, and an array reads as a failed
// answer with all texts empty.
TEST(Protocol, StartAnswerReadLeniently) {
  struct Case {
    Json answer;
    bool ok;
    std::string sid, view, error;
  };
  const Case cases[] = {
      {{{"ok", true}, {"sid", "abc"}, {"view_token", "v"}}, true, "abc", "v", ""},
      {{{"ok", 1}, {"sid", 42}}, true, "42", "", ""},
      {{{"ok", false}, {"error", "房间或房间令牌错误"}}, false, "", "", "房间或房间令牌错误"},
      {{{"ok", "yes"}, {"sid", nullptr}}, true, "", "", ""},
      {Json::array({1, 2}), false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = c.answer.get<protocol::RdStartAnswer>();
    EXPECT_EQ(got.ok, c.ok) << c.answer.dump();
    EXPECT_EQ(got.sid, c.sid) << c.answer.dump();
    EXPECT_EQ(got.view_token, c.view) << c.answer.dump();
    EXPECT_EQ(got.error, c.error) << c.answer.dump();
  }
}

}  // namespace
