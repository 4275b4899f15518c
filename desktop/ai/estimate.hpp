// The cost estimate shown before an AI run: no network, nothing written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/ai/find_clips.hpp"

namespace kb {

struct AiEstimate {
  Provider provider = Provider::ollama;
  std::string model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens_low = 1700;
  std::uint64_t output_tokens_high = 10400;
  std::optional<double> usd_low;
  std::optional<double> usd_high;
  bool free = false;
  std::string prices_as_of;
  bool cached = false;
};

// ceil(characters / 3.6), saturating.
std::uint64_t estimated_tokens(std::uint64_t characters);

// `project_dir` is already confined.
std::expected<AiEstimate, std::string> estimate_ai(const std::filesystem::path& project_dir, const AiTarget& target,
                                                   const std::optional<std::string>& focus);
json::Json write_ai_estimate(const AiEstimate& estimate);

}  // namespace kb
