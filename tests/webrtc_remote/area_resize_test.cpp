/*
 * Compares area_downscale with OpenCV's resize on generated three- and four-channel images, with
 * and without swapping red and blue, and checks which destinations make it throw.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "../../webrtc_remote/src/area_resize.h"

namespace webrtc_remote::detail {
namespace {

// The fast path agrees with OpenCV's INTER_AREA (followed by the channel reorder) within 1.
TEST(AreaDownscale, MatchesOpenCvAreaInterpolation) {
  struct Case {
    int sw, sh, dw, dh, channels;
  };
  // The ratios run from barely above 1 (2561 to 2560) through 1.5 (1920 to 1280) to one pixel
  // averaging all of 97x53; 641x2 shrinks in width alone.
  const std::vector<Case> cases = {
      {1920, 1080, 1280, 720, 4}, {1920, 1080, 1280, 720, 3}, {700, 299, 640, 273, 4}, {2561, 1441, 2560, 1440, 4},
      {1000, 10, 333, 3, 3},      {3840, 2160, 1920, 1080, 4}, {641, 2, 640, 2, 4},      {97, 53, 1, 1, 3},
  };
  cv::RNG rng(5);
  for (const auto& c : cases) {
    cv::Mat src(c.sh, c.sw, CV_8UC(c.channels));
    rng.fill(src, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(src, src, {5, 5}, 0);  // screen-like: noise plus smooth areas
    src(cv::Rect(0, 0, c.sw / 2, c.sh / 2)).setTo(cv::Scalar::all(200));
    for (const bool swap : {true, false}) {
      cv::Mat ours(c.dh, c.dw, CV_8UC3);
      area_downscale(src, ours, swap);
      cv::Mat scaled, expected;
      cv::resize(src, scaled, {c.dw, c.dh}, 0, 0, cv::INTER_AREA);
      if (c.channels == 4) {
        cv::cvtColor(scaled, expected, swap ? cv::COLOR_BGRA2RGB : cv::COLOR_BGRA2BGR);
      } else if (swap) {
        cv::cvtColor(scaled, expected, cv::COLOR_BGR2RGB);
      } else {
        expected = scaled;
      }
      cv::Mat diff;
      cv::absdiff(ours, expected, diff);
      double max_diff = 0;
      // minMaxLoc wants a single channel, so reshape lays the three side by side and the maximum
      // covers them all.
      cv::minMaxLoc(diff.reshape(1), nullptr, &max_diff);
      EXPECT_LE(max_diff, 1.0) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " swap " << swap;
    }
  }
}

TEST(AreaDownscale, RefusesEnlargingAndOtherTypes) {
  cv::Mat src(10, 10, CV_8UC4, cv::Scalar::all(1));
  // One row more than the source is enough for refusal, though the width halves.
  cv::Mat taller(11, 5, CV_8UC3);
  EXPECT_THROW(area_downscale(src, taller, true), std::invalid_argument);
  // The size is a valid reduction here, so only the single channel can cause the throw.
  cv::Mat grey(5, 5, CV_8UC1);
  EXPECT_THROW(area_downscale(src, grey, true), std::invalid_argument);
}

}  // namespace
}  // namespace webrtc_remote::detail
