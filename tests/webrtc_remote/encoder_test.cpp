// H.264 encoder selection: candidates and their options, the codec list preference, bitrate
// clamp, rebuild rules (with a fake monotonic clock), the encoding fallback, and the real
// fallback from the hardware candidates to libx264 on a machine without those GPUs.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "encoder.h"
#include "remote_log_capture.h"
#include "rtc/rtp_sender.h"
#include "webrtc_remote/quality.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace webrtc_remote {
namespace {

// Registered before any thread logs (static initialisation, before main).
const std::shared_ptr<CaptureSink> remote_log = remote_log_capture();

rtc::VideoFrame make_frame(int width, int height, std::uint8_t shade = 128) {
  rtc::VideoFrame frame;
  frame.width = width;
  frame.height = height;
  frame.data.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = static_cast<std::uint8_t>(shade + i % 61);
  return frame;
}

rtc::RtpCodecParameters mime(const char* type) {
  rtc::RtpCodecParameters codec;
  codec.mimeType = type;
  return codec;
}

std::set<int> nal_types(const std::vector<std::uint8_t>& access_unit) {
  std::set<int> types;
  for (auto unit : rtc::H264EncoderBase::_split_bitstream(access_unit)) {
    if (!unit.empty()) types.insert(unit[0] & 0x1F);
  }
  return types;
}

// Restores the quality level, the codec list and the encoder factory after each test.
class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_codecs_ = rtc::video_codecs_snapshot();
    saved_factory_ = rtc::encoder_factory();
    set_active_quality("auto");
  }
  void TearDown() override {
    rtc::video_codecs().codecs() = saved_codecs_;
    rtc::set_encoder_factory(saved_factory_);
    set_active_quality("auto");
  }

  std::vector<rtc::RtpCodecParameters> saved_codecs_;
  rtc::EncoderFactory saved_factory_;
};

// An encoder on a fake monotonic clock that can be told to fail its next encodings.
class TestEncoder : public HardwareH264Encoder {
 public:
  explicit TestEncoder(double* now, std::vector<H264Candidate> candidates = {})
      : HardwareH264Encoder(Options{[now] { return *now; }, std::move(candidates)}) {}

  std::vector<std::uint8_t> frame(const rtc::VideoFrame& f, bool key = false) { return encode(f, key); }
  int fail_next = 0;

 protected:
  void encode_packets(AVCodecContext& context, AVFrame* frame, std::vector<std::uint8_t>& out) override {
    if (fail_next > 0) {
      --fail_next;
      throw std::runtime_error("injected encoder failure");
    }
    HardwareH264Encoder::encode_packets(context, frame, out);
  }
};

std::vector<H264Candidate> libx264_only() {
  std::vector<H264Candidate> only;
  for (const auto& c : h264_candidates()) {
    if (c.name == "libx264") only.push_back(c);
  }
  return only;
}

