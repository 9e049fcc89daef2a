#pragma once
// The sending side of the WebRTC stack: its list of video codecs, its encoder factory and the
// encoder bases that the video senders drive.
//
// Codec list: the stack answers an offer's video section with the first entry of this list,
// in list order, that the offer also carries (see `match_video_codec`). Module start-up may
// reorder and extend it in place (`video_codecs` gives it under its lock).
//
// Encoder factory: each video sender asks it once for an encoder for its negotiated codec.
// For H.264 the encoder is a `FrameEncoder` that turns RGB frames into Annex B access units
// in C++; for VP8 the stack's own encoder runs inside the media pipeline, and the factory
// gives an `ElementEncoder` naming that pipeline element.
//
// Threads: the list and the factory are process-wide; reading and replacing them is
// thread-safe. An encoder is driven by one sender on its session loop, one frame at a time;
// only `set_target_bitrate` may come from other threads.
// Failure: `FrameEncoder::encode` throws when a frame cannot be encoded; the sender logs it and
// stops pulling that track.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc_remote/media_track.h"

namespace webrtc_remote::rtc {

// One entry of the stack's video codec list.
struct RtpCodecParameters {
  std::string mimeType;  // "video/H264", "video/VP8"
  int clockRate = 90000;
  std::optional<int> payloadType;
  std::map<std::string, std::string> parameters;  // SDP format parameters (a=fmtp)

  bool operator==(const RtpCodecParameters&) const = default;
};

// The list as the stack starts with: VP8, then H.264 Baseline and Constrained Baseline, both
// with packetization mode 1.
std::vector<RtpCodecParameters> default_video_codecs();

// The process-wide list, locked while the holder lives. Changes made through it are what
// every later answer sees.
class VideoCodecList {
 public:
  std::vector<RtpCodecParameters>& codecs() noexcept { return *codecs_; }

 private:
  friend VideoCodecList video_codecs();
  VideoCodecList(std::unique_lock<std::mutex> lock, std::vector<RtpCodecParameters>* codecs)
      : lock_(std::move(lock)), codecs_(codecs) {}
  std::unique_lock<std::mutex> lock_;
  std::vector<RtpCodecParameters>* codecs_;
};
VideoCodecList video_codecs();
// A copy of the list.
std::vector<RtpCodecParameters> video_codecs_snapshot();

bool is_h264(std::string_view mime_type);

// A video codec of an SDP offer: its payload type and format parameters.
struct OfferedCodec {
  int payloadType = 0;
  std::string name;  // encoding name as written, e.g. "H264", "VP8", "rtx"
  int clockRate = 0;
  std::map<std::string, std::string> parameters;
};

// The negotiated codec of a video section: our entry and the offer's payload type for it.
struct NegotiatedCodec {
  RtpCodecParameters codec;
  OfferedCodec offered;
};

// The first entry of `ours`, in its order, that one of `offered` matches: same codec name and
// clock rate; for H.264 also the same packetization mode (absent = 0) and the same profile
// (Constrained Baseline is told apart from Baseline by the constraint flags, the level is not
// compared). No value when nothing matches.
std::optional<NegotiatedCodec> match_video_codec(const std::vector<RtpCodecParameters>& ours,
                                                 const std::vector<OfferedCodec>& offered);

// Base of every video encoder the factory gives.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  VideoEncoder() = default;
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Bit/s. Setting may come from any thread.
  virtual std::int64_t target_bitrate() const = 0;
  virtual void set_target_bitrate(std::int64_t bitrate_bps) = 0;
};

// An encoder that runs inside the media pipeline (the stack's own VP8 encoder).
class ElementEncoder : public VideoEncoder {
 public:
  // `element` is the GStreamer element factory name, `payloader` the RTP payloader's.
  ElementEncoder(std::string element, std::string payloader);
  const std::string& element() const noexcept { return element_; }
  const std::string& payloader() const noexcept { return payloader_; }
  std::int64_t target_bitrate() const override { return bitrate_bps_.load(); }
  void set_target_bitrate(std::int64_t bitrate_bps) override { bitrate_bps_.store(bitrate_bps); }

 private:
  std::string element_;
  std::string payloader_;
  std::atomic<std::int64_t> bitrate_bps_{2'000'000};
};

// An encoder that turns frames into encoded access units in C++.
class FrameEncoder : public VideoEncoder {
 public:
  // One access unit per frame (possibly empty: the encoder gave nothing for this frame).
  virtual std::vector<std::uint8_t> encode(const VideoFrame& frame, bool force_keyframe) = 0;
};

// The H.264 encoder base: `encode` calls `_encode_frame`, which gives the NAL units of the
// frame, and joins them into one Annex B access unit (4-byte start codes).
class H264EncoderBase : public FrameEncoder {
 public:
  std::vector<std::uint8_t> encode(const VideoFrame& frame, bool force_keyframe) override;

  // The NAL units of an Annex B byte stream (3- or 4-byte start codes), without start codes,
  // in order; bytes before the first start code are dropped.
  static std::vector<std::span<const std::uint8_t>> _split_bitstream(std::span<const std::uint8_t> stream);

 protected:
  using NalUnits = std::vector<std::vector<std::uint8_t>>;
  virtual NalUnits _encode_frame(const VideoFrame& frame, bool force_keyframe) = 0;

  // Pending output of the base, dropped whenever the encoder drops its codec.
  std::vector<std::uint8_t> buffer_data;
  std::optional<std::int64_t> buffer_pts;
};

// The stack's own encoders: VP8 through the pipeline element "vp8enc". The stack has no H.264
// encoder of its own (module start-up installs one through `set_encoder_factory`); H.264 and
// any other codec give no encoder, and a sender without an encoder sends nothing.
std::unique_ptr<VideoEncoder> stack_encoder(const RtpCodecParameters& codec);

using EncoderFactory = std::function<std::unique_ptr<VideoEncoder>(const RtpCodecParameters&)>;

// The factory the senders use (initially `stack_encoder`). Thread-safe.
EncoderFactory encoder_factory();
void set_encoder_factory(EncoderFactory factory);

}  // namespace webrtc_remote::rtc
