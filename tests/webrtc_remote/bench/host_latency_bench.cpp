// Screen change -> last packet received, on loopback, without a browser and without a jitter
// buffer. Our stack (screen capture, H.264 encoder, media sender, webrtcbin) answers the offer of
// a receiving webrtcbin in this process; a square on the root window changes colour
// BENCH_CHANGES times (default 100) and each change is followed through the stages:
//   wait       change drawn -> the capture that shows it begins (the track's pacing: a frame
//              slot, or the change notice)
//   capture    grab + scaling of that frame
//   convert    RGB -> I420 (and the encoder's per-frame bookkeeping)
//   encode     the codec, up to the access unit
//   push       access unit handed over -> it reaches the payloader, of which
//    handoff   -> it enters the parser (the appsrc's queue and thread)
//    parse     the parser (h264parse)
//   payload    payloader in -> its last RTP packet leaves the payloader
//   transport  -> that packet leaves the receiver's SRTP decoder (the sender's clock sync and
//              SRTP, the ICE socket, loopback, the receiver's SRTP), before any jitter buffer
//   total      change drawn -> last packet of the frame received
// ("drawn": the moment the drawing request goes to the X server; the server's reply may come
// after a capture has begun.)
// Median and 95th percentile of each, in ms. Before the changes, a still screen: frames captured
// and the process's CPU time per second.
//
// Usage: DISPLAY=:NN host_latency_bench [quality]   (default "balance"; a 1920x1080 screen)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "encoder.h"
#include "webrtc_remote/glib_main_context.h"
#include "rtc/media_sender.h"
#include "rtc/peer_connection.h"
#include "rtc/session_loop.h"
#include "webrtc_remote/module.h"
#include "webrtc_remote/screen_capture.h"
#include "webrtc_remote/screen_source.h"
#include "webrtc_remote/screen_video_track.h"

namespace wr = webrtc_remote;
namespace rtc = webrtc_remote::rtc;

