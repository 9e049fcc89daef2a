// Audio tracks against a scripted capture layer: sample conversion, device choice, the queue,
// enabling and disabling, the frame schedule, failure texts and the warning rules, close.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>


#include "audio_fake_layer.h"
#include "audio_track.h"

namespace {

using namespace std::chrono_literals;
using audio_test::constant_block;
using audio_test::FakeAudioLayer;
using audio_test::WarningLog;
using audio_test::eventually;
using audio_test::is_silent;
using audio_test::pull;
using audio_test::samples_of;
using webrtc_remote::AudioEndpoint;
using webrtc_remote::CaptureAudioTrack;
using webrtc_remote::MicrophoneAudioTrack;
using webrtc_remote::SystemAudioTrack;
using Clock = std::chrono::steady_clock;

TEST(AudioConversion, SampleValues) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},   {-1.0f, -32767},  {1.5f, 32767},   {-1.5f, -32767}, {0.5f, 16383},
      {-0.5f, -16383}, {0.0f, 0},        {1e-6f, 0},      {-1e-6f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},       {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webrtc_remote::audio_sample_to_s16(c.in), c.out) << "input " << c.in;
  }
}

TEST(AudioConversion, BlockMixesFramesToMonoLittleEndian) {
  // Stereo frames: (0.5, -0.5) -> 0; (1.0, 0.5) -> 0.75 -> 24575; (-1.0, -0.25) -> -20479.
  const std::vector<float> stereo{0.5f, -0.5f, 1.0f, 0.5f, -1.0f, -0.25f, 0.9f};  // last: no whole frame
  // Averaging comes before the conversion: (-1.0 - 0.25) / 2 = -0.625, times 32767 is -20479.375,
  // cut to -20479 = 0xb001 and stored low byte first as 01 b0. Seven samples at two channels make
  // three frames, hence six bytes.
  EXPECT_EQ(webrtc_remote::audio_pcm_block(stereo, 2),
            (std::vector<std::uint8_t>{0x00, 0x00, 0xff, 0x5f, 0x01, 0xb0}));
  // Mono samples pass through unmixed.
  EXPECT_EQ(webrtc_remote::audio_pcm_block(std::vector<float>{1.0f, -1.0f}, 1),
            (std::vector<std::uint8_t>{0xff, 0x7f, 0x01, 0x80}));
  // A channel count of zero must give an empty block instead of a division by zero.
  EXPECT_TRUE(webrtc_remote::audio_pcm_block(stereo, 0).empty());
}

// Matching takes two passes over the loopback endpoints, first by id and then by name, and throws
// if neither finds one.
TEST(AudioDevice, SystemLoopbackChoice) {
  const AudioEndpoint mic{"spk", "Speakers", false, "real-mic"};  // same id, not loopback
  const AudioEndpoint by_id{"spk", "Other name", true, "by-id"};
  const AudioEndpoint by_name{"other", "Speakers", true, "by-name"};
  struct Case {
    const char* what;
    std::optional<AudioEndpoint> speaker;
    std::vector<AudioEndpoint> endpoints;
    std::string address;  // expected device, or
    std::string error;    // expected failure
  };
  // The order of the endpoints matters here. In "id first" the name match is listed before the id
  // match, so a single pass that accepted either would wrongly return "by-name". `mic` shares both
  // id and name with the speaker, so only its loopback flag rules it out.
  const Case cases[] = {
      {"no speaker", std::nullopt, {by_id}, "", "未找到默认扬声器"},
      {"id first", AudioEndpoint{"spk", "Speakers", false, ""}, {mic, by_name, by_id}, "by-id", ""},
      {"name when no id matches", AudioEndpoint{"spk2", "Speakers", false, ""}, {by_id, by_name}, "by-name", ""},
      {"name when the speaker has no id", AudioEndpoint{"", "Speakers", false, ""}, {by_id, by_name}, "by-name", ""},
      {"first of two by id", AudioEndpoint{"spk", "", false, ""},
       {by_id, AudioEndpoint{"spk", "x", true, "second"}}, "by-id", ""},
      {"a microphone never stands in", AudioEndpoint{"spk", "Speakers", false, ""}, {mic},
       "", "默认扬声器不支持系统声音回环采集"},
      {"no endpoints", AudioEndpoint{"spk", "Speakers", false, ""}, {}, "", "默认扬声器不支持系统声音回环采集"},
  };
  for (const auto& c : cases) {
    auto layer = std::make_shared<FakeAudioLayer>();
    layer->set_speaker(c.speaker);
    layer->set_endpoints(c.endpoints);
    try {
      const auto device = webrtc_remote::choose_system_loopback(*layer);
      EXPECT_EQ(device.address, c.address) << c.what;
      // Reached only when nothing was thrown, so a case that expects a failure fails here. An
      // unexpected throw is caught below, where its text differs from the empty `error`.
      EXPECT_TRUE(c.error.empty()) << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    }
  }
}

