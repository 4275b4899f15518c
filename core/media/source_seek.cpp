#include "core/media/source_seek.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kb {

namespace {

// A seek by time lands on a packet decoded at or before its target: this far before a key frame's
// time, the key frame itself (decoded up to its reordering delay earlier) lies after the landing.
constexpr double kKeyFrameLead = 0.5;

std::string seconds3(double v) { return fmt::format("{:.3f}", v); }

}  // namespace

SeekPlan plan_seek(const MediaInfo& info, double start) {
  const double at = std::round(std::max(start, 0.0) * 1000) / 1000;
  if (info.seek_index) return {};
  const SeekPlan from_file_start{true, false, 0, at};
  if (info.timestamp_jumps) return from_file_start;
  auto after = std::ranges::upper_bound(info.key_frames, at + 1e-6);
  if (after == info.key_frames.begin()) return from_file_start;
  const double from = std::round((*std::prev(after) - kKeyFrameLead) * 1000) / 1000;
  if (!(from > 0)) return from_file_start;
  return {true, true, from, std::round((at - from) * 1000) / 1000};
}

std::vector<std::string> seek_input_args(const SeekPlan& seek, double start, double length) {
  if (!seek.checked) return {"-ss", seconds3(start), "-t", seconds3(length)};
  if (!seek.seek) return {"-t", seconds3(seek.drop + length)};
  return {"-ss", seconds3(seek.from), "-t", seconds3(seek.drop + length)};
}

std::string video_drop_filter(const SeekPlan& seek) {
  if (!seek.checked || !(seek.drop > 0)) return "";
  return fmt::format("trim=start={0},setpts=PTS-{0}/TB,", seconds3(seek.drop));
}

std::string audio_drop_filter(const SeekPlan& seek) {
  if (!seek.checked || !(seek.drop > 0)) return "";
  return fmt::format("atrim=start={0},asetpts=PTS-{0}/TB,", seconds3(seek.drop));
}

std::string first_frame_check(const SeekPlan& seek, double latest) {
  if (!seek.checked) return "";
  return fmt::format("select='gt(selected_n,0)+lte(t,{})',", seconds3(latest));
}

}  // namespace kb
