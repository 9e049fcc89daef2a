// The change-region analysis and the patch encoder on synthetic frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "webrtc_remote/change_regions.h"
#include "webrtc_remote/sadc.h"

namespace webrtc_remote {
namespace {

// Width comes first here, while cv::Mat takes rows first, so the two are swapped in the call.
cv::Mat grey_rgb(int w, int h, int level) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(level)); }
// Equal channels convert to that same grey level, so a step from 100 to 150 in a test is a grey
// difference of exactly 50.
cv::Mat grey_of(const cv::Mat& rgb) {
  cv::Mat g;
  cv::cvtColor(rgb, g, cv::COLOR_RGB2GRAY);
  return g;
}

// A frame of 1280x640 has 20 x 10 tiles of 64 pixels, so one dirty tile is a ratio of 1/200. The
// 12x12 block changes 144 pixels by 50, and 7200 / 4096 is the mean of 1.76.
TEST(ChangeRegions, TileThresholds) {
  const cv::Mat ref = grey_of(grey_rgb(1280, 640, 100));
  struct Case {
    cv::Rect block;
    int level;
    double ratio;
  };
  const std::vector<Case> cases = {
      {{70, 70, 12, 12}, 150, 1.0 / 200},  // mean 1.76, stored as 2: dirty
      {{70, 70, 10, 10}, 150, 0.0},        // mean 1.22, stored as 1: clean
      {{0, 0, 1280, 640}, 103, 0.0},       // a change of 3 is below the threshold
      {{0, 0, 1280, 640}, 104, 1.0},
  };
  for (const auto& c : cases) {
    cv::Mat frame = grey_rgb(1280, 640, 100);
    // Both small blocks start at 70 and end before 128, so they stay inside tile (1, 1) and no
    // neighbour shares their change.
    frame(c.block).setTo(cv::Scalar::all(c.level));
    const auto a = analyse_changes(frame, ref);
    EXPECT_DOUBLE_EQ(a.changed_ratio, c.ratio) << c.block << " " << c.level;
    // With the whole frame at 104, all 200 tiles touch and merge into one region, so the count is
    // still one.
    EXPECT_EQ(a.regions.size(), c.ratio > 0 ? 1u : 0u);
  }
  // No reference, or one of another size: everything counts as changed, no regions.
  const auto none = analyse_changes(grey_rgb(64, 64, 1), cv::Mat());
  EXPECT_EQ(none.changed_ratio, 1.0);
  EXPECT_TRUE(none.regions.empty());
  EXPECT_EQ(none.gray.size(), cv::Size(64, 64));
  EXPECT_EQ(analyse_changes(grey_rgb(64, 64, 1), grey_of(grey_rgb(64, 65, 1))).changed_ratio, 1.0);
}

// A box is the tile's 64 pixels plus a margin of 6 on each side, clipped to the frame. Column 10
// covers 640 to 704, which gives x 634 and width 76; at column 0 the left margin is cut off and 70
// remain.
TEST(ChangeRegions, RegionBoxesAtCornersAndBottomRow) {
  const cv::Mat ref = grey_of(grey_rgb(1920, 1080, 60));
  struct Case {
    cv::Rect block;
    Region box;
  };
  const std::vector<Case> cases = {
      {{10, 10, 30, 30}, {0, 0, 70, 70}},           // top-left cell
      {{650, 330, 30, 30}, {634, 314, 76, 76}},     // column 10, row 5
      {{200, 1040, 30, 30}, {186, 1018, 76, 62}},   // bottom row (16) reaches the frame's edge
      {{1890, 1040, 30, 30}, {1850, 1018, 70, 62}}, // bottom-right cell
  };
  for (const auto& c : cases) {
    cv::Mat frame = grey_rgb(1920, 1080, 60);
    frame(c.block).setTo(cv::Scalar::all(160));
    const auto a = analyse_changes(frame, ref);
    ASSERT_EQ(a.regions.size(), 1u) << c.block;
    const Region& r = a.regions[0];
    EXPECT_EQ(std::vector<int>({r.x, r.y, r.w, r.h}), std::vector<int>({c.box.x, c.box.y, c.box.w, c.box.h}))
        << c.block;
    // 1080 rows need 17 tile rows, the last one partly filled, and that partial tile counts as
    // much as a full one.
    EXPECT_DOUBLE_EQ(a.changed_ratio, 1.0 / (30 * 17));
  }
}

