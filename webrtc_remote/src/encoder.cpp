/*
 * Turns RGB frames into H.264 units through FFmpeg and registers that encoder with the stack. A
 * frame first picks up the current quality level and updates the measured frame rate; then the
 * open codec is kept, given a new rate or dropped, and only after that is the picture converted
 * and encoded. A missing codec is opened from an ordered candidate list, where the first one that
 * accepts its options and opens wins. The target bitrate is atomic, but the codec, its settings,
 * the scaler and the frame times are plain members and belong to the one thread that encodes.
 */
#include "encoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "common/logging.h"
#include "webrtc_remote/quality.h"

namespace webrtc_remote {

namespace detail {
// The FFmpeg free functions for contexts, frames and packets take the address of a pointer and
// null it; here that is the local parameter, as unique_ptr has already given up its own copy.
void CodecContextDeleter::operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
void FrameDeleter::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
void PacketDeleter::operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
void SwsDeleter::operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
}  // namespace detail

namespace {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

bool is_clear(const CodecSettings& settings) { return settings.level == "clear"; }

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The codec library writes to standard error by default: every candidate tried and missing
// ("Cannot load libcuda.so.1") and each closed x264 encoder's statistics, once per session.
// Its warnings and errors go to the log file instead, as detail (what failed is reported by
// the code that called it); its notes are left out.
void codec_library_log(void* context, int level, const char* format, va_list args) {
  // FFmpeg's level numbers grow with verbosity, so anything above the warning level is less
  // important than a warning.
  if (level > AV_LOG_WARNING) return;
  // FFmpeg keeps in this flag whether the next piece of text starts a new line. It has to survive
  // between calls, and one per thread stops parallel codec threads from mixing up their lines.
  thread_local int print_prefix = 1;
  char line[1024];
  if (av_log_format_line2(context, level, format, args, line, sizeof line, &print_prefix) < 0) return;
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) common::logger(common::kRemoteLogger)->debug("codec library: {}", text);
}

void route_codec_library_log() {
  // The callback is global to the process, so it is installed once however many encoders are
  // opened.
  static std::once_flag routed;
  std::call_once(routed, [] { av_log_set_callback(codec_library_log); });
}

}  // namespace

// The order is the order of preference. Options are functions rather than fixed lists because they
// are worked out at each open from the level, preset and width of that moment.
const std::vector<H264Candidate>& h264_candidates() {
  static const std::vector<H264Candidate> candidates = {
      {"h264_nvenc",
       [](const CodecSettings& s) {
         return std::vector<CodecOption>{{"preset", is_clear(s) ? "p5" : "p3"},
                                         {"tune", "ull"},
                                         {"rc", "cbr"},
                                         {"zerolatency", "1"},
                                         {"spatial-aq", "0"},
                                         {"temporal-aq", "0"},
                                         {"aq-strength", "8"},
                                         {"b_ref_mode", "disabled"},
                                         {"multipass", "qres"},
                                         {"profile", "baseline"}};
       },
       false},
      {"h264_qsv",
       [](const CodecSettings& s) {
         return std::vector<CodecOption>{{"preset", is_clear(s) ? "faster" : "veryfast"}, {"low_delay_brc", "1"}};
       },
       false},
      {"h264_amf",
       [](const CodecSettings& s) {
         return std::vector<CodecOption>{
             {"usage", "ultralowlatency"}, {"quality", is_clear(s) ? "quality" : "speed"}, {"rc", "cbr"}};
       },
       false},
      {"h264_mf", [](const CodecSettings&) { return std::vector<CodecOption>{}; }, false},
      {"libx264",
       [](const CodecSettings& s) {
         // The "level" here is the H.264 level and follows the frame width, not the quality level:
         // 1920 pixels give 4.2 and 1280 give 4.0.
         return std::vector<CodecOption>{
             {"level", s.width >= 1600 ? "4.2" : "4.0"}, {"tune", "zerolatency"}, {"preset", s.preset}};
       },
       true},
  };
  return candidates;
}

std::int64_t bitrate_floor(std::string_view level) {
  if (level == "clear") return 6'000'000;
  if (level == "balance") return 3'000'000;
  if (level == "smooth") return 1'250'000;
  if (level == "auto") return 2'500'000;
  return 1'500'000;
}

