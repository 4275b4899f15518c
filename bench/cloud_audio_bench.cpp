// Cutting a one-hour source into the cloud upload's audio chunks: split_audio_chunks side by side
// with the same FFmpeg segment command and one ffprobe per chunk run by hand, taking turns at
// going first, in one run. Target: the median of the rounds' ratios <= 1.05.
//
//   build/cloud-audio-bench [rounds=3] [seconds=3600] [/usr/bin/ffmpeg]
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
#include "core/ai/cloud_transcription.hpp"
#include "core/process/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Tells two failures apart: if the command gave no result, the error itself is printed, and if it
// ended unsuccessfully, what it wrote to standard error. `out` is filled only on success.
bool run(const fs::path& program, std::vector<std::string> args, std::string* out = nullptr) {
  kb::process::Command command{program, std::move(args), std::nullopt, {}};
  auto ran = kb::process::run(command);
  if (!ran || !ran->output.exit.success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(),
                 ran ? ran->output.err.c_str() : ran.error().display().c_str());
    return false;
  }
  if (out) *out = ran->output.out;
  return true;
}

// The same work without our code around it: the segment command, then each chunk measured.
bool by_hand(const kb::FfmpegTools& tools, const fs::path& source, const fs::path& folder, std::size_t& count) {
  // The count below comes from listing the folder, so a file left from an earlier round would be
  // counted as a chunk.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // Mono 16 kHz Opus, cut every 1200 s: a 3600 s source is cut near 1200 s and 2400 s. Resetting
  // the timestamps makes each chunk start near zero instead of carrying on from the one before.
  if (!run(tools.ffmpeg, {"-hide_banner",
                          "-y",
                          "-v",
                          "error",
                          "-i",
                          source.string(),
                          "-vn",
                          "-ac",
                          "1",
                          "-ar",
                          "16000",
                          "-c:a",
                          "libopus",
                          "-b:a",
                          "24k",
                          "-application",
                          "voip",
                          "-f",
                          "segment",
                          "-segment_time",
                          "1200",
                          "-reset_timestamps",
                          "1",
                          (folder / "chunk%03d.ogg").string()})) {
    return false;
  }
  std::vector<fs::path> chunks;
  for (const auto& entry : fs::directory_iterator(folder)) chunks.push_back(entry.path());
  // A directory listing has no promised order. The three-digit numbers make path order the same as
  // time order: chunk002 sorts before chunk010.
  std::sort(chunks.begin(), chunks.end());
  for (const auto& chunk : chunks) {
    // The duration is read but not used; what counts here is the cost of one ffprobe process per
    // chunk.
    std::string out;
    if (!run(tools.ffprobe,
             {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", chunk.string()}, &out)) {
      return false;
    }
  }
  // Set only once every chunk is measured; on a failure the caller's value stays as it was.
  count = chunks.size();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number gives 0 and becomes 1, so at least one round runs and the `back()`
  // calls and medians below have a value to work on.
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
  const double length = argc > 2 ? std::atof(argv[2]) : 3600.0;
  // ffprobe is taken from the folder of the given ffmpeg: /opt/media/ffmpeg leads to
  // /opt/media/ffprobe.
  const kb::FfmpegTools tools{argc > 3 ? fs::path(argv[3]) : fs::path("/usr/bin/ffmpeg"),
                              (argc > 3 ? fs::path(argv[3]).parent_path() : fs::path("/usr/bin")) / "ffprobe"};
  const fs::path dir = fs::temp_directory_path() / fmt::format("kb-bench-cloud-audio-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path source = dir / "source.mp4";

  std::printf("making a %.0f s source...\n", length);
  std::fflush(stdout);
  if (!run(tools.ffmpeg, {"-hide_banner", "-v",      "error",     "-y",
                          "-f",           "lavfi",   "-i",        fmt::format("testsrc2=s=320x180:r=5:d={}", length),
                          "-f",           "lavfi",   "-i",        fmt::format("sine=frequency=330:duration={}", length),
                          "-c:v",         "libx264", "-preset",   "ultrafast",
                          "-c:a",         "aac",     "-shortest", source.string()})) {
    return 1;
  }

  std::vector<double> ours, hand;
  std::size_t our_count = 0, hand_count = 0;
  for (int round = 0; round < rounds; ++round) {
    // Taking turns at going first, so a change of load hits both alike.
    for (int turn = 0; turn < 2; ++turn) {
      // In round 0, turn 0 is ours and turn 1 by hand; in round 1 the comparison flips, so by hand
      // goes first. Either way each side runs exactly once a round.
      if ((turn == 0) == (round % 2 == 0)) {
        kb::bench::settle();
        auto start = Clock::now();
        auto chunks = kb::split_audio_chunks(tools, source, dir / "ours");
        // The clock is read before the result is checked, so error handling and counting stay out
        // of the time.
        ours.push_back(seconds_since(start));
        if (!chunks) {
          std::fprintf(stderr, "split_audio_chunks failed: %s\n", chunks.error().display().c_str());
          return 1;
        }
        our_count = chunks->size();
      } else {
        // The by-hand side's clearing of its folder counts, as ours does.
        kb::bench::settle();
        auto start = Clock::now();
        if (!by_hand(tools, source, dir / "hand", hand_count)) return 1;
        hand.push_back(seconds_since(start));
      }
    }
    std::printf("round %d: split_audio_chunks %.3f s, by hand %.3f s\n", round + 1, ours.back(), hand.back());
    std::fflush(stdout);
  }
  // Different counts would mean the two sides did different work, and a ratio of their times would
  // say nothing. The counts compared are those of the last round.
  if (our_count != hand_count) {
    std::fprintf(stderr, "chunk counts differ: %zu against %zu\n", our_count, hand_count);
    return 1;
  }

  // Both vectors got one entry per round, so the same index means the same round on both sides,
  // whichever went first.
  const kb::bench::Paired paired{ours, hand};
  const double ratio = paired.median_ratio();
  std::printf("split_audio_chunks median %.3f s, fastest %.3f s (%zu chunks)\n", kb::bench::median(ours),
              kb::bench::fastest(ours), our_count);
  std::printf("by hand            median %.3f s, fastest %.3f s\n", kb::bench::median(hand), kb::bench::fastest(hand));
  // Missing the target changes only the printed word; the exit status stays 0.
  std::printf("ratio split_audio_chunks / by hand: median %.3f, fastest %.3f (target <= 1.05) %s\n", ratio,
              paired.fastest_ratio(), ratio <= 1.05 ? "ok" : "OVER");
  // With an error code, a failed cleanup does not throw, and the measured result still stands.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