TEST(H264Candidates, OrderIsHardwareFirstThenLibx264) {
  std::vector<std::string> names;
  for (const auto& c : h264_candidates()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libx264"}));
}

TEST(H264Candidates, OptionsPerCandidateLevelAndWidth) {
  struct Case {
    std::string candidate;
    std::string level;
    int width;
    std::vector<CodecOption> expected;
  };
  const std::vector<CodecOption> nvenc_tail = {{"tune", "ull"},        {"rc", "cbr"},           {"zerolatency", "1"},
                                               {"spatial-aq", "0"},    {"temporal-aq", "0"},    {"aq-strength", "8"},
                                               {"b_ref_mode", "disabled"}, {"multipass", "qres"}, {"profile", "baseline"}};
  auto nvenc = [&](const char* preset) {
    std::vector<CodecOption> options{{"preset", preset}};
    options.insert(options.end(), nvenc_tail.begin(), nvenc_tail.end());
    return options;
  };
  const std::vector<Case> cases = {
      {"h264_nvenc", "clear", 1920, nvenc("p5")},
      {"h264_nvenc", "balance", 1920, nvenc("p3")},
      {"h264_qsv", "clear", 1920, {{"preset", "faster"}, {"low_delay_brc", "1"}}},
      {"h264_qsv", "auto", 1920, {{"preset", "veryfast"}, {"low_delay_brc", "1"}}},
      {"h264_amf", "clear", 1920, {{"usage", "ultralowlatency"}, {"quality", "quality"}, {"rc", "cbr"}}},
      {"h264_amf", "smooth", 1920, {{"usage", "ultralowlatency"}, {"quality", "speed"}, {"rc", "cbr"}}},
      {"h264_mf", "clear", 1920, {}},
      {"libx264", "clear", 1600, {{"level", "4.2"}, {"tune", "zerolatency"}, {"preset", "medium"}}},
      {"libx264", "smooth", 1599, {{"level", "4.0"}, {"tune", "zerolatency"}, {"preset", "ultrafast"}}},
      {"libx264", "balance", 1280, {{"level", "4.0"}, {"tune", "zerolatency"}, {"preset", "veryfast"}}},
  };
  for (const auto& c : cases) {
    auto it = std::find_if(h264_candidates().begin(), h264_candidates().end(),
                           [&](const H264Candidate& k) { return k.name == c.candidate; });
    ASSERT_NE(it, h264_candidates().end()) << c.candidate;
    const auto params = quality_params(c.level);
    EXPECT_EQ(it->options(CodecSettings{params.level, params.fps, params.preset, c.width}), c.expected)
        << c.candidate << " at " << c.level << " width " << c.width;
    EXPECT_EQ(it->baseline_profile, c.candidate == "libx264") << c.candidate;
  }
}

// Every candidate this machine can open gets its options; the ones it lacks are skipped.
class EachCandidate : public EncoderTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(EachCandidate, OpensWithItsOptionsOrIsSkipped) {
  set_active_quality("clear");
  std::vector<H264Candidate> one;
  for (const auto& c : h264_candidates()) {
    if (c.name == GetParam()) one.push_back(c);
  }
  double now = 0;
  TestEncoder encoder(&now, one);
  try {
    encoder.frame(make_frame(1600, 900));
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << GetParam() << " is not available here: " << e.what();
  }
  EXPECT_EQ(encoder.codec_name(), GetParam());
  const auto params = quality_params("clear");
  for (const auto& option : one.front().options(CodecSettings{params.level, params.fps, params.preset, 1600})) {
    EXPECT_FALSE(encoder.codec_option(option.name).empty()) << option.name;
  }
}

INSTANTIATE_TEST_SUITE_P(H264, EachCandidate,
                         ::testing::Values("h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libx264"));

TEST_F(EncoderTest, HardwareCandidatesFailOverToLibx264WithItsSettings) {
  set_active_quality("balance");
  double now = 0;
  TestEncoder encoder(&now);
  auto access_unit = encoder.frame(make_frame(1280, 720), true);
  if (encoder.codec_name() != "libx264") GTEST_SKIP() << "a hardware encoder opened: " << encoder.codec_name();
  EXPECT_EQ(encoder.codec_option("preset"), "veryfast");
  EXPECT_EQ(encoder.codec_option("tune"), "zerolatency");
  EXPECT_EQ(encoder.codec_option("level"), "4.0");
  EXPECT_EQ(encoder.codec_bit_rate(), 6'000'000);
  EXPECT_EQ(encoder.codec_size(), (std::pair{1280, 720}));
  // A key frame in Annex B: parameter sets and an IDR slice.
  ASSERT_GE(access_unit.size(), 4u);
  EXPECT_EQ((std::vector<std::uint8_t>(access_unit.begin(), access_unit.begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 1}));
  auto types = nal_types(access_unit);
  EXPECT_TRUE(types.contains(7) && types.contains(8) && types.contains(5));
}

TEST_F(EncoderTest, NoCandidateOpensReportsTheLastFailure) {
  double now = 0;
  std::vector<H264Candidate> none = {{"h264_no_such_encoder", [](const CodecSettings&) { return std::vector<CodecOption>{}; }, false}};
  TestEncoder encoder(&now, none);
  try {
    encoder.frame(make_frame(64, 64));
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "H264 encoder unavailable: h264_no_such_encoder: encoder not found");
  }
}

