// The offline clip finder: scores windows of transcript lines and picks the best distinct ones.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/clips/clip.hpp"
#include "core/clips/limits.hpp"
#include "core/transcript/transcript.hpp"

namespace kb {

// Deterministic: the same words and settings always give the same list, best clip first.
ClipList find_clips_heuristic(std::span<const Word> words, const ClipSearchSettings& settings);

namespace heuristic {
// The hook value of a window's first line, before clamping (exposed for tests).
double hook_value(std::string_view first_line);
// A token's normal form: non-word characters stripped from both ends, then lower-cased.
std::string normal_form(std::string_view token);
}  // namespace heuristic

}  // namespace kb
