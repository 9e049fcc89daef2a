// A session that trickles its ICE candidates, answering a webrtcbin offerer in this process: the
// answer leaves before gathering is complete, and the candidates found later, handed to the
// offerer as they come, let the connection come up.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_capture.h"
#include "webrtc_remote/glib_main_context.h"
#include "webrtc_remote/module.h"
#include "webrtc_remote/session.h"
#include "audio_track.h"

namespace webrtc_remote {
namespace {

using common::Json;

// The viewer's side: a webrtcbin that offers to receive H.264 video and has no candidates in its
// offer, so the connection depends on the candidates it is given.
class Offerer {
 public:
  // The pipeline starts with a floating reference, and sinking it makes this object the owner that
  // the destructor releases. The bin takes over `webrtc_`, so that pointer is only borrowed and
  // must not be released separately.
  Offerer() {
    pipeline_ = gst_pipeline_new(nullptr);
    gst_object_ref_sink(pipeline_);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    gst_caps_unref(caps);
    // The signal hands back a reference of its own, which would leak without this; the transceiver
    // itself stays with webrtcbin.
    if (transceiver) gst_object_unref(transceiver);
    // Received media goes nowhere.
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement* webrtc, GstPad* pad, gpointer pipeline) {
                       // webrtcbin announces its sink pads through the same signal; only source
                       // pads carry received media.
                       if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                       GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                       gst_bin_add(GST_BIN(pipeline), sink);
                       // The pipeline is already running when this pad appears, and an element
                       // added later does not follow its state by itself. Left in NULL, the sink
                       // would refuse the data.
                       gst_element_sync_state_with_parent(sink);
                       GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
                       gst_pad_link(pad, sink_pad);
                       gst_object_unref(sink_pad);
                       (void)webrtc;
                     }),
                     pipeline_);
    // webrtcbin must have left the NULL state before it can create an offer, so this comes before
    // any call to offer().
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Offerer() {
    // GStreamer requires elements to be in NULL before their last reference goes, and the change
    // also stops the streaming threads. Releasing the pipeline then releases webrtcbin with it.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  // A copy would release the same pipeline twice.
  Offerer(const Offerer&) = delete;
  Offerer& operator=(const Offerer&) = delete;

  // Creates the offer, sets it as the local description and returns its text, or an empty string
  // if none was made. The text is taken from the created description and not read back from
  // webrtcbin, so candidates gathered after it was set do not appear in it.
  std::string offer() {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    // The reply belongs to the promise, but this call copies the description out. `offer`
    // therefore outlives the promise and has to be freed here.
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    if (!offer) return {};
    apply("set-local-description", offer);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp(text);
    g_free(text);
    gst_webrtc_session_description_free(offer);
    return sdp;
  }

  // False means only that the text could not be parsed; a description that webrtcbin rejects is
  // not reported, since apply() does not read the reply.
  bool take_answer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return false;
    // The new description takes ownership of `message`, so freeing the description frees both.
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    apply("set-remote-description", answer);
    gst_webrtc_session_description_free(answer);
    return true;
  }

  void add_candidate(unsigned mline, const std::string& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
  }

