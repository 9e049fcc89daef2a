#include "rtc/peer_connection.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/lenient.h"
#include "common/logging.h"
#include "common/percent_encode.h"
#include "rtc/media_sender.h"
#include "rtc/peer_connection_gst.h"
#include "rtc/rtp_sender.h"
#include "rtc/sdp.h"

namespace webrtc_remote::rtc {

namespace gst {

void ensure_initialized() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      ErrorPtr error(raw);
      failure = std::string("GStreamer cannot start: ") + (error ? error->message : "unknown failure");
    }
  });
  if (!failure.empty()) throw std::runtime_error(failure);
}

GstElement* make_element(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (!element) throw std::runtime_error(std::string("GStreamer element missing: ") + factory);
  return element;
}

}  // namespace gst

namespace {

auto remote_log() { return common::logger(common::kRemoteLogger); }

// Retransmissions may take this share of the video's bitrate (1,200-byte packets), with bursts
// of this many seconds of it; never fewer than the floor a second.
constexpr double kRetransmissionShare = 0.3;
constexpr double kRetransmissionBurstSeconds = 0.5;
constexpr double kRetransmissionFloorPerSecond = 20;
// Requests for one sequence number within this long ask for the same packet.
constexpr std::uint32_t kSameRequestMs = 3000;

// ---- webrtcbin promises, resumed on the session loop ------------------------------------------

using PromiseSignature = void(std::exception_ptr, gst::StructurePtr);

template <class Emit>
asio::awaitable<gst::StructurePtr> await_promise(asio::any_io_executor loop, Emit emit) {
  // Callers pass named values (GCC 12 mishandles temporaries bound to coroutine parameters
  // inside a co_await expression).
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), PromiseSignature>(
      [loop, emit = std::move(emit)](auto handler) mutable {
        using Handler = decltype(handler);
        struct Pending {
          asio::any_io_executor loop;
          Handler handler;
        };
        auto* pending = new Pending{loop, std::move(handler)};
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* promise, gpointer data) {
              // On a webrtcbin thread: copy the reply and continue on the loop, never here.
              auto* pending = static_cast<Pending*>(data);
              std::exception_ptr error;
              gst::StructurePtr reply;
              if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
                error = std::make_exception_ptr(std::runtime_error("webrtcbin did not answer"));
              } else if (const GstStructure* structure = gst_promise_get_reply(promise)) {
                GError* raw = nullptr;
                if (gst_structure_has_field(structure, "error") &&
                    gst_structure_get(structure, "error", G_TYPE_ERROR, &raw, nullptr) && raw) {
                  gst::ErrorPtr failure(raw);
                  error = std::make_exception_ptr(std::runtime_error(failure->message));
                } else {
                  reply.reset(gst_structure_copy(structure));
                }
              }
              asio::post(pending->loop, [handler = std::move(pending->handler), error,
                                         reply = std::shared_ptr<GstStructure>(reply.release(),
                                                                               gst::StructureFree{})]() mutable {
                gst::StructurePtr owned(reply ? gst_structure_copy(reply.get()) : nullptr);
                std::move(handler)(error, std::move(owned));
              });
            },
            pending, [](gpointer data) { delete static_cast<Pending*>(data); });
        emit(promise);
        gst_promise_unref(promise);
      },
      asio::use_awaitable);
}

std::string description_text(const GstWebRTCSessionDescription* description) {
  if (!description || !description->sdp) return {};
  gst::CharPtr text(gst_sdp_message_as_text(description->sdp));
  return text ? std::string(text.get()) : std::string();
}

gst::DescriptionPtr make_description(GstWebRTCSDPType type, const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
    if (message) gst_sdp_message_free(message);
    throw std::runtime_error("the session description cannot be parsed");
  }
  return gst::DescriptionPtr(gst_webrtc_session_description_new(type, message));
}

// Parses `sdp` and hands it to webrtcbin through `signal` ("set-remote-description" or
// "set-local-description"), resuming on the loop once webrtcbin has taken it; gives back the
// parsed description.
asio::awaitable<gst::DescriptionPtr> apply_description(asio::any_io_executor loop, GstElement* webrtc, const char* signal,
                                        GstWebRTCSDPType type, const std::string& sdp) {
  auto description = make_description(type, sdp);
  // Named, not temporary: arguments of a coroutine call inside co_await stay lvalues here.
  auto emit = [webrtc, signal, d = description.get()](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, signal, d, promise);
  };
  co_await await_promise(loop, emit);
  co_return description;
}

