// The stack adapter answering a recorded browser offer (one video, two audio receive
// sections and a data channel) without a browser: sections, codec and payload type, send
// direction, SSRC announcement, a media stream of its own per section, the VP8 answer to an
// offer without H.264, ICE server URIs, no pipeline, thread or descriptor left after 20
// answered and closed connections, and video buffers that reach webrtcbin no later than the
// pipeline's running time (webrtcbin would hold them until then) after a slow first frame.

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "encoder.h"
#include "webrtc_remote/glib_main_context.h"
#include "rtc/media_sender.h"
#include "rtc/peer_connection.h"
#include "rtc/session_loop.h"

namespace webrtc_remote::rtc {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string chrome_offer() { return read_text(PEER_OFFER_FILE); }

// The offer with every H.264 payload type (and its retransmission entry) taken out of the
// video section, as a browser without H.264 offers.
std::string without_h264(const std::string& offer) {
  std::set<std::string> drop;
  std::smatch m;
  std::regex rtpmap(R"(a=rtpmap:(\d+) H264/)");
  for (auto it = std::sregex_iterator(offer.begin(), offer.end(), rtpmap); it != std::sregex_iterator(); ++it) {
    drop.insert((*it)[1]);
  }
  std::regex apt(R"(a=fmtp:(\d+) apt=(\d+))");
  for (auto it = std::sregex_iterator(offer.begin(), offer.end(), apt); it != std::sregex_iterator(); ++it) {
    if (drop.contains((*it)[2])) drop.insert((*it)[1]);
  }
  std::stringstream in(offer);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=video ", 0) == 0) {
      std::stringstream words(line);
      std::string word;
      std::string kept;
      int n = 0;
      while (words >> word) {
        if (n++ < 3 || !drop.contains(word)) kept += (kept.empty() ? "" : " ") + word;
      }
      line = kept;
    } else if (std::regex_search(line, m, std::regex(R"(^a=(rtpmap|fmtp|rtcp-fb):(\d+))")) && drop.contains(m[2])) {
      continue;
    }
    out += line + "\r\n";
  }
  return out;
}

struct Section {
  std::string m_line;
  std::vector<std::string> lines;
  bool has(const std::string& prefix) const {
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

std::vector<Section> sections_of(const std::string& sdp) {
  std::vector<Section> sections;
  std::stringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      sections.push_back({line, {}});
    } else if (!sections.empty()) {
      sections.back().lines.push_back(line);
    }
  }
  return sections;
}

// The payload type the offer gives to H.264 Constrained Baseline with packetization mode 1.
std::string offered_constrained_baseline(const std::string& offer) {
  std::smatch m;
  std::regex fmtp(R"(a=fmtp:(\d+) [^\r\n]*packetization-mode=1;profile-level-id=42e0)");
  if (!std::regex_search(offer, m, fmtp)) return {};
  return m[1];
}

class StillTrack : public VideoStreamTrack {
 public:
  asio::awaitable<VideoFrame> recv() override {
    auto stamp = co_await next_timestamp();
    VideoFrame frame;
    frame.width = 64;
    frame.height = 48;
    frame.data.assign(64 * 48 * 3, 90);
    frame.pts = stamp.pts;
    co_return frame;
  }
};

// A track whose first frame takes 300 ms, as a real first grab, colour conversion and encoder
// open do; later frames come as their slots are due.
class SlowFirstFrameTrack : public StillTrack {
 public:
  asio::awaitable<VideoFrame> recv() override {
    auto frame = co_await StillTrack::recv();
    if (first_) {
      first_ = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    co_return frame;
  }

 private:
  bool first_ = true;
};

class SilentTrack : public AudioStreamTrack {
 public:
  asio::awaitable<AudioFrame> recv() override {
    AudioFrame frame;
    frame.data.assign(AUDIO_SAMPLES * 2, 0);
    co_return frame;
  }
};

class PeerConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _install_h264_preference();
    glib_context_ = std::make_unique<GlibMainContextThread>();
  }
  static void TearDownTestSuite() { glib_context_.reset(); }

  // Answers `offer` on the loop with a video track and `audio_tracks` audio tracks; closes the
  // connection unless `keep` is given.
  std::string answer(const std::string& offer, int audio_tracks, std::shared_ptr<PeerConnection>* keep = nullptr,
                     std::shared_ptr<VideoStreamTrack> video = std::make_shared<StillTrack>()) {
    auto run = [&]() -> asio::awaitable<std::string> {
      auto pc = PeerConnection::create(loop_.get_executor(), {});
      pc->addTrack(video);
      for (int i = 0; i < audio_tracks; ++i) pc->addTrack(std::make_shared<SilentTrack>());
      RTCSessionDescription remote{offer, "offer"};
      co_await pc->setRemoteDescription(remote);
      auto local = co_await pc->createAnswer();
      co_await pc->setLocalDescription(local);
      for (int i = 0; i < 100 && pc->iceGatheringState() != "complete"; ++i) {
        asio::steady_timer pause(loop_.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
      }
      auto description = pc->localDescription();
      if (keep) {
        *keep = pc;
      } else {
        co_await pc->close();
      }
      co_return description ? description->sdp : std::string();
    };
    auto result = asio::co_spawn(loop_.get_executor(), run(), asio::use_future);
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 20 s";
      return {};
    }
    return result.get();
  }

  SessionLoop loop_{"peer_test"};
  static inline std::unique_ptr<GlibMainContextThread> glib_context_;
};

