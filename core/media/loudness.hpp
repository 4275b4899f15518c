// Loudness measurement: the fixed gain that brings a clip's stretch of the source to a target
// integrated loudness, found with FFmpeg's loudnorm analysis and up to two checking passes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"

namespace kb {

struct LoudnessReport {
  double input_i = 0;       // integrated loudness, LUFS
  double input_tp = 0;      // true peak, dBTP
  double input_lra = 0;     // loudness range, LU
  double input_thresh = 0;  // gating threshold, LUFS
  double target_offset = 0;
};

// How a stretch of the source's sound is read: the input's arguments (ending with "-i" and the
// source) and the filter that starts the stretch at time 0 when the input alone does not. An
// input seek lands on a key frame of the picture, so a stretch that begins before the source's
// picture does is read from the top and trimmed: a seek would skip the sound before the picture.
struct SoundInput {
  std::vector<std::string> args;
  std::string trim;  // empty when the input seek does it
};
SoundInput sound_input(const std::filesystem::path& source, double start, double duration, bool before_picture);

struct LoudnessContext {
  std::filesystem::path ffmpeg;
  std::filesystem::path source;
  double start = 0;     // seconds in the source
  double duration = 0;  // seconds
  double target = -14;  // LUFS
  std::string fixes;    // the source fixes' sound filters, first: what is measured is what is heard
  // When set, a measurement in progress is stopped (and counts as failed).
  std::stop_token cancel;
  bool before_picture = false;  // the stretch begins before the source's picture (see SoundInput)
};

// The sound as every export carries it, 48 kHz stereo. Loudness is measured on it, so sound the
// export drops (above 24 kHz, or in channels it folds away) does not count.
inline constexpr std::string_view kExportedSound = "aformat=sample_rates=48000:channel_layouts=stereo";

// The peak limiter on the sound oversampled four times, so that it catches the peaks between the
// samples too, then back at 48 kHz. Its ceiling of -3 dBTP leaves room for the way back, which adds
// about 0.4 dB, and for the AAC encoder, which adds about 0.7 dB more.
std::string true_peak_limiter();

// The gain's two-decimal volume step followed by the true-peak limiter.
std::string gain_filter(double gain_db);

// A loudnorm report member: a JSON string holding a finite decimal number.
std::optional<double> loudnorm_value(const json::Json& report, std::string_view key);

// The report in loudnorm's standard-error output: from the last "{" to the first "}" after it.
std::optional<LoudnessReport> parse_loudness_report(std::string_view stderr_text);

// One analysis run over the stretch, with `prefix` filters before the analysis when given.
std::optional<LoudnessReport> measure_loudness(const LoudnessContext& context,
                                               const std::optional<std::string>& prefix = std::nullopt);

// The gain search over any measuring function (prefix -> integrated loudness).
using LoudnessMeasure = std::function<std::optional<double>(const std::optional<std::string>& prefix)>;
std::optional<double> search_loudness_gain(const LoudnessMeasure& measure, double target);

// The gain in dB (within -20 ... +20), or none when the audio cannot be measured.
std::optional<double> compute_loudness_gain(const LoudnessContext& context);

}  // namespace kb
