// Crop keyframes for a 60 s 1080p clip, side by side with what they are made of: the bare
// sampling command (FFmpeg decoding to 2 fps 320x240) plus one model run per sample.
// Target: keyframes / (sampling + model runs) <= 1.2.
//
//   build/reframe-bench [/usr/bin/ffmpeg] [seconds=60]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/faces/detector.hpp"
#include "core/faces/reframe.hpp"
#include "core/process/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A still picture from matplotlib's sample data, laid over a plain background so that the detector
// has a subject that moves.
constexpr const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

}  // namespace

// Exit status: 0 when the target is met, 1 when it is missed, 2 when a step failed and there is no
// ratio to judge.
int main(int argc, char** argv) {
  const fs::path ffmpeg = argc > 1 ? argv[1] : "/usr/bin/ffmpeg";
  const double length = argc > 2 ? std::atof(argv[2]) : 60.0;
  const fs::path dir = fs::temp_directory_path() / fmt::format("kb-bench-reframe-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path video = dir / "clip.mp4";

  std::printf("making a %.0f s 1080p clip...\n", length);
  // The picture's left edge swings between x = 100 and x = 1300. At 480 pixels wide it ends at
  // 1780 at most, inside the 1920 frame. One swing takes about 25 s (2π × 4), so a 60 s clip has
  // more than two. The looped image never ends by itself; shortest=1 stops the overlay with the
  // background.
  kb::process::Command make{ffmpeg,
                            {"-hide_banner",
                             "-v",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             fmt::format("color=c=0x606060:s=1920x1080:r=30:d={}", length),
                             "-loop",
                             "1",
                             "-framerate",
                             "30",
                             "-i",
                             kPortrait,
                             "-filter_complex",
                             "[1:v]scale=480:-2[p];[0:v][p]overlay=x='700+600*sin(t/4)':y=250:shortest=1",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-pix_fmt",
                             "yuv420p",
                             video.string()},
                            {},
                            {}};
  auto maker = kb::process::Child::spawn(make, true);
  if (!maker || !maker->wait().success()) {
    std::fprintf(stderr, "could not make the clip\n");
    return 2;
  }

  // Loaded before the first clock starts, so the cost of loading the model is in neither side of
  // the ratio.
  auto detector = kb::faces::load_face_detector();
  if (!detector) {
    std::fprintf(stderr, "%s\n", detector.error().display().c_str());
    return 2;
  }

  // The bare sampling command, its output read and thrown away.
  auto start = Clock::now();
  kb::process::Command sample{
      ffmpeg,
      {"-hide_banner", "-v", "error", "-ss", "0.000", "-t", fmt::format("{:.3f}", length), "-i", video.string(), "-an",
       "-vf", "fps=2,scale=320:240:flags=bilinear", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
      {},
      {}};
  auto child = kb::process::Child::spawn(sample, true);
  if (!child) return 2;
  // One read must take exactly one picture: 320 × 240 pixels at 3 bytes is 230400 bytes. If the
  // size, the pixel format or kFrameBytes changes alone, the reads drift across frame borders and
  // the count is wrong.
  std::vector<std::uint8_t> frame(kb::faces::kFrameBytes);
  // Counts full frames only, since a short read ends the loop. A 60 s clip at 2 fps gives about
  // 120.
  std::size_t frames = 0;
  while (child->read_exact(reinterpret_cast<char*>(frame.data()), frame.size()) == frame.size()) ++frames;
  // Waiting before the clock is read puts FFmpeg's shutdown into the sampling time.
  child->wait();
  const double sampling = seconds_since(start);

  // As many model runs on the last frame.
  start = Clock::now();
  // Detections are discarded because only the time matters. Running once per counted frame matches
  // the one model run per sample that the target assumes.
  for (std::size_t i = 0; i < frames; ++i) (void)kb::faces::detect_faces(*detector, frame);
  const double model = seconds_since(start);

  start = Clock::now();
  // Covers the same stretch of the same clip as the bare command, this time through the whole
  // library call, with a 9:16 crop of the 1920x1080 picture.
  auto keyframes = kb::faces::compute_crop_keyframes(ffmpeg, *detector, video, 0.0, length, 1920, 1080,
                                                     kb::faces::AspectRatio{9, 16});
  const double whole = seconds_since(start);
  // Removed before the result is checked, so a failed computation leaves no clip behind either.
  fs::remove_all(dir);
  if (!keyframes) {
    std::fprintf(stderr, "%s\n", keyframes.error().display().c_str());
    return 2;
  }

  // Sampling of 2.0 s plus 1.0 s of model runs against 3.3 s for the whole gives 1.10, which
  // passes.
  const double ratio = whole / (sampling + model);
  std::printf("samples %zu, keyframes %zu\n", frames, keyframes->size());
  // The per-run figure is guarded against division by zero when no frame was read.
  std::printf("sampling %.3f s + model runs %.3f s (%.1f ms each) = %.3f s\n", sampling, model,
              frames ? 1000 * model / double(frames) : 0.0, sampling + model);
  std::printf("keyframes %.3f s, ratio %.2f (target <= 1.20): %s\n", whole, ratio, ratio <= 1.2 ? "ok" : "MISSED");
  return ratio <= 1.2 ? 0 : 1;
}
