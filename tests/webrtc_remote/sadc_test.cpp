#include <gtest/gtest.h>

#include <numeric>

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fake_capture.h"
#include "webrtc_remote/sadc.h"

namespace webrtc_remote {
namespace {

using testing::fake_backends;
using testing::make_desktop;
using testing::pull;
using testing::RecordingSender;

std::uint32_t u32(const std::vector<std::uint8_t>& p, std::size_t at) {
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<std::uint32_t>(p[at + 3]) << 24);
}
int u16(const std::vector<std::uint8_t>& p, std::size_t at) { return p[at] | (p[at + 1] << 8); }

TEST(SadcPacket, HeaderBytes) {
  const std::vector<std::uint8_t> payload{0xAA, 0xBB, 0xCC};
  const auto p = _pack_sadc(0x01020304, 1280, 720, 634, 314, 76, 62, 100, SADDC_FORMAT_JPEG, payload);
  const std::vector<std::uint8_t> expected{
      'S',  'A',  'D',  'C',  1,    2,    32,   0,     // magic, version, fmt, header length
      0x04, 0x03, 0x02, 0x01,                          // seq
      0x00, 0x05, 0xD0, 0x02,                          // 1280, 720
      0x7A, 0x02, 0x3A, 0x01, 0x4C, 0x00, 0x3E, 0x00,  // 634, 314, 76, 62
      100,  0,    0,    0,                             // quality, reserved
      3,    0,    0,    0,                             // payload length
      0xAA, 0xBB, 0xCC};
  EXPECT_EQ(p, expected);
}

TEST(SadcPacket, SequenceWrapsAndFieldsAreChecked) {
  const std::vector<std::uint8_t> none;
  EXPECT_EQ(u32(_pack_sadc(4294967295ULL, 1, 1, 0, 0, 1, 1, 96, 1, none), 8), 4294967295u);
  EXPECT_EQ(u32(_pack_sadc(4294967296ULL, 1, 1, 0, 0, 1, 1, 96, 1, none), 8), 0u);
  EXPECT_EQ(_pack_sadc(1, 1, 1, 0, 0, 1, 1, 96, 1, none).size(), SADDC_HEADER_SIZE);
  EXPECT_THROW(_pack_sadc(1, 70000, 1, 0, 0, 1, 1, 96, 1, none), std::out_of_range);
  EXPECT_THROW(_pack_sadc(1, 1, 1, -1, 0, 1, 1, 96, 1, none), std::out_of_range);
  EXPECT_THROW(_pack_sadc(1, 1, 1, 0, 0, 1, 1, 300, 1, none), std::out_of_range);
}

cv::Mat grey_rgb(int w, int h, int level) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(level)); }
cv::Mat grey_of(const cv::Mat& rgb) {
  cv::Mat g;
  cv::cvtColor(rgb, g, cv::COLOR_RGB2GRAY);
  return g;
}

// A track on a 1280 x 640 grey fake desktop with patches on and a recording sender; the first
// pull gives the full frame that sets the reference.
struct PatchRig {
  std::shared_ptr<testing::FakeDesktop> desk = make_desktop({{0, 0, 1280, 640}}, cv::Scalar(100, 100, 100, 255));
  rtc::SessionLoop loop;
  std::shared_ptr<ScreenVideoTrack> track =
      std::make_shared<ScreenVideoTrack>(1280, std::nullopt, "auto", 0, fake_backends(desk));
  RecordingSender rec;

  PatchRig() {
    track->set_sadc(true);
    track->set_delta_sender(rec.sender());
    pull(loop, track);
  }
  // Runs `_send_patches` on the loop thread, like `recv` does, and waits for it however long a
  // loaded machine takes: work still queued when this returned would write into a gone frame
  // and race with the test's reads of the recorder.
  bool send_patches(const cv::Mat& frame) {
    auto future = asio::post(loop.get_executor(),
                             asio::use_future([this, frame] { return track->_send_patches(frame); }));
    return future.get();
  }
  static cv::Mat frame_with(const cv::Rect& block, const cv::Scalar& rgb) {
    cv::Mat f = grey_rgb(1280, 640, 100);
    f(block).setTo(rgb);
    return f;
  }
  static cv::Mat noise_frame(const std::vector<cv::Rect>& blocks, int seed) {
    cv::Mat f = grey_rgb(1280, 640, 100);
    cv::RNG rng(seed);
    for (const auto& b : blocks) rng.fill(f(b), cv::RNG::UNIFORM, 0, 256);
    return f;
  }
};