TEST_F(PeerConnectionTest, AnswersTheBrowserOfferWithH264AndTwoOpusSections) {
  const std::string offer = chrome_offer();
  const std::string pt = offered_constrained_baseline(offer);
  ASSERT_FALSE(pt.empty());
  auto sections = sections_of(answer(offer, 2));
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].m_line.rfind("m=video 9 UDP/TLS/RTP/SAVPF " + pt + " ", 0), 0u) << sections[0].m_line;
  EXPECT_TRUE(sections[0].has("a=rtpmap:" + pt + " H264/90000"));
  EXPECT_TRUE(sections[0].has("a=rtcp-fb:" + pt + " nack pli"));
  // Loss recovery: retransmission of the H.264 stream (the offer's rtx entry for it), RED with
  // ULPFEC, and the transport-wide sequence numbers the congestion feedback needs.
  EXPECT_TRUE(sections[0].has("a=rtcp-fb:" + pt + " nack"));
  std::smatch m;
  const std::string apt_of_pt = "a=fmtp:(\\d+) apt=" + pt;
  const std::string rtx = [&] {
    for (const auto& l : sections[0].lines) {
      if (std::regex_match(l, m, std::regex(apt_of_pt))) return m[1].str();
    }
    return std::string();
  }();
  ASSERT_FALSE(rtx.empty()) << "no retransmission payload type for " << pt;
  EXPECT_TRUE(sections[0].has("a=rtpmap:" + rtx + " rtx/90000"));
  EXPECT_TRUE(sections[0].has("a=ssrc-group:FID "));
  const std::string offered_rtx = [&] {
    std::smatch o;
    std::regex_search(offer, o, std::regex("a=fmtp:(\\d+) apt=" + pt + "\r?\n"));
    return o.size() > 1 ? o[1].str() : std::string();
  }();
  EXPECT_EQ(rtx, offered_rtx);
  for (const char* codec : {" red/90000", " ulpfec/90000"}) {
    EXPECT_TRUE(std::any_of(sections[0].lines.begin(), sections[0].lines.end(),
                            [&](const std::string& l) { return l.rfind("a=rtpmap:", 0) == 0 && l.ends_with(codec); }))
        << codec;
  }
  EXPECT_TRUE(sections[0].has("a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(sections[i].has("a=sendonly")) << sections[i].m_line;
    EXPECT_TRUE(sections[i].has("a=ssrc:")) << sections[i].m_line;
  }
  EXPECT_EQ(sections[1].m_line, "m=audio 9 UDP/TLS/RTP/SAVPF 111");
  EXPECT_EQ(sections[2].m_line, "m=audio 9 UDP/TLS/RTP/SAVPF 111");
  EXPECT_EQ(sections[3].m_line.rfind("m=application", 0), 0u);
  EXPECT_TRUE(sections[0].has("a=candidate:"));
}

// Media stream ids a section announces ("a=msid:<stream> <track>", "a=ssrc:<n> msid:<stream> ...").
std::set<std::string> stream_ids(const Section& section) {
  std::set<std::string> ids;
  std::smatch m;
  static const std::regex msid(R"(^a=(?:ssrc:\d+ )?msid:(\S+))");
  for (const auto& line : section.lines) {
    if (std::regex_search(line, m, msid)) ids.insert(m[1]);
  }
  return ids;
}