namespace {

using Clock = std::chrono::steady_clock;
double now_ms() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

constexpr int kSquare = 160;  // the square at the screen's top left corner

// What one frame went through, in ms of the steady clock.
struct FrameTimes {
  char colour = '?';
  double capture_begin = 0, capture_end = 0;
  double encode_begin = 0, convert_end = 0, encode_end = 0;
  bool sent = false;  // the encoder gave an access unit
  std::size_t access_unit_bytes = 0;  // Annex B, as handed to the pipeline
  double parse_in = 0;  // entered the parser
  double payload_in = 0, payload_out = 0;
  std::optional<std::uint32_t> rtp_time;
};

struct Record {
  std::mutex mutex;
  std::vector<FrameTimes> frames;
  // Access units go through the parser, the payloader and out of it within one push, so each
  // stage's probe takes the frame that the stage before it saw last. The parser's probe finds
  // its frame by the access unit's size among the next ones encoded (the warm-up frame, say,
  // is encoded but never sent).
  std::size_t next_parse_in = 0;    // index into `sent_order`
  std::optional<std::size_t> parsed;  // index into `frames`: the access unit in the parser last
  std::optional<std::size_t> payloaded;  // the one in the payloader last
  std::vector<std::size_t> sent_order;
  std::map<std::uint32_t, double> received;  // RTP time -> arrival of its marker packet
};

Record record;

char colour_of(const rtc::VideoFrame& frame, int screen_width) {
  const double scale = static_cast<double>(frame.width) / screen_width;
  const int x = static_cast<int>(kSquare / 2 * scale);
  const int y = static_cast<int>(kSquare / 2 * scale);
  if (x >= frame.width || y >= frame.height) return '?';
  const std::uint8_t* p = frame.data.data() + (static_cast<std::size_t>(y) * frame.width + x) * 3;
  if (p[0] > 128 && p[1] < 128 && p[2] < 128) return 'R';
  if (p[0] < 128 && p[1] > 128 && p[2] < 128) return 'G';
  if (p[0] < 128 && p[1] < 128 && p[2] > 128) return 'B';
  return '?';
}

// The platform's grabber, noting when each grab begins.
std::atomic<double> g_grab_begin{0};

class TimedGrabber : public wr::ScreenGrabber {
 public:
  explicit TimedGrabber(std::unique_ptr<wr::ScreenGrabber> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  std::vector<wr::MonitorRect> monitors() override { return inner_->monitors(); }
  void grab(const wr::MonitorRect& rect, const std::function<void(const wr::BgraImage&)>& consume) override {
    g_grab_begin.store(now_ms());
    inner_->grab(rect, consume);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<wr::ScreenGrabber> inner_;
};

// The screen track with its own pacing (the platform's screen source, change watcher
// included), timing each capture: from the grab's start to the scaled frame.
class TimedTrack : public rtc::VideoStreamTrack {
 public:
  TimedTrack(std::shared_ptr<wr::ScreenVideoTrack> inner, int screen_width)
      : inner_(std::move(inner)), screen_width_(screen_width) {}
  asio::awaitable<rtc::VideoFrame> recv() override {
    rtc::VideoFrame frame = co_await inner_->recv();
    FrameTimes t;
    t.capture_end = now_ms();
    t.capture_begin = g_grab_begin.load();
    t.colour = colour_of(frame, screen_width_);
    std::lock_guard lock(record.mutex);
    record.frames.push_back(t);
    co_return frame;
  }

 private:
  std::shared_ptr<wr::ScreenVideoTrack> inner_;
  int screen_width_;
};

wr::ScreenVideoTrack::Backends timed_backends() {
  wr::ScreenVideoTrack::Backends backends = wr::ScreenVideoTrack::platform_backends();
  backends.open_source = [] {
    wr::ScreenSource::Backends source = wr::ScreenSource::platform_backends();
    source.open_grabber = [] { return std::make_unique<TimedGrabber>(wr::open_screen_grabber()); };
    return std::make_unique<wr::ScreenSource>(std::move(source));
  };
  return backends;
}

// Our encoder, timing the conversion and the codec.
class TimedEncoder : public wr::HardwareH264Encoder {
 protected:
  NalUnits _encode_frame(const rtc::VideoFrame& frame, bool force_keyframe) override {
    const double begin = now_ms();
    auto units = HardwareH264Encoder::_encode_frame(frame, force_keyframe);
    const double end = now_ms();
    std::lock_guard lock(record.mutex);
    // Frames are pulled and encoded one at a time: this is the frame captured last.
    if (!record.frames.empty()) {
      const std::size_t index = record.frames.size() - 1;
      auto& t = record.frames[index];
      t.encode_begin = begin;
      t.convert_end = convert_end_;
      t.encode_end = end;
      t.sent = !units.empty();
      t.access_unit_bytes = 0;
      for (const auto& unit : units) t.access_unit_bytes += 4 + unit.size();
      if (t.sent) record.sent_order.push_back(index);
    }
    return units;
  }
  void encode_packets(AVCodecContext& context, AVFrame* frame, std::vector<std::uint8_t>& out) override {
    convert_end_ = now_ms();
    HardwareH264Encoder::encode_packets(context, frame, out);
  }

 private:
  double convert_end_ = 0;
};

GstPadProbeReturn on_payload_in(GstPad*, GstPadProbeInfo*, gpointer) {
  const double t = now_ms();
  std::lock_guard lock(record.mutex);
  if (record.parsed && record.frames[*record.parsed].payload_in == 0) {
    record.frames[*record.parsed].payload_in = t;
    record.payloaded = record.parsed;
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_parse_in(GstPad*, GstPadProbeInfo* info, gpointer) {
  const double t = now_ms();
  const gsize bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  std::lock_guard lock(record.mutex);
  for (std::size_t i = record.next_parse_in; i < record.sent_order.size() && i < record.next_parse_in + 4; ++i) {
    auto& f = record.frames[record.sent_order[i]];
    if (f.access_unit_bytes == bytes) {
      f.parse_in = t;
      record.parsed = record.sent_order[i];
      record.next_parse_in = i + 1;
      break;
    }
  }
  return GST_PAD_PROBE_OK;
}

// The marker packet closes the access unit in the payloader.
void note_payload_out(GstBuffer* buffer, double t) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  const bool marker = gst_rtp_buffer_get_marker(&rtp);
  const std::uint32_t ts = gst_rtp_buffer_get_timestamp(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  if (!marker) return;
  std::lock_guard lock(record.mutex);
  if (record.payloaded && !record.frames[*record.payloaded].rtp_time) {
    auto& f = record.frames[*record.payloaded];
    f.payload_out = t;
    f.rtp_time = ts;
  }
}

GstPadProbeReturn on_payload_out(GstPad*, GstPadProbeInfo* info, gpointer) {
  const double t = now_ms();
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) note_payload_out(gst_buffer_list_get(list, i), t);
  } else {
    note_payload_out(GST_PAD_PROBE_INFO_BUFFER(info), t);
  }
  return GST_PAD_PROBE_OK;
}

void note_received(GstBuffer* buffer, double t) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  const bool marker = gst_rtp_buffer_get_marker(&rtp);
  const std::uint32_t ts = gst_rtp_buffer_get_timestamp(&rtp);
  const bool video = gst_rtp_buffer_get_payload_type(&rtp) >= 96;
  gst_rtp_buffer_unmap(&rtp);
  if (!marker || !video) return;
  std::lock_guard lock(record.mutex);
  record.received.emplace(ts, t);
}

GstPadProbeReturn on_received(GstPad*, GstPadProbeInfo* info, gpointer) {
  const double t = now_ms();
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) note_received(gst_buffer_list_get(list, i), t);
  } else {
    note_received(GST_PAD_PROBE_INFO_BUFFER(info), t);
  }
  return GST_PAD_PROBE_OK;
}