TEST(SadcSend, WireSequenceThroughRecv) {
  PatchRig rig;
  ASSERT_EQ(rig.rec.order, std::vector<std::string>{"mode:base"});
  ASSERT_TRUE(rig.track->has_reference());
  // A small change: a patch run, and the full frame only once 0.75 s have passed since the
  // last one (the fake clock moves 1/30 s per grab).
  rig.desk->paint({300, 200, 40, 30}, {0, 0, 255, 255});  // red
  const int grabs_before = rig.desk->grabs;
  const auto frame = pull(rig.loop, rig.track);
  EXPECT_EQ(rig.desk->grabs - grabs_before, 23);
  EXPECT_EQ(frame.width, 1280);
  EXPECT_EQ(rig.rec.order, (std::vector<std::string>{"mode:base", "mode:delta", "packet", "mode:base"}));
  const auto& p = rig.rec.packets.at(0);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "SADC");
  EXPECT_EQ(p[5], SADDC_FORMAT_WEBP);
  EXPECT_EQ(u32(p, 8), 1u);  // first packet of the track
  EXPECT_EQ(std::vector<int>({u16(p, 12), u16(p, 14), u16(p, 16), u16(p, 18), u16(p, 20), u16(p, 22)}),
            std::vector<int>({1280, 640, 250, 186, 140, 76}));
  EXPECT_EQ(u32(p, 28), p.size() - 32);
  const cv::Mat patch = cv::imdecode(std::vector<std::uint8_t>(p.begin() + 32, p.end()), cv::IMREAD_COLOR);
  ASSERT_EQ(patch.size(), cv::Size(140, 76));
  const auto red = patch.at<cv::Vec3b>(200 - 186 + 10, 300 - 250 + 10);
  EXPECT_GT(red[2], 240);
  EXPECT_LT(red[1], 15);

  // Unchanged screen: no packets and no frame until 0.75 s after the last full frame.
  const int before = rig.desk->grabs;
  pull(rig.loop, rig.track);
  EXPECT_EQ(rig.desk->grabs - before, 23);
  EXPECT_EQ(rig.rec.packets.size(), 1u);

  // Input holds patches off: the changed slot gives a full frame at once.
  rig.track->note_input();
  rig.desk->paint({300, 200, 40, 30}, {0, 255, 0, 255});
  const int held = rig.desk->grabs;
  pull(rig.loop, rig.track);
  EXPECT_EQ(rig.desk->grabs - held, 1);
  EXPECT_EQ(rig.rec.packets.size(), 1u);
}

TEST(SadcSend, ChangedRatioLimit) {
  // 200 tiles: 60 dirty (0.3) gives a full frame, 59 gives patches.
  PatchRig rig;
  const cv::Mat thirty = PatchRig::frame_with({0, 0, 1280, 192}, {30, 30, 30});
  EXPECT_FALSE(rig.send_patches(thirty));
  EXPECT_TRUE(rig.rec.packets.empty());
  EXPECT_TRUE(rig.send_patches(thirty));  // the reference moved on: nothing changed now
  EXPECT_TRUE(rig.rec.packets.empty());

  PatchRig below;
  cv::Mat fifty_nine = PatchRig::frame_with({0, 0, 1280, 192}, {30, 30, 30});
  fifty_nine(cv::Rect(1216, 128, 64, 64)).setTo(cv::Scalar::all(100));
  EXPECT_TRUE(below.send_patches(fifty_nine));
  EXPECT_EQ(below.rec.packets.size(), 1u);
  EXPECT_EQ(below.rec.modes.back(), "delta");
}