// Sections of one media stream are played in step: the browser would hold the video back to
// match the sound tracks.
TEST_F(PeerConnectionTest, VideoAndEachAudioTrackGoInAMediaStreamOfTheirOwn) {
  auto sections = sections_of(answer(chrome_offer(), 2));
  ASSERT_EQ(sections.size(), 4u);
  std::vector<std::set<std::string>> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(stream_ids(sections[i]));
    EXPECT_FALSE(ids.back().empty()) << sections[i].m_line;
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      for (const auto& id : ids[i]) EXPECT_FALSE(ids[j].contains(id)) << "sections " << i << " and " << j << " share " << id;
    }
  }
}

struct Lead {
  std::mutex mutex;
  std::int64_t max_ns = INT64_MIN;
  int buffers = 0;
};

// Measures how far each buffer leaving `pad` lies ahead of the pipeline's running time, and
// drops it (no peer is connected to take it).
GstPadProbeReturn measure_lead(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = nullptr;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) && gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)) > 0) {
    buffer = gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0);
  }
  GstElement* element = GST_PAD_PARENT(pad);
  GstEvent* segment_event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  GstClock* clock = element ? gst_element_get_clock(element) : nullptr;
  if (buffer && segment_event && clock && GST_BUFFER_PTS_IS_VALID(buffer)) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(segment_event, &segment);
    const guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(element);
    auto* lead = static_cast<Lead*>(data);
    std::lock_guard lock(lead->mutex);
    lead->max_ns = std::max(lead->max_ns, static_cast<std::int64_t>(running) - static_cast<std::int64_t>(now));
    ++lead->buffers;
  }
  if (clock) gst_object_unref(clock);
  if (segment_event) gst_event_unref(segment_event);
  return GST_PAD_PROBE_DROP;
}

TEST_F(PeerConnectionTest, NoVideoBufferReachesWebrtcbinAheadOfTheRunningTimeAfterASlowFirstFrame) {
  std::shared_ptr<PeerConnection> pc;
  answer(chrome_offer(), 0, &pc, std::make_shared<SlowFirstFrameTrack>());
  ASSERT_TRUE(pc);
  auto senders = pc->senders();
  ASSERT_FALSE(senders.empty());
  auto sender = senders.front();
  Lead lead;
  GstPad* src = gst_element_get_static_pad(sender->payloader(), "src");
  const gulong probe = gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                         measure_lead, &lead, nullptr);
  loop_.run_sync([&] { sender->start(loop_.get_executor()); });
  for (int i = 0; i < 100 && sender->buffers_pushed() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sender->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gst_pad_remove_probe(src, probe);
  gst_object_unref(src);
  loop_.run_sync([&] { asio::co_spawn(loop_.get_executor(), pc->close(), asio::detached); });
  std::lock_guard lock(lead.mutex);
  ASSERT_GE(lead.buffers, 10);
  // One frame interval at 30 frames per second.
  EXPECT_LE(lead.max_ns, 1'000'000'000 / VIDEO_FPS) << "a buffer lay " << lead.max_ns / 1'000'000 << " ms ahead";
}

// Counts the frames pulled from it.
class CountingTrack : public StillTrack {
 public:
  asio::awaitable<VideoFrame> recv() override {
    ++pulled;
    co_return co_await StillTrack::recv();
  }
  std::atomic<int> pulled{0};
};

// NAL unit types of the first access unit that enters the payloader.
struct FirstUnit {
  std::mutex mutex;
  bool seen = false;
  std::set<int> nal_types;
};

GstPadProbeReturn note_first_unit(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* first = static_cast<FirstUnit*>(data);
  std::lock_guard lock(first->mutex);
  if (first->seen) return GST_PAD_PROBE_OK;
  first->seen = true;
  GstMapInfo map;
  if (gst_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), &map, GST_MAP_READ)) {
    // The parser hands the payloader length-prefixed units (4-byte lengths).
    for (gsize i = 0; i + 4 < map.size;) {
      const gsize length = (gsize(map.data[i]) << 24) | (gsize(map.data[i + 1]) << 16) | (gsize(map.data[i + 2]) << 8) | map.data[i + 3];
      first->nal_types.insert(map.data[i + 4] & 0x1F);
      i += 4 + length;
    }
    gst_buffer_unmap(GST_PAD_PROBE_INFO_BUFFER(info), &map);
  }
  return GST_PAD_PROBE_OK;
}

