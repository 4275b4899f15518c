// What a language model is asked when it searches a transcript for clips, and how its answer is
// read. The texts feed the answer cache key and the cost estimate, so they are fixed byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/clips/limits.hpp"
#include "core/clips/placement.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/json.hpp"

namespace kb {

struct ClipPrompt {
  std::string system_text;
  std::string user_text;
  std::string schema_name = "clips";
  json::Json answer_schema;
  std::uint32_t output_token_limit = 16000;
};

struct RawClips {
  std::vector<RawClip> clips;
};

ClipPrompt build_clip_prompt(std::span<const Word> words, const ClipSearchSettings& settings);

// The `clips` list of an answer; the first element that fails fails the whole answer.
json::Result<std::vector<RawClip>> parse_clips_answer(const json::Json& list);

// The answer as a whole: an object with `clips`, or an array holding just the list.
json::Result<RawClips> read_raw_clips(const json::Json& answer);

namespace prompt_detail {
// A number with exactly `digits` decimals, ties to even, independent of the locale.
std::string fixed(double value, int digits);
}  // namespace prompt_detail

}  // namespace kb