TEST(AudioQueue, KeepsTheNewestSixteen) {
  webrtc_remote::AudioBlockQueue queue(CaptureAudioTrack::QUEUE_CAPACITY);
  std::size_t dropped = 0;
  // The results are summed to count the discarded blocks: the first 16 pushes fit, and only the
  // push of 17 has to remove one, the block {1}.
  for (std::uint8_t i = 1; i <= 17; ++i) dropped += queue.push_drop_oldest({i});
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(queue.size(), 16u);
  // Blocks leave in the order they came, starting at 2 because 1 was dropped. Popping the empty
  // queue afterwards returns no value and does not wait.
  for (std::uint8_t i = 2; i <= 17; ++i) EXPECT_EQ(queue.try_pop(), std::vector<std::uint8_t>{i});
  EXPECT_FALSE(queue.try_pop());
}

// Every test gets a fresh layer with working devices and drives the capture thread only through
// it. Tests that need a broken device change the layer before enabling the track.
class AudioTrackTest : public ::testing::Test {
 protected:
  void SetUp() override { layer->set_working_devices(); }

  template <class Track>
  std::shared_ptr<Track> make(double time_scale = 1.0) {
    // The track gets the layer that `layer` points to at this moment, so a test that replaces the
    // layer must do so before calling make().
    return std::make_shared<Track>(webrtc_remote::AudioTrackOptions{layer, time_scale});
  }

  std::shared_ptr<FakeAudioLayer> layer = std::make_shared<FakeAudioLayer>();
  asio::io_context io;
};

// A frame is 960 mono samples of 16 bits at 48 kHz, which is 20 ms and 1920 bytes. The timestamps
// advance by 960 whether or not there is sound.
TEST_F(AudioTrackTest, NeverEnabledGivesPacedSilenceAndOpensNothing) {
  auto track = make<SystemAudioTrack>();
  EXPECT_EQ(track->kind(), "audio");
  EXPECT_EQ(track->readyState(), "live");
  // Taken before the first pull, so it is no later than the start of the track's own schedule and
  // the lower bounds below hold. Frame 5, for example, may not arrive before 99 ms; the 1 ms is
  // tolerance.
  const auto first = Clock::now();
  for (int n = 0; n < 6; ++n) {
    const auto frame = pull(io, *track);
    EXPECT_EQ(frame.pts, n * 960);
    EXPECT_EQ(frame.time_base, (webrtc_remote::rtc::TimeBase{1, 48000}));
    EXPECT_EQ(frame.samples, 960);
    EXPECT_EQ(frame.sample_rate, 48000);
    ASSERT_EQ(frame.data.size(), 1920u);
    EXPECT_TRUE(is_silent(frame));
    // Never before its slot.
    EXPECT_GE(Clock::now() - first, n * 20ms - 1ms) << "frame " << n;
  }
  std::this_thread::sleep_for(300ms);  // longer than the idle wait
  EXPECT_EQ(layer->device_lookups.load(), 0);
  EXPECT_EQ(layer->opens.load(), 0);
  EXPECT_EQ(track->error(), "");
}