void _install_h264_preference() {
  {
    auto list = rtc::video_codecs();
    auto& codecs = list.codecs();
    std::vector<rtc::RtpCodecParameters> h264;
    std::vector<rtc::RtpCodecParameters> others;
    for (const auto& codec : codecs) (rtc::is_h264(codec.mimeType) ? h264 : others).push_back(codec);
    // Without any H.264 entry there is nothing to copy from, and the list stays as it is.
    if (!h264.empty()) {
      std::set<int> taken;
      for (const auto& codec : codecs) {
        if (codec.payloadType) taken.insert(*codec.payloadType);
      }
      // Takes the first free number of the dynamic payload range: with 96 and 97 in use it is 98.
      // The initial 103 remains only if all of 96 to 127 are taken.
      int payload_type = 103;
      for (int pt = 96; pt <= 127; ++pt) {
        if (!taken.contains(pt)) {
          payload_type = pt;
          break;
        }
      }
      // The new entry is a copy of the first H.264 one, so whatever is not overwritten below is
      // inherited from it.
      rtc::RtpCodecParameters preferred = h264.front();
      preferred.payloadType = payload_type;
      preferred.parameters["profile-level-id"] = "42e02a";
      preferred.parameters["packetization-mode"] = "1";
      preferred.parameters["level-asymmetry-allowed"] = "1";
      // The existing H.264 entries follow the added one and the other codecs come last, each group
      // in its former order.
      std::vector<rtc::RtpCodecParameters> reordered;
      reordered.push_back(std::move(preferred));
      reordered.insert(reordered.end(), h264.begin(), h264.end());
      reordered.insert(reordered.end(), others.begin(), others.end());
      codecs = std::move(reordered);
    }
  }
  rtc::set_encoder_factory([](const rtc::RtpCodecParameters& codec) -> std::unique_ptr<rtc::VideoEncoder> {
    if (rtc::is_h264(codec.mimeType)) return std::make_unique<HardwareH264Encoder>();
    return rtc::stack_encoder(codec);
  });
}

void warm_up_h264_candidates() noexcept {
  try {
    route_codec_library_log();
    const CodecSettings settings{"balance", 30, "veryfast", 64};
    for (const auto& candidate : h264_candidates()) {
      const AVCodec* encoder = avcodec_find_encoder_by_name(candidate.name.c_str());
      if (!encoder) continue;
      // The context is freed at the end of each round and on return, so no codec stays open after
      // the warm-up.
      CodecContextPtr context(avcodec_alloc_context3(encoder));
      if (!context) continue;
      context->width = 64;
      context->height = 64;
      context->bit_rate = bitrate_floor(settings.level);
      context->pix_fmt = AV_PIX_FMT_YUV420P;
      context->framerate = AVRational{settings.fps, 1};
      context->time_base = AVRational{1, settings.fps};
      for (const auto& option : candidate.options(settings)) {
        av_opt_set(context->priv_data, option.name.c_str(), option.value.c_str(), 0);
      }
      if (avcodec_open2(context.get(), encoder, nullptr) >= 0) return;  // the one an encoder would open
    }
  } catch (...) {
    // Only a head start: an encoder tries the same again when it opens.
  }
}

HardwareH264Encoder::HardwareH264Encoder() : HardwareH264Encoder(Options{}) {}

HardwareH264Encoder::HardwareH264Encoder(Options options)
    : clock_(options.clock ? std::move(options.clock) : MonotonicClock(steady_seconds)),
      candidates_(options.candidates.empty() ? h264_candidates() : std::move(options.candidates)) {}

HardwareH264Encoder::~HardwareH264Encoder() = default;

// Leaves the codec alone: the next _encode_frame compares the codec's rate with coded_bitrate()
// and acts there. A request of 50,000,000 is stored as 20,000,000, and one of 100,000 as 400,000.
void HardwareH264Encoder::set_target_bitrate(std::int64_t bitrate_bps) {
  const std::int64_t value = std::clamp(bitrate_bps, MIN_TARGET_BITRATE, MAX_TARGET_BITRATE);
  _target_bitrate.store(value);
  _set_network_bitrate(common::Json(value));
}

std::int64_t HardwareH264Encoder::codec_bit_rate() const { return codec ? codec->bit_rate : 0; }

std::pair<int, int> HardwareH264Encoder::codec_size() const {
  return codec ? std::pair{codec->width, codec->height} : std::pair{0, 0};
}

