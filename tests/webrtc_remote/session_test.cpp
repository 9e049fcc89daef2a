// WebRTCSession without a browser: construction, ICE list, audio sections, the end rule on a
// fake clock, the control messages on a fake channel, back-pressure, and close bounds.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "remote_log_capture.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "control.h"
#include "session_internal.h"
#include "webrtc_remote/session.h"
#include "webrtc_remote/quality.h"

namespace webrtc_remote {
namespace {

using common::Json;

// Registered before any thread logs (static initialisation, before main).
const std::shared_ptr<CaptureSink> remote_log = remote_log_capture();

// Stands in for the data channel: a test sets `state` and `buffered` to steer what the session
// sees, and reads back what was sent, in order, with text and binary kept apart.
class FakeChannel : public ControlChannel {
 public:
  std::string state = "open";
  std::uint64_t buffered = 0;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> binaries;

  std::string readyState() const override { return state; }
  std::uint64_t bufferedAmount() const override { return buffered; }
  void send(std::string_view text) override { texts.emplace_back(text); }
  void send(std::span<const std::uint8_t> bytes) override { binaries.emplace_back(bytes.begin(), bytes.end()); }
};

// A session on a clock that moves only when a test changes `now`. The callbacks hold `this`, so a
// Fixture must stay where it was built. `now` and `events` are declared before `session` and so
// outlive it, which keeps them valid for a callback during its destruction.
struct Fixture {
  double now = 1000.0;
  std::vector<Json> events;
  int fail_at = -1;
  std::unique_ptr<WebRTCSession> session;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();

