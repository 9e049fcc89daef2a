/*
 * Compares a frame with an earlier grayscale picture, finds the areas that changed and compresses
 * one such area to an image. The analysis works on a coarse grid: pixel differences are averaged
 * per tile, touching dirty tiles are joined into components, and each component becomes a box with
 * a score and a quality. Edges raise both, so changed text or line detail ranks above a flat
 * change of the same strength. The gray picture is handed back in the result, while encoding is a
 * separate step that takes a box and a quality.
 */
#include "webrtc_remote/change_regions.h"

#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "area_resize.h"
#include "webrtc_remote/sadc.h"

namespace webrtc_remote {

int quality_for_salience(double salience) {
  if (salience >= 9.0) return 100;
  if (salience >= 3.0) return 99;
  return 96;
}

ChangeAnalysis analyse_changes(const cv::Mat& frame_rgb, const cv::Mat& reference_gray) {
  ChangeAnalysis out;
  cv::cvtColor(frame_rgb, out.gray, cv::COLOR_RGB2GRAY);
  // With no usable reference the whole frame counts as changed: the ratio is 1.0 and the region
  // list stays empty, so a caller must read the ratio and not just the list.
  if (reference_gray.empty() || reference_gray.size() != out.gray.size()) {
    out.changed_ratio = 1.0;
    return out;
  }
  cv::Mat diff;
  cv::absdiff(out.gray, reference_gray, diff);
  // Differences of 3 or less become 0 and larger ones keep their value, so slight noise adds
  // nothing to the tile means.
  cv::threshold(diff, diff, 3, 255, cv::THRESH_TOZERO);

  const int w = frame_rgb.cols;
  const int h = frame_rgb.rows;
  const int cols = std::max(1, (w + CHANGE_TILE - 1) / CHANGE_TILE);
  const int rows = std::max(1, (h + CHANGE_TILE - 1) / CHANGE_TILE);
  cv::Mat tile_mean(rows, cols, CV_8UC1);
  detail::area_downscale_gray(diff, tile_mean);
  // A mean of 0 or 1 leaves the tile out, so a few changed pixels in a tile may not be enough to
  // mark it.
  const cv::Mat dirty = tile_mean > 1;
  const int dirty_count = cv::countNonZero(dirty);
  out.changed_ratio = static_cast<double>(dirty_count) / (static_cast<double>(rows) * cols);
  if (dirty_count == 0) return out;

  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(dirty, labels, stats, centroids, 8, CV_32S);

  // Edge map: only the pixels under dirty components are ever read, so the edges are found
  // there alone, each component's area with a margin of CHANGE_EDGE_MARGIN pixels of real
  // neighbours (the rest of the map stays 0). Then the mean per grid cell.
  cv::Mat edges = cv::Mat::zeros(h, w, CV_8UC1);
  const cv::Rect whole(0, 0, w, h);
  for (int label = 1; label < count; ++label) {
    const int tx = stats.at<int>(label, cv::CC_STAT_LEFT);
    const int ty = stats.at<int>(label, cv::CC_STAT_TOP);
    const int tw = stats.at<int>(label, cv::CC_STAT_WIDTH);
    const int th = stats.at<int>(label, cv::CC_STAT_HEIGHT);
    // The pixels that grid cells tx..tx+tw-1, ty..ty+th-1 cover (cell c spans c*w/cols to (c+1)*w/cols).
    const int px0 = static_cast<int>(static_cast<std::int64_t>(tx) * w / cols);
    // Starts round down and ends round up so that partly covered pixels are included: with w = 100
    // and cols = 3, cell 1 spans pixels 33 to 67.
    const int py0 = static_cast<int>(static_cast<std::int64_t>(ty) * h / rows);
    const int px1 = static_cast<int>((static_cast<std::int64_t>(tx + tw) * w + cols - 1) / cols);
    const int py1 = static_cast<int>((static_cast<std::int64_t>(ty + th) * h + rows - 1) / rows);
    const cv::Rect inner = cv::Rect(px0, py0, px1 - px0, py1 - py0) & whole;
    const int margin = CHANGE_EDGE_MARGIN;
    const cv::Rect outer =
        cv::Rect(inner.x - margin, inner.y - margin, inner.width + 2 * margin, inner.height + 2 * margin) & whole;
    cv::Mat local;
    cv::Canny(out.gray(outer), local, 45, 110);
    // Only the inner part is copied, since edges near the border of the cut-out lack real
    // neighbours. Subtracting the corner of outer turns frame coordinates into coordinates of
    // local.
    local(inner - outer.tl()).copyTo(edges(inner));
  }
  cv::Mat edge_density(rows, cols, CV_8UC1);
  detail::area_downscale_gray(edges, edge_density);
  std::vector<Region> regions;
  // Label 0 is the background, so components start at 1.
  for (int label = 1; label < count; ++label) {
    const int tx = stats.at<int>(label, cv::CC_STAT_LEFT);
    const int ty = stats.at<int>(label, cv::CC_STAT_TOP);
    const int tw = stats.at<int>(label, cv::CC_STAT_WIDTH);
    const int th = stats.at<int>(label, cv::CC_STAT_HEIGHT);
    const int x0 = std::max(0, tx * CHANGE_TILE - 6);
    const int y0 = std::max(0, ty * CHANGE_TILE - 6);
    const int x1 = std::min(w, (tx + tw) * CHANGE_TILE + 6);
    const int y1 = std::min(h, (ty + th) * CHANGE_TILE + 6);
    double change_sum = 0.0, edge_sum = 0.0;
    int cells = 0;
    for (int r = ty; r < ty + th; ++r) {
      for (int c = tx; c < tx + tw; ++c) {
        // Bounding boxes of different components can overlap, so cells of another label are
        // skipped. A component has at least one cell, which keeps the divisions below defined.
        if (labels.at<int>(r, c) != label) continue;
        change_sum += tile_mean.at<std::uint8_t>(r, c);
        edge_sum += edge_density.at<std::uint8_t>(r, c);
        ++cells;
      }
    }
    const double change_score = change_sum / cells;
    const double salience = edge_sum / cells;
    // A mean change of 20 with salience 6 scores 20 * (1 + 6 / 12) = 30 and gets quality 99.
    regions.push_back(Region{x0, y0, x1 - x0, y1 - y0, change_score * (1.0 + salience / 12.0),
                             quality_for_salience(salience)});
  }
  // Sorting comes before the cut so that the lowest scores are dropped; equal scores keep their
  // label order.
  std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.score > b.score; });
  if (regions.size() > static_cast<std::size_t>(CHANGE_MAX_REGIONS)) regions.resize(CHANGE_MAX_REGIONS);
  out.regions = std::move(regions);
  return out;
}

EncodedRegion encode_region(const cv::Mat& frame_rgb, const Region& region, int quality) {
  const cv::Rect box = cv::Rect(region.x, region.y, region.w, region.h) & cv::Rect(0, 0, frame_rgb.cols, frame_rgb.rows);
  if (box.empty()) return {};
  cv::Mat bgr;
  cv::cvtColor(frame_rgb(box), bgr, cv::COLOR_RGB2BGR);  // a contiguous copy in the encoders' order
  std::vector<std::uint8_t> bytes;
  try {
    if (cv::imencode(".webp", bgr, bytes, {cv::IMWRITE_WEBP_QUALITY, quality}) && !bytes.empty()) {
      return {SADDC_FORMAT_WEBP, std::move(bytes)};
    }
  } catch (const cv::Exception&) {
  }
  // A failed WebP attempt may have left bytes behind. JPEG is the second choice, with its quality
  // capped at 96, and an empty result means that both failed.
  bytes.clear();
  try {
    if (cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, std::min(96, quality)}) && !bytes.empty()) {
      return {SADDC_FORMAT_JPEG, std::move(bytes)};
    }
  } catch (const cv::Exception&) {
  }
  return {};
}

}  // namespace webrtc_remote