std::string HardwareH264Encoder::codec_option(const std::string& name) const {
  if (!codec || !codec->priv_data) return {};
  std::uint8_t* value = nullptr;
  if (av_opt_get(codec->priv_data, name.c_str(), 0, &value) < 0 || !value) return {};
  std::string text(reinterpret_cast<const char*>(value));
  // av_opt_get returns a string it has allocated, which must be released with av_free once it is
  // copied.
  av_free(value);
  return text;
}

// Resets what belongs to one codec. The key frame time goes too, so the interval is not measured
// from a frame of the old codec. The timestamp counter, the rate scale and the fallback flag stay,
// as they outlive a codec.
void HardwareH264Encoder::drop_codec() {
  last_keyframe_.reset();
  buffer_data.clear();
  buffer_pts.reset();
  codec.reset();
  codec_name_.clear();
}

void HardwareH264Encoder::_sync_quality() {
  auto [level, version] = active_quality();
  // The work below runs once per version change. It also clears the fallback flag, which gives
  // each new level one fallback of its own.
  if (version == _quality_version) return;
  _quality_version = version;
  _safe_fallback = false;
  const auto params = quality_params(common::Json(level));
  // The target must be stored before the open codec is adjusted below, because that code reads it
  // back through target_bitrate().
  set_target_bitrate(params.bitrate);
  if (!codec) return;
  if (!_keeps_codec(params)) {
    drop_codec();
    return;
  }
  // The same codec options at the new level (as "balance" after the start's "auto"): the open
  // codec takes the new rate at its next frame, with no reopen and no new key frame.
  codec->bit_rate = target_bitrate();
  codec->rc_max_rate = codec->bit_rate;
  codec->rc_buffer_size = static_cast<int>(static_cast<double>(codec->bit_rate) * VBV_BUFFER_SECONDS);
}

bool HardwareH264Encoder::_keeps_codec(const QualityParams& params) const {
  // Only libx264 is known to take a new rate without a reopen (FFmpeg reconfigures it).
  if (codec_name_ != "libx264" || params.fps != codec_settings_.fps) return false;
  const auto candidate = std::find_if(candidates_.begin(), candidates_.end(),
                                      [&](const H264Candidate& c) { return c.name == codec_name_; });
  if (candidate == candidates_.end()) return false;
  // The width is carried over unchanged because _encode_frame checks the size itself. What decides
  // is the resulting option list, so two levels with the same preset and frame rate can share one
  // libx264 codec.
  const CodecSettings next{params.level, params.fps, params.preset, codec_settings_.width};
  return candidate->options(next) == candidate->options(codec_settings_);
}

namespace {

// 4:2:0 needs even dimensions: an odd width or height is padded by one column or row.
int even_up(int n) { return n + (n & 1); }

}  // namespace

