// Rendering a 60 s clip from a 1080p source to 1080x1920 with captions: render_clip side by
// side with the same FFmpeg argument list run by hand (the loudness passes timed apart), and
// the bare x264 encode of the same crop as the floor. Target: (render_clip - loudness) / by hand
// <= 1.03.
//
//   build/render-bench [seconds=60] [/usr/bin/ffmpeg]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/captions/style.hpp"
#include "core/media/loudness.hpp"
#include "core/media/render.hpp"
#include "core/process/process.hpp"
#include "core/util/files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run(const fs::path& ffmpeg, std::vector<std::string> args, const fs::path& cwd) {
  kb::process::Command command{ffmpeg, std::move(args), cwd, {}};
  auto ran = kb::process::run(command);
  if (!ran || !ran->output.exit.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", ran ? ran->output.err.c_str() : ran.error().display().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double length = argc > 1 ? std::atof(argv[1]) : 60.0;
  const fs::path ffmpeg = argc > 2 ? argv[2] : "/usr/bin/ffmpeg";
  const fs::path dir = fs::temp_directory_path() / fmt::format("kb-bench-render-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path source = dir / "source.mp4";

  std::printf("making a %.0f s 1080p source...\n", length);
  if (!run(ffmpeg,
           {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc2=s=1920x1080:r=30:d={}", length),
            "-f", "lavfi", "-i", fmt::format("sine=frequency=330:duration={}", length), "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", source.string()},
           dir)) {
    return 1;
  }

  kb::RenderPlan plan;
  plan.clip_id = "bench";
  plan.source = source;
  plan.source_width = 1920;
  plan.source_height = 1080;
  plan.start = 0;
  plan.end = length;
  plan.output_width = 1080;
  plan.output_height = 1920;
  plan.fps = 30;
  plan.crop = {606, 1080, {}};
  for (double t = 0; t < length; t += 2.5) plan.crop.keyframes.push_back({t, 0.3 + 0.4 * std::fmod(t / 10, 1.0), 0.5});
  kb::CaptionTrack track{kb::caption_style_presets()[0], {}};
  for (double t = 0; t + 1.8 < length; t += 2.0) {
    track.lines.push_back({t, t + 1.8, {{t, t + 0.6, "these"}, {t + 0.6, t + 1.2, "are"}, {t + 1.2, t + 1.8, "captions"}}});
  }
  plan.captions = track;
  plan.audio = {true, true, -14.0};

  kb::RenderOptions options;
  options.encoders = {kb::Encoder::x264};

  auto start = Clock::now();
  auto rendered = kb::render_clip(ffmpeg, plan, dir / "exports" / "bench.mp4", options);
  const double render_s = seconds_since(start);
  if (!rendered) {
    std::fprintf(stderr, "render_clip failed: %s\n", rendered.error().display().c_str());
    return 1;
  }

  start = Clock::now();
  auto gain = kb::compute_loudness_gain({ffmpeg, source, plan.start, length, -14.0});
  const double loudness_s = seconds_since(start);

  // The same arguments by hand: the subtitle file written beforehand, the same filters.
  const fs::path by_hand = dir / "hand";
  fs::create_directories(by_hand);
  (void)kb::files::write_atomic(by_hand / "bench.ass", kb::subtitle_text(track, 1080, 1920));
  auto args = kb::render_arguments(plan, kb::render_video_filter(plan, fs::path("bench.ass"), std::nullopt), std::nullopt,
                                   kb::render_audio_filter(plan, gain), kb::Encoder::x264,
                                   kb::render_bit_rate(1080, 1920, 30), by_hand / "bench.mp4");
  start = Clock::now();
  if (!run(ffmpeg, args, by_hand)) return 1;
  const double hand_s = seconds_since(start);

  start = Clock::now();
  if (!run(ffmpeg,
           {"-hide_banner", "-y", "-v", "error", "-ss", "0.000", "-t", fmt::format("{:.3f}", length), "-i",
            source.string(), "-map", "0:v:0", "-vf", "crop=606:1080,scale=1080:1920:flags=lanczos", "-c:v", "libx264",
            "-preset", "medium", "-crf", "20", "-an", "-f", "mp4", (dir / "floor.mp4").string()},
           dir)) {
    return 1;
  }
  const double floor_s = seconds_since(start);

  const double ratio = (render_s - loudness_s) / hand_s;
  std::printf("render_clip          %7.2f s (loudness passes %.2f s of it)\n", render_s, loudness_s);
  std::printf("same args by hand    %7.2f s\n", hand_s);
  std::printf("bare x264 crop floor %7.2f s\n", floor_s);
  std::printf("ratio (render_clip - loudness) / by hand = %.3f (target <= 1.03) %s\n", ratio,
              ratio <= 1.03 ? "ok" : "OVER");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
