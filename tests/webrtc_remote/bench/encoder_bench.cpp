// H.264 encoding of 1920x1080 frames per quality level: HardwareH264Encoder (the first encoder
// that opens here, libx264 on a machine without those GPUs) side by side with the ffmpeg CLI
// given the same frames and the same options. Prints frames per second of both and the ratio
// of our time to ffmpeg's (target: at most 1.05).
//
// Usage: encoder_bench [frames]   (default 150; ffmpeg must be on PATH)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "encoder.h"
#include "webrtc_remote/quality.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace wr = webrtc_remote;

// Desktop-like frames: flat panels, text-like stripes and a moving window, with some noise.
std::vector<wr::rtc::VideoFrame> make_frames(int count) {
  std::vector<wr::rtc::VideoFrame> frames(count);
  std::mt19937 random(7);
  for (int n = 0; n < count; ++n) {
    auto& f = frames[n];
    f.width = 1920;
    f.height = 1080;
    f.pts = n * 3000;
    f.data.resize(1920 * 1080 * 3);
    const int wx = 200 + (n * 12) % 1200;
    for (int y = 0; y < 1080; ++y) {
      for (int x = 0; x < 1920; ++x) {
        std::uint8_t* p = &f.data[(static_cast<std::size_t>(y) * 1920 + x) * 3];
        const bool window = x >= wx && x < wx + 600 && y >= 200 && y < 700;
        const bool text = window && (y % 18 < 10) && ((x * 7 + y) % 13 < 6);
        std::uint8_t base = window ? (text ? 30 : 240) : static_cast<std::uint8_t>(60 + (x / 240) * 20);
        p[0] = base;
        p[1] = window ? base : static_cast<std::uint8_t>(90 + y / 12);
        p[2] = static_cast<std::uint8_t>(base + (random() & 3));
      }
    }
  }
  return frames;
}

double encode_ours(const std::vector<wr::rtc::VideoFrame>& frames, std::string& codec_name, std::size_t& bytes) {
  wr::HardwareH264Encoder encoder;
  bytes = 0;
  bytes += encoder.encode(frames[0], true).size();  // opens the codec; not timed
  const auto begin = Clock::now();
  for (std::size_t i = 1; i < frames.size(); ++i) bytes += encoder.encode(frames[i], false).size();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  codec_name = encoder.codec_name();
  return seconds;
}

// The same frames and options through the ffmpeg CLI; gives its wall time for frames[1..].
double encode_ffmpeg(const std::filesystem::path& raw, int count, const std::string& level) {
  const auto params = wr::quality_params(level);
  const auto options = [&] {
    for (const auto& c : wr::h264_candidates()) {
      if (c.name == "libx264") return c.options(wr::CodecSettings{params.level, params.fps, params.preset, 1920});
    }
    return std::vector<wr::CodecOption>{};
  }();
  std::string command = "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt rgb24 -s 1920x1080 -r " +
                        std::to_string(params.fps) + " -i " + raw.string() + " -frames:v " +
                        std::to_string(count) + " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -b:v " +
                        std::to_string(params.bitrate);
  for (const auto& option : options) command += " -" + option.name + " " + option.value;
  command += " -f null -";
  // One run with a single frame measures start-up and the first frame, which our side does
  // not time either; the difference is the time for the remaining frames.
  auto run = [&](int frames) {
    std::string c = command;
    c.replace(c.find("-frames:v " + std::to_string(count)), std::string("-frames:v " + std::to_string(count)).size(),
              "-frames:v " + std::to_string(frames));
    const auto begin = Clock::now();
    if (std::system(c.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", c.c_str());
    return std::chrono::duration<double>(Clock::now() - begin).count();
  };
  const double one = run(1);
  const double all = run(count);
  return all - one;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 150;
  std::printf("making %d frames of 1920x1080...\n", count);
  const auto frames = make_frames(count);
  const auto raw = std::filesystem::temp_directory_path() / "encoder_bench_frames.rgb";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  }
  std::printf("%-8s %-8s %12s %12s %10s %12s\n", "level", "encoder", "ours fps", "ffmpeg fps", "ratio", "kbit/frame");
  for (const char* level : {"clear", "balance", "smooth", "auto"}) {
    wr::set_active_quality(level);
    std::string name;
    std::size_t bytes = 0;
    const double ours = encode_ours(frames, name, bytes);
    const double theirs = encode_ffmpeg(raw, count, level);
    const double n = count - 1;
    std::printf("%-8s %-8s %12.1f %12.1f %10.3f %12.1f\n", level, name.c_str(), n / ours, n / theirs, ours / theirs,
                bytes * 8.0 / 1000.0 / count);
  }
  std::filesystem::remove(raw);
  return 0;
}
