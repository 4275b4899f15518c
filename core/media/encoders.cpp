/*
 * Finds out which H.264 encoders FFmpeg can really use on this machine and builds the command-line
 * arguments for a chosen one. Detection reads FFmpeg's encoder listing once, then walks the
 * candidates in order; each one that is listed must also finish a tiny encode, because a build can
 * list a hardware encoder that the machine cannot run. The codec name mapping ties it together:
 * the same name is looked up in the listing, test-encoded and put into the final arguments.
 */
#include "core/media/encoders.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/media/tools.hpp"
#include "core/process/process.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

std::string_view encoder_codec_name(Encoder encoder) {
  switch (encoder) {
    case Encoder::video_toolbox:
      return "h264_videotoolbox";
    case Encoder::nvenc:
      return "h264_nvenc";
    case Encoder::qsv:
      return "h264_qsv";
    case Encoder::amf:
      return "h264_amf";
    case Encoder::x264:
      return "libx264";
    case Encoder::open_h264:
      return "libopenh264";
  }
  // Reached only by a value outside the enumerators, as the switch returns for each of them.
  return "libx264";
}

namespace {

// Encodes 0.2 seconds of generated black at 30 frames per second, about 6 frames, and discards the
// output, so no source or disk space is needed. A failed launch, a timeout and a non-zero exit all
// count as not working.
bool test_encode(const std::filesystem::path& ffmpeg, Encoder encoder, std::chrono::milliseconds time_limit) {
  process::Command command{ffmpeg,
                           {"-hide_banner", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=320x240:r=30:d=0.2",
                            "-pix_fmt", "yuv420p", "-c:v", std::string(encoder_codec_name(encoder)), "-f", "null", "-"},
                           std::nullopt,
                           media_tool_env()};
  process::RunOptions options;
  options.time_limit = time_limit;
  auto ran = process::run(command, options);
  return ran && !ran->timed_out && ran->output.exit.success();
}

}  // namespace

std::optional<std::size_t> next_working_encoder(std::string_view listing, const std::filesystem::path& ffmpeg,
                                                std::span<const Encoder> remaining,
                                                std::chrono::milliseconds time_limit) {
  auto words = unicode::split_white_space(listing);
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    auto name = encoder_codec_name(remaining[i]);
    // The cheap lookup comes first, so no process is started for an encoder this build lacks.
    // Whole words are compared, so a longer name that merely contains this one does not match.
    if (std::find(words.begin(), words.end(), name) == words.end()) continue;
    if (test_encode(ffmpeg, remaining[i], time_limit)) return i;
  }
  return std::nullopt;
}

// The limit applies to each process, not to the whole detection: one listing and at most three
// test encodes can take up to 80 seconds at the default 20.
std::vector<Encoder> detect_encoders(const std::filesystem::path& ffmpeg, std::chrono::milliseconds time_limit) {
  process::Command command{ffmpeg, {"-hide_banner", "-v", "error", "-encoders"}, std::nullopt, media_tool_env()};
  process::RunOptions options;
  options.time_limit = time_limit;
  std::string listing;
  // If the run fails, the listing stays empty, no candidate matches and the result is empty.
  if (auto ran = process::run(command, options)) listing = text::lossy_utf8(ran->output.out);

  std::vector<Encoder> found;
  std::span<const Encoder> remaining(kEncoderCandidates);
  while (!remaining.empty()) {
    auto next = next_working_encoder(listing, ffmpeg, remaining, time_limit);
    if (!next) break;
    found.push_back(remaining[*next]);
    // The position is relative to the current span, so the next search starts just past the hit.
    // If the first of three works, two remain; if then the second of those works, subspan(2)
    // leaves none and the loop ends.
    remaining = remaining.subspan(*next + 1);
  }
  return found;
}

std::vector<std::string> encoder_args(Encoder encoder, std::uint32_t bit_rate) {
  // Widened to 64 bits so that 3 * r cannot overflow for a large 32-bit rate.
  const std::uint64_t r = bit_rate;
  const std::string b = fmt::format("{}k", r / 1000);
  // The peak is 1.5 times the rate and the buffer below holds two seconds of it: 1500000 gives
  // "1500k", "2250k" and "3000k". Divisions round down.
  const std::string m = fmt::format("{}k", (3 * r) / 2000);
  const std::string s = fmt::format("{}k", (2 * r) / 1000);
  std::vector<std::string> args{"-c:v", std::string(encoder_codec_name(encoder))};
  auto add = [&](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
  switch (encoder) {
    case Encoder::video_toolbox:
      add({"-b:v", b, "-maxrate", m, "-bufsize", s, "-profile:v", "high", "-allow_sw", "1"});
      break;
    case Encoder::nvenc:
      add({"-preset", "p5", "-rc", "vbr", "-cq", "21", "-b:v", b, "-maxrate", m, "-bufsize", s, "-profile:v", "high"});
      break;
    // Works by quality alone, so `bit_rate` has no effect here.
    case Encoder::qsv:
      add({"-preset", "medium", "-global_quality", "22", "-profile:v", "high"});
      break;
    case Encoder::amf:
      add({"-quality", "quality", "-rc", "vbr_peak", "-b:v", b, "-maxrate", m, "-profile:v", "high"});
      break;
    // Constant quality sets the size; the rate only acts as a ceiling through maxrate and bufsize,
    // so there is no -b:v.
    case Encoder::x264:
      add({"-preset", "medium", "-crf", "20", "-maxrate", m, "-bufsize", s, "-profile:v", "high"});
      break;
    case Encoder::open_h264:
      add({"-b:v", b, "-maxrate", m});
      break;
  }
  return args;
}

// Writes the id from the Enum specialisation, not FFmpeg's codec name: "x264", not "libx264".
json::Json write_encoder(Encoder encoder) { return json::write(encoder); }

}  // namespace kb