TEST_F(AudioTrackTest, LatePullsCatchUpBackToBackWithoutSkipping) {
  auto track = make<MicrophoneAudioTrack>();
  const auto first = Clock::now();
  for (int n = 0; n < 3; ++n) EXPECT_EQ(pull(io, *track).pts, n * 960);
  // After three frames the clock stands near 40 ms, and after the sleep near 140 ms, while frames
  // 3 to 6 were due at 60, 80, 100 and 120 ms.
  std::this_thread::sleep_for(100ms);  // frames 3..6 are now overdue
  const auto late_start = Clock::now();
  for (int n = 3; n < 7; ++n) EXPECT_EQ(pull(io, *track).pts, n * 960);
  // Overdue frames come at once; paced ones would take 80 ms.
  EXPECT_LT(Clock::now() - late_start, 40ms);
  // The schedule is met again: the following frames keep their slots.
  for (int n = 7; n < 12; ++n) {
    EXPECT_EQ(pull(io, *track).pts, n * 960);
    // The bound counts from the first pull, not from the late ones: frame 8 may come no earlier
    // than 159 ms, so catching up must not run ahead of the schedule.
    EXPECT_GE(Clock::now() - first, n * 20ms - 1ms) << "frame " << n;
  }
}

TEST_F(AudioTrackTest, CapturesStereoMixedToMonoAndMicrophoneInMono) {
  struct Case {
    bool system;
    std::vector<float> frame;
    std::int16_t expected;
    int channels;
    const char* address;
  };
  const Case cases[] = {
      {true, {0.5f, 0.25f}, 12287, 2, "spk.monitor"},  // (0.5 + 0.25) / 2 * 32767
      {true, {0.5f, -0.5f}, 0, 2, "spk.monitor"},
      {false, {-0.5f}, -16383, 1, "mic"},
  };
  for (const auto& c : cases) {
    // A new layer for each case keeps the recorded rate, channels and address, and blocks already
    // fed, from leaking into the next one.
    layer = std::make_shared<FakeAudioLayer>();
    layer->set_working_devices();
    std::shared_ptr<CaptureAudioTrack> track;
    if (c.system) {
      track = make<SystemAudioTrack>();
    } else {
      track = make<MicrophoneAudioTrack>();
    }
    layer->feed(constant_block(c.frame));
    track->set_enabled(true);
    // The wait is needed because a pull does not wait for sound: on an empty queue it returns
    // silence at once.
    ASSERT_TRUE(eventually([&] { return track->queued_blocks() == 1; }));
    EXPECT_EQ(layer->last_channels.load(), c.channels);
    EXPECT_EQ(layer->last_rate.load(), 48000);
    EXPECT_EQ(layer->last_block.load(), 960);
    EXPECT_EQ(layer->last_address(), c.address);
    const auto samples = samples_of(pull(io, *track));
    ASSERT_EQ(samples.size(), 960u);
    EXPECT_EQ(samples.front(), c.expected);
    EXPECT_EQ(samples.back(), c.expected);
    EXPECT_TRUE(is_silent(pull(io, *track))) << "an empty queue gives silence";
    track->close();
  }
}

TEST_F(AudioTrackTest, SeventeenBlocksDropTheFirst) {
  auto track = make<SystemAudioTrack>();
  track->set_enabled(true);
  // Each block has its own level, so a sample tells which block it came from: block 2 gives 0.02 *
  // 32767, cut to 655. Both channels are equal, so mixing leaves the level alone.
  for (int k = 1; k <= 17; ++k) layer->feed(constant_block({k / 100.0f, k / 100.0f}));
  // All 17 were read and a further read has begun, so the 17th block is in the queue.
  ASSERT_TRUE(eventually([&] { return layer->blocks_given.load() == 17 && layer->reads_started.load() > 17; }));
  EXPECT_EQ(track->queued_blocks(), 16u);
  for (int k = 2; k <= 17; ++k) {
    EXPECT_EQ(samples_of(pull(io, *track)).front(), static_cast<std::int16_t>(k / 100.0f * 32767.0)) << k;
  }
  EXPECT_TRUE(is_silent(pull(io, *track)));
}