 private:
  // Waits until webrtcbin has dealt with the description, so the caller may free it and go on to
  // the next step at once.
  void apply(const char* signal, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, signal, description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
};

// Polls every 20 ms. The condition is tested before the deadline, so it runs at least once, and it
// may do work of its own, as the one that hands over candidates does.
template <class Condition>
bool wait_until(Condition condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int candidate_lines(const std::string& sdp) {
  std::istringstream lines(sdp);
  int n = 0;
  // Only a match at the very start of a line counts; the comparison adds 1 or 0.
  for (std::string line; std::getline(lines, line);) n += line.rfind("a=candidate:", 0) == 0;
  return n;
}

// The order matters: callbacks first, then the offer, the answer, and the candidates. The offerer
// can use candidates only after it has taken the answer, so those that come earlier wait in the
// list.
TEST(SessionTrickle, TheAnswerLeavesBeforeGatheringEndsAndLaterCandidatesBringTheConnectionUp) {
  ensure_module_started();
  gst_init(nullptr, nullptr);
  rtc::GlibMainContextThread glib_context;
  auto desktop = testing::make_desktop({{0, 0, 64, 48}});
  SessionHooks hooks;
  hooks.make_video_track = [desktop](std::optional<int>, std::optional<int>, const std::string& quality, int monitor) {
    return std::make_shared<ScreenVideoTrack>(64, 30, Json(quality), monitor, testing::fake_backends(desktop));
  };

  // The callbacks write to these from other threads, under the mutex. They are declared before the
  // session so that they still exist while it is being destroyed.
  std::mutex mutex;
  std::string answer;
  std::atomic<bool> answered{false};
  std::vector<std::pair<unsigned, std::string>> candidates;
  int ended = 0;
  int before_answer = 0;
  // A STUN server nobody answers keeps gathering from completing for a while.
  WebRTCSession session(
      [&](const Json& a) {
        std::lock_guard lock(mutex);
        answer = a["sdp"].get<std::string>();
        answered = true;
        return Json(true);
      },
      {}, std::nullopt, std::nullopt, Json::array({"stun:127.0.0.1:9"}), "smooth", 0, hooks);
  // Set before start(), so that no candidate can be missed. A null candidate marks the end of
  // gathering and is counted apart from the real ones.
  session.set_candidate_callback([&](const Json& candidate) {
    std::lock_guard lock(mutex);
    if (!answered) ++before_answer;
    if (candidate.is_null()) {
      ++ended;
    } else {
      candidates.emplace_back(candidate["sdpMLineIndex"].get<unsigned>(), candidate["candidate"].get<std::string>());
    }
  });

  Offerer offerer;
  const std::string offer = offerer.offer();
  ASSERT_FALSE(offer.empty());
  ASSERT_EQ(candidate_lines(offer), 0);
  session.start(Json{{"type", "offer"}, {"sdp", offer}});
  ASSERT_TRUE(wait_until([&] { return answered.load(); }, std::chrono::seconds(20))) << session.diag();
  std::string answer_sdp;
  {
    std::lock_guard lock(mutex);
    answer_sdp = answer;
  }
  EXPECT_EQ(answer_sdp.find("a=end-of-candidates"), std::string::npos) << "the answer waited for the end of gathering";
  ASSERT_TRUE(offerer.take_answer(answer_sdp));

  // The candidates as they come, as a viewer takes them from the push server.
  std::size_t given = 0;
  // `given` lives outside the condition, so each poll goes on where the last one stopped and no
  // candidate is handed over twice.
  const bool up = wait_until(
      [&] {
        std::lock_guard lock(mutex);
        for (; given < candidates.size(); ++given) offerer.add_candidate(candidates[given].first, candidates[given].second);
        return session.connected();
      },
      std::chrono::seconds(20));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(up) << "not connected with " << candidate_lines(answer_sdp) << " candidates in the answer and "
                  << candidates.size() << " after it; " << session.diag();
  EXPECT_EQ(before_answer, 0) << "a candidate was handed on before the answer";
  // Gathering may still be running at this point, so no end mark is as valid as one.
  EXPECT_LE(ended, 1);
  EXPECT_FALSE(candidates.empty()) << "every candidate was in the answer: nothing was trickled";
  for (const auto& [mline, text] : candidates) EXPECT_EQ(text.rfind("candidate:", 0), 0u) << text;
  session.close();
}

// An unreadable file gives an empty string, which the test's assertion on the offer then catches.
std::string read_offer_file() {
  std::ifstream in(PEER_OFFER_FILE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The host withholds the sounds it was not granted: a browser's offer asks for both, and a
// sound not allowed gets no track at all (its device is never opened), so the viewer's switch
// for it has nothing to turn on; the microphone never rides on the first audio section.
TEST(SessionSound, ASoundNotAllowedGetsNoTrack) {
  ensure_module_started();
  gst_init(nullptr, nullptr);
  rtc::GlibMainContextThread glib_context;
  const std::string offer = read_offer_file();
  ASSERT_FALSE(offer.empty());
  struct Case {
    bool system, mic;
    int system_tracks, mic_tracks;
  };
  // The last case grants the microphone alone and still expects no track: it gets one only when
  // the system sound is granted too.
  const Case cases[] = {{true, true, 1, 1}, {true, false, 1, 0}, {false, false, 0, 0}, {false, true, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "system " << c.system << ", microphone " << c.mic);
    auto desktop = testing::make_desktop({{0, 0, 64, 48}});
    std::atomic<int> system_tracks{0}, mic_tracks{0};
    SessionHooks hooks;
    hooks.make_video_track = [desktop](std::optional<int>, std::optional<int>, const std::string& quality, int monitor) {
      return std::make_shared<ScreenVideoTrack>(64, 30, Json(quality), monitor, testing::fake_backends(desktop));
    };
    // The factories count their calls, so an expected 0 means that the track was never built, not
    // merely that it is silent.
    hooks.make_system_audio = [&] {
      ++system_tracks;
      return std::make_shared<SystemAudioTrack>();
    };
    hooks.make_microphone_audio = [&] {
      ++mic_tracks;
      return std::make_shared<MicrophoneAudioTrack>();
    };
    std::atomic<bool> answered{false};
    WebRTCSession session([&](const Json&) { answered = true; return Json(true); }, {}, std::nullopt, std::nullopt,
                          Json::array({"stun:127.0.0.1:9"}), "smooth", 0, hooks);
    // Has to come before start(), because the tracks are chosen while the offer is being answered.
    // For the same reason the counts are read only once the answer is out.
    session.set_sound_allowed(c.system, c.mic);
    session.start(Json{{"type", "offer"}, {"sdp", offer}});
    ASSERT_TRUE(wait_until([&] { return answered.load(); }, std::chrono::seconds(20))) << session.diag();
    EXPECT_EQ(system_tracks.load(), c.system_tracks);
    EXPECT_EQ(mic_tracks.load(), c.mic_tracks);
    EXPECT_EQ(session.has_audio(), c.system_tracks == 1);
    EXPECT_EQ(session.has_mic_audio(), c.mic_tracks == 1);
    // The page's switch and the host's setter find nothing to switch on.
    session.on_message(std::string(R"({"mic": true, "audio": true})"));
    session.set_mic(Json(true));
    // A capture state exists only where there is a track, so with none the two switches above must
    // leave this empty.
    EXPECT_EQ(session.audio_error(true).has_value(), c.mic_tracks == 1);
    session.close();
  }
}

}  // namespace
}  // namespace webrtc_remote
