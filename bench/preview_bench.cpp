// The preview proxy of a 60 s 1080p source: make_preview_proxy side by side with the same FFmpeg
// argument list run by hand, taking turns at going first (target: the median of the rounds'
// ratios <= 1.03); and caption_fonts over 200 font files (target: within 50 ms).
//
//   build/preview-bench [seconds=60] [rounds=3] [/usr/bin/ffmpeg]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/rounds.hpp"
#include "core/media/preview_proxy.hpp"
#include "core/process/process.hpp"
#include "desktop/captions/fonts.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// steady_clock never runs backwards, so a change of the system time during a run cannot distort
// the figure. The end point is read inside this call, so it has to be made right after the timed
// work.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run(const fs::path& ffmpeg, std::vector<std::string> args) {
  kb::process::Command command{ffmpeg, std::move(args), std::nullopt, {}};
  auto ran = kb::process::run(command);
  // Failure comes in two kinds: no result at all, where the error object explains it, and a
  // finished process with a bad exit status, where its captured error text is printed. Only one of
  // the two sources exists in each case, hence the choice inside the fprintf.
  if (!ran || !ran->output.exit.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", ran ? ran->output.err.c_str() : ran.error().display().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double length = argc > 1 ? std::atof(argv[1]) : 60.0;
  // Text that is not a number parses to 0, and the lower bound turns that into one round, so the
  // medians have at least one value to work on.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path ffmpeg = argc > 3 ? argv[3] : "/usr/bin/ffmpeg";
  // The process id in the name keeps two benchmarks running at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / fmt::format("kb-bench-preview-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path source = dir / "source.mp4";

  std::printf("making a %.0f s 1080p source...\n", length);
  // Making the source is not timed, so the fastest preset will do. Both generated inputs get the
  // same duration, and -shortest ends the file with whichever stream finishes first.
  if (!run(ffmpeg, {"-hide_banner", "-v",           "error",   "-y",
                    "-f",           "lavfi",        "-i",      fmt::format("testsrc2=s=1920x1080:r=30:d={}", length),
                    "-f",           "lavfi",        "-i",      fmt::format("sine=frequency=330:duration={}", length),
                    "-c:v",         "libx264",      "-preset", "ultrafast",
                    "-pix_fmt",     "yuv420p",      "-c:a",    "aac",
                    "-shortest",    source.string()})) {
    return 1;
  }

  // Each completed round adds one time to both vectors, so equal indexes belong to the same round.
  // median_ratio relies on that pairing.
  kb::bench::Paired paired;
  // The folder is created and pending writes are flushed before the clock starts, and the output
  // is deleted after the time is stored, so neither is charged to the call. A failed run also
  // stores its time, but main then returns before using it.
  auto ours = [&] {
    const fs::path proxy = dir / "ours" / "preview.mp4";
    fs::create_directories(proxy.parent_path());
    kb::bench::settle();
    auto start = Clock::now();
    auto made = kb::make_preview_proxy(ffmpeg, source, proxy, kb::Encoder::x264);
    paired.ours.push_back(seconds_since(start));
    if (!made) std::fprintf(stderr, "make_preview_proxy failed: %s\n", made.error().display().c_str());
    fs::remove_all(proxy.parent_path());
    return made.has_value();
  };
  auto by_hand = [&] {
    const fs::path proxy = dir / "hand" / "preview.mp4";
    fs::create_directories(proxy.parent_path());
    kb::bench::settle();
    auto start = Clock::now();
    // The arguments come from the library's own preview_proxy_args with the same encoder, so the
    // ratio shows what make_preview_proxy costs beyond this one FFmpeg run.
    bool ok = run(ffmpeg, kb::preview_proxy_args(source, proxy, kb::Encoder::x264));
    paired.reference.push_back(seconds_since(start));
    fs::remove_all(proxy.parent_path());
    return ok;
  };
  // Alternating which goes first, so neither side always meets a warmer machine.
  for (int round = 0; round < rounds; ++round) {
    // Round 0 runs by_hand then ours, round 1 the reverse. The && skips the second run when the
    // first fails, and the benchmark stops there.
    bool ok = round % 2 == 0 ? by_hand() && ours() : ours() && by_hand();
    if (!ok) return 1;
  }
  for (std::size_t r = 0; r < paired.ours.size(); ++r) {
    std::printf("round %zu: make_preview_proxy %.3f s, by hand %.3f s\n", r + 1, paired.ours[r], paired.reference[r]);
  }
  // With ours at 10.2, 10.5 and 10.1 s against 10 s by hand each time, the ratios are 1.02, 1.05
  // and 1.01. Their median is 1.02, which is within the target.
  const double ratio = paired.median_ratio();
  std::printf("make_preview_proxy   median %.3f s, fastest %.3f s\n", kb::bench::median(paired.ours),
              kb::bench::fastest(paired.ours));
  std::printf("same args by hand    median %.3f s, fastest %.3f s\n", kb::bench::median(paired.reference),
              kb::bench::fastest(paired.reference));
  std::printf("ratio make_preview_proxy / by hand: median %.3f, fastest %.3f (target <= 1.03) %s\n", ratio,
              paired.fastest_ratio(), ratio <= 1.03 ? "ok" : "OVER");

  // 200 fonts: real files, each its own copy.
  fs::create_directories(dir / "data" / "fonts");
  std::vector<fs::path> real;
  for (const auto& e : fs::directory_iterator("/usr/share/fonts/truetype/dejavu")) real.push_back(e.path());
  // Directory iteration has no guaranteed order; sorting makes f000, f001 and so on come from the
  // same fonts on each run.
  std::sort(real.begin(), real.end());
  for (int i = 0; i < 200; ++i) {
    // The remainder starts over when the real files run out: with 20 of them, copy 20 is the first
    // font again. The family count printed below can therefore be far below 200.
    fs::copy_file(real[static_cast<std::size_t>(i) % real.size()],
                  dir / "data" / "fonts" / fmt::format("f{:03}.ttf", i));
  }
  // A start value far above a real measurement, so the first pass replaces it.
  double best_list = 1e9;
  std::size_t listed = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    // Opening the data folder is part of the timed work. If it fails, the list stays empty and the
    // report shows 0 families.
    auto data = kb::open_data_folder(dir / "data");
    auto fonts = data ? kb::list_caption_fonts(*data) : std::vector<kb::CaptionFont>{};
    best_list = std::min(best_list, seconds_since(start));
    listed = fonts.size();
  }
  std::printf("caption_fonts over 200 files: %.2f ms (best of 5; %zu families) (target <= 50 ms) %s\n",
              best_list * 1000, listed, best_list <= 0.05 ? "ok" : "OVER");
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(dir, ec);
  return 0;
}
