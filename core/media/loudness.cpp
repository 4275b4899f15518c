/*
 * Works out how many decibels a stretch of sound must be raised or lowered to reach a target
 * loudness. Each measurement runs FFmpeg's loudnorm filter into a null output and reads the JSON
 * report from standard error. The search turns the first reading into a gain, then measures again
 * with that gain and the peak limiter applied, because limiting can take back part of the gain.
 * The search knows only a measuring function; the last function here connects it to the FFmpeg
 * run.
 */
#include "core/media/loudness.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/media/tools.hpp"
#include "core/process/process.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace {

constexpr double kLimit = 0.708;  // about -3 dBFS as linear amplitude
constexpr double kMaxGain = 20;
// In LUFS: at or below this a stretch is left alone rather than having its noise boosted.
constexpr double kSilent = -50;
constexpr double kCloseEnough = 0.3;

double clamp_gain(double g) { return std::clamp(g, -kMaxGain, kMaxGain); }

}  // namespace

SoundInput sound_input(const std::filesystem::path& source, double start, double duration, bool before_picture) {
  const std::string path = tool_path_argument(source).native();
  if (!before_picture) {
    return {{"-ss", fmt::format("{:.3f}", start), "-t", fmt::format("{:.3f}", duration), "-i", path}, ""};
  }
  return {{"-t", fmt::format("{:.3f}", start + duration), "-i", path},
          fmt::format("atrim=start={0:.3f},asetpts=PTS-{0:.3f}/TB", start)};
}

// 192000 is four times 48000. level=0 turns off alimiter's automatic level, which would raise the
// sound again after limiting, and latency=1 makes up for the delay of its look-ahead.
std::string true_peak_limiter() {
  return fmt::format("aresample=192000,alimiter=limit={}:attack=5:release=50:level=0:latency=1,aresample=48000",
                     kLimit);
}

std::string gain_filter(double gain_db) { return fmt::format("volume={:.2f}dB,{}", gain_db, true_peak_limiter()); }

std::optional<double> loudnorm_value(const json::Json& report, std::string_view key) {
  if (!report.is_object()) return std::nullopt;
  auto found = json::find_field(report, key);
  if (!found || !*found || !(*found)->is_string()) return std::nullopt;
  auto text = unicode::trim_white_space((*found)->get_ref<const std::string&>());
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "-14.2x" is refused. from_chars also accepts "inf" and
  // "nan", hence the finite test.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<LoudnessReport> parse_loudness_report(std::string_view err) {
  // Searching from the end skips braces in earlier log output; the first closing brace suffices
  // because the report is a flat object.
  auto open = err.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  auto close = err.find('}', open);
  if (close == std::string_view::npos) return std::nullopt;
  auto parsed = json::parse(err.substr(open, close - open + 1));
  if (!parsed) return std::nullopt;
  LoudnessReport r;
  auto i = loudnorm_value(*parsed, "input_i");
  auto tp = loudnorm_value(*parsed, "input_tp");
  auto lra = loudnorm_value(*parsed, "input_lra");
  auto thresh = loudnorm_value(*parsed, "input_thresh");
  // These four are required, while a missing target_offset below falls back to 0.
  if (!i || !tp || !lra || !thresh) return std::nullopt;
  r.input_i = *i;
  r.input_tp = *tp;
  r.input_lra = *lra;
  r.input_thresh = *thresh;
  r.target_offset = loudnorm_value(*parsed, "target_offset").value_or(0.0);
  return r;
}

std::optional<LoudnessReport> measure_loudness(const LoudnessContext& c, const std::optional<std::string>& prefix) {
  const SoundInput input = sound_input(c.source, c.start, c.duration, c.before_picture);
  // Order matters: trim, source fixes, export format, then the gain under test, and loudnorm last
  // so that it hears the result of them all.
  std::string filter;
  if (!input.trim.empty()) filter = input.trim + ",";
  if (!c.fixes.empty()) filter += c.fixes + ",";
  filter += std::string(kExportedSound) + ",";
  if (prefix) filter += *prefix + ",";
  filter += fmt::format("loudnorm=I={}:TP=-1.5:LRA=11:print_format=json", c.target);
  // No "-v error" here: loudnorm prints its report at info level, and a lower log level would hide
  // it.
  std::vector<std::string> args{"-hide_banner", "-nostats"};
  args.insert(args.end(), input.args.begin(), input.args.end());
  args.insert(args.end(), {"-map", "0:a:0", "-af", filter, "-f", "null", "-"});
  process::Command command{c.ffmpeg, std::move(args), std::nullopt, media_tool_env()};
  process::RunOptions options;
  options.cancel = c.cancel;
  auto ran = process::run(command, options);
  if (!ran) {
    log::app()->warn("loudness measurement failed error={}", ran.error().display());
    return std::nullopt;
  }
  if (ran->cancelled) return std::nullopt;  // the render that asked is stopping anyway
  std::string err = text::lossy_utf8(ran->output.err);
  if (!ran->output.exit.success()) {
    auto error = CoreError::tool_failed("ffmpeg", ran->output.exit.code, tail_lines(err, 20));
    log::app()->warn("loudness measurement failed error={}", error.display());
    return std::nullopt;
  }
  return parse_loudness_report(err);
}

// Example for a target of -14: a reading of -20 gives 6 dB. If the check then reads -15, the gain
// becomes 7; a second check at -14.2 is within 0.3, so 7 is returned.
std::optional<double> search_loudness_gain(const LoudnessMeasure& measure, double t) {
  auto m = measure(std::nullopt);
  if (!m) return std::nullopt;
  if (*m <= kSilent) return 0.0;
  double g = clamp_gain(t - *m);
  for (int check = 0; check < 2; ++check) {
    m = measure(gain_filter(g));
    // A failed check keeps the gain found so far; only a failed first measurement gives none.
    if (!m || std::fabs(t - *m) < kCloseEnough) return g;
    // Added to the previous gain because each check starts again from the source with the full
    // gain, not from already adjusted sound. After the second check the corrected gain is returned
    // unmeasured.
    g = clamp_gain(g + (t - *m));
  }
  return g;
}

std::optional<double> compute_loudness_gain(const LoudnessContext& context) {
  return search_loudness_gain(
      [&](const std::optional<std::string>& prefix) -> std::optional<double> {
        auto report = measure_loudness(context, prefix);
        if (!report) return std::nullopt;
        return report->input_i;
      },
      context.target);
}

}  // namespace kb