TEST_F(AudioTrackTest, DisablingEmptiesTheQueueAndClosesTheDevice) {
  auto track = make<SystemAudioTrack>();
  track->set_enabled(true);
  for (int k = 1; k <= 5; ++k) layer->feed(constant_block({0.1f * k, 0.1f * k}));
  ASSERT_TRUE(eventually([&] { return track->queued_blocks() == 5; }));

  // A read under way while disabling: its block is the only one from before.
  layer->hold_reads(true);
  layer->feed(constant_block({0.9f, 0.9f}));
  // The read must be in progress before the track is disabled; otherwise the test would not cover
  // a block that arrives after the queue was emptied.
  ASSERT_TRUE(eventually([&] { return layer->waiting_reads.load() == 1; }));
  track->set_enabled(false);
  EXPECT_EQ(track->queued_blocks(), 0u);
  EXPECT_TRUE(is_silent(pull(io, *track))) << "a disabled track gives silence";
  layer->hold_reads(false);
  // The recorder can be closed only after the held read returns, so this wait has to follow the
  // release.
  ASSERT_TRUE(eventually([&] { return layer->closes.load() == 1; }));
  EXPECT_LE(track->queued_blocks(), 1u);

  track->set_enabled(true);
  ASSERT_TRUE(eventually([&] { return layer->opens.load() == 2; }));
  // The block held during disabling is the first sound after enabling again: 0.9 * 32767, cut to
  // 29490. The five older blocks are gone, and silence follows.
  EXPECT_EQ(samples_of(pull(io, *track)).front(), static_cast<std::int16_t>(0.9f * 32767.0));
  EXPECT_TRUE(is_silent(pull(io, *track)));
}

