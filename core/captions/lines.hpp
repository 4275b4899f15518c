// Grouping a stretch of the transcript's words into the caption lines a clip shows.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/captions/subtitles.hpp"
#include "core/transcript/transcript.hpp"

namespace kb {

// Grouping limits of the caption lines.
inline constexpr std::size_t kCaptionWordsPerLine = 4;
inline constexpr std::size_t kCaptionCharsPerLine = 16;
inline constexpr double kCaptionMaxGap = 0.6;
inline constexpr double kCaptionLinger = 0.4;

// The caption lines of the stretch [start, end) of the transcript's words, in seconds from
// `start`.
std::vector<CaptionLine> group_caption_lines(std::span<const Word> words, double start, double end);

}  // namespace kb