TEST_F(PeerConnectionTest, TheTrackAndEncoderGetReadyBeforeTheConnectionAndTheFirstFrameSentIsAKeyFrame) {
  auto track = std::make_shared<CountingTrack>();
  std::shared_ptr<PeerConnection> pc;
  answer(chrome_offer(), 0, &pc, track);
  ASSERT_TRUE(pc);
  for (int i = 0; i < 100 && track->pulled.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(track->pulled.load(), 1) << "no frame was captured while the connection was set up";
  auto sender = pc->senders().front();
  EXPECT_EQ(sender->buffers_pushed(), 0u) << "the warm-up frame reached the pipeline";
  FirstUnit first;
  GstPad* sink = gst_element_get_static_pad(sender->payloader(), "sink");
  const gulong probe = gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, note_first_unit, &first, nullptr);
  loop_.run_sync([&] { sender->start(loop_.get_executor()); });
  for (int i = 0; i < 100 && sender->buffers_pushed() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sender->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gst_pad_remove_probe(sink, probe);
  gst_object_unref(sink);
  loop_.run_sync([&] { asio::co_spawn(loop_.get_executor(), pc->close(), asio::detached); });
  std::lock_guard lock(first.mutex);
  ASSERT_TRUE(first.seen);
  EXPECT_TRUE(first.nal_types.contains(5)) << "the first frame sent is not an IDR frame; NAL types: " << ::testing::PrintToString(first.nal_types);
}

// A track whose frames after the first come only after 3 s.
class SlowAfterFirstTrack : public StillTrack {
 public:
  asio::awaitable<VideoFrame> recv() override {
    if (++calls_ > 1) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(3));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return co_await StillTrack::recv();
  }

 private:
  int calls_ = 0;  // session loop only
};

// The key frame encoded while the connection was set up is sent the moment the pull starts,
// without waiting for the next capture and a new key frame.
TEST_F(PeerConnectionTest, TheWarmUpKeyFrameIsSentTheMomentThePullStarts) {
  std::shared_ptr<PeerConnection> pc;
  answer(chrome_offer(), 0, &pc, std::make_shared<SlowAfterFirstTrack>());
  ASSERT_TRUE(pc);
  auto sender = pc->senders().front();
  bool prepared = false;
  for (int i = 0; i < 250 && !prepared; ++i) {
    loop_.run_sync([&] { prepared = sender->prepared(); });
    if (!prepared) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(prepared) << "the warm-up did not end within 5 s";
  EXPECT_EQ(sender->buffers_pushed(), 0u) << "a frame was sent before the pull started";
  loop_.run_sync([&] { sender->start(loop_.get_executor()); });
  EXPECT_EQ(sender->buffers_pushed(), 1u) << "the first frame waits for the next capture";
  sender->stop();
  loop_.run_sync([&] { asio::co_spawn(loop_.get_executor(), pc->close(), asio::detached); });
}

class RequestCountingTrack : public StillTrack {
 public:
  void request_frame() noexcept override { ++requests; }
  std::atomic<int> requests{0};
};

// A key-frame request of the viewer, reaching the payloader from webrtcbin, also asks the track
// for a frame at once (a still screen is otherwise captured only now and then).
TEST_F(PeerConnectionTest, AKeyFrameRequestAsksTheTrackForAFrame) {
  auto track = std::make_shared<RequestCountingTrack>();
  std::shared_ptr<PeerConnection> pc;
  answer(chrome_offer(), 0, &pc, track);
  ASSERT_TRUE(pc);
  auto sender = pc->senders().front();
  GstPad* src = gst_element_get_static_pad(sender->payloader(), "src");
  EXPECT_EQ(track->requests.load(), 0);
  gst_pad_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("GstForceKeyUnit")));
  EXPECT_EQ(track->requests.load(), 1);
  // Other upstream events ask for nothing.
  gst_pad_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("SomethingElse")));
  EXPECT_EQ(track->requests.load(), 1);
  gst_object_unref(src);
  loop_.run_sync([&] { asio::co_spawn(loop_.get_executor(), pc->close(), asio::detached); });
}

