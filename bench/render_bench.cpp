// Rendering a 60 s clip from a 1080p source to 1080x1920 with captions: render_clip side by
// side with the same FFmpeg argument list run by hand (the loudness passes timed apart), and
// the bare x264 encode of the same crop as the floor. Target: (render_clip - loudness) / by hand
// <= 1.03, the median of the rounds' ratios. Rounds take turns at going first; medians and the
// fastest round are given, with the CPU time of our own process and of FFmpeg during each render.
//
//   build/render-bench [seconds=60] [rounds=1] [/usr/bin/ffmpeg] [nofloor]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/rounds.hpp"
#include "core/captions/style.hpp"
#include "core/media/loudness.hpp"
#include "core/process/process.hpp"
#include "core/render/render.hpp"
#include "core/util/files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using kb::bench::median;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds (user + system) of this process's threads and of its waited-for children.
struct Usage {
  double self = 0;
  double children = 0;
};

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Usage usage() { return {cpu_seconds(RUSAGE_SELF), cpu_seconds(RUSAGE_CHILDREN)}; }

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
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 1);
  const fs::path ffmpeg = argc > 3 ? argv[3] : "/usr/bin/ffmpeg";
  const bool with_floor = !(argc > 4 && std::string(argv[4]) == "nofloor");
  const fs::path dir = fs::temp_directory_path() / fmt::format("kb-bench-render-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path source = dir / "source.mp4";

  std::printf("making a %.0f s 1080p source...\n", length);
  if (!run(ffmpeg, {"-hide_banner", "-v",           "error",   "-y",
                    "-f",           "lavfi",        "-i",      fmt::format("testsrc2=s=1920x1080:r=30:d={}", length),
                    "-f",           "lavfi",        "-i",      fmt::format("sine=frequency=330:duration={}", length),
                    "-c:v",         "libx264",      "-preset", "ultrafast",
                    "-pix_fmt",     "yuv420p",      "-c:a",    "aac",
                    "-shortest",    source.string()},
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
    track.lines.push_back(
        {t, t + 1.8, {{t, t + 0.6, "these"}, {t + 0.6, t + 1.2, "are"}, {t + 1.2, t + 1.8, "captions"}}});
  }
  plan.captions = track;
  plan.audio = {true, true, -14.0};
  std::optional<double> audio_gain;

  kb::RenderOptions options;
  options.encoders = {kb::Encoder::x264};
  // As the export job hands them: progress reported, a stop token that can be asked.
  std::stop_source stop;
  options.cancel = stop.get_token();
  double last_progress = 0;
  options.progress = [&](double f) { last_progress = f; };

  // The same arguments by hand: the subtitle file written beforehand, the same filters.
  const fs::path by_hand = dir / "hand";
  fs::create_directories(by_hand);
  (void)kb::files::write_atomic(by_hand / "bench.ass", kb::subtitle_text(track, 1080, 1920));

  auto hand_args = [&](const kb::RenderPlan& p, std::optional<double> gain, const fs::path& out) {
    return kb::render_arguments(p, kb::render_video_filter(p, fs::path("bench.ass"), std::nullopt), std::nullopt,
                                kb::render_audio_filter(p, gain), kb::Encoder::x264,
                                kb::render_bit_rate(1080, 1920, 30), out);
  };

  // One untimed second of each first: the first encode of a run pays for what nothing has loaded
  // yet (the fonts, the libraries' pages), and it would always be ours.
  {
    kb::RenderPlan warm = plan;
    warm.end = std::min(1.0, length);
    if (!kb::render_clip(ffmpeg, warm, dir / "warm" / "bench.mp4", options)) {
      std::fprintf(stderr, "render_clip failed in the warm-up\n");
      return 1;
    }
    if (!run(ffmpeg, hand_args(warm, 0.0, by_hand / "warm.mp4"), by_hand)) return 1;
  }

  std::vector<double> ours, loudness, hand, floors, own_cpu, ours_child_cpu, hand_child_cpu;
  for (int round = 0; round < rounds; ++round) {
    // Taking turns at going first, so a change of load hits both alike.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        kb::bench::settle();
        const Usage before = usage();
        auto start = Clock::now();
        auto rendered = kb::render_clip(ffmpeg, plan, dir / "exports" / "bench.mp4", options);
        ours.push_back(seconds_since(start));
        const Usage after = usage();
        if (!rendered) {
          std::fprintf(stderr, "render_clip failed: %s\n", rendered.error().display().c_str());
          return 1;
        }
        own_cpu.push_back(after.self - before.self);
        ours_child_cpu.push_back(after.children - before.children);
        // The loudness passes alone, right after, on the same warm source.
        kb::bench::settle();
        const Usage loud_before = usage();
        start = Clock::now();
        auto gain = kb::compute_loudness_gain({ffmpeg, source, plan.start, length, -14.0});
        loudness.push_back(seconds_since(start));
        ours_child_cpu.back() -= usage().children - loud_before.children;
        if (!gain) {
          std::fprintf(stderr, "loudness failed\n");
          return 1;
        }
        audio_gain = *gain;
      } else {
        // The gain of the first loudness measurement: the by-hand run needs one before it starts.
        if (!audio_gain) audio_gain = kb::compute_loudness_gain({ffmpeg, source, plan.start, length, -14.0});
        auto args = hand_args(plan, audio_gain, by_hand / "bench.mp4");
        kb::bench::settle();
        const Usage before = usage();
        auto start = Clock::now();
        if (!run(ffmpeg, args, by_hand)) return 1;
        hand.push_back(seconds_since(start));
        hand_child_cpu.push_back(usage().children - before.children);
      }
    }
    if (with_floor) {
      auto start = Clock::now();
      if (!run(ffmpeg, {"-hide_banner", "-y",
                        "-v",           "error",
                        "-ss",          "0.000",
                        "-t",           fmt::format("{:.3f}", length),
                        "-i",           source.string(),
                        "-map",         "0:v:0",
                        "-vf",          "crop=606:1080,scale=1080:1920:flags=lanczos",
                        "-c:v",         "libx264",
                        "-preset",      "medium",
                        "-crf",         "20",
                        "-an",          "-f",
                        "mp4",          (dir / "floor.mp4").string()},
               dir)) {
        return 1;
      }
      floors.push_back(seconds_since(start));
    }
    const auto r = static_cast<std::size_t>(round);
    std::printf(
        "round %d: render_clip %.2f s (loudness %.2f s), by hand %.2f s; our own CPU %.3f s, encoding CPU %.2f s "
        "against %.2f s\n",
        round + 1, ours[r], loudness[r], hand[r], own_cpu[r], ours_child_cpu[r], hand_child_cpu[r]);
    std::fflush(stdout);
  }

  std::vector<double> net(ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) net[i] = ours[i] - loudness[i];
  const kb::bench::Paired paired{net, hand};
  const double ratio = paired.median_ratio();
  const double fastest = paired.fastest_ratio();
  std::printf("render_clip          %7.2f s median (loudness passes %.2f s of it)\n", median(ours), median(loudness));
  std::printf("same args by hand    %7.2f s median\n", median(hand));
  if (with_floor) std::printf("bare x264 crop floor %7.2f s median\n", median(floors));
  std::printf(
      "our process's own CPU during render_clip %.3f s median; FFmpeg's encoding CPU (loudness passes "
      "taken out) %.2f s against %.2f s by hand\n",
      median(own_cpu), median(ours_child_cpu), median(hand_child_cpu));
  std::printf("ratio (render_clip - loudness) / by hand = %.3f, fastest %.3f (target <= 1.03) %s\n", ratio, fastest,
              ratio <= 1.03 ? "ok" : "OVER");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
