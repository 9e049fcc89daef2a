#pragma once
// Senders: each pulls one track on the session loop and feeds what it gives into a branch of
// the peer connection's media pipeline that ends at webrtcbin's pad for one m-line.
//
//   video, H.264: recv -> FrameEncoder (Annex B access units) -> appsrc -> h264parse
//                 -> rtph264pay (packetization mode 1) -> webrtcbin
//   video, VP8:   recv -> appsrc (RGB) -> videoconvert -> vp8enc -> rtpvp8pay -> webrtcbin
//   audio:        recv -> appsrc (S16LE mono 48 kHz) -> opusenc -> rtpopuspay -> webrtcbin
//
// A key-frame request of the viewer (PLI/FIR, reaching the payloader from downstream as a
// force-key-unit event) makes the next video frame a key frame, and asks the track for that
// frame at once (`VideoStreamTrack::request_frame`: a screen that does not change is otherwise
// captured only now and then).
//
// Timestamps: webrtcbin syncs every input stream to the pipeline clock before it is sent, so a
// buffer stamped ahead of the pipeline's running time waits there until that time comes. Video
// frames are therefore stamped with the running time at which their capture ended (before the
// encoder), strictly increasing; audio blocks keep the spacing of their track's schedule from
// the first block on, re-anchored whenever that schedule would put a block ahead of the
// running time. So a slow first frame or a late frame never holds the ones after it.
//
// Media streams: each sender announces a media stream of its own (`msid` of its webrtcbin
// pad), so the viewer never holds the video back to play it in step with the sound.
//
// Threads: `attach` and `start` run on the session loop; the pull runs there as a coroutine,
// one `recv` at a time. `stop` may be called from any thread; the pull ends at its next frame.
// Ownership: the pull holds the sender (shared) and the sender holds its track and its
// elements' references; the pipeline is owned by the peer connection.
// Failure: `attach` throws when an element is missing or cannot be linked. A failing `recv`
// or encoder ends the pull of that track with a log line; the other tracks go on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "webrtc_remote/media_track.h"
#include "rtc/rtp_sender.h"

typedef struct _GstElement GstElement;
typedef struct _GstCaps GstCaps;

namespace webrtc_remote::rtc {

class MediaSender : public std::enable_shared_from_this<MediaSender> {
 public:
  virtual ~MediaSender();
  MediaSender(const MediaSender&) = delete;
  MediaSender& operator=(const MediaSender&) = delete;

  // Builds the branch inside `pipeline`, links it to `webrtcbin`'s pad "sink_<mline>", and
  // makes that pad's transceiver send only, with `codec_preferences` (not taken).
  void attach(GstElement* pipeline, GstElement* webrtcbin, int mline, GstCaps* codec_preferences);
  // Gets the track and the encoder ready on `executor` (the session loop) while the connection
  // is still being set up: a video sender captures and encodes one key frame, so the first
  // grab, the colour converter and the codec's open are paid before the viewer waits for a
  // picture; that key frame is the first frame sent once the pull starts (at once, stamped
  // with that moment). A second call does nothing.
  void prepare(asio::any_io_executor executor);
  // Starts pulling the track on `executor` (the session loop); after `prepare`, once its
  // frame is done. A second call does nothing.
  void start(asio::any_io_executor executor);
  // Stamps every packet with the transport-wide sequence number under header extension `id`
  // (the browser then reports each packet's arrival, the feedback the rate governor reads).
  // Call before `attach`.
  void set_transport_cc_extension(int id) noexcept { transport_cc_id_ = id; }
  // The encoder's target, bit/s (video senders; others ignore it). Thread-safe.
  virtual void set_target_bitrate(std::int64_t) {}
  // Makes the next frame a key frame, as a key-frame request of the viewer does. After
  // `attach`; session loop.
  void request_key_frame();
  // Drops what is encoded but not yet sent (video senders pace their packets). Thread-safe.
  virtual void drop_held() {}
  // Ends the pull at its next frame. Thread-safe, idempotent.
  void stop() noexcept { stopped_.store(true); }

  int payload_type() const noexcept { return payload_type_; }
  // "video" or "audio".
  std::string_view kind_name() const noexcept { return kind(); }
  int mline() const noexcept { return mline_; }
  // Whether `prepare`'s work is done. Session loop only.
  bool prepared() const noexcept { return prepared_; }
  // Encoded frames or audio blocks handed to the pipeline so far.
  std::uint64_t buffers_pushed() const noexcept { return pushed_.load(); }
  // The branch's last element, whose source pad feeds webrtcbin (for probes in tests and
  // diagnostics); null before `attach`.
  GstElement* payloader() const noexcept { return payloader_; }
  // The media stream id announced for this sender's section.
  const std::string& stream_id() const noexcept { return stream_id_; }

 protected:
  explicit MediaSender(int payload_type) : payload_type_(payload_type) {}
  // The branch: source (appsrc) first, payloader last, all added to `pipeline` and linked.
  virtual void build(GstElement* pipeline) = 0;
  // "video" or "audio".
  virtual std::string_view kind() const noexcept = 0;
  virtual asio::awaitable<void> pull() = 0;
  // What `prepare` does; nothing by default.
  virtual asio::awaitable<void> warm_up() { co_return; }
  // The pipeline's running time now, in nanoseconds (0 before the pipeline runs).
  std::uint64_t running_time_ns() const;
  // Pushes a buffer stamped with `running_time_ns`, raised where needed to stay strictly after
  // the previous buffer's stamp.
  void push_at(const std::uint8_t* data, std::size_t size, std::uint64_t running_time_ns, bool delta);
  // Pushes a buffer stamped by its track's schedule (`pts` in `time_base`), anchored at the
  // running time of the first push and moved back to the running time whenever it would lie
  // ahead of it.
  void push(const std::uint8_t* data, std::size_t size, std::int64_t pts, TimeBase time_base, bool delta);
  bool stopped() const noexcept { return stopped_.load(); }

  GstElement* appsrc_ = nullptr;     // owned by the pipeline; a reference kept while attached
  GstElement* payloader_ = nullptr;  // idem
  // A key-frame request of the viewer: set by a probe on the payloader's streaming thread,
  // which then calls `wake` (set before `attach`, never changed after).
  struct KeyframeRequest {
    std::atomic<bool> requested{false};
    std::function<void()> wake;
  };
  KeyframeRequest keyframe_;

 private:
  int payload_type_;
  int mline_ = -1;
  int transport_cc_id_ = 0;
  unsigned long probe_id_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> started_{false};
  // Session loop only: `prepare` ran, its frame is done, `start` came while it was not.
  bool preparing_ = false;
  bool prepared_ = false;
  bool start_after_prepare_ = false;
  std::atomic<std::uint64_t> pushed_{0};
  std::string stream_id_;
  bool anchored_ = false;
  std::int64_t anchor_pts_ = 0;        // schedule timestamp that maps to `anchor_running_ns_`
  std::uint64_t anchor_running_ns_ = 0;
  std::optional<std::uint64_t> last_stamp_ns_;
};

// Video: the encoder comes from the stack's encoder factory for the negotiated codec.
std::shared_ptr<MediaSender> make_video_sender(std::shared_ptr<VideoStreamTrack> track, const RtpCodecParameters& codec,
                                               int payload_type);
// Audio: Opus.
std::shared_ptr<MediaSender> make_audio_sender(std::shared_ptr<AudioStreamTrack> track, int payload_type);

}  // namespace webrtc_remote::rtc