std::string state_name(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    default:
      return "closed";
  }
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* raw = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &raw, &debug);
    } else {
      gst_message_parse_warning(message, &raw, &debug);
    }
    gst::ErrorPtr error(raw);
    gst::CharPtr details(debug);
    remote_log()->warn("media pipeline {}: {} ({})", GST_MESSAGE_TYPE_NAME(message), error ? error->message : "",
                       debug ? debug : "");
  }
  gst_message_unref(message);  // a sync handler that drops a message owns it
  return GST_BUS_DROP;
}

}  // namespace

GstIceServers to_gst_ice_servers(const RTCConfiguration& configuration) {
  GstIceServers servers;
  for (const auto& server : configuration.iceServers) {
    for (const auto& url : server.urls) {
      auto colon = url.find(':');
      if (colon == std::string::npos) continue;
      const std::string scheme = common::ascii_lower(url.substr(0, colon));
      std::string rest = url.substr(colon + 1);
      while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
      if (rest.empty()) continue;
      if (scheme == "stun" || scheme == "stuns") {
        if (servers.stun_server.empty()) servers.stun_server = "stun://" + rest;
      } else if (scheme == "turn" || scheme == "turns") {
        std::string uri = scheme + "://";
        if (!server.username.empty() || !server.credential.empty()) {
          uri += common::percent_encode(server.username) + ":" + common::percent_encode(server.credential) + "@";
        }
        servers.turn_servers.push_back(uri + rest);
      }
    }
  }
  return servers;
}

// What webrtcbin's signal handlers hold: the loop and a weak reference to the connection.
// They never lock the connection on a GStreamer thread; they post to the loop. Once the
// connection closes, late handlers post nothing; the lock also orders every post before the
// close, so the loop may go once the connection is closed.
struct PeerConnection::Signals {
  Signals(asio::any_io_executor loop, std::weak_ptr<PeerConnection> owner)
      : loop(std::move(loop)), owner(std::move(owner)) {}

  asio::any_io_executor loop;
  std::weak_ptr<PeerConnection> owner;
  mutable std::mutex mutex;
  bool closed = false;  // guarded by `mutex`
  mutable std::atomic<std::uint64_t> rtcp_packets{0};  // counted on the RTCP thread

  // The budget for retransmissions the viewer asks for, packets a second, and its bucket (taken
  // from on the RTCP thread). A link that loses because it is full gets nothing from resending
  // everything it lost: the retransmissions would fill it further.
  std::atomic<double> retransmissions_per_second{1e9};
  // The packets the viewer asked for again, each counted once however often it asks (it asks
  // again each round trip until the packet comes): the loss it saw.
  mutable std::atomic<std::uint64_t> packets_asked_for{0};
  mutable std::vector<std::uint32_t> asked_at_ms = std::vector<std::uint32_t>(65536);  // by sequence number; guarded by `bucket_mutex`
  // Counts a request; false, and not counted, when the packet was made before the last
  // `forget_through` (a key frame follows: the viewer needs nothing from before it, and the link
  // is better left to the key frame; the packet may also be one this side dropped unsent).
  bool note_request(guint sequence) const {
    const auto now_ms = ms_now();
    std::lock_guard lock(bucket_mutex);
    const bool current = !stale_through || now_ms - stale_since_ms > kSameRequestMs ||
                         static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence) - *stale_through) > 0;
    if (!current) return false;
    auto& at = asked_at_ms[sequence & 0xffffu];
    // A number asked for within the last seconds is the same packet; later, the sequence has wrapped.
    if (at == 0 || now_ms - at > kSameRequestMs) packets_asked_for.fetch_add(1, std::memory_order_relaxed);
    at = now_ms | 1u;
    return true;
  }
  // Requests for packets up to `last_made` (a sequence number) go unanswered for a while.
  void forget_through(std::uint16_t last_made) const {
    std::lock_guard lock(bucket_mutex);
    stale_through = last_made;
    stale_since_ms = ms_now();
  }
  static std::uint32_t ms_now() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }
  mutable std::optional<std::uint16_t> stale_through;  // guarded by `bucket_mutex`
  mutable std::uint32_t stale_since_ms = 0;            // guarded by `bucket_mutex`
  mutable std::mutex bucket_mutex;
  mutable double bucket = 0;  // guarded by `bucket_mutex`
  mutable std::optional<std::chrono::steady_clock::time_point> bucket_at;
  bool take_retransmission() const {
    const double rate = retransmissions_per_second.load();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(bucket_mutex);
    const double depth = std::max(1.0, rate * kRetransmissionBurstSeconds);
    if (!bucket_at) {
      bucket = depth;
    } else {
      bucket = std::min(depth, bucket + rate * std::chrono::duration<double>(now - *bucket_at).count());
    }
    bucket_at = now;
    if (bucket < 1.0) return false;
    bucket -= 1.0;
    return true;
  }

  static void destroy(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Signals>*>(data); }
  static const Signals& of(gpointer data) { return **static_cast<std::shared_ptr<Signals>*>(data); }

  void post(std::function<void(PeerConnection&)> fn) const {
    std::lock_guard lock(mutex);
    if (closed) return;
    asio::post(loop, [owner = owner, fn = std::move(fn)] {
      if (auto self = owner.lock()) fn(*self);
    });
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
};

