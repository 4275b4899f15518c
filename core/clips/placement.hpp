// The placement of a language model's answer on the transcript: each answer clip snapped to line
// and word edges, cut to length and padded, then the best distinct ones chosen.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clips/clip.hpp"
#include "core/transcript/transcript.hpp"

namespace kb {

// One clip as the model answered it, before placement: times and texts unchecked.
struct RawClip {
  double start = 0;
  double end = 0;
  std::string title;
  std::string hook;
  double score = 0;
  std::string reason;
};

// One answer clip placed on the transcript (snapped, cut, padded), or none when it is dropped.
std::optional<Clip> place_clip(const RawClip& raw, std::span<const Word> words, std::span<const TranscriptLine> lines);
// Best first, overlapping by at most half a second, at most `limit`, ids "clip-01"...
ClipList choose_clips(std::vector<Clip> candidates, std::size_t limit);
// The whole answer placed and chosen: what the language-model search offers.
ClipList place_answer(std::span<const RawClip> answer, std::span<const Word> words, std::size_t limit);

}  // namespace kb
