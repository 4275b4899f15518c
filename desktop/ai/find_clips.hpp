// The language-model clip search and the provider test: the target, the key, the answer cache;
// the answer's clips are placed on the transcript by core/clips/placement.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ai/llm_provider.hpp"
#include "core/ai/prompt.hpp"
#include "core/clips/clip.hpp"
#include "core/transcript/transcript.hpp"
#include "desktop/keychain/keychain.hpp"

namespace kb {

struct AiTarget {
  Provider provider = Provider::ollama;
  std::string model;
  std::optional<std::string> base_url;
};

struct AiRun {
  ClipList clips;
  Provider provider = Provider::ollama;
  std::string model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  bool cached = false;
};

inline constexpr const char* kNoTranscript = "This project has no transcript yet.";
inline constexpr const char* kNoUsableClips = "The model did not return any usable clips. Try another model or prompt.";

// An object {provider, model, base_url} or an array of exactly those three.
json::Result<AiTarget> ai_target_from_value(const json::Json& value);

// The compact reply and the pretty cache-file text (`cached` written false).
json::Json write_ai_run(const AiRun& run);
std::string write_ai_run_cache(const AiRun& run);
// Strict: any fault, trailing text included, is a failure.
json::Result<AiRun> read_ai_run(std::string_view text);

// The app's clip limits with the focus text, which counts only when it is not all white space.
ClipSearchSettings ai_search_settings(const std::optional<std::string>& focus);

// Reads the key (blocking: the keychain may prompt). Ollama reads none.
std::expected<ProviderConfig, std::string> provider_config_for_target(SecretStore& secrets, const AiTarget& target);

std::expected<Transcript, std::string> read_transcript_for_ai(const std::filesystem::path& project_dir);
std::string effective_model(const AiTarget& target);
std::filesystem::path ai_cache_key(const std::filesystem::path& project_dir, Provider provider,
                                   const std::string& model, std::span<const Word> words,
                                   const ClipSearchSettings& settings);

// Blocking. `project_dir` is already confined.
std::expected<AiRun, std::string> find_clips_job(const std::filesystem::path& project_dir, const AiTarget& target,
                                                 ProviderConfig config, const std::optional<std::string>& focus,
                                                 const ProviderEndpoints& endpoints);
std::expected<void, std::string> test_provider_job(ProviderConfig config, const ProviderEndpoints& endpoints);

}  // namespace kb

template <>
struct kb::json::Codec<kb::AiTarget> {
  static Result<kb::AiTarget> read(const Json& value) { return kb::ai_target_from_value(value); }
};
