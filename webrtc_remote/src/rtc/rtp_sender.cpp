/*
 * Chooses the video codec that an offer and the process-wide list share, keeps the factory that
 * makes encoders, and converts between H.264 NAL units and Annex B byte streams. Matching ignores
 * case in codec names and reduces H.264 format parameters to a packetization mode and a profile.
 * The list and the factory each live in a function-local static with its own mutex; the list is
 * handed out under its lock, the factory as a copy.
 */
#include "rtc/rtp_sender.h"

#include <charconv>
#include <utility>

#include "common/lenient.h"

namespace webrtc_remote::rtc {

namespace {

std::mutex& codecs_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Takes no lock itself: the caller must hold codecs_mutex() while using the list. The defaults are
// filled in on first use.
std::vector<RtpCodecParameters>& codecs_storage() {
  static std::vector<RtpCodecParameters> codecs = default_video_codecs();
  return codecs;
}

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

EncoderFactory& factory_storage() {
  static EncoderFactory factory = stack_encoder;
  return factory;
}

// H.264 profiles as far as answering needs to tell them apart.
enum class H264Profile { ConstrainedBaseline, Baseline, Main, High, ConstrainedHigh, Other };

// A row fits when the idc is equal and `profile-iop & mask` equals `value`, so a value bit outside
// the mask would keep the row from ever matching.
struct ProfilePattern {
  unsigned idc;
  unsigned mask;   // bits of profile-iop that are compared
  unsigned value;  // their required values
  H264Profile profile;
};

// profile-iop patterns (constraint_set0..5 flags, reserved bits zero) after RFC 6184 and the
// profiles browsers name.
constexpr ProfilePattern kProfilePatterns[] = {
    {0x42, 0b01001111, 0b01000000, H264Profile::ConstrainedBaseline},
    {0x4D, 0b10001111, 0b10000000, H264Profile::ConstrainedBaseline},
    {0x58, 0b11001111, 0b11000000, H264Profile::ConstrainedBaseline},
    {0x42, 0b01001111, 0b00000000, H264Profile::Baseline},
    {0x58, 0b11001111, 0b10000000, H264Profile::Baseline},
    {0x4D, 0b10101111, 0b00000000, H264Profile::Main},
    {0x64, 0b11111111, 0b00000000, H264Profile::High},
    {0x64, 0b11111111, 0b00001100, H264Profile::ConstrainedHigh},
};

// Profile of a profile-level-id; absent means Constrained Baseline level 3.1 ("42e01f").
std::optional<H264Profile> h264_profile(const std::map<std::string, std::string>& parameters) {
  auto it = parameters.find("profile-level-id");
  std::string id = it == parameters.end() ? std::string("42e01f") : it->second;
  if (id.size() != 6) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value, 16);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  // "42e01f" gives idc 0x42 and iop 0xE0; masked with 0b01001111 that is 0b01000000, Constrained
  // Baseline. "42001f" leaves 0, Baseline. The low byte, the level, is not used.
  unsigned idc = value >> 16;
  unsigned iop = (value >> 8) & 0xFF;
  for (const auto& pattern : kProfilePatterns) {
    if (pattern.idc == idc && (iop & pattern.mask) == pattern.value) return pattern.profile;
  }
  return H264Profile::Other;
}

std::string packetization_mode(const std::map<std::string, std::string>& parameters) {
  auto it = parameters.find("packetization-mode");
  return it == parameters.end() ? std::string("0") : it->second;
}

std::string codec_name(std::string_view mime_type) {
  auto slash = mime_type.find('/');
  return common::ascii_lower(slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1));
}

bool matches(const RtpCodecParameters& ours, const OfferedCodec& offered) {
  if (codec_name(ours.mimeType) != common::ascii_lower(offered.name)) return false;
  if (ours.clockRate != offered.clockRate) return false;
  if (!is_h264(ours.mimeType)) return true;
  if (packetization_mode(ours.parameters) != packetization_mode(offered.parameters)) return false;
  auto a = h264_profile(ours.parameters);
  auto b = h264_profile(offered.parameters);
  // A malformed profile-level-id on either side gives no value and rules the pair out; two
  // unreadable ids do not count as equal.
  return a && b && *a == *b;
}

}  // namespace