// Tries the candidates in order with the level active now. A context that fails is freed when its
// round ends, and if none opens, the exception carries the reason of the last candidate only.
std::pair<CodecContextPtr, std::string> HardwareH264Encoder::_make_codec(const rtc::VideoFrame& frame) {
  const auto params = quality_params(common::Json(active_quality().first));
  const CodecSettings settings{params.level, params.fps, params.preset, frame.width};
  route_codec_library_log();
  std::string last_failure = "no candidate";
  for (const auto& candidate : candidates_) {
    const AVCodec* encoder = avcodec_find_encoder_by_name(candidate.name.c_str());
    if (!encoder) {
      last_failure = candidate.name + ": encoder not found";
      continue;
    }
    CodecContextPtr context(avcodec_alloc_context3(encoder));
    if (!context) {
      last_failure = candidate.name + ": cannot allocate a context";
      continue;
    }
    // The size must match the picture that convert produces: a 1365x767 frame is coded as
    // 1366x768.
    context->width = even_up(frame.width);
    context->height = even_up(frame.height);
    context->bit_rate = coded_bitrate();
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->framerate = AVRational{params.fps, 1};
    context->time_base = AVRational{1, params.fps};
    // Bounded frame sizes: at most the target rate, through a buffer that holds
    // VBV_BUFFER_SECONDS of it, so a full-screen change is spread over a few frames instead
    // of one burst the network and the viewer's jitter buffer have to absorb. A key frame about
    // every KEYFRAME_INTERVAL_SECONDS (and whenever the viewer asks for one); no B-frames.
    context->rc_max_rate = context->bit_rate;
    // The buffer follows the target, not the scaled rate. With a target of 3,000,000 and a scale
    // of 2, the codec gets 6,000,000 bits per second but a buffer of 1,800,000 bits.
    context->rc_buffer_size = static_cast<int>(static_cast<double>(target_bitrate()) * VBV_BUFFER_SECONDS);
    // Counted in frames: at 30 fps this is 900.
    context->gop_size = static_cast<int>(params.fps * KEYFRAME_INTERVAL_SECONDS);
    context->max_b_frames = 0;
    std::string failure;
    for (const auto& option : candidate.options(settings)) {
      // An option that the encoder does not know or accept rules the candidate out, so no codec is
      // used with part of its settings missing.
      int rc = av_opt_set(context->priv_data, option.name.c_str(), option.value.c_str(), 0);
      if (rc < 0) {
        failure = candidate.name + ": option " + option.name + "=" + option.value + ": " + av_error_text(rc);
        break;
      }
    }
    if (!failure.empty()) {
      last_failure = failure;
      continue;
    }
    if (candidate.baseline_profile) context->profile = FF_PROFILE_H264_BASELINE;
    int rc = avcodec_open2(context.get(), encoder, nullptr);
    if (rc < 0) {
      last_failure = candidate.name + ": " + av_error_text(rc);
      continue;
    }
    // Stored only on success, since _keeps_codec and the frame rate measurement rely on it
    // describing the open codec.
    codec_settings_ = settings;
    return {std::move(context), candidate.name};
  }
  throw std::runtime_error("H264 encoder unavailable: " + last_failure);
}

AvFramePtr HardwareH264Encoder::convert(const rtc::VideoFrame& frame) {
  // Checked before any pixel is read: the data must hold three bytes for each pixel, with rows
  // packed without padding. A larger buffer is accepted.
  if (frame.width <= 0 || frame.height <= 0 ||
      frame.data.size() < static_cast<std::size_t>(frame.width) * frame.height * 3) {
    throw std::invalid_argument("video frame has no pixels for its size");
  }
  const int width = even_up(frame.width);
  const int height = even_up(frame.height);
  // Odd sizes: copy into an even-sized image whose last column/row repeats the edge.
  std::vector<std::uint8_t> padded;
  const std::uint8_t* rgb = frame.data.data();
  if (width != frame.width || height != frame.height) {
    padded.resize(static_cast<std::size_t>(width) * height * 3);
    const std::size_t src_row = static_cast<std::size_t>(frame.width) * 3;
    const std::size_t dst_row = static_cast<std::size_t>(width) * 3;
    for (int y = 0; y < height; ++y) {
      // With a height of 5 padded to 6, row 5 reads row 4 again, so the added row repeats the
      // picture's edge instead of bringing in a foreign colour.
      const std::uint8_t* src = rgb + std::min(y, frame.height - 1) * src_row;
      std::uint8_t* dst = padded.data() + y * dst_row;
      std::memcpy(dst, src, src_row);
      if (width != frame.width) std::memcpy(dst + src_row, src + src_row - 3, 3);
    }
    rgb = padded.data();
  }
  // The scaler is kept between frames and built anew only when the padded size changes.
  if (!sws_ || sws_width_ != width || sws_height_ != height) {
    // Slice threads (one per core, at most four) convert parts of the frame at once; the
    // result is the same as a single-threaded conversion.
    SwsContextPtr context(sws_alloc_context());
    const std::int64_t threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    const std::pair<const char*, std::int64_t> options[] = {
        {"srcw", width},        {"srch", height},       {"src_format", AV_PIX_FMT_RGB24},
        {"dstw", width},        {"dsth", height},       {"dst_format", AV_PIX_FMT_YUV420P},
        {"sws_flags", SWS_BILINEAR}, {"threads", threads},
    };
    bool ready = context != nullptr;
    // Once a step has failed, ready stays false and the later calls are skipped, so a null context
    // never reaches av_opt_set_int.
    for (const auto& [name, value] : options) ready = ready && av_opt_set_int(context.get(), name, value, 0) >= 0;
    if (!ready || sws_init_context(context.get(), nullptr, nullptr) < 0) {
      throw std::runtime_error("cannot convert rgb24 to yuv420p");
    }
    // The members change only after the new scaler is ready, so a failure leaves the old scaler
    // and its recorded size in agreement.
    sws_ = std::move(context);
    sws_width_ = width;
    sws_height_ = height;
  }
  AvFramePtr out(av_frame_alloc());
  if (!out) throw std::bad_alloc();
  out->format = AV_PIX_FMT_YUV420P;
  out->width = width;
  out->height = height;
  // The buffer size is derived from format, width and height, so these have to be set first.
  int rc = av_frame_get_buffer(out.get(), 0);
  if (rc < 0) throw std::runtime_error("cannot allocate a video frame: " + av_error_text(rc));
  AvFramePtr in(av_frame_alloc());
  if (!in) throw std::bad_alloc();
  in->format = AV_PIX_FMT_RGB24;
  in->width = width;
  in->height = height;
  // This frame borrows the pixels and has no buffer of its own, so freeing it leaves them alone.
  // They must stay valid until sws_scale_frame returns, which is why padded lives outside the
  // block that fills it.
  in->data[0] = const_cast<std::uint8_t*>(rgb);  // read only
  in->linesize[0] = width * 3;
  rc = sws_scale_frame(sws_.get(), out.get(), in.get());
  if (rc < 0) throw std::runtime_error("cannot convert rgb24 to yuv420p: " + av_error_text(rc));
  return out;
}