std::shared_ptr<PeerConnection> PeerConnection::create(asio::any_io_executor loop, RTCConfiguration configuration) {
  gst::ensure_initialized();
  std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(loop), std::move(configuration)));
  pc->build();
  return pc;
}

PeerConnection::PeerConnection(asio::any_io_executor loop, RTCConfiguration configuration)
    : loop_(std::move(loop)), configuration_(std::move(configuration)) {}

PeerConnection::~PeerConnection() {
  close_now();
  if (webrtcbin_) gst_object_unref(webrtcbin_);
}

namespace {
std::atomic<int> g_live_pipelines{0};
constexpr auto kGatheringWaitOnClose = std::chrono::milliseconds(1000);
constexpr auto kEndOfCandidatesDelay = std::chrono::milliseconds(300);
}  // namespace

int PeerConnection::live_pipelines() noexcept { return g_live_pipelines.load(); }

void PeerConnection::build() {
  signals_ = std::make_shared<Signals>(loop_, weak_from_this());
  pipeline_ = gst_pipeline_new(nullptr);
  gst_object_ref_sink(pipeline_);
  g_live_pipelines.fetch_add(1);
  g_object_weak_ref(G_OBJECT(pipeline_), [](gpointer, GObject*) { g_live_pipelines.fetch_sub(1); }, nullptr);
  webrtcbin_ = gst::make_element("webrtcbin");
  gst_object_ref_sink(webrtcbin_);  // kept until destruction, so getters never see it freed
  gst_bin_add(GST_BIN(pipeline_), webrtcbin_);
  g_object_set(webrtcbin_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  {
    // No UPnP port mapping (a thread and sockets per connection, never needed with STUN and
    // TURN) and no ICE-TCP candidates (browsers reach this host over UDP or through TURN).
    GstObject* ice = nullptr;
    g_object_get(webrtcbin_, "ice-agent", &ice, nullptr);
    if (ice) {
      GObject* agent = nullptr;
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
      if (agent) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
      }
      gst_object_unref(ice);
    }
  }

  const auto ice = to_gst_ice_servers(configuration_);
  if (!ice.stun_server.empty()) g_object_set(webrtcbin_, "stun-server", ice.stun_server.c_str(), nullptr);
  for (const auto& turn : ice.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtcbin_, "add-turn-server", turn.c_str(), &added);
    if (!added) remote_log()->debug("a TURN server was refused by the stack");
  }

  auto connect = [&](const char* signal, GCallback callback) {
    handler_ids_.push_back(g_signal_connect_data(webrtcbin_, signal, callback, new std::shared_ptr<Signals>(signals_), &Signals::destroy,
                                                 GConnectFlags(0)));
  };
  connect("notify::connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) {
            Signals::of(data).post([](PeerConnection& pc) { pc.on_state_notified(); });
          }));
  connect("on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
            Signals::of(data).post([mline, text = std::string(candidate ? candidate : "")](PeerConnection& pc) {
              pc.on_candidate(mline, text);
            });
          }));
  connect("notify::ice-gathering-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) {
            Signals::of(data).post([](PeerConnection& pc) { pc.on_gathering_notified(); });
          }));
  connect("on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
            const Signals& signals = Signals::of(data);
            // The channel's messages come on this same thread after this callback returns, so
            // each is posted after the announcement.
            auto wrapped = DataChannel::wrap(channel, signals.loop);
            // Dropped after close: the wrapper then goes here and lets the channel go.
            signals.post([wrapped](PeerConnection& pc) {
              pc.channels_.push_back(wrapped);
              if (pc.closed_.load()) {
                wrapped->close();
                return;
              }
              if (pc.datachannel_handler_) pc.datachannel_handler_(wrapped);
            });
          }));

  // The retransmission sender webrtcbin makes for each stream that does NACK: its requests
  // pass the budget first.
  handler_ids_.push_back(g_signal_connect_data(
      webrtcbin_, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "rtprtxsend") return;
        gst::PadPtr src(gst_element_get_static_pad(element, "src"));
        if (!src) return;
        gst_pad_add_probe(
            src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer user) -> GstPadProbeReturn {
              GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
              if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
                  !gst_event_has_name(event, "GstRTPRetransmissionRequest")) {
                return GST_PAD_PROBE_OK;
              }
              const Signals& signals = **static_cast<std::shared_ptr<Signals>*>(user);
              if (guint sequence = 0; gst_structure_get_uint(gst_event_get_structure(event), "seqnum", &sequence) &&
                                      !signals.note_request(sequence)) {
                return GST_PAD_PROBE_DROP;
              }
              return signals.take_retransmission() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
            },
            new std::shared_ptr<Signals>(*static_cast<std::shared_ptr<Signals>*>(data)),
            [](gpointer user) { delete static_cast<std::shared_ptr<Signals>*>(user); });
      }),
      new std::shared_ptr<Signals>(signals_), &Signals::destroy, GConnectFlags(0)));

  // RTCP from the peer: rtpbin announces each source that sends a report (on its RTCP thread).
  rtpbin_ = gst_bin_get_by_name(GST_BIN(webrtcbin_), "rtpbin");
  if (rtpbin_ && g_signal_lookup("on-ssrc-active", G_OBJECT_TYPE(rtpbin_))) {
    rtcp_handler_ = g_signal_connect_data(
        rtpbin_, "on-ssrc-active", G_CALLBACK(+[](GstElement*, guint, guint, gpointer data) {
          Signals::of(data).rtcp_packets.fetch_add(1, std::memory_order_relaxed);
        }),
        new std::shared_ptr<Signals>(signals_), &Signals::destroy, GConnectFlags(0));
  } else {
    remote_log()->debug("the stack's RTP bin was not found: RTCP is not watched");
  }

  gst::BusPtr bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_)));
  gst_bus_set_sync_handler(bus.get(), on_bus_message, nullptr, nullptr);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    close_now();
    throw std::runtime_error("the media pipeline cannot start");
  }
}