std::vector<RtpCodecParameters> default_video_codecs() {
  return {
      {"video/VP8", 90000, 97, {}},
      {"video/H264",
       90000,
       99,
       {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42001f"}}},
      {"video/H264",
       90000,
       101,
       {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}},
  };
}

// The returned object carries the lock, and the mutex is not recursive: a thread still holding one
// must not call this or video_codecs_snapshot() again.
VideoCodecList video_codecs() { return VideoCodecList(std::unique_lock(codecs_mutex()), &codecs_storage()); }

std::vector<RtpCodecParameters> video_codecs_snapshot() {
  auto list = video_codecs();
  return list.codecs();
}

bool is_h264(std::string_view mime_type) { return common::ascii_lower(mime_type) == "video/h264"; }

std::optional<NegotiatedCodec> match_video_codec(const std::vector<RtpCodecParameters>& ours,
                                                 const std::vector<OfferedCodec>& offered) {
  // Our list is the outer loop, so its order beats the offer's: with the default list, an offer of
  // H264 then VP8 at 90000 Hz gives VP8.
  for (const auto& codec : ours) {
    for (const auto& candidate : offered) {
      if (matches(codec, candidate)) return NegotiatedCodec{codec, candidate};
    }
  }
  return std::nullopt;
}

ElementEncoder::ElementEncoder(std::string element, std::string payloader)
    : element_(std::move(element)), payloader_(std::move(payloader)) {}

std::vector<std::uint8_t> H264EncoderBase::encode(const VideoFrame& frame, bool force_keyframe) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  std::vector<std::uint8_t> access_unit;
  for (const auto& nal : _encode_frame(frame, force_keyframe)) {
    access_unit.insert(access_unit.end(), std::begin(kStartCode), std::end(kStartCode));
    access_unit.insert(access_unit.end(), nal.begin(), nal.end());
  }
  return access_unit;
}

std::vector<std::span<const std::uint8_t>> H264EncoderBase::_split_bitstream(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> units;
  const std::size_t n = stream.size();
  // Position just after the next start code at or after `from`, and where that code begins.
  auto next_start = [&](std::size_t from, std::size_t& code_begin) -> std::size_t {
    for (std::size_t i = from; i + 2 < n; ++i) {
      if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
        // A zero just before the three-byte code makes it a four-byte one, so the code begins
        // there and the zero stays out of the previous unit.
        code_begin = (i > from && stream[i - 1] == 0) ? i - 1 : i;
        return i + 3;
      }
    }
    code_begin = n;
    return n;
  };
  std::size_t code_begin = 0;
  std::size_t start = next_start(0, code_begin);
  // Example: 00 00 00 01 65 AA 00 00 01 41 gives start 4 and next_code 6, so unit 65 AA; then
  // start 9 and next_code 10, so unit 41. Adjacent codes add no empty unit. The spans point into
  // `stream`, which must outlive them.
  while (start < n) {
    std::size_t next_code = 0;
    std::size_t next = next_start(start, next_code);
    if (next_code > start) units.push_back(stream.subspan(start, next_code - start));
    start = next;
  }
  return units;
}

std::unique_ptr<VideoEncoder> stack_encoder(const RtpCodecParameters& codec) {
  if (codec_name(codec.mimeType) == "vp8") return std::make_unique<ElementEncoder>("vp8enc", "rtpvp8pay");
  return nullptr;
}

EncoderFactory encoder_factory() {
  std::lock_guard lock(factory_mutex());
  // Returning a copy lets the caller run the factory after the mutex is released, untouched by a
  // later replacement.
  return factory_storage();
}

void set_encoder_factory(EncoderFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_storage() = std::move(factory);
}

}  // namespace webrtc_remote::rtc