void HardwareH264Encoder::encode_packets(AVCodecContext& context, AVFrame* frame, std::vector<std::uint8_t>& out) {
  int rc = avcodec_send_frame(&context, frame);
  if (rc < 0) throw std::runtime_error("encoding failed: " + av_error_text(rc));
  AvPacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  // One frame may give no packet, one or several, so the codec is drained until it asks for more
  // input or reports its end. Packets are appended in order, and out stays unchanged if there are
  // none.
  for (;;) {
    rc = avcodec_receive_packet(&context, packet.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) throw std::runtime_error("encoding failed: " + av_error_text(rc));
    out.insert(out.end(), packet->data, packet->data + packet->size);
    // The same packet object is reused, so its data is released after each copy.
    av_packet_unref(packet.get());
  }
}

void HardwareH264Encoder::note_frame_time(const rtc::VideoFrame& frame, int fps) {
  const auto ticks_per_second = static_cast<double>(frame.time_base.den) / std::max(1, frame.time_base.num);
  // A timestamp that does not increase would give a zero or negative span, so measuring starts
  // again from this frame.
  if (!frame_times_.empty() && frame.pts <= frame_times_.back()) frame_times_.clear();  // a new clock
  frame_times_.push_back(frame.pts);
  // An old timestamp goes only while the next one still covers the window, so the span does not
  // shrink below it. With 90,000 ticks per second and a frame every 6,000, 16 timestamps remain:
  // 15 intervals in one second, and at a level of 30 fps a scale of 2.
  const auto window = static_cast<std::int64_t>(FRAME_RATE_WINDOW_SECONDS * ticks_per_second);
  while (frame_times_.size() > 2 && frame.pts - frame_times_[1] >= window) frame_times_.pop_front();
  const double span = static_cast<double>(frame_times_.back() - frame_times_.front()) / ticks_per_second;
  // A single timestamp has a span of 0, so this also guards the division below. Until the span is
  // long enough, the previous scale stays in force.
  if (span < MIN_RATE_SPAN_SECONDS) return;
  const double rate = static_cast<double>(frame_times_.size() - 1) / span;
  // Frames that come faster than the level's rate do not lower the scale below 1. At one frame per
  // second and a level of 30 fps the quotient is 30, which is cut to 6.
  const double scale = std::clamp(static_cast<double>(fps) / rate, 1.0, MAX_RATE_SCALE);
  // Small movements are ignored so that the codec's rate is not changed at every frame: from a
  // scale of 2.0, a new 2.15 is dropped and 2.3 is taken.
  if (std::abs(scale - rate_scale_) > RATE_SCALE_STEP * rate_scale_) rate_scale_ = scale;
}

std::int64_t HardwareH264Encoder::coded_bitrate() const {
  return static_cast<std::int64_t>(static_cast<double>(target_bitrate()) * rate_scale_);
}

