// The bounds every clip search keeps to, the offline finder's and the language model's alike,
// and the air both leave around a clip's words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

namespace kb {

// The defaults are the limits the app searches with: 15 to 60 s, ideally 35 s, 5 to 15 clips.
struct ClipSearchSettings {
  std::optional<std::string> custom_prompt;
  double min_seconds = 15;
  double max_seconds = 60;
  double ideal_seconds = 35;
  std::size_t min_clips = 5;
  std::size_t max_clips = 15;
};

// Seconds kept before a clip's first word and after its last, so no word starts or ends clipped.
inline constexpr double kClipLeadIn = 0.15;
inline constexpr double kClipTail = 0.25;

// A clip's start for its first word's start: the lead-in before it, never before the video starts.
inline double padded_start(double first_word_start) { return std::max(0.0, first_word_start - kClipLeadIn); }
// A clip's end for its last word's end: the tail after it.
inline double padded_end(double last_word_end) { return last_word_end + kClipTail; }

}  // namespace kb