// The codec library's own messages: its errors (a candidate that fails to open) reach the log
// as detail, its notes (each closed x264 encoder's statistics) are left out, and none goes to
// standard error.
TEST_F(EncoderTest, CodecLibraryMessagesGoToTheLogNotToStandardError) {
  testing::internal::CaptureStderr();
  {
    auto bad_preset = libx264_only();
    bad_preset.front().options = [](const CodecSettings&) {
      return std::vector<CodecOption>{{"preset", "no-such-preset"}};
    };
    bad_preset.push_back(libx264_only().front());
    double now = 0;
    TestEncoder encoder(&now, bad_preset);
    encoder.frame(make_frame(64, 64), true);
    EXPECT_EQ(encoder.codec_name(), "libx264");
  }  // closing the encoder is when x264 writes its statistics
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string log_text = remote_log->text();

  EXPECT_EQ(err.find("libx264"), std::string::npos) << err;
  EXPECT_NE(log_text.find("codec library: [libx264 @"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("no-such-preset"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("kb/s"), std::string::npos) << log_text;
}

// Rate control: no key frame but the first while the picture moves (the viewer asks for one
// when it needs one), and no frame larger than the rate buffer (0.6 s at the target rate) when
// the whole screen changes.
TEST_F(EncoderTest, NoUnaskedKeyFramesAndFrameSizesBoundedByTheRateBuffer) {
  set_active_quality("smooth");  // 30 fps, 2,000,000 bit/s
  double now = 0;
  TestEncoder encoder(&now, libx264_only());
  const int fps = quality_params(common::Json("smooth")).fps;
  const std::size_t buffer_bytes = static_cast<std::size_t>(2'000'000 * 0.6 / 8);
  std::vector<int> key_frames;
  std::size_t largest_after_first = 0;
  std::uint32_t noise = 12345;
  for (int i = 0; i <= 2 * fps + 5; ++i) {
    rtc::VideoFrame frame = make_frame(640, 360);
    if (i % 20 == 10) {
      // The whole screen changes to something new (noise compresses worst).
      for (auto& byte : frame.data) byte = static_cast<std::uint8_t>((noise = noise * 1664525u + 1013904223u) >> 24);
    } else {
      // Bars that move by a few pixels every frame.
      for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
          frame.data[(static_cast<std::size_t>(y) * frame.width + x) * 3] = static_cast<std::uint8_t>(((x + 4 * i) / 32 % 2) * 200);
        }
      }
    }
    auto access_unit = encoder.frame(frame);
    if (nal_types(access_unit).contains(5)) key_frames.push_back(i);
    if (i > 0) largest_after_first = std::max(largest_after_first, access_unit.size());
  }
  EXPECT_EQ(key_frames, (std::vector<int>{0}));
  EXPECT_LE(largest_after_first, buffer_bytes);
}

// Frames of an unchanged screen come seldom: the safety key frame still comes after
// KEYFRAME_INTERVAL_SECONDS of the clock, not after so many frames.
TEST_F(EncoderTest, KeyFramesKeepToTheClockWhenFramesComeSeldom) {
  set_active_quality("smooth");
  double now = 0;
  TestEncoder encoder(&now, libx264_only());
  std::vector<int> key_frames;
  const double step = KEYFRAME_INTERVAL_SECONDS / 3;
  for (int i = 0; i < 7; ++i) {
    now = i * step;
    if (nal_types(encoder.frame(make_frame(320, 180))).contains(5)) key_frames.push_back(i);
  }
  EXPECT_EQ(key_frames, (std::vector<int>{0, 3, 6}));
}