TEST_F(PeerConnectionTest, AnAudioSectionWithoutTrackIsAnsweredInactive) {
  auto sections = sections_of(answer(chrome_offer(), 1));
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_TRUE(sections[1].has("a=sendonly"));
  EXPECT_TRUE(sections[2].has("a=inactive"));
  EXPECT_FALSE(sections[2].has("a=ssrc:"));
}

TEST_F(PeerConnectionTest, AnOfferWithoutH264IsAnsweredWithVp8) {
  const std::string offer = without_h264(chrome_offer());
  ASSERT_EQ(offer.find("H264"), std::string::npos);
  std::shared_ptr<PeerConnection> pc;
  auto sections = sections_of(answer(offer, 2, &pc));
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_TRUE(sections[0].has("a=rtpmap:96 VP8/90000"));
  EXPECT_TRUE(sections[0].has("a=sendonly"));
  ASSERT_TRUE(pc->video_codec());
  EXPECT_EQ(pc->video_codec()->first, 96);
  EXPECT_EQ(pc->video_codec()->second, "video/VP8");
  loop_.run_sync([&] { asio::co_spawn(loop_.get_executor(), pc->close(), asio::detached); });
}

TEST_F(PeerConnectionTest, CloseIsANoOpOnAClosedConnection) {
  std::shared_ptr<PeerConnection> pc;
  answer(chrome_offer(), 2, &pc);
  int changes = 0;
  loop_.run_sync([&] { pc->on_connectionstatechange([&] { ++changes; }); });
  for (int i = 0; i < 2; ++i) {
    auto done = asio::co_spawn(loop_.get_executor(), pc->close(), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  loop_.run_sync([] {});  // the posted state event has run
  EXPECT_EQ(pc->connectionState(), "closed");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(pc->iceGatheringState(), "complete");
}

long entries(const char* dir) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

std::string thread_names() {
  std::map<std::string, int> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) out += name + " x" + std::to_string(n) + "; ";
  return out;
}

std::string descriptor_names() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + "=" + std::filesystem::read_symlink(e.path(), ec).string() + "; ";
  }
  return out;
}

// The recorded offer carries the browser's mDNS host candidates, whose lookups keep each
// connection's ICE agent until the default main context (run by the fixture) dispatches them.
TEST_F(PeerConnectionTest, TwentyConnectionsLeaveNoPipelineThreadOrDescriptor) {
  const std::string offer = chrome_offer();
  ASSERT_NE(offer.find(".local "), std::string::npos);
  answer(offer, 2);  // warm-up: GStreamer's own process-wide threads start here
  asio::steady_timer loop_timers(loop_.get_executor());  // the loop's timer descriptors, made on first use
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Idle workers of GLib's shared thread pools (streaming threads, name lookups) are kept for
  // reuse for a while; they are GLib's, not a connection's, so they are let go before counting.
  g_thread_pool_stop_unused_threads();
  const long threads = entries("/proc/self/task");
  const long fds = entries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(answer(offer, 2).empty());
  auto settled = [&] {
    g_thread_pool_stop_unused_threads();
    return PeerConnection::live_pipelines() == 0 && entries("/proc/self/task") <= threads &&
           entries("/proc/self/fd") <= fds;
  };
  for (int i = 0; i < 250 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(PeerConnection::live_pipelines(), 0);
  EXPECT_LE(entries("/proc/self/task"), threads) << thread_names();
  EXPECT_LE(entries("/proc/self/fd"), fds) << descriptor_names();
}

TEST(IceServers, ToWebrtcbinUris) {
  RTCConfiguration configuration;
  configuration.iceServers = {
      {{"stun:stun.one.example:3478", "stun:stun.two.example:19302"}, "", ""},
      {{"turn:127.0.0.1:3478?transport=udp", "turns:turn.example:5349"}, "u ser", "p@ss:w/rd"},
      {{"http://not-ice.example", "turn:"}, "", ""},
      {{"TURN:10.0.0.1:3478"}, "", ""},
  };
  auto servers = to_gst_ice_servers(configuration);
  EXPECT_EQ(servers.stun_server, "stun://stun.one.example:3478");
  EXPECT_EQ(servers.turn_servers,
            (std::vector<std::string>{"turn://u%20ser:p%40ss%3Aw%2Frd@127.0.0.1:3478?transport=udp",
                                      "turns://u%20ser:p%40ss%3Aw%2Frd@turn.example:5349", "turn://10.0.0.1:3478"}));
}

}  // namespace
}  // namespace webrtc_remote::rtc