void PeerConnection::addTrack(std::shared_ptr<MediaStreamTrack> track) {
  if (closed_.load()) throw std::runtime_error("the peer connection is closed");
  if (track) tracks_.push_back(std::move(track));
}

asio::awaitable<void> PeerConnection::setRemoteDescription(RTCSessionDescription offer) {
  if (closed_.load()) throw std::runtime_error("the peer connection is closed");
  if (offer.type != "offer") throw std::runtime_error("only a remote offer can be applied");
  const auto description =
      co_await apply_description(loop_, webrtcbin_, "set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer.sdp);
  if (closed_.load()) throw std::runtime_error("the peer connection is closed");

  // Tracks to sections: video to the first video section, audio in order.
  std::shared_ptr<VideoStreamTrack> video;
  std::vector<std::shared_ptr<AudioStreamTrack>> audio;
  for (const auto& track : tracks_) {
    if (auto v = std::dynamic_pointer_cast<VideoStreamTrack>(track)) {
      if (!video) video = v;
    } else if (auto a = std::dynamic_pointer_cast<AudioStreamTrack>(track)) {
      audio.push_back(a);
    }
  }
  std::size_t next_audio = 0;
  const auto sections = offer_sections(*description->sdp);

  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtcbin_, "get-transceivers", &transceivers);
  auto transceiver_for = [&](int mline) -> GstWebRTCRTPTransceiver* {
    if (!transceivers) return nullptr;
    for (guint i = 0; i < transceivers->len; ++i) {
      auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      guint index = G_MAXUINT;
      g_object_get(t, "mlineindex", &index, nullptr);
      if (index == static_cast<guint>(mline)) return t;
    }
    return nullptr;
  };

  try {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const auto& section = sections[i];
      const int mline = static_cast<int>(i);
      if (section.media != "video" && section.media != "audio") continue;
      std::shared_ptr<MediaSender> sender;
      GstCaps* preferences = nullptr;
      if (section.media == "video" && video) {
        if (auto negotiated = match_video_codec(video_codecs_snapshot(), section.codecs)) {
          const int pt = negotiated->offered.payloadType;
          sender = make_video_sender(video, negotiated->codec, pt);
          const std::string name = negotiated->offered.name;
          preferences = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                            G_TYPE_STRING, common::ascii_lower(name) == "h264" ? "H264" : "VP8",
                                            "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, pt, nullptr);
          if (is_h264(negotiated->codec.mimeType)) {
            gst_caps_set_simple(preferences, "packetization-mode", G_TYPE_STRING, "1", nullptr);
          }
          if (const auto twcc = offered_extension(section, kTransportWideCcUri)) {
            const std::string field = "extmap-" + std::to_string(*twcc);
            gst_caps_set_simple(preferences, field.c_str(), G_TYPE_STRING, std::string(kTransportWideCcUri).c_str(),
                                nullptr);
            sender->set_transport_cc_extension(*twcc);
          }
          video_codec_ = std::pair{pt, negotiated->codec.mimeType};
          video.reset();
        } else {
          remote_log()->warn("the offer's video section {} has no codec this side can send", mline);
        }
      } else if (section.media == "audio" && next_audio < audio.size()) {
        if (const OfferedCodec* opus = find_offered(section, "opus", 48000)) {
          sender = make_audio_sender(audio[next_audio], opus->payloadType);
          preferences = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                            G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload",
                                            G_TYPE_INT, opus->payloadType, nullptr);
        }
        ++next_audio;
      }
      if (sender) {
        gst::CapsPtr owned(preferences);
        sender->attach(pipeline_, webrtcbin_, mline, preferences);
        senders_.push_back(sender);
      } else if (auto* t = transceiver_for(mline)) {
        g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
      }
    }
  } catch (...) {
    if (transceivers) g_array_unref(transceivers);
    throw;
  }
  if (transceivers) g_array_unref(transceivers);
}

