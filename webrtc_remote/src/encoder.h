#pragma once
// H.264 encoding of the screen video: the stack's codec list gets H.264 first (with a
// Constrained Baseline entry added), and every H.264 sender gets a `HardwareH264Encoder`.
//
// The encoder opens the first FFmpeg H.264 encoder that works, hardware first
// (`HW_CODECS`) and `libx264` last, follows the process-wide quality level through its version
// counter, keeps its target bitrate within per-level bounds, rebuilds its codec when the frame
// size or the bitrate changes enough, and falls back once per level to a lower bitrate when
// encoding fails.
//
// Threads: one sender drives an encoder, one frame at a time, on its session loop.
// `set_target_bitrate` may be called from any thread at any time; it takes effect at the next
// rebuild. Failure: `encode` throws when no candidate opens ("H264 encoder unavailable: ...")
// and when encoding fails again after the fallback; the sender then stops pulling.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webrtc_remote/quality.h"
#include "rtc/rtp_sender.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace webrtc_remote {

// The hardware encoder names in the order tried; `libx264` comes after them.
inline constexpr std::array<std::string_view, 4> HW_CODECS{"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"};

// What a candidate's options depend on.
struct CodecSettings {
  std::string level;   // active quality level
  int fps = 30;        // the level's fps
  std::string preset;  // the level's libx264 preset
  int width = 0;       // frame width in pixels
};

struct CodecOption {
  std::string name;
  std::string value;
  bool operator==(const CodecOption&) const = default;
};

// One FFmpeg encoder the encoder may open, with its private options.
struct H264Candidate {
  std::string name;
  std::function<std::vector<CodecOption>(const CodecSettings&)> options;
  // Set the profile "Baseline" on the context itself; failing to do so is not a failure.
  bool baseline_profile = false;
};

// `HW_CODECS` then "libx264", each with its options.
const std::vector<H264Candidate>& h264_candidates();

// Puts H.264 first in the stack's video codec list with an added Constrained Baseline entry
// (level 4.2, packetization mode 1) and makes the stack's encoder factory give a
// `HardwareH264Encoder` to every H.264 sender. Called once by module start-up.
void _install_h264_preference();

// Opens the candidates in `h264_candidates()` order on a small frame, as an encoder does, until
// one opens, and closes it again: the failing probes of absent hardware encoders and the first
// open of a codec are paid before a session needs its encoder. Thread-safe; never throws.
void warm_up_h264_candidates() noexcept;

namespace detail {
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const noexcept;
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const noexcept;
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const noexcept;
};
struct SwsDeleter {
  void operator()(SwsContext* context) const noexcept;
};
}  // namespace detail
using CodecContextPtr = std::unique_ptr<AVCodecContext, detail::CodecContextDeleter>;
using AvFramePtr = std::unique_ptr<AVFrame, detail::FrameDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, detail::PacketDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, detail::SwsDeleter>;

// A typical rate of a level, for opening codecs ahead of use: "clear" 6,000,000; "balance"
// 3,000,000; "smooth" 1,250,000; "auto" 2,500,000; any other 1,500,000.
std::int64_t bitrate_floor(std::string_view level);
// The target's range: a level's bitrate is its ceiling, not a floor; the link decides how far
// below it the target goes (bitrate_governor.h).
inline constexpr std::int64_t MIN_TARGET_BITRATE = 400'000;
inline constexpr std::int64_t MAX_TARGET_BITRATE = 20'000'000;
inline constexpr std::int64_t FALLBACK_BITRATE = 2'000'000;
// Rate control of every candidate: the rate buffer holds this many seconds at the target rate
// (the maximum rate is the target), and key frames come this often unless requested sooner:
// every that many frames at the level's rate, and no later than that many seconds of the
// clock when frames come seldom (a track that captures an unchanged screen once a second).
inline constexpr double VBV_BUFFER_SECONDS = 0.6;
inline constexpr double KEYFRAME_INTERVAL_SECONDS = 30.0;
// The codec's rate control gives every frame 1/fps of a second's bits at the level's frame rate,
// but frames come as the screen changes and as fast as the machine captures them, often fewer.
// The rate the codec is given is the target times how many fewer frames came over the last
// FRAME_RATE_WINDOW_SECONDS (by their timestamps; at most MAX_RATE_SCALE, and only once they
// span MIN_RATE_SPAN_SECONDS), so that what leaves matches the target; the rate buffer stays
// VBV_BUFFER_SECONDS of the target itself. A new scale is taken when it moves by more than
// RATE_SCALE_STEP.
inline constexpr double FRAME_RATE_WINDOW_SECONDS = 1.0;
inline constexpr double MIN_RATE_SPAN_SECONDS = 0.25;
inline constexpr double MAX_RATE_SCALE = 6.0;
inline constexpr double RATE_SCALE_STEP = 0.1;