TEST_F(AudioTrackTest, FailureTextsAndWarningRules) {
  // Time scale 0.01: pauses of 8 / 10 ms, microphone warnings at most every 100 ms.
  struct Case {
    const char* what;
    bool system;
    std::function<void(FakeAudioLayer&)> break_device;
    std::string error;
  };
  const Case cases[] = {
      {"no speaker", true, [](FakeAudioLayer& l) { l.set_speaker(std::nullopt); },
       "系统声音采集失败: 未找到默认扬声器"},
      {"speaker without loopback", true,
       [](FakeAudioLayer& l) { l.set_endpoints({AudioEndpoint{"mic", "Microphone", false, "mic"}}); },
       "系统声音采集失败: 默认扬声器不支持系统声音回环采集"},
      {"system recorder fails", true, [](FakeAudioLayer& l) { l.set_open_failure("device busy"); },
       "系统声音采集失败: device busy"},
      {"no microphone", false, [](FakeAudioLayer& l) { l.set_microphone(std::nullopt); },
       "麦克风声音采集失败: 未找到默认麦克风"},
      {"microphone recorder fails", false, [](FakeAudioLayer& l) { l.set_open_failure("device busy"); },
       "麦克风声音采集失败: device busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    layer = std::make_shared<FakeAudioLayer>();
    layer->set_working_devices();
    // Applied on top of working devices, so each case has a single cause of failure.
    c.break_device(*layer);
    WarningLog log;
    std::shared_ptr<CaptureAudioTrack> track;
    if (c.system) {
      track = make<SystemAudioTrack>(0.01);
    } else {
      track = make<MicrophoneAudioTrack>(0.01);
    }
    track->set_enabled(true);
    const auto start = Clock::now();
    ASSERT_TRUE(eventually([&] { return track->error() == c.error; }));
    std::this_thread::sleep_for(450ms);
    track->set_enabled(false);
    // Measured after disabling, so it covers the whole time in which attempts could start.
    const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(50ms);  // the attempt under way ends
    // Each attempt looks up a device once, so lookups count attempts. The number is read after the
    // thread has settled, because it is compared exactly with the warnings for system sound.
    const int attempts = layer->device_lookups.load();
    const auto warnings = log.lines();
    track->close();

    ASSERT_FALSE(warnings.empty()) << "the first failure is always logged";
    for (const auto& w : warnings) EXPECT_EQ(w, c.error);
    const double pause_ms = c.system ? 8.0 : 10.0;
    EXPECT_GE(attempts, 5) << "attempts repeat while enabled";
    // With 450 ms elapsed and an 8 ms pause this allows 56.25 + 2, so 58 attempts. The extra two
    // cover the attempt at the start and one at the edge.
    EXPECT_LE(attempts, elapsed_ms / pause_ms + 2) << "each attempt is followed by the pause";
    if (c.system) {
      EXPECT_EQ(static_cast<int>(warnings.size()), attempts) << "system sound warns at every failure";
    } else {
      // For 450 ms the limit is 5.5, so five warnings, while the 10 ms pause allows over forty
      // attempts.
      EXPECT_LE(static_cast<double>(warnings.size()), elapsed_ms / 100.0 + 1) << "at most one warning per interval";
      EXPECT_GE(warnings.size(), 2u);
      EXPECT_LT(static_cast<int>(warnings.size()) * 3, attempts);
    }
    EXPECT_EQ(track->error(), c.error) << "the text stays through disabling";
  }
}

TEST_F(AudioTrackTest, OpeningARecorderClearsTheError) {
  layer->set_microphone(std::nullopt);
  auto track = make<MicrophoneAudioTrack>(0.01);
  track->set_enabled(true);
  ASSERT_TRUE(eventually([&] { return !track->error().empty(); }));
  // Nothing switches the track off and on: the retry after the pause must find the new device by
  // itself.
  layer->set_working_devices();  // the default microphone appears
  ASSERT_TRUE(eventually([&] { return layer->opens.load() == 1; }));
  // Polled separately, since the error may be cleared a moment after the layer has counted the
  // open.
  EXPECT_TRUE(eventually([&] { return track->error().empty(); }));
  layer->feed(constant_block({0.25f}));
  ASSERT_TRUE(eventually([&] { return track->queued_blocks() == 1; }));
  EXPECT_EQ(samples_of(pull(io, *track)).front(), 8191);
}

// Switching capture on again starts a new attempt: the host's state must not show the old
// failure for it, so the text goes at once and comes back only when the attempt fails too.
TEST_F(AudioTrackTest, SwitchingOnAgainClearsAnOldFailure) {
  layer->set_microphone(std::nullopt);
  auto track = make<MicrophoneAudioTrack>(1.0);  // a 1 s pause after each failure
  track->set_enabled(true);
  ASSERT_TRUE(eventually([&] { return !track->error().empty(); }));
  track->set_enabled(true);
  EXPECT_FALSE(track->error().empty()) << "enabling an enabled track is no new attempt";
  track->set_enabled(false);
  track->set_enabled(true);
  EXPECT_EQ(track->error(), "");
  // Three seconds leave room for what may remain of the 1 s pause before the next attempt.
  EXPECT_TRUE(eventually([&] { return track->error() == "麦克风声音采集失败: 未找到默认麦克风"; }, 3s));
  track->close();
}

TEST_F(AudioTrackTest, CloseIsBoundedAndEndsTheStream) {
  auto track = make<SystemAudioTrack>();
  (void)pull(io, *track);
  track->set_enabled(true);
  // A device read that hangs: close may not wait for it longer than its bound.
  layer->hold_reads(true);
  layer->feed(constant_block({0.5f, 0.5f}));
  // Closing before the read blocks could let the thread finish early, and the lower time bound
  // below would fail.
  ASSERT_TRUE(eventually([&] { return layer->waiting_reads.load() == 1; }));
  const auto start = Clock::now();
  track->close();
  const auto took = Clock::now() - start;
  // The lower bound shows that close does wait for the thread before giving up, the upper one that
  // it gives up after about a second.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(track->readyState(), "ended");
  EXPECT_THROW(pull(io, *track), webrtc_remote::rtc::MediaStreamError);
  track->close();  // again: nothing happens
  track.reset();   // the capture thread still reads; it owns what it touches
  layer->hold_reads(false);
  // The recorder is closed although the track object is already gone, so the thread's state must
  // not depend on the track's lifetime.
  EXPECT_TRUE(eventually([&] { return layer->closes.load() == 1; })) << "the thread ends on its own";
}

TEST_F(AudioTrackTest, CloseOfAnIdleTrackIsQuick) {
  auto track = make<MicrophoneAudioTrack>();
  // Gives the capture thread time to enter its idle wait, so that close meets it there.
  std::this_thread::sleep_for(10ms);
  const auto start = Clock::now();
  track->close();
  EXPECT_LT(Clock::now() - start, 500ms) << "idle: the thread looks at the flag every 0.25 s";
  EXPECT_THROW(pull(io, *track), webrtc_remote::rtc::MediaStreamError);
  track->set_enabled(true);  // no effect after close
  std::this_thread::sleep_for(50ms);
  // Closing is final: had enabling revived the capture thread, it would have looked up the
  // microphone.
  EXPECT_EQ(layer->device_lookups.load(), 0);
}

}  // namespace