asio::awaitable<RTCSessionDescription> PeerConnection::createAnswer() {
  if (closed_.load()) throw std::runtime_error("the peer connection is closed");
  GstElement* webrtc = webrtcbin_;
  auto emit = [webrtc](GstPromise* promise) { g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise); };
  auto reply = co_await await_promise(loop_, emit);
  GstWebRTCSessionDescription* answer = nullptr;
  if (!reply || !gst_structure_get(reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) ||
      !answer) {
    throw std::runtime_error("the stack made no answer");
  }
  gst::DescriptionPtr owned(answer);
  co_return RTCSessionDescription{description_text(answer), "answer"};
}

asio::awaitable<void> PeerConnection::setLocalDescription(RTCSessionDescription answer, bool warm_up_senders) {
  if (closed_.load()) throw std::runtime_error("the peer connection is closed");
  if (answer.type != "answer") throw std::runtime_error("only a local answer can be applied");
  co_await apply_description(loop_, webrtcbin_, "set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER, answer.sdp);
  {
    std::lock_guard lock(mutex_);
    local_description_ = std::move(answer);
  }
  // While ICE gathers, the answer travels and the connection comes up, the tracks get ready (a
  // video track's first capture runs here, inside this call; the session's wait for candidates
  // counts from before it, so the capture takes its time from that wait).
  if (warm_up_senders) warmUpSenders();
}

void PeerConnection::warmUpSenders() {
  if (closed_.load()) return;
  for (const auto& sender : senders_) sender->prepare(loop_);
}

std::optional<RTCSessionDescription> PeerConnection::localDescription() const {
  std::optional<RTCSessionDescription> description;
  std::vector<std::pair<unsigned, std::string>> candidates;
  {
    std::lock_guard lock(mutex_);
    if (!local_description_) return std::nullopt;
    description = local_description_;
    candidates = candidates_;
  }
  if (!closed_.load()) {
    GstWebRTCSessionDescription* current = nullptr;
    g_object_get(webrtcbin_, "local-description", &current, nullptr);
    gst::DescriptionPtr owned(current);
    if (auto text = description_text(current); !text.empty()) description->sdp = std::move(text);
  }
  description->sdp = with_candidates(description->sdp, candidates, iceGatheringState() == "complete");
  return description;
}

std::string PeerConnection::iceGatheringState() const {
  if (closed_.load()) return "complete";
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtcbin_, "ice-gathering-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return "gathering";
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return "complete";
    default:
      return "new";
  }
}