TEST_F(EncoderTest, OddFrameSizesAreEncoded) {
  double now = 0;
  TestEncoder encoder(&now, libx264_only());
  auto access_unit = encoder.frame(make_frame(641, 273), true);
  EXPECT_FALSE(access_unit.empty());
  EXPECT_EQ(encoder.codec_size(), (std::pair{642, 274}));
}

TEST_F(EncoderTest, TargetBitrateIsClampedToTheNetworkRangeAtEveryLevelAndAppliedToTheNetwork) {
  struct Case {
    std::string level;
    std::int64_t assigned;
    std::int64_t expected;
  };
  // The level is a ceiling the governor keeps; the encoder takes any rate the link allows.
  const std::vector<Case> cases = {
      {"smooth", 1'000'000, 1'000'000}, {"clear", 1'000'000, 1'000'000}, {"balance", 0, 400'000},
      {"auto", 2'000'000, 2'000'000},   {"auto", 25'000'000, 20'000'000}, {"clear", 12'000'000, 12'000'000},
      {"balance", 6'000'000, 6'000'000}, {"smooth", 300'000, 400'000},    {"auto", 8'000'000, 8'000'000},
  };
  double now = 0;
  TestEncoder encoder(&now);
  for (const auto& c : cases) {
    set_active_quality(c.level);
    encoder.set_target_bitrate(c.assigned);
    EXPECT_EQ(encoder.target_bitrate(), c.expected) << c.level << " " << c.assigned;
    EXPECT_EQ(network_bitrate(), c.expected) << c.level << " " << c.assigned;
  }
}

TEST_F(EncoderTest, FirstFrameTakesTheLevelBitrate) {
  double now = 0;
  TestEncoder encoder(&now, libx264_only());
  encoder.set_target_bitrate(3'000'000);
  encoder.frame(make_frame(320, 240));
  EXPECT_EQ(encoder.target_bitrate(), 8'000'000);
  EXPECT_EQ(network_bitrate(), 8'000'000);
  EXPECT_EQ(encoder.codec_bit_rate(), 8'000'000);
}

// Frames come as the screen changes and as fast as the machine captures them: fewer frames
// than the level's rate still leave at the target's bits a second, and no frame is larger than
// the rate buffer of the target allows.
TEST_F(EncoderTest, FewerFramesASecondStillGetTheTargetRate) {
  constexpr std::int64_t target = 1'000'000;
  for (const int fps : {30, 10, 5}) {
    double now = 10.0;
    TestEncoder encoder(&now, libx264_only());
    encoder.frame(make_frame(320, 240));  // takes the level's rate
    encoder.set_target_bitrate(target);
    std::uint32_t seed = 7;
    std::size_t bytes = 0, largest = 0;
    const int frames = fps * 4;
    for (int i = 0; i < frames; ++i) {
      // Noise: every frame needs far more bits than the target gives it.
      auto frame = make_frame(320, 240);
      for (auto& byte : frame.data) byte = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
      frame.pts = static_cast<std::int64_t>(i + 1) * rtc::VIDEO_CLOCK_RATE / fps;
      now = 10.0 + static_cast<double>(i) / fps;
      const auto out = encoder.frame(frame);
      if (i >= fps) {  // after the first second (its rate is being measured)
        bytes += out.size();
        largest = std::max(largest, out.size());
      }
    }
    const double seconds = static_cast<double>(frames - fps) / fps;
    EXPECT_NEAR(static_cast<double>(bytes) * 8 / seconds, target, target * 0.25) << fps << " frames a second";
    // The buffer and one frame's share of it (the codec's own margin on top).
    EXPECT_LE(static_cast<double>(largest) * 8, target * (VBV_BUFFER_SECONDS + 1.0 / fps) * 1.1) << fps << " frames a second";
  }
}

TEST_F(EncoderTest, Libx264TakesANewBitrateAtTheNextFrameWithoutARebuildOrKeyFrame) {
  // The codec is built at t = 10 with 8,000,000 (level "auto").
  for (const std::int64_t target : {5'000'000, 7'000'000, 1'000'000, 11'000'000}) {
    double now = 10.0;
    TestEncoder encoder(&now, libx264_only());
    auto frame = make_frame(320, 240);
    encoder.frame(frame);
    ASSERT_EQ(encoder.codec_builds(), 1);
    encoder.set_target_bitrate(target);
    now = 10.1;
    const auto access_unit = encoder.frame(frame);
    EXPECT_EQ(encoder.codec_builds(), 1) << target;
    EXPECT_EQ(encoder.codec_bit_rate(), target) << target;
    for (const auto unit : rtc::H264EncoderBase::_split_bitstream(access_unit)) {
      EXPECT_NE(unit.empty() ? 0 : unit[0] & 0x1f, 5) << "a key frame for " << target;
    }
  }
}

TEST_F(EncoderTest, SizeAndLevelChangesRebuildAtOnce) {
  double now = 10.0;
  TestEncoder encoder(&now, libx264_only());
  set_active_quality("balance");
  encoder.frame(make_frame(320, 240));
  encoder.frame(make_frame(400, 240));
  EXPECT_EQ(encoder.codec_builds(), 2);
  EXPECT_EQ(encoder.codec_size(), (std::pair{400, 240}));
  set_active_quality("clear");
  encoder.frame(make_frame(400, 240));
  EXPECT_EQ(encoder.codec_builds(), 3);
  EXPECT_EQ(encoder.codec_bit_rate(), 12'000'000);
  EXPECT_EQ(encoder.codec_option("preset"), "medium");
}

// The page's level replacing the start's "auto" must not stall the picture: where the codec
// options stay the same, the open codec takes the new rate without a reopen or a key frame.
TEST_F(EncoderTest, ALevelWithTheSameCodecOptionsKeepsTheOpenCodecAndTakesItsRate) {
  struct Case {
    const char* level;
    bool rebuilds;
    std::int64_t bit_rate;
  };
  const std::vector<Case> cases = {{"balance", false, 6'000'000}, {"smooth", true, 2'000'000}};
  for (const auto& c : cases) {
    set_active_quality("auto");
    double now = 10.0;
    TestEncoder encoder(&now, libx264_only());
    auto frame = make_frame(1920, 1080);
    encoder.frame(frame);
    encoder.frame(frame);
    set_active_quality(c.level);
    now = 10.5;
    auto access_unit = encoder.frame(frame);
    EXPECT_EQ(encoder.codec_builds(), c.rebuilds ? 2 : 1) << c.level;
    EXPECT_EQ(encoder.codec_bit_rate(), c.bit_rate) << c.level;
    if (!c.rebuilds) {
      EXPECT_FALSE(nal_types(access_unit).contains(5)) << "a key frame after the level change";
    }
  }
}

TEST_F(EncoderTest, EncodingFailureFallsBackOncePerLevel) {
  set_active_quality("clear");
  double now = 10.0;
  TestEncoder encoder(&now, libx264_only());
  auto frame = make_frame(320, 240);
  encoder.frame(frame);
  encoder.frame(frame);  // a delta frame
  encoder.fail_next = 1;
  auto access_unit = encoder.frame(frame);
  // What the log line says: 2 Mbit/s, at every level (no level's rate is a floor).
  EXPECT_EQ(encoder.target_bitrate(), FALLBACK_BITRATE);
  EXPECT_EQ(encoder.codec_bit_rate(), FALLBACK_BITRATE);
  EXPECT_EQ(encoder.codec_builds(), 2);
  EXPECT_TRUE(nal_types(access_unit).contains(5)) << "the same frame goes out as a key frame";

  encoder.fail_next = 1;
  EXPECT_THROW(encoder.frame(frame), std::runtime_error);

  set_active_quality("smooth");
  encoder.fail_next = 1;
  EXPECT_NO_THROW(encoder.frame(frame));
  EXPECT_EQ(encoder.target_bitrate(), 2'000'000);
}

TEST_F(EncoderTest, PreferencePutsConstrainedBaselineFirst) {
  // The stack's own list, as before the module's start-up put its preference in.
  rtc::video_codecs().codecs() = rtc::default_video_codecs();
  _install_h264_preference();
  auto codecs = rtc::video_codecs_snapshot();
  ASSERT_EQ(codecs.size(), 4u);
  EXPECT_EQ(codecs[0].mimeType, "video/H264");
  EXPECT_EQ(codecs[0].payloadType, 96);
  EXPECT_EQ(codecs[0].parameters, (std::map<std::string, std::string>{{"level-asymmetry-allowed", "1"},
                                                                      {"packetization-mode", "1"},
                                                                      {"profile-level-id", "42e02a"}}));
  EXPECT_EQ(codecs[1].payloadType, 99);
  EXPECT_EQ(codecs[2].payloadType, 101);
  EXPECT_EQ(codecs[3].mimeType, "video/VP8");

  auto factory = rtc::encoder_factory();
  EXPECT_NE(dynamic_cast<HardwareH264Encoder*>(factory(mime("VIDEO/h264")).get()), nullptr);
  auto vp8 = factory(mime("video/VP8"));
  ASSERT_NE(dynamic_cast<rtc::ElementEncoder*>(vp8.get()), nullptr);
  EXPECT_EQ(static_cast<rtc::ElementEncoder&>(*vp8).element(), "vp8enc");
}

TEST_F(EncoderTest, PreferencePayloadTypeChoice) {
  struct Case {
    std::vector<int> taken;
    int expected;
  };
  std::vector<int> all;
  for (int pt = 96; pt <= 127; ++pt) all.push_back(pt);
  const std::vector<Case> cases = {{{97, 98}, 96}, {{96, 97, 98, 99, 100}, 101}, {all, 103}};
  for (const auto& c : cases) {
    std::vector<rtc::RtpCodecParameters> list;
    list.push_back({"video/h264", 90000, c.taken.front(), {{"x-custom", "7"}, {"profile-level-id", "640c1f"}}});
    for (std::size_t i = 1; i < c.taken.size(); ++i) list.push_back({"video/VP9", 90000, c.taken[i], {}});
    rtc::video_codecs().codecs() = list;
    _install_h264_preference();
    auto codecs = rtc::video_codecs_snapshot();
    ASSERT_EQ(codecs.size(), list.size() + 1);
    EXPECT_EQ(codecs[0].payloadType, c.expected);
    EXPECT_EQ(codecs[0].parameters.at("x-custom"), "7");
    EXPECT_EQ(codecs[0].parameters.at("profile-level-id"), "42e02a");
    EXPECT_EQ(codecs[1], list[0]);
  }
}

TEST_F(EncoderTest, PreferenceWithoutH264KeepsTheListButReplacesTheFactory) {
  std::vector<rtc::RtpCodecParameters> list = {{"video/VP8", 90000, 97, {}}};
  rtc::video_codecs().codecs() = list;
  rtc::set_encoder_factory(rtc::stack_encoder);
  _install_h264_preference();
  EXPECT_EQ(rtc::video_codecs_snapshot(), list);
  EXPECT_NE(dynamic_cast<HardwareH264Encoder*>(rtc::encoder_factory()(mime("video/H264")).get()),
            nullptr);
}

TEST(SplitBitstream, ThreeAndFourByteStartCodes) {
  const std::vector<std::uint8_t> stream = {9, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6};
  auto units = rtc::H264EncoderBase::_split_bitstream(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(units[0].begin(), units[0].end()), (std::vector<std::uint8_t>{0x67, 1, 2}));
  EXPECT_EQ(std::vector<std::uint8_t>(units[1].begin(), units[1].end()), (std::vector<std::uint8_t>{0x68, 3}));
  EXPECT_EQ(std::vector<std::uint8_t>(units[2].begin(), units[2].end()), (std::vector<std::uint8_t>{0x65, 4, 5, 6}));
  EXPECT_TRUE(rtc::H264EncoderBase::_split_bitstream(std::vector<std::uint8_t>{1, 2, 3}).empty());
}

}  // namespace
}  // namespace webrtc_remote