// The quality depends on salience alone and steps up exactly at 3 and at 9. The score also takes
// in how strong the change is.
TEST(ChangeRegions, SalienceToQuality) {
  const std::vector<std::pair<double, int>> cases = {{0.0, 96}, {2.99, 96}, {3.0, 99}, {8.99, 99}, {9.0, 100}, {255, 100}};
  for (const auto& [salience, quality] : cases) EXPECT_EQ(quality_for_salience(salience), quality);
  // A flat block scores without edges; the same change with text-like lines inside scores
  // higher and is encoded at a higher quality.
  const cv::Mat ref = grey_of(grey_rgb(640, 128, 200));
  cv::Mat frame = grey_rgb(640, 128, 200);
  frame(cv::Rect(0, 0, 64, 64)).setTo(cv::Scalar::all(120));
  frame(cv::Rect(256, 0, 64, 64)).setTo(cv::Scalar::all(120));
  // The lines keep inside the tile that starts at x 256. Being black on a reference of 200, they
  // raise the mean change as well as the edge density.
  for (int y = 4; y < 64; y += 6) cv::line(frame, {258, y}, {318, y}, cv::Scalar::all(0), 2);
  const auto a = analyse_changes(frame, ref);
  ASSERT_EQ(a.regions.size(), 2u);
  // Regions come best first, so index 0 must be the block with lines: 256 less the margin of 6.
  EXPECT_EQ(a.regions[0].x, 250);
  EXPECT_EQ(a.regions[0].quality, 100);
  EXPECT_GT(a.regions[0].score, a.regions[1].score);
}

// The limit of eight must drop the lowest score, not the last region found, so the weakest change
// sits in the middle. Its mean is 48 * 48 * 20 / 4096, about 11, well over the dirty threshold:
// only the ranking can remove it.
TEST(ChangeRegions, EightBestOfNine) {
  const cv::Mat ref = grey_of(grey_rgb(1280, 256, 50));
  cv::Mat frame = grey_rgb(1280, 256, 50);
  // Nine separate single-tile changes, weakest at column 8 (x 512).
  const int levels[9] = {150, 140, 130, 120, 70, 110, 100, 90, 80};
  // A step of 128 leaves a clean tile between neighbours. Without it the tiles would touch and
  // join into one region.
  for (int i = 0; i < 9; ++i) frame(cv::Rect(i * 128 + 8, 72, 48, 48)).setTo(cv::Scalar::all(levels[i]));
  const auto a = analyse_changes(frame, ref);
  ASSERT_EQ(a.regions.size(), 8u);
  for (std::size_t i = 1; i < a.regions.size(); ++i) EXPECT_GE(a.regions[i - 1].score, a.regions[i].score);
  for (const auto& r : a.regions) EXPECT_NE(r.x, 4 * 128 - 6);
  EXPECT_EQ(a.regions.front().x, 0);  // the strongest, at column 0 (0 - 6 clipped)
}

// The analysis written out directly (full-frame edge map, OpenCV's area resize), to check
// the faster computation against.
std::vector<Region> literal_regions(const cv::Mat& frame, const cv::Mat& reference) {
  const cv::Mat gray = grey_of(frame);
  cv::Mat diff, tile_mean, edges, density, labels, stats, centroids;
  cv::absdiff(gray, reference, diff);
  // Differences up to 3 become 0 and larger ones keep their value, so faint noise adds nothing to
  // a tile's mean.
  cv::threshold(diff, diff, 3, 255, cv::THRESH_TOZERO);
  const int cols = std::max(1, (frame.cols + 63) / 64), rows = std::max(1, (frame.rows + 63) / 64);
  cv::resize(diff, tile_mean, {cols, rows}, 0, 0, cv::INTER_AREA);
  // The means are 8-bit and already rounded, so a tile is dirty from a stored 2 upwards.
  const cv::Mat dirty = tile_mean > 1;
  cv::Canny(gray, edges, 45, 110);
  // Edge pixels are 255 and the others 0, so the mean is the share of edge pixels times 255: a
  // salience of 3 is about 1.2 % of a tile, 9 about 3.5 %.
  cv::resize(edges, density, {cols, rows}, 0, 0, cv::INTER_AREA);
  // Tiles that touch only at a corner also join, as the connectivity is 8. Label 0 is the clean
  // background, so the loop starts at 1.
  const int n = cv::connectedComponentsWithStats(dirty, labels, stats, centroids, 8, CV_32S);
  std::vector<Region> out;
  for (int l = 1; l < n; ++l) {
    const int tx = stats.at<int>(l, 0), ty = stats.at<int>(l, 1), tw = stats.at<int>(l, 2), th = stats.at<int>(l, 3);
    double change = 0, sal = 0;
    int cells = 0;
    // The bounding box of an L-shaped region can hold clean tiles or tiles of another region; the
    // label check keeps them out of both averages.
    for (int r = ty; r < ty + th; ++r)
      for (int c = tx; c < tx + tw; ++c)
        if (labels.at<int>(r, c) == l) change += tile_mean.at<std::uint8_t>(r, c), sal += density.at<std::uint8_t>(r, c), ++cells;
    change /= cells;
    sal /= cells;
    const int x0 = std::max(0, tx * 64 - 6), y0 = std::max(0, ty * 64 - 6);
    const int x1 = std::min(frame.cols, (tx + tw) * 64 + 6), y1 = std::min(frame.rows, (ty + th) * 64 + 6);
    // Edges scale the change up: a mean change of 40 with salience 6 scores 40 * 1.5 = 60 and gets
    // quality 99.
    out.push_back({x0, y0, x1 - x0, y1 - y0, change * (1 + sal / 12), quality_for_salience(sal)});
  }
  // Equal scores keep their label order, and sorting comes before the cut to eight so that the
  // best remain.
  std::stable_sort(out.begin(), out.end(), [](const Region& a, const Region& b) { return a.score > b.score; });
  if (out.size() > 8) out.resize(8);
  return out;
}