std::string PeerConnection::connectionState() const {
  std::lock_guard lock(mutex_);
  return connection_state_;
}

void PeerConnection::on_state_notified() {
  if (closed_.load()) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtcbin_, "connection-state", &state, nullptr);
  const std::string name = state_name(state);
  {
    std::lock_guard lock(mutex_);
    if (name == connection_state_) return;
    connection_state_ = name;
  }
  if (name == "connected") start_senders();
  if (state_handler_) state_handler_();
}

void PeerConnection::start_senders() {
  if (senders_started_) return;
  senders_started_ = true;
  for (const auto& sender : senders_) sender->start(loop_);
}

void PeerConnection::on_candidate(unsigned mline, std::string candidate) {
  if (candidate.empty() || closed_.load()) return;
  {
    std::lock_guard lock(mutex_);
    candidates_.emplace_back(mline, candidate);
  }
  if (candidate_handler_) candidate_handler_(mline, candidate);
}

void PeerConnection::on_gathering_notified() {
  if (closed_.load() || gathering_ended_ || end_scheduled_ || iceGatheringState() != "complete") return;
  end_scheduled_ = true;
  // webrtcbin may tell that gathering is complete before the last candidates it found have
  // reached this loop (they come through another of its threads): the end is told once they had
  // the time to arrive, or a viewer that takes the end as final would never get them.
  auto timer = std::make_shared<asio::steady_timer>(loop_, kEndOfCandidatesDelay);
  timer->async_wait([weak = weak_from_this(), timer](const asio::error_code&) {
    auto self = weak.lock();
    if (!self || self->closed_.load() || self->gathering_ended_) return;
    self->gathering_ended_ = true;
    if (self->candidate_handler_) self->candidate_handler_(0, std::string());
  });
}

asio::awaitable<void> PeerConnection::close() {
  if (closed_.load()) co_return;
  close_now();
  if (state_handler_) {
    asio::post(loop_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->state_handler_) self->state_handler_();
    });
  }
  co_return;
}

void PeerConnection::close_now() noexcept {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    connection_state_ = "closed";
  }
  if (signals_) signals_->close();
  for (const auto& sender : senders_) sender->stop();
  for (const auto& channel : channels_) channel->close();
  if (pipeline_) {
    // webrtcbin's ICE agent of this GStreamer release can call into a freed element when the
    // element goes away while candidates are still being gathered; gathering on this host's
    // interfaces ends within moments, so wait for it (bounded) first.
    bool gathers = false;
    {
      std::lock_guard lock(mutex_);
      gathers = local_description_.has_value();  // gathering starts with the local description
    }
    const auto deadline = std::chrono::steady_clock::now() + kGatheringWaitOnClose;
    while (gathers) {
      GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
      g_object_get(webrtcbin_, "ice-gathering-state", &gathering, nullptr);
      if (gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What the pipeline posts while it is taken down is the close itself, not a fault (a branch
    // still pushing into an element already stopped ends with "Internal data stream error"):
    // the bus drops it unseen.
    gst::BusPtr bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_)));
    gst_bus_set_flushing(bus.get(), TRUE);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto id : handler_ids_) g_signal_handler_disconnect(webrtcbin_, id);
    handler_ids_.clear();
    if (rtpbin_) {
      if (rtcp_handler_) g_signal_handler_disconnect(rtpbin_, rtcp_handler_);
      rtcp_handler_ = 0;
      gst_object_unref(rtpbin_);
      rtpbin_ = nullptr;
    }
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
}

