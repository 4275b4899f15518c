// The offline clip finder: scores windows of transcript lines and picks the best distinct ones.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clips/clip.hpp"
#include "core/transcript/transcript.hpp"

namespace kb {

struct ClipSearchSettings {
  std::optional<std::string> custom_prompt;
  double min_seconds = 15;
  double max_seconds = 60;
  double ideal_seconds = 35;
  std::size_t min_clips = 5;
  std::size_t max_clips = 15;
};

// Deterministic: the same words and settings always give the same list, best clip first.
ClipList find_clips_heuristic(std::span<const Word> words, const ClipSearchSettings& settings);

namespace heuristic {
// The hook value of a window's first line, before clamping (exposed for tests).
double hook_value(std::string_view first_line);
// A token's normal form: non-word characters stripped from both ends, then lower-cased.
std::string normal_form(std::string_view token);
}  // namespace heuristic

}  // namespace kb