class HardwareH264Encoder : public rtc::H264EncoderBase {
 public:
  // Seconds of a monotonic clock.
  using MonotonicClock = std::function<double()>;

  struct Options {
    MonotonicClock clock;                    // steady_clock when empty
    std::vector<H264Candidate> candidates;   // `h264_candidates()` when empty
  };

  HardwareH264Encoder();
  explicit HardwareH264Encoder(Options options);
  ~HardwareH264Encoder() override;

  std::int64_t target_bitrate() const override { return _target_bitrate.load(); }
  // Clamps to MIN_TARGET_BITRATE..MAX_TARGET_BITRATE, then applies the result as the
  // process's network bitrate. libx264 takes a new rate at its next frame, without a new key
  // frame; other encoders are rebuilt for it when it changed by more than a third, at most
  // every two seconds.
  void set_target_bitrate(std::int64_t bitrate_bps) override;

  // FFmpeg name of the encoder in use; empty while no codec is open.
  const std::string& codec_name() const noexcept { return codec_name_; }
  bool has_codec() const noexcept { return codec != nullptr; }
  // The open codec's bit rate, frame size and private option values (empty when none).
  std::int64_t codec_bit_rate() const;
  std::pair<int, int> codec_size() const;
  std::string codec_option(const std::string& name) const;
  // How many codecs were built so far (ordinary builds and fallback builds).
  int codec_builds() const noexcept { return codec_builds_; }

 protected:
  NalUnits _encode_frame(const rtc::VideoFrame& frame, bool force_keyframe) override;
  // Sends one converted frame to `context` and appends every packet it gives to `out`.
  // Throws on failure. Tests override it to make encoding fail.
  virtual void encode_packets(AVCodecContext& context, AVFrame* frame, std::vector<std::uint8_t>& out);

 private:
  void _sync_quality();
  // Whether the open codec serves `params` as it is (same codec options and frame rate).
  bool _keeps_codec(const QualityParams& params) const;
  std::pair<CodecContextPtr, std::string> _make_codec(const rtc::VideoFrame& frame);
  void drop_codec();
  AvFramePtr convert(const rtc::VideoFrame& frame);

  MonotonicClock clock_;
  std::vector<H264Candidate> candidates_;

  CodecContextPtr codec;
  std::string codec_name_;
  std::int64_t _quality_version = -1;
  CodecSettings codec_settings_;  // what the open codec was opened with
  bool _safe_fallback = false;
  std::atomic<std::int64_t> _target_bitrate{8'000'000};
  double _last_codec_rebuild = 0.0;
  // When the last key frame came out (clock_), if one did since the codec opened.
  std::optional<double> last_keyframe_;

  int codec_builds_ = 0;
  std::int64_t next_pts_ = 0;
  // Timestamps of the frames of the last FRAME_RATE_WINDOW_SECONDS, and the scale they gave.
  std::deque<std::int64_t> frame_times_;
  double rate_scale_ = 1.0;
  void note_frame_time(const rtc::VideoFrame& frame, int fps);
  // The rate the codec is given for the target (see FRAME_RATE_WINDOW_SECONDS).
  std::int64_t coded_bitrate() const;
  SwsContextPtr sws_;
  int sws_width_ = 0;
  int sws_height_ = 0;
};

}  // namespace webrtc_remote