HardwareH264Encoder::NalUnits HardwareH264Encoder::_encode_frame(const rtc::VideoFrame& frame, bool force_keyframe) {
  _sync_quality();
  // Runs after the quality sync, which may have dropped the codec, and before the rate comparison
  // below, which needs the newest scale. With no codec open, the frame rate comes from the active
  // level.
  note_frame_time(frame, codec ? codec_settings_.fps : quality_params(common::Json(active_quality().first)).fps);

  if (codec) {
    // Compared with the padded size, as otherwise an odd-sized frame would force a rebuild every
    // time.
    bool rebuild = codec->width != even_up(frame.width) || codec->height != even_up(frame.height);
    if (!rebuild && codec->bit_rate != coded_bitrate()) {
      if (codec_name_ == "libx264") {
        // FFmpeg reconfigures x264's rate control at the next frame: no reopen, no key frame.
        codec->bit_rate = coded_bitrate();
        codec->rc_max_rate = codec->bit_rate;
        codec->rc_buffer_size = static_cast<int>(static_cast<double>(target_bitrate()) * VBV_BUFFER_SECONDS);
      } else {
        const double current = static_cast<double>(std::max<std::int64_t>(1, codec->bit_rate));
        const double change = std::abs(static_cast<double>(coded_bitrate()) - current) / current;
        // A rebuild costs a new key frame, hence both conditions: from 3,000,000, a move to
        // 4,000,000 (33%) is left alone, while 4,200,000 (40%) rebuilds once two seconds have
        // passed since the last build. A change that has to wait is compared again at the next
        // frame.
        rebuild = change > 0.35 && clock_() - _last_codec_rebuild >= 2.0;
      }
    }
    if (rebuild) drop_codec();
  }

  const double now = clock_();
  // The codec counts its interval in frames, which takes far longer than intended when frames are
  // rare, so the clock is checked as well.
  if (codec && last_keyframe_ && now - *last_keyframe_ >= KEYFRAME_INTERVAL_SECONDS) force_keyframe = true;

  // Converting comes before opening, so a frame without valid pixels throws before a codec is
  // built for it.
  AvFramePtr picture = convert(frame);
  picture->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

  if (!codec) {
    auto [context, name] = _make_codec(frame);
    codec = std::move(context);
    codec_name_ = std::move(name);
    ++codec_builds_;
    _last_codec_rebuild = clock_();
  }

  std::vector<std::uint8_t> data;
  // Timestamps count frames in the codec's 1/fps time base and do not use the frame's own clock.
  // They keep rising across rebuilds.
  picture->pts = next_pts_++;
  try {
    encode_packets(*codec, picture.get(), data);
  } catch (const std::exception& failure) {
    // The fallback is used once per quality version; after that, a failure goes straight to the
    // caller.
    if (_safe_fallback) throw;
    common::logger(common::kRemoteLogger)->warn("H264 高码率编码失败，回退 2Mbps: {}", failure.what());
    _safe_fallback = true;
    // The lower target has to be set before _make_codec runs, because the new codec takes its rate
    // from it.
    set_target_bitrate(FALLBACK_BITRATE);
    drop_codec();
    // The converted picture is used again with its timestamp, now as a key frame because the new
    // codec has no earlier frame to refer to.
    picture->pict_type = AV_PICTURE_TYPE_I;
    auto [context, name] = _make_codec(frame);
    codec = std::move(context);
    codec_name_ = std::move(name);
    ++codec_builds_;
    // The failed attempt may already have appended packets of the old codec, which must not be
    // mixed with the new stream.
    data.clear();
    encode_packets(*codec, picture.get(), data);
  }

  NalUnits units;
  if (!data.empty()) {
    bool key = false;
    for (auto unit : _split_bitstream(data)) {
      if (!unit.empty() && (unit[0] & 0x1f) == 5) key = true;  // an IDR slice
      // Each unit gets its own copy of the bytes, as data ends with this call.
      units.emplace_back(unit.begin(), unit.end());
    }
    if (key) {
      // Any key frame restarts the interval, including one the codec chose itself. A forced frame
      // that gave no output leaves the time unchanged, so an overdue key frame is asked for again.
      last_keyframe_ = now;
      common::logger(common::kRemoteLogger)->debug("key frame: {} bytes{}", data.size(), force_keyframe ? ", asked for" : "");
    }
  }
  return units;
}

}  // namespace webrtc_remote