TEST(SadcSend, OversizedRegionStartsCooldown) {
  PatchRig rig;
  const cv::Mat noisy = PatchRig::noise_frame({{64, 64, 256, 256}}, 1);
  ASSERT_GT(ScreenVideoTrack::_encode_region(noisy, {58, 58, 268, 268, 1, 100}, 100).bytes.size(),
            ScreenVideoTrack::MAX_REGION_BYTES);
  EXPECT_FALSE(rig.send_patches(noisy));
  EXPECT_TRUE(rig.rec.packets.empty());
  // Reference unchanged by the failure: the same frame is still a change, and within the
  // cool-down every change gives a full frame while the reference follows the screen.
  const cv::Mat small = PatchRig::frame_with({700, 300, 20, 20}, {0, 0, 0});
  EXPECT_FALSE(rig.send_patches(small));
  EXPECT_TRUE(rig.send_patches(small));  // no change against the updated reference
  EXPECT_TRUE(rig.rec.packets.empty());
  rig.desk->now.store(rig.desk->now.load() + 2.01);
  EXPECT_TRUE(rig.send_patches(PatchRig::frame_with({700, 300, 20, 20}, {255, 255, 255})));
  EXPECT_EQ(rig.rec.packets.size(), 1u);
}

TEST(SadcSend, RefusalNeedsFullFrameWithoutCooldown) {
  PatchRig rig;
  const cv::Mat change = PatchRig::frame_with({700, 300, 20, 20}, {0, 0, 0});
  rig.rec.accept_bytes = false;
  EXPECT_FALSE(rig.send_patches(change));
  EXPECT_EQ(rig.track->sadc_seq(), 1u);  // the refused packet used up its number
  rig.rec.accept_bytes = true;
  EXPECT_TRUE(rig.send_patches(change));  // same change again: the reference stayed
  ASSERT_EQ(rig.rec.packets.size(), 1u);
  EXPECT_EQ(u32(rig.rec.packets[0], 8), 2u);

  // A refused "delta" announcement sends nothing.
  PatchRig quiet;
  quiet.track->note_input();  // forget the announced mode (and the reference)
  quiet.loop.run_sync([&] {});
  pull(quiet.loop, quiet.track);  // full frame: new reference, "base" again
  quiet.rec.accept_json = false;
  EXPECT_FALSE(quiet.send_patches(change));
  EXPECT_TRUE(quiet.rec.packets.empty());
  EXPECT_EQ(quiet.track->sadc_seq(), 0u);
}

TEST(SadcSend, SlotBudget) {
  PatchRig rig;
  std::vector<cv::Rect> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back({(i % 4) * 320 + 8, (i / 4) * 320 + 8, 120, 110});
  const cv::Mat frame = PatchRig::noise_frame(blocks, 7);
  // Expected: packets until the running total passes 90000 bytes.
  const auto analysis = ScreenVideoTrack::analyse(frame, grey_of(grey_rgb(1280, 640, 100)));
  ASSERT_EQ(analysis.regions.size(), 8u);
  std::size_t total = 0, expected = 0;
  for (const auto& r : analysis.regions) {
    const auto size = ScreenVideoTrack::_encode_region(frame, r, r.quality).bytes.size();
    ASSERT_LE(size, ScreenVideoTrack::MAX_REGION_BYTES);
    total += size;
    if (total > ScreenVideoTrack::MAX_PATCH_BYTES) break;
    ++expected;
  }
  ASSERT_LT(expected, 8u) << "the blocks must exceed the slot budget; total " << total;
  EXPECT_FALSE(rig.send_patches(frame));
  EXPECT_EQ(rig.rec.packets.size(), expected);
  // Cool-down: the next change gives a full frame.
  EXPECT_FALSE(rig.send_patches(PatchRig::frame_with({700, 300, 20, 20}, {0, 0, 0})));
  EXPECT_EQ(rig.rec.packets.size(), expected);
}

TEST(SadcSend, OffWithoutSwitchSenderOrReference) {
  PatchRig rig;
  const cv::Mat change = PatchRig::frame_with({700, 300, 20, 20}, {0, 0, 0});
  rig.track->set_sadc(false);
  EXPECT_FALSE(rig.send_patches(change));
  rig.track->set_sadc(true);  // drops the reference
  EXPECT_FALSE(rig.track->has_reference());
  EXPECT_FALSE(rig.send_patches(change));
  pull(rig.loop, rig.track);
  rig.track->set_delta_sender(nullptr);
  EXPECT_FALSE(rig.send_patches(change));
  EXPECT_TRUE(rig.rec.packets.empty());
}

}  // namespace
}  // namespace webrtc_remote
