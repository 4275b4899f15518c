// The offline clip finder over a three-hour transcript, and the analysis job on a one-hour
// source beside the bare FFmpeg commands it runs.
//
//   build/analysis-bench [ROUNDS] [quick]
//
// "quick" stops after the finder and the transcript read.
//
// Prints the finder's median time (target: 50 ms), then for a one-hour source: `analyze` with a
// stored transcript against ffprobe + the thumbnail command run directly, and `analyze` with the
// audio extraction (no transcript, model missing) against ffprobe + the extraction command; each
// with the ratio (target: at most 1.1).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/rounds.hpp"
#include "core/clips/heuristic.hpp"
#include "core/process/process.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/text.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/pipeline/analysis.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kb::json::Json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using kb::bench::median;
// The extraction writes 115 MB: each timed run starts settled.
using kb::bench::settle;

kb::Transcript talk(double seconds) {
  static const char* sentences[] = {
      "Here's the thing about 3 mistakes most people make with money.",
      "So we started the company in a garage and nobody believed in us.",
      "What if everything you know about productivity is wrong?",
      "I realized the biggest mistake was trying to do it all alone.",
      "And then the numbers started to move, slowly at first.",
      "You need to stop waiting for permission and start building.",
      "The truth is that success honestly comes from boring habits.",
      "Let me tell you what happened when we doubled the price, and why it worked so well",
  };
  kb::Transcript t;
  t.language = "en";
  double clock = 0.3;
  for (std::size_t s = 0; clock < seconds; ++s) {
    std::string sentence = sentences[s % std::size(sentences)];
    std::size_t pos = 0;
    while (pos < sentence.size()) {
      auto next = sentence.find(' ', pos);
      if (next == std::string::npos) next = sentence.size();
      t.words.push_back({clock, clock + 0.3, sentence.substr(pos, next - pos), std::nullopt});
      clock += 0.36;
      pos = next + 1;
    }
    clock += (s % 3 == 0) ? 1.0 : 0.2;
  }
  return t;
}

void run_or_die(const std::vector<std::string>& argv) {
  kb::process::Command command{argv[0], {argv.begin() + 1, argv.end()}, std::nullopt, {}};
  auto r = kb::process::run(command);
  if (!r || !r->output.exit.success()) {
    std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
    std::exit(1);
  }
}