// The receiver's decrypted RTP, before rtpbin: the rtp_src pad of each SRTP decoder.
int probe_srtp_decoders(GstElement* webrtcbin) {
  int probes = 0;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string(GST_OBJECT_NAME(factory)) == "srtpdec") {
      if (GstPad* pad = gst_element_get_static_pad(element, "rtp_src")) {
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          on_received, nullptr, nullptr);
        gst_object_unref(pad);
        ++probes;
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return probes;
}

void on_pad_added(GstElement*, GstPad* pad, gpointer pipeline) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

std::string sdp_text(GstWebRTCSessionDescription* description) {
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string out = text;
  g_free(text);
  return out;
}

double percentile(std::vector<double> xs, double p) {
  if (xs.empty()) return NAN;
  std::sort(xs.begin(), xs.end());
  const auto i = static_cast<std::size_t>(std::max(0.0, std::ceil(p * xs.size()) - 1));
  return xs[std::min(i, xs.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string quality = argc > 1 ? argv[1] : "balance";
  const int changes = std::getenv("BENCH_CHANGES") ? std::atoi(std::getenv("BENCH_CHANGES")) : 100;
  gst_init(&argc, &argv);

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int screen_width = DisplayWidth(display, screen);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetSubwindowMode(display, gc, IncludeInferiors);
  auto fill = [&](unsigned long rgb) {
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, root, gc, 0, 0, kSquare, kSquare);
    XSync(display, False);
  };
  fill(0x000000);

  rtc::GlibMainContextThread glib;
  rtc::SessionLoop loop("bench");
  wr::ensure_module_started();  // installs the default encoder factory, replaced here
  rtc::set_encoder_factory([](const rtc::RtpCodecParameters& codec) -> std::unique_ptr<rtc::VideoEncoder> {
    if (rtc::is_h264(codec.mimeType)) return std::make_unique<TimedEncoder>();
    return rtc::stack_encoder(codec);
  });

  // The receiver: webrtcbin offering to receive H.264.
  GstElement* pipeline = gst_pipeline_new("receiver");
  GstElement* recv = gst_element_factory_make("webrtcbin", "recv");
  if (!recv) {
    std::fprintf(stderr, "no webrtcbin\n");
    return 1;
  }
  g_object_set(recv, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0, nullptr);
  gst_bin_add(GST_BIN(pipeline), recv);
  g_signal_connect(recv, "pad-added", G_CALLBACK(on_pad_added), pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(recv, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
  gst_caps_unref(caps);
  if (transceiver) gst_object_unref(transceiver);

  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(recv, "create-offer", nullptr, promise);
  gst_promise_wait(promise);
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(promise);
  g_signal_emit_by_name(recv, "set-local-description", offer, nullptr);
  gst_webrtc_session_description_free(offer);
  for (int i = 0; i < 200; ++i) {
    GstWebRTCICEGatheringState state;
    g_object_get(recv, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(recv, "local-description", &local, nullptr);
  const std::string offer_sdp = sdp_text(local);
  gst_webrtc_session_description_free(local);

  // Our side answers.
  auto inner = std::make_shared<wr::ScreenVideoTrack>(std::nullopt, std::nullopt, quality, 0, timed_backends());
  auto track = std::make_shared<TimedTrack>(inner, screen_width);
  std::shared_ptr<rtc::PeerConnection> pc;
  auto answer = [&]() -> asio::awaitable<std::string> {
    pc = rtc::PeerConnection::create(loop.get_executor(), {});
    pc->addTrack(track);
    rtc::RTCSessionDescription remote{offer_sdp, "offer"};  // named: a coroutine argument must outlive the call
    co_await pc->setRemoteDescription(remote);
    auto a = co_await pc->createAnswer();
    co_await pc->setLocalDescription(a);
    for (int i = 0; i < 200 && pc->iceGatheringState() != "complete"; ++i) {
      asio::steady_timer pause(loop.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto d = pc->localDescription();
    co_return d ? d->sdp : std::string();
  };
  auto answered = asio::co_spawn(loop.get_executor(), answer(), asio::use_future);
  if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "no answer\n");
    return 1;
  }
  const std::string answer_sdp = answered.get();
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(answer_sdp.c_str(), &message);
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  g_signal_emit_by_name(recv, "set-remote-description", remote, nullptr);
  gst_webrtc_session_description_free(remote);

  for (int i = 0; i < 200 && pc->connectionState() != "connected"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pc->connectionState() != "connected") {
    std::fprintf(stderr, "not connected: %s\n", pc->connectionState().c_str());
    return 1;
  }
  const int decoders = probe_srtp_decoders(recv);
  auto senders = pc->senders();
  if (senders.empty() || decoders == 0) {
    std::fprintf(stderr, "no sender or no SRTP decoder to watch\n");
    return 1;
  }
  GstPad* pay_sink = gst_element_get_static_pad(senders.front()->payloader(), "sink");
  // The parser in front of the payloader: where the access unit enters the pipeline's chain.
  GstPad* parse_sink = nullptr;
  if (GstPad* parse_src = gst_pad_get_peer(pay_sink)) {
    if (GstElement* parse = gst_pad_get_parent_element(parse_src)) {
      parse_sink = gst_element_get_static_pad(parse, "sink");
      gst_object_unref(parse);
    }
    gst_object_unref(parse_src);
  }
  if (parse_sink) gst_pad_add_probe(parse_sink, GST_PAD_PROBE_TYPE_BUFFER, on_parse_in, nullptr, nullptr);
  GstPad* pay_src = gst_element_get_static_pad(senders.front()->payloader(), "src");
  gst_pad_add_probe(pay_sink, GST_PAD_PROBE_TYPE_BUFFER, on_payload_in, nullptr, nullptr);
  gst_pad_add_probe(pay_src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_payload_out, nullptr, nullptr);
  // The probes start counting at the next access unit.
  {
    std::lock_guard lock(record.mutex);
    record.next_parse_in = record.sent_order.size();
  }

  std::this_thread::sleep_for(std::chrono::seconds(3));  // warm

  // A still screen: frames captured and the whole process's CPU time (both peers, in this
  // process) over a few seconds.
  {
    constexpr double kIdleSeconds = 5.0;
    auto cpu_ms = [] {
      timespec ts{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
    };
    std::size_t frames_before = 0;
    {
      std::lock_guard lock(record.mutex);
      frames_before = record.frames.size();
    }
    const double cpu_before = cpu_ms();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    const double cpu = cpu_ms() - cpu_before;
    std::lock_guard lock(record.mutex);
    std::printf("still screen: %zu frames captured in %.0f s, process CPU %.0f ms per second\n",
                record.frames.size() - frames_before, kIdleSeconds, cpu / kIdleSeconds);
  }
  std::vector<std::pair<double, char>> drawn;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause(150, 300);
  const unsigned long colours[] = {0xFF0000, 0x00FF00, 0x0000FF};
  const char names[] = {'R', 'G', 'B'};
  for (int i = 0; i < changes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    // Counted from the drawing request: a capture that follows the change notice may begin
    // before this thread sees the server's reply to its XSync.
    const double at = now_ms();
    fill(colours[i % 3]);
    drawn.emplace_back(at, names[i % 3]);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  {
    std::lock_guard lock(record.mutex);
    int sent = 0, paid = 0, marked = 0, arrived = 0;
    for (const auto& f : record.frames) {
      sent += f.sent;
      paid += f.payload_in > 0;
      marked += f.rtp_time.has_value();
      arrived += f.rtp_time && record.received.contains(*f.rtp_time);
    }
    std::printf("frames captured %zu, encoded %d, payloaded %d, packetised %d, received %d\n", record.frames.size(), sent,
                paid, marked, arrived);
  }
  std::vector<double> wait, capture, convert, encode, push, handoff, parse, payload, transport, total;
  int lost = 0;
  {
    std::lock_guard lock(record.mutex);
    for (auto [at, colour] : drawn) {
      const FrameTimes* hit = nullptr;
      for (const auto& f : record.frames) {
        if (f.capture_end >= at && f.colour == colour && f.sent) {
          hit = &f;
          break;
        }
      }
      if (!hit || !hit->rtp_time || hit->payload_in == 0 || !record.received.contains(*hit->rtp_time)) {
        ++lost;
        continue;
      }
      const double arrived = record.received.at(*hit->rtp_time);
      wait.push_back(std::max(0.0, hit->capture_begin - at));
      capture.push_back(hit->capture_end - std::max(at, hit->capture_begin));
      convert.push_back(hit->convert_end - hit->encode_begin);
      encode.push_back(hit->encode_end - hit->convert_end);
      push.push_back(hit->payload_in - hit->encode_end);
      if (hit->parse_in > 0) {
        handoff.push_back(hit->parse_in - hit->encode_end);
        parse.push_back(hit->payload_in - hit->parse_in);
      }
      payload.push_back(hit->payload_out - hit->payload_in);
      transport.push_back(arrived - hit->payload_out);
      total.push_back(arrived - at);
    }
  }
  std::printf("host latency, quality \"%s\", %d changes (%d not followed to the receiver)\n", quality.c_str(), changes, lost);
  std::printf("%-10s %9s %9s\n", "stage", "median", "p95");
  auto row = [](const char* name, const std::vector<double>& xs) {
    std::printf("%-10s %9.1f %9.1f\n", name, percentile(xs, 0.5), percentile(xs, 0.95));
  };
  row("wait", wait);
  row("capture", capture);
  row("convert", convert);
  row("encode", encode);
  row("push", push);
  row(" handoff", handoff);
  row(" parse", parse);
  row("payload", payload);
  row("transport", transport);
  row("total", total);
  std::printf("host-side: change -> last packet received median %.1f ms p95 %.1f ms\n", percentile(total, 0.5),
              percentile(total, 0.95));

  gst_object_unref(pay_sink);
  if (parse_sink) gst_object_unref(parse_sink);
  gst_object_unref(pay_src);
  for (auto& s : senders) s->stop();
  loop.run_sync([&] { asio::co_spawn(loop.get_executor(), pc->close(), asio::detached); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  inner->close();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  XFreeGC(display, gc);
  XCloseDisplay(display);
  return 0;
}