  explicit Fixture(Json quality = "auto") {
    SessionHooks hooks;
    hooks.now = [this] { return now; };
    session = std::make_unique<WebRTCSession>(
        [](const Json&) { return Json(true); },
        [this](const Json& event) {
          // `fail_at` counts from one: with 5, the call that finds four stored events throws. The
          // refused event is not stored, so the size stays at four and later calls would throw as
          // well until `fail_at` is reset; -1 never matches.
          if (static_cast<int>(events.size()) + 1 == fail_at) throw std::runtime_error("input callback failed");
          events.push_back(event);
        },
        std::nullopt, std::nullopt, nullptr, std::move(quality), 0, hooks);
    // The fake is attached directly and start() is not called, so messages and states are fed in
    // by hand.
    session->on_datachannel(channel);
  }
  void message(const std::string& text) { session->on_message(text); }
};

// Without a width or rate the level supplies them, and explicit values win, as with 800 and 15.
// The level name is trimmed and lowered, an unknown one such as "ultra" becomes "auto", and
// monitor -3 is raised to 0. The free functions are read before the second session is built, while
// the first is the latest to have set a level.
TEST(SessionConstruction, TakesTheLevelsDefaults) {
  WebRTCSession a([](const Json&) { return Json(true); }, {}, std::nullopt, std::nullopt, nullptr, " Smooth ", -3);
  EXPECT_EQ(a.quality(), "smooth");
  EXPECT_EQ(a.max_width(), 1280);
  EXPECT_EQ(a.fps(), 30);
  EXPECT_EQ(a.monitor(), 0);
  EXPECT_EQ(active_quality().first, "smooth");
  EXPECT_EQ(network_bitrate(), 2'000'000);
  EXPECT_EQ(a.ice_servers(), DEFAULT_ICE_SERVERS());
  EXPECT_EQ(a.diag(), "");
  EXPECT_FALSE(a.connected());
  WebRTCSession b([](const Json&) { return Json(true); }, {}, 800, 15, Json::array({"stun:x:1"}), "ultra", 2);
  EXPECT_EQ(b.quality(), "auto");
  EXPECT_EQ(b.max_width(), 800);
  EXPECT_EQ(b.fps(), 15);
  EXPECT_EQ(b.monitor(), 2);
}

TEST(SessionIceServers, BuildsTheStackList) {
  // None of these entries yields a server: an object without a URL, a number and a nested array.
  // The result is then the default list, one server that carries five URLs.
  auto defaults = _build_ice_servers(Json::array({Json::object({{"username", "u"}}), 5, Json::array({"stun:a"})}));
  ASSERT_EQ(defaults.iceServers.size(), 1u);
  ASSERT_EQ(defaults.iceServers[0].urls.size(), 5u);
  EXPECT_EQ(defaults.iceServers[0].urls[0], std::string("stun:") + DEFAULT_STUN_HOSTS[0] + ":3478");
  EXPECT_EQ(defaults.iceServers[0].urls[2], std::string("stun:") + DEFAULT_STUN_HOSTS[2] + ":19302");
  EXPECT_EQ(defaults.iceServers[0].urls[4], std::string("stun:") + DEFAULT_STUN_HOSTS[4] + ":3478");

  // A filled `urls` wins over `url`, and an empty one falls back to it. The numeric credential
  // 1234 has to arrive as text.
  auto list = _build_ice_servers(Json::parse(R"([
      "stun:one:3478",
      {"urls": ["turn:t:3478?transport=udp"], "url": "turn:ignored", "username": "user", "credential": 1234},
      {"urls": [], "url": "turn:fallback", "username": ""}
  ])"));
  ASSERT_EQ(list.iceServers.size(), 3u);
  EXPECT_EQ(list.iceServers[0].urls, std::vector<std::string>{"stun:one:3478"});
  EXPECT_EQ(list.iceServers[1].urls, std::vector<std::string>{"turn:t:3478?transport=udp"});
  EXPECT_EQ(list.iceServers[1].username, "user");
  EXPECT_EQ(list.iceServers[1].credential, "1234");
  EXPECT_EQ(list.iceServers[2].urls, std::vector<std::string>{"turn:fallback"});
  EXPECT_EQ(list.iceServers[2].username, "");
}

TEST(SessionIceServers, AFailingEntryIsLoggedWithItsCredentialMasked) {
  // The 7 inside `urls` is what makes the entry fail; the credential is there only so that the
  // search of the log below has something to find if it leaks.
  auto list = _build_ice_servers(Json::parse(R"([{"urls": [7], "username": "u", "credential": "s3cret"}])"));
  EXPECT_EQ(list.iceServers.size(), 1u);  // the defaults
  const std::string lines = remote_log->text();
  EXPECT_NE(lines.find("ice server parse failed: "), std::string::npos) << lines;
  EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
}

TEST(SessionOffer, CountsAudioSections) {
  struct Case {
    std::string sdp;
    int expected;
  };
  // A section counts only when "m=audio" and a space stand at the start of a line, so "m=audiox"
  // and the indented attribute give 0. LF and CRLF both end a line, and the last line counts
  // without an ending, which makes the third case 3.
  const std::vector<Case> cases = {
      {"v=0\r\nm=video 9 X 96\r\n", 0},
      {"v=0\r\nm=video 9 X 96\r\nm=audio 9 X 111\r\n", 1},
      {"m=audio 9 X 111\nm=audio 9 X 111\r\nm=audio 9 X 111", 3},
      {"m=audio 9 X 111\rm=audio 9 X 111", 1},  // a lone CR ends no line for the stack
      {"m=audiox 9\r\n a=m=audio 9\r\nm=video 9 X 96\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_audio_sections(c.sdp), c.expected) << c.sdp;
}

TEST(SessionEndRule, Timelines) {
  Fixture f;
  auto& s = *f.session;
  s.on_state("failed");
  EXPECT_FALSE(s.should_stop()) << "never connected";
  s.on_state("connected");
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(s.diag(), "WebRTC 已连接");
  const double t = f.now;
  s.on_state("disconnected");
  EXPECT_EQ(s.diag(), "WebRTC 已断开: disconnected");
  f.now = t + 2;
  s.on_state("failed");
  // At 5.9 s the loss is still under the limit of 6; at exactly 6 s the limit counts as reached.
  f.now = t + 5.9;
  EXPECT_FALSE(s.should_stop(6.0));
  f.now = t + 6;
  EXPECT_TRUE(s.should_stop(6.0)) << "the loss counts from the first disconnect";
  s.on_state("connected");
  f.now = t + 100;
  // By now the viewer has been silent for 100 s, which would end the session by itself. The
  // message removes that cause, so the check below is about the cleared loss alone.
  f.message(R"({"heartbeat": 1})");  // the viewer is still there
  EXPECT_FALSE(s.should_stop(6.0)) << "a reconnect clears the loss";
}

// The viewer is judged gone after 6 s without a message, whether or not it ever sent a
// heartbeat, and so is one whose transport stops taking in RTCP; until then it stays.
TEST(SessionEndRule, SilenceOfTheViewerOrOfItsRtcpEndsTheSession) {
  struct Case {
    const char* what;
    const char* message;  // sent at each whole second before `quiet_from`; null: none at all
    double quiet_from;
    bool rtcp;        // RTCP taken in at seconds 0 to 3, then no more
    double stops_at;  // seconds after the connect; beyond 30: never
  };
  // The end comes 6 s after the last sign of life. With `quiet_from` 4 the last message is sent at
  // second 3, so 3 + 6 = 9; with no message the count runs from the connect, giving 6. RTCP is
  // judged only once some has arrived, so the last case outlasts the 30 s loop.
  const Case cases[] = {
      {"never a message", nullptr, 0, false, 6.0},
      {"messages without heartbeat, then silence", R"({"other": 1})", 4, false, 9.0},
      {"heartbeats, then silence", R"({"heartbeat": 1})", 4, false, 9.0},
      {"messages go on, RTCP stops", R"({"heartbeat": 1})", 100, true, 9.0},
      {"messages go on, never any RTCP", R"({"other": 1})", 100, false, 1000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto& s = *f.session;
    s.on_state("connected");
    const double t0 = f.now;
    // Steps of 0.5 are exact in a double, so the comparisons with 6.0 and 9.0 hold at the very
    // tick. Messages and RTCP are fed in before should_stop() is asked, so one that falls on a
    // tick already counts there.
    for (double t = 0; t <= 30; t += 0.5) {
      f.now = t0 + t;
      const bool whole = t == static_cast<int>(t);
      if (c.message && whole && t < c.quiet_from) f.message(c.message);
      if (c.rtcp && whole && t <= 3) s.on_rtcp();
      // The limit of 1000 s for a lost connection keeps that rule out of the way.
      ASSERT_EQ(s.should_stop(1000.0), t >= c.stops_at) << "at " << t << " s";
    }
    EXPECT_TRUE(s.connected()) << "the connection was never reported lost";
  }
}

TEST(SessionEndRule, HeartbeatSilenceEndsEvenWhileConnected) {
  Fixture f;
  auto& s = *f.session;
  s.on_state("connected");
  f.message(R"({"heartbeat": 1})");
  // The array arrives 5 s after the heartbeat and the check follows 1 s later. Only if the array
  // is ignored have 6 s passed. The verdict is not final: the object sent afterwards turns it back
  // to false.
  f.now += 5;
  f.message("[1, 2]");  // not an object: does not renew
  f.now += 1;
  EXPECT_TRUE(s.should_stop(100.0));
  f.message(R"({"other": true})");  // any object renews
  EXPECT_FALSE(s.should_stop(100.0));
}

TEST(SessionControl, SadcIsDeclinedWithTheExactText) {
  Fixture f;
  f.message(R"({"sadc": false})");
  ASSERT_EQ(f.channel->texts.size(), 1u);
  // The whole text is compared, so key order and the spaces after colons and commas are part of
  // the expectation.
  EXPECT_EQ(f.channel->texts[0], R"({"type": "sadc-mode", "mode": "base", "supported": 0})");
}

TEST(SessionControl, QualityValues) {
  struct Case {
    std::string message;
    std::string expected;
  };
  // One session takes the messages in turn, so each result replaces the one before. Zero and empty
  // text give "clear", while 5, which names no level, gives "auto".
  const std::vector<Case> cases = {
      {R"({"quality": " CLEAR "})", "clear"},
      {R"({"quality": 0})", "clear"},
      {R"({"quality": ""})", "clear"},
      {R"({"quality": 5})", "auto"},
      {R"({"quality": "smooth"})", "smooth"},
  };
  Fixture f("balance");
  for (const auto& c : cases) {
    f.message(c.message);
    EXPECT_EQ(f.session->quality(), c.expected) << c.message;
  }
}

TEST(SessionControl, MonitorValuesAndAFailingMessage) {
  Fixture f;
  f.message(R"({"monitor": -3})");
  EXPECT_EQ(f.session->monitor(), 0);
  f.message(R"({"monitor": " 2 "})");
  EXPECT_EQ(f.session->monitor(), 2);
  f.message(R"({"monitor": 1.9})");
  EXPECT_EQ(f.session->monitor(), 1);
  // The keys are handled in the order quality, monitor, events. "abc" fails at the second step:
  // the level is already set, monitor keeps its 1 and the events are not reached.
  f.message(R"({"quality": "smooth", "monitor": "abc", "events": [1, 2]})");
  EXPECT_EQ(f.session->quality(), "smooth") << "keys before the failure stay applied";
  EXPECT_EQ(f.session->monitor(), 1);
  EXPECT_TRUE(f.events.empty()) << "events after the failure are not delivered";
}

TEST(SessionControl, EventsAreCappedAndAFailingCallbackEndsTheMessage) {
  Fixture f;
  Json events = Json::array();
  for (int i = 0; i < 250; ++i) events.push_back(i);
  // Of 250 events the first 200 are delivered, 0 to 199. The rest are dropped rather than kept for
  // later, as the unchanged count after the next two messages shows.
  f.message(common::dump_compact(Json{{"events", events}}));
  ASSERT_EQ(f.events.size(), 200u);
  EXPECT_EQ(f.events.back(), 199);
  f.message(R"({"events": []})");
  f.message(R"({"events": {"a": 1}})");
  EXPECT_EQ(f.events.size(), 200u);

  f.events.clear();
  f.fail_at = 5;
  f.message(R"({"events": [1, 2, 3, 4, 5, 6, 7]})");
  EXPECT_EQ(f.events, (std::vector<Json>{1, 2, 3, 4}));
  f.fail_at = -1;
  f.message(R"({"events": [{"type": "key"}]})");
  EXPECT_EQ(f.events.back(), (Json{{"type", "key"}}));
}

TEST(SessionControl, BinaryMessagesAreUtf8Json) {
  Fixture f;
  const std::string text = R"({"events": ["字"]})";
  f.session->on_message(std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0], "字");
  f.session->on_message(std::vector<std::uint8_t>{0xff, 0xfe, '{'});  // undecodable: ignored, logged
  EXPECT_EQ(f.events.size(), 1u);
}

TEST(SessionControl, AudioKeysWithoutTracksDoNothing) {
  Fixture f;
  f.message(R"({"audio": true, "mic": true, "heartbeat": 1})");
  EXPECT_FALSE(f.session->has_audio());
  EXPECT_FALSE(f.session->has_mic_audio());
  // The argument picks the sound: false for the system's, true for the microphone.
  EXPECT_FALSE(f.session->audio_error(false)) << "no track: no capture state to report";
  EXPECT_FALSE(f.session->audio_error(true));
  EXPECT_TRUE(f.channel->texts.empty());
}

TEST(SessionDelta, BackPressureBoundary) {
  Fixture f;
  // The limit is inclusive: 262144 waiting bytes still let a message through, one more refuses
  // text and binary alike. A refused message is not queued, so after the buffer drains only the
  // newly sent bytes appear.
  f.channel->buffered = 262144;
  EXPECT_TRUE(f.session->_send_delta(Json{{"type", "sadc-mode"}, {"mode", "base"}}));
  f.channel->buffered = 262145;
  EXPECT_FALSE(f.session->_send_delta(Json{{"type", "sadc-mode"}, {"mode", "base"}}));
  EXPECT_FALSE(f.session->_send_delta(std::vector<std::uint8_t>{1, 2}));
  f.channel->buffered = 0;
  EXPECT_TRUE(f.session->_send_delta(std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(f.channel->texts, std::vector<std::string>{R"({"type": "sadc-mode", "mode": "base"})"});
  EXPECT_EQ(f.channel->binaries, (std::vector<std::vector<std::uint8_t>>{{1, 2}}));
  // With an empty buffer, the state alone must be enough to refuse.
  f.channel->state = "closing";
  EXPECT_FALSE(f.session->_send_delta(Json{{"x", 1}}));
  f.session->on_channel_close();
  // The fake claims to be open again, so a refusal here can only mean that the session has let go
  // of it.
  f.channel->state = "open";
  EXPECT_FALSE(f.session->_send_delta(Json{{"x", 1}})) << "no channel after close";
}

TEST(SessionClose, BeforeStartReturnsAtOnceAndTwiceIsAllowed) {
  Fixture f;
  // This is the real clock, not the fixture's `now`, because the time spent inside close() is what
  // counts.
  const auto begin = std::chrono::steady_clock::now();
  f.session->close();
  f.session->close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  // Setters must stay usable after close(), and the new level is still recorded.
  f.session->set_quality("clear");
  f.session->set_audio(true);
  EXPECT_EQ(f.session->quality(), "clear");
}

}  // namespace
}  // namespace webrtc_remote