kb::Answer call(kb::App& app, const std::string& command, const Json& args) {
  kb::Call c;
  c.command = command;
  c.args = args;
  std::promise<kb::Answer> answer;
  kb::dispatch(app, std::move(c), [&](kb::Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

fs::path project_dir_of(const fs::path& data, const fs::path& video) {
  auto canonical = fs::canonical(video);
  struct stat st {};
  ::stat(canonical.c_str(), &st);
  return data / "projects" /
         kb::project_id_for(canonical, static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::uint64_t>(st.st_mtim.tv_sec));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  // The finder.
  auto transcript = talk(3 * 3600);
  kb::ClipSearchSettings settings;
  std::vector<double> finder;
  std::size_t found = 0;
  for (int r = 0; r < std::max(rounds, 5); ++r) {
    auto start = Clock::now();
    found = kb::find_clips_heuristic(transcript.words, settings).size();
    finder.push_back(ms_since(start));
  }
  std::printf("heuristic finder: %zu words, %zu clips, median %.1f ms (target 50 ms)\n", transcript.words.size(), found,
              median(finder));
  std::fflush(stdout);

  auto work = fs::temp_directory_path() / fmt::format("kb-analysis-bench-{}", ::getpid());
  fs::create_directories(work);

  // Reading a stored one-hour transcript back.
  if (!kb::write_transcript_file(work / "transcript.json", talk(3600))) return 1;
  std::vector<double> loads;
  for (int r = 0; r < std::max(rounds, 5); ++r) {
    auto start = Clock::now();
    auto loaded = kb::load_transcript_file(work / "transcript.json");
    loads.push_back(ms_since(start));
    if (!loaded) return 1;
  }
  std::printf("transcript.json of one hour: median %.1f ms to read\n", median(loads));
  std::fflush(stdout);
  if (argc > 2 && std::string(argv[2]) == "quick") return 0;

  // A one-hour source.
  auto video = work / "hour.mp4";
  std::printf("making a one-hour source...\n");
  run_or_die({"/usr/bin/ffmpeg",
              "-hide_banner",
              "-v",
              "error",
              "-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=s=640x360:r=10:d=3600",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=300:duration=3600",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-g",
              "50",
              "-pix_fmt",
              "yuv420p",
              "-c:a",
              "aac",
              "-shortest",
              video.string()});
  auto data = work / "data";
  auto dir = project_dir_of(data, video);

  kb::App app;
  app.data_dir_override = data;
  Json args{{"job", "bench"}, {"input", video.string()}, {"model", "base.en"}};

  std::vector<double> seeded, bare_thumb, extracting, bare_extract;
  // Each side runs first in every other round, so whatever the first run pays (a cold cache,
  // the machine's load) falls on both alike.
  auto ours_seeded = [&]() -> bool {
    // Stored transcript, first analysis: probe, clip search, thumbnail, library row.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!kb::write_transcript_file(dir / "transcript.json", talk(3600))) return false;
    settle();
    auto start = Clock::now();
    auto a = call(app, "analyze", args);
    seeded.push_back(ms_since(start));
    if (!a.ok) std::fprintf(stderr, "analyze failed: %s\n", a.text.c_str());
    return a.ok;
  };
  auto bare_seeded = [&] {
    settle();
    auto start = Clock::now();
    run_or_die({"/usr/bin/ffprobe", "-hide_banner", "-v", "error", "-print_format", "json", "-show_format",
                "-show_streams", video.string()});
    run_or_die({"/usr/bin/ffmpeg", "-hide_banner", "-y", "-v", "error", "-ss", "30.00", "-i", video.string(),
                "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4", (work / "thumb.jpg").string()});
    bare_thumb.push_back(ms_since(start));
  };
  auto ours_extracting = [&]() -> bool {
    // No transcript, no model: probe and extraction, then the model check fails.
    fs::remove_all(dir);
    settle();
    auto start = Clock::now();
    auto a = call(app, "analyze", args);
    extracting.push_back(ms_since(start));
    bool expected = !a.ok && a.text == "the selected transcription model is not downloaded yet";
    if (!expected) std::fprintf(stderr, "unexpected answer: %s\n", a.text.c_str());
    return expected;
  };
  auto bare_extracting = [&] {
    settle();
    auto start = Clock::now();
    run_or_die({"/usr/bin/ffprobe", "-hide_banner", "-v", "error", "-print_format", "json", "-show_format",
                "-show_streams", video.string()});
    run_or_die({"/usr/bin/ffmpeg", "-hide_banner", "-y", "-v", "error", "-i", video.string(), "-vn", "-ac", "1", "-ar",
                "16000", "-c:a", "pcm_s16le", (work / "audio.wav").string()});
    bare_extract.push_back(ms_since(start));
  };
  for (int r = 0; r < rounds; ++r) {
    bool ours_first = r % 2 == 0;
    if (!ours_first) bare_seeded();
    if (!ours_seeded()) return 1;
    if (ours_first) bare_seeded();
    if (!ours_first) bare_extracting();
    if (!ours_extracting()) return 1;
    if (ours_first) bare_extracting();
  }
  // Medians, the median of the rounds' ratios, and the fastest rounds (less disturbed by whatever
  // else the machine runs).
  const kb::bench::Paired stored{seeded, bare_thumb}, extraction{extracting, bare_extract};
  std::printf(
      "analyze, stored transcript: %.1f ms; ffprobe + thumbnail: %.1f ms; ratio %.3f, fastest %.3f (target 1.1)\n",
      median(seeded), median(bare_thumb), stored.median_ratio(), stored.fastest_ratio());
  std::printf(
      "analyze, extraction:        %.1f ms; ffprobe + extraction: %.1f ms; ratio %.3f, fastest %.3f (target 1.1)\n",
      median(extracting), median(bare_extract), extraction.median_ratio(), extraction.fastest_ratio());
  app.runtime.shutdown();
  fs::remove_all(work);
  return 0;
}