std::uint64_t PeerConnection::rtcpReceived() const {
  return signals_ ? signals_->rtcp_packets.load(std::memory_order_relaxed) : 0;
}

void PeerConnection::on_datachannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  datachannel_handler_ = std::move(handler);
}

void PeerConnection::on_connectionstatechange(std::function<void()> handler) { state_handler_ = std::move(handler); }

void PeerConnection::on_icecandidate(std::function<void(unsigned, const std::string&)> handler) {
  candidate_handler_ = std::move(handler);
  if (gathering_ended_ && candidate_handler_) {
    asio::post(loop_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && !self->closed_.load() && self->candidate_handler_) {
        self->candidate_handler_(0, std::string());
      }
    });
  }
}

namespace {

template <class T>
T field(const GstStructure* structure, const char* name, T fallback = {}) {
  const GValue* value = gst_structure_get_value(structure, name);
  if (!value) return fallback;
  if (G_VALUE_HOLDS_UINT(value)) return static_cast<T>(g_value_get_uint(value));
  if (G_VALUE_HOLDS_INT(value)) return static_cast<T>(g_value_get_int(value));
  if (G_VALUE_HOLDS_UINT64(value)) return static_cast<T>(g_value_get_uint64(value));
  if (G_VALUE_HOLDS_INT64(value)) return static_cast<T>(g_value_get_int64(value));
  if (G_VALUE_HOLDS_DOUBLE(value)) return static_cast<T>(g_value_get_double(value));
  if (G_VALUE_HOLDS_BOOLEAN(value)) return static_cast<T>(g_value_get_boolean(value));
  return fallback;
}

}  // namespace

