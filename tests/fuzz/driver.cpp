// A small mutation driver over the strict readers, built with AddressSanitizer and
// UndefinedBehaviorSanitizer by scripts/fuzz. Any sanitizer report or crash ends the run; the
// input at fault is written to the crash folder first.
//
//   kb-fuzz SECONDS CORPUS_DIR CRASH_DIR [SEED]
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/ai/prompt.hpp"
#include "core/clips/clip.hpp"
#include "core/faces/reframe.hpp"
#include "core/media/probe.hpp"
#include "core/speech/wav_reader.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/files.hpp"
#include "core/util/json.hpp"
#include "desktop/foundation/settings.hpp"

namespace {

namespace fs = std::filesystem;

// Global because the sanitizers' death callback takes no arguments. It has to be set before each
// read_everything call, or a crash would save the wrong input.
std::string current;  // the input being read, saved on a crash
fs::path crash_dir;
fs::path wav_path;

void save_current() {
  // Called by the sanitizers before they end the process: plain system calls only.
  std::string name = (crash_dir / "crash-input").native();
  // The name is fixed and the file is truncated, so a later crash in the same folder replaces the
  // saved input of an earlier one.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, current.data(), current.size());
    ::close(fd);
  }
}

// Every reader sees every input; results only need to come back as values.
void read_everything(const std::string& input) {
  // These need a parsed value, so they run just for input that is valid JSON; the text readers
  // below get the raw bytes either way.
  if (auto parsed = kb::json::parse(input)) {
    (void)kb::json::dump_compact(*parsed);
    (void)kb::json::dump_pretty(*parsed);
    (void)kb::read_raw_clips(*parsed);  // a language model's answer
  }
  (void)kb::read_transcript(input);
  (void)kb::read_clip_list(input);
  (void)kb::json::read_text<kb::AppState>(input);
  (void)kb::json::read_text<kb::ImportSettings>(input);
  static constexpr std::string_view kSettingsKeys[] = {"onboarded", "signin_browser", "cloud_transcription"};
  if (auto settings = kb::json::parse_settings(input, kSettingsKeys))
    (void)kb::json::read<kb::ImportSettings>(*settings);
  (void)kb::json::read_text<std::vector<kb::faces::CropKeyframe>>(input);
  (void)kb::media_info_from_report(input);
  // The WAV reader reads a file; anything without its magic is refused at the first bytes.
  if (input.starts_with("RIFF") && kb::files::write_atomic(wav_path, input))
    (void)kb::speech::read_wav_samples(wav_path);
}

// Pieces that random bytes would seldom form: numbers beyond what a double holds, integers one
// past the 64-bit ranges (2^64 and -2^63 - 1), lone and swapped surrogates, cut-off UTF-8, and key
// names the readers look for.
const char* const kTokens[] = {
    "1e400",
    "-1e400",
    "1E+999",
    "1e-400",
    "-0",
    "0.1e",
    "18446744073709551616",
    "-9223372036854775809",
    "null",
    "true",
    "false",
    "\"",
    "\\",
    "\\u0000",
    "\\ud800",
    "\\udfff\\ud800",
    "\xff",
    "\xc3",
    "\xe2\x80",
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    " ",
    "\"start\":",
    "\"end\":",
    "\"words\":[",
    "\"text\":",
    "\"id\":",
    "\"onboarded\":",
    "\"streams\":[",
    "\"format\":{",
    "\"duration\":\"",
    "\"codec_type\":\"video\"",
    "\"t\":",
    "\"cx\":",
    "RIFF",
    "WAVE",
    "fmt ",
    "data",
    "LIST",
    "\x10\x00\x00\x00",
    "\xff\xff\xff\x7f",
};

// Applies 1 to 8 random edits to its own copy of `s`. The corpus must not be empty, because the
// splice case indexes it without a check; main makes sure of that.
std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  // Gives 0 to n - 1, and 0 for n = 0, where the remainder would divide by zero.
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  int rounds = 1 + static_cast<int>(pick(8));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(8)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        s.insert(pick(s.size() + 1), 1, static_cast<char>(rng()));
        break;
      case 2:
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          // Removes 1 to 16 bytes and never runs past the end: with 10 bytes and `at` = 7, 3
          // remain, so 1 to 3 go.
          s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
        }
        break;
      case 3:
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          // substr stops at the end of the string by itself, so the length needs no clamp here.
          std::string part = s.substr(at, 1 + pick(64));
          s.insert(pick(s.size() + 1), part);
        }
        break;
      // Two of the eight cases lead here, which makes a token insert twice as likely as any other
      // edit.
      case 4:
      case 5:
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      case 6: {
        const std::string& other = corpus[pick(corpus.size())];
        std::size_t cut = pick(s.size() + 1);
        // Joins a prefix of this input to a suffix of another; either part may be empty.
        s = s.substr(0, cut) + other.substr(pick(other.size() + 1));
        break;
      }
      case 7: {
        // Deep nesting.
        std::size_t depth = 1 + pick(pick(2) ? 64 : 20000);
        std::string open(depth, pick(2) ? '[' : '{');
        // An object can nest only as the value of a key, so a run of bare braces would fail at the
        // second one; each level becomes {"a": instead.
        if (open[0] == '{') {
          open.clear();
          for (std::size_t i = 0; i < depth; ++i) open += "{\"a\":";
        }
        s.insert(pick(s.size() + 1), open);
        break;
      }
    }
  }
  // Caps the input at 65536 bytes. 20000 object levels of 5 bytes each make 100000 bytes, so the
  // deepest inserts are cut short here.
  if (s.size() > (1u << 16)) s.resize(1u << 16);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kb-fuzz SECONDS CORPUS_DIR CRASH_DIR [SEED]\n");
    return 2;
  }
  const double seconds = std::strtod(argv[1], nullptr);
  crash_dir = argv[3];
  fs::create_directories(crash_dir);
  wav_path = crash_dir / "input.wav";
  const std::uint64_t seed =
      argc > 4 ? std::strtoull(argv[4], nullptr, 10) : static_cast<std::uint64_t>(std::random_device{}());
  std::vector<std::string> corpus;
  for (const auto& entry : fs::directory_iterator(argv[2])) {
    // An entry that can't be read is left out and does not stop the run.
    if (auto bytes = kb::files::read_all(entry.path())) corpus.push_back(std::move(*bytes));
  }
  if (corpus.empty()) corpus.emplace_back("{}");
  // Registered after crash_dir is set, since the callback builds its path from it.
  __sanitizer_set_death_callback(save_current);

  std::mt19937_64 rng(seed);
  std::uint64_t runs = 0;
  // The corpus is read unchanged first, outside the time budget, so each file is tried even when
  // SECONDS is 0.
  for (const auto& seed_input : corpus) {
    current = seed_input;
    read_everything(current);
    ++runs;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // The clock is looked at once per 64 inputs, so a run may go over its time by up to one batch.
    for (int i = 0; i < 64; ++i) {
      // Starts from a corpus entry each time; mutated inputs are not added back. Repeating a run
      // takes the same seed and the same corpus order, and directory order is not guaranteed.
      current = mutate(corpus[rng() % corpus.size()], corpus, rng);
      read_everything(current);
      ++runs;
    }
  }
  // The file exists only if some input began with "RIFF"; removing a missing file is not an error.
  fs::remove(wav_path);
  std::printf("kb-fuzz: %llu inputs, seed %llu, 0 crashes\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(seed));
  return 0;
}