TEST(ChangeRegions, AgreesWithLiteralComputation) {
  cv::Mat base(1080, 1920, CV_8UC3, cv::Scalar(235, 235, 240));
  // A fixed seed gives the same edits on each run, so a failing trial can be repeated.
  cv::RNG rng(11);
  for (int y = 20; y < 1080; y += 18)
    for (int x = 30; x < 1890; x += 220) cv::line(base, {x, y}, {x + rng.uniform(60, 200), y}, cv::Scalar::all(30), 2);
  const cv::Mat reference = grey_of(base);
  for (int trial = 0; trial < 6; ++trial) {
    // Each trial edits a fresh copy, so edits do not pile up and the reference stays valid for all
    // six. The trials grow from 3 to 8 edits, which may overlap.
    cv::Mat frame = base.clone();
    for (int k = 0; k < 3 + trial; ++k) {
      const cv::Point at(rng.uniform(0, 1800), rng.uniform(20, 1075));
      if (k % 2) {
        cv::putText(frame, "edit " + std::to_string(k), at, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(200, 0, 0), 2);
      } else {
        cv::rectangle(frame, cv::Rect(at.x, at.y - 20, 90, 40), cv::Scalar(20, 120, 220), cv::FILLED);
      }
    }
    const auto fast = analyse_changes(frame, reference).regions;
    const auto literal = literal_regions(frame, reference);
    // The loop below indexes both lists together, so a different count has to end the test here.
    ASSERT_EQ(fast.size(), literal.size()) << "trial " << trial;
    for (std::size_t i = 0; i < fast.size(); ++i) {
      // Boxes and quality must match exactly and in the same order; only the score has slack, for
      // example 2.5 at a score of 100.
      EXPECT_EQ(std::vector<int>({fast[i].x, fast[i].y, fast[i].w, fast[i].h, fast[i].quality}),
                std::vector<int>({literal[i].x, literal[i].y, literal[i].w, literal[i].h, literal[i].quality}))
          << "trial " << trial << " region " << i;
      EXPECT_NEAR(fast[i].score, literal[i].score, 0.02 * literal[i].score + 0.5);
    }
  }
}

TEST(ChangeRegionEncode, WebpFirstJpegWhenWebpCannot) {
  cv::Mat frame = grey_rgb(200, 100, 0);
  frame(cv::Rect(10, 10, 50, 40)).setTo(cv::Scalar(255, 0, 0));  // red in RGB
  const auto webp = encode_region(frame, {10, 10, 50, 40, 1.0, 100}, 100);
  ASSERT_EQ(webp.fmt, SADDC_FORMAT_WEBP);
  const cv::Mat decoded = cv::imdecode(webp.bytes, cv::IMREAD_COLOR);  // BGR
  ASSERT_EQ(decoded.size(), cv::Size(50, 40));
  // Row 20, column 25 is the middle of the crop, away from its borders. Red must arrive in the
  // last BGR channel; if the encoder passed RGB through unswapped, it would show up in px[0]. The
  // bounds leave room for lossy coding.
  const auto px = decoded.at<cv::Vec3b>(20, 25);
  EXPECT_GT(px[2], 240);
  EXPECT_LT(px[0], 15);
  // WebP cannot hold an image wider than 16383 pixels: the region goes out as JPEG.
  const cv::Mat wide = grey_rgb(16400, 8, 128);
  const auto jpeg = encode_region(wide, {0, 0, 16400, 8, 1.0, 100}, 100);
  ASSERT_EQ(jpeg.fmt, SADDC_FORMAT_JPEG);
  EXPECT_EQ(cv::imdecode(jpeg.bytes, cv::IMREAD_COLOR).size(), cv::Size(16400, 8));
  // A region wholly outside the 200x100 frame yields format 0, which marks that nothing was
  // encoded.
  EXPECT_EQ(encode_region(frame, {300, 300, 10, 10, 1.0, 99}, 99).fmt, 0);
}

}  // namespace
}  // namespace webrtc_remote