std::optional<TransportFeedback> PeerConnection::transportFeedback() const {
  if (closed_.load() || !rtpbin_) return std::nullopt;
  guint video_ssrc = 0;
  for (const auto& sender : senders_) {
    if (sender->kind_name() == "video" && sender->payloader()) {
      g_object_get(sender->payloader(), "ssrc", &video_ssrc, nullptr);
      break;
    }
  }
  if (video_ssrc == 0) return std::nullopt;
  // Every section is bundled on the first transport: RTP session 0.
  GstElement* session = nullptr;
  g_signal_emit_by_name(rtpbin_, "get-session", 0u, &session);
  if (!session) return std::nullopt;
  gst::ElementPtr owned(session);
  TransportFeedback feedback;

  // The session's sources: ours (what was sent, the peer's requests) and the peer's, whose
  // last receiver report block about our video stream carries its loss and round trip.
  GstStructure* stats = nullptr;
  g_object_get(session, "stats", &stats, nullptr);
  gst::StructurePtr stats_holder(stats);
  const GValue* sources = stats ? gst_structure_get_value(stats, "source-stats") : nullptr;
  // rtpsession still hands its sources over as a GValueArray.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  auto* array = sources && G_VALUE_HOLDS(sources, g_value_array_get_type()) ? static_cast<GValueArray*>(g_value_get_boxed(sources))
                                                                       : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (array) {
    for (guint i = 0; i < array->n_values; ++i) {
      const GValue* value = &array->values[i];
      if (!value || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
      const GstStructure* source = gst_value_get_structure(value);
      const auto ssrc = field<guint>(source, "ssrc");
      if (field<bool>(source, "internal")) {
        if (ssrc != video_ssrc) continue;
        feedback.bytes_sent = field<std::uint64_t>(source, "octets-sent");
        feedback.packets_sent = field<std::uint64_t>(source, "packets-sent");
      } else if (field<bool>(source, "have-rb") && field<guint>(source, "rb-ssrc") == video_ssrc) {
        feedback.has_report = true;
        feedback.packets_lost = static_cast<std::uint64_t>(std::max(0, field<int>(source, "rb-packetslost")));
        feedback.highest_sequence = field<std::uint32_t>(source, "rb-exthighestseq");
        const auto rtt = field<std::uint32_t>(source, "rb-round-trip");  // 1/65536 s
        if (rtt > 0) feedback.round_trip_s = static_cast<double>(rtt) / 65536.0;
      }
    }
  }
  if (signals_) feedback.nacked = signals_->packets_asked_for.load(std::memory_order_relaxed);
  return feedback;
}

void PeerConnection::setVideoBitrate(std::int64_t bitrate_bps) {
  if (signals_) {
    signals_->retransmissions_per_second.store(
        std::max(kRetransmissionFloorPerSecond, kRetransmissionShare * static_cast<double>(bitrate_bps) / 9600.0));
  }
  for (const auto& sender : senders_) {
    if (sender->kind_name() == "video") sender->set_target_bitrate(bitrate_bps);
  }
}

void PeerConnection::requestVideoKeyFrame() {
  if (closed_.load()) return;
  for (const auto& sender : senders_) {
    if (sender->kind_name() != "video" || !sender->payloader()) continue;
    forget_before_now(*sender);
    sender->request_key_frame();
  }
}

void PeerConnection::dropHeldVideo() {
  if (closed_.load()) return;
  for (const auto& sender : senders_) {
    if (sender->kind_name() != "video" || !sender->payloader()) continue;
    sender->drop_held();
    forget_before_now(*sender);
  }
}

void PeerConnection::forget_before_now(MediaSender& sender) {
  guint last_made = 0;
  g_object_get(sender.payloader(), "seqnum", &last_made, nullptr);
  if (signals_) signals_->forget_through(static_cast<std::uint16_t>(last_made));
}

void PeerConnection::setFecPercentage(int percentage) {
  if (closed_.load() || !webrtcbin_) return;
  const guint value = static_cast<guint>(std::clamp(percentage, 0, 100));
  // webrtcbin makes one ULPFEC encoder per stream when the stream starts; it reads the
  // transceiver's share only then, so the encoder is told directly as well.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "rtpulpfecenc") {
      g_object_set(element, "percentage", value, nullptr);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  for (const auto& sender : senders_) {
    if (sender->kind_name() != "video" || !sender->payloader()) continue;
    gst::PadPtr src(gst_element_get_static_pad(sender->payloader(), "src"));
    gst::PadPtr sink(src ? gst_pad_get_peer(src.get()) : nullptr);
    if (!sink) continue;
    GstWebRTCRTPTransceiver* raw = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "transceiver")) {
      g_object_get(sink.get(), "transceiver", &raw, nullptr);
    }
    gst::TransceiverPtr transceiver(raw);
    if (transceiver) g_object_set(transceiver.get(), "fec-percentage", value, nullptr);
  }
}

std::optional<std::pair<int, std::string>> PeerConnection::video_codec() const { return video_codec_; }

std::vector<std::shared_ptr<MediaSender>> PeerConnection::senders() const { return senders_; }

void warm_up_stack() {
  gst::ensure_initialized();
  // Each element made once loads its plugin (webrtcbin, ICE, DTLS-SRTP, SCTP, RTP session and
  // the sender branches). webrtcbin's DTLS decoders share one certificate per process, made
  // when the first of them starts: a decoder taken to READY makes it now.
  static constexpr const char* kFactories[] = {
      "webrtcbin", "rtpbin",     "rtpfunnel", "clocksync",  "nicesrc",    "nicesink",   "dtlssrtpenc", "srtpenc",
      "srtpdec",   "sctpenc",    "sctpdec",   "appsrc",     "h264parse",  "rtph264pay", "opusenc",     "rtpopuspay",
      "vp8enc",    "rtpvp8pay",  "videoconvert", "rtpulpfecenc", "rtpredenc", "rtprtxsend", "rtpstorage"};
  for (const char* factory : kFactories) {
    if (GstElement* element = gst_element_factory_make(factory, nullptr)) {
      gst_object_ref_sink(element);
      gst_object_unref(element);
    }
  }
  if (GstElement* dtls = gst_element_factory_make("dtlssrtpdec", nullptr)) {
    gst_object_ref_sink(dtls);
    gst_element_set_state(dtls, GST_STATE_READY);
    gst_element_set_state(dtls, GST_STATE_NULL);
    gst_object_unref(dtls);
  }
}

}  // namespace webrtc_remote::rtc
