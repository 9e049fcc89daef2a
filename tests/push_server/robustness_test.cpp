// Every endpoint given fields of every wrong kind: the answer is always a JSON object with `ok`,
// never a server failure (500) or a dropped connection.

#include <random>

#include "server_fixture.h"

namespace {

using push_test::Json;

// Covers the JSON types null, boolean, number, string, array and object, with edge values of each.
// 9223372036854775807 is the largest signed 64-bit integer, and 18446744073709551615 the largest
// unsigned one. The length 8 given with "nul\0byte" keeps the zero byte inside the string; without
// it the string would end after "nul".
const std::vector<Json>& odd_values() {
  static const std::vector<Json> values = {
      nullptr, true, false, 0, -1, 1.5, -1e300, 1e300, 9223372036854775807LL, Json(18446744073709551615ULL), "", "x", "12", "-3",
      " 7 ", "1e400", "NaN", Json::array(), Json::object(), Json::array({Json::array({Json::array()})}), Json{{"a", 1}},
      std::string(30000, 'y'), std::string("nul\0byte", 8), "字"};
  return values;
}

// Query parameters arrive as text, so these are strings that a number parser may reject, overflow
// on or read only in part: a run of 5000 nines fits no integer type, and "\xff" is not valid
// UTF-8.
const std::vector<std::string>& odd_params() {
  static const std::vector<std::string> values = {"", "-1", "0", "99999999999999999999999", "abc", "1.5", "%", "\xff", "  3", "1e3",
                                                  std::string(5000, '9')};
  return values;
}

TEST(Robustness, OddFieldsNeverFailTheServer) {
  push_test::LocalServer server;
  auto c = server.client();
  auto s = c.post("/rd/start", {{"topic", "room-a"}, {"machine", "m1"}, {"token", "token-a"}});
  const Json room = {{"topic", "room-a"}, {"token", "token-a"}};
  // Gives a copy of the room's credentials with the extra fields laid over it, so a field named in
  // both takes the extra value.
  auto with = [&](Json extra) {
    Json j = room;
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  };
  const std::vector<std::pair<const char*, Json>> posts = {
      {"/alert", with({{"machine", "m"}, {"alert_key", "k"}, {"message", "x"}, {"countdown", 5}, {"priority", "high"}, {"offline", true}})},
      {"/rd/start", with({{"machine", "m"}, {"kind", "detector"}})},
      {"/rd/stop", with({{"sid", "nope"}})},
      {"/rd/offer", {{"sid", s.body["sid"]}, {"view", s.body["view_token"]}, {"type", "offer"}, {"sdp", "v=0"}}},
      {"/rd/answer", with({{"sid", s.body["sid"]}, {"offer_id", 1}, {"type", "answer"}, {"sdp", "v=0"}})},
      {"/note/shared/save", with({{"device_id", "d"}, {"device_name", "n"}, {"base_rev", 0}, {"text", "t"}, {"force", false}})},
      {"/note/shared/restore", with({{"rev", 1}, {"device_id", "d"}, {"device_name", "n"}})},
  };
  int answered = 0;
  for (const auto& [path, valid] : posts) {
    // Spoils one field at a time. The body is copied afresh from the valid one for each odd value,
    // so a failure points at a single field and the keys being walked never change.
    for (auto& [key, unused] : valid.items()) {
      for (const auto& odd : odd_values()) {
        Json body = valid;
        body[key] = odd;
        auto a = c.post(path, body);
        // Client reports status 0 when no HTTP answer came at all. The value is cut to 40
        // characters because one of them is 30000 long.
        ASSERT_NE(a.status, 0) << path << " " << key << "=" << odd.dump().substr(0, 40);
        ASSERT_NE(a.status, 500) << path << " " << key << "=" << odd.dump().substr(0, 40) << " -> " << a.body.dump();
        // A reply that does not parse as JSON becomes null in Client, so this check fails for it
        // too.
        ASSERT_TRUE(a.body.is_object() && a.body.contains("ok")) << path << " " << key;
        ++answered;
      }
    }
  }
  const std::vector<std::pair<const char*, httplib::Params>> gets = {
      {"/alert/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"since", "0"}, {"wait", "0"}}},
      {"/rd/sessions", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m1"}}},
      {"/rd/offers", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m1"}, {"since", "0"}, {"wait", "0"}}},
      {"/rd/info", {{"sid", s.body["sid"].get<std::string>()}, {"view", s.body["view_token"].get<std::string>()}}},
      {"/rd/answer", {{"sid", s.body["sid"].get<std::string>()}, {"view", s.body["view_token"].get<std::string>()}, {"offer_id", "1"}, {"wait", "0"}}},
      {"/note/shared/get", {{"topic", "room-a"}, {"token", "token-a"}, {"device_id", "d"}, {"device_name", "n"}}},
      {"/note/shared/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"rev", "0"}, {"wait", "0"}, {"device_id", "d"}}},
      {"/note/shared/history", {{"topic", "room-a"}, {"token", "token-a"}, {"limit", "5"}}},
  };
  for (const auto& [path, valid] : gets) {
    for (const auto& [key, unused] : valid) {
      for (const auto& odd : odd_params()) {
        httplib::Params params;
        // Rebuilds the whole query with just the chosen key replaced.
        for (const auto& [k, v] : valid) params.emplace(k, k == key ? odd : v);
        // A "wait" that happens to be valid holds the poll; keep the test quick.
        if (key != "wait") params.erase("wait"), params.emplace("wait", "0");
        auto a = c.get(path, params);
        ASSERT_NE(a.status, 0) << path << " " << key << "=" << odd.substr(0, 20);
        ASSERT_NE(a.status, 500) << path << " " << key << "=" << odd.substr(0, 20) << " -> " << a.body.dump();
        ASSERT_TRUE(a.body.is_object() && a.body.contains("ok")) << path << " " << key;
        ++answered;
      }
    }
  }
  // Guards against loops that quietly ran over nothing: 37 body fields by 24 values and 30 query
  // fields by 11 values make 888 + 330 = 1218 answers.
  EXPECT_GT(answered, 500);
}

}  // namespace
