// "ai-settings.json": the provider chosen for AI clip finding, the model and server address per
// provider, and the saved focus text. API keys never go here (they live in the keychain).
#pragma once

#include <array>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/ai/provider.hpp"
#include "core/util/json.hpp"

namespace kb {

struct AiSettings {
  std::optional<Provider> provider;
  std::map<Provider, std::string> models;
  std::map<Provider, std::string> base_urls;
  std::string custom_prompt;
};

// The most characters (code points) the saved focus text may hold; the page keeps to it too.
inline constexpr std::size_t kCustomPromptLimit = 100000;

// The file in the data folder `data`, which is created first.
std::expected<std::filesystem::path, std::string> ai_settings_path(const std::filesystem::path& data);
// The defaults for a missing or unusable file.
AiSettings load_ai_settings(const std::expected<std::filesystem::path, std::string>& path);
// Error: "The focus text is too long ({n} characters, at most 100,000)." for a longer focus text,
// the settings writer's text otherwise.
std::expected<void, std::string> save_ai_settings(const std::expected<std::filesystem::path, std::string>& path,
                                                  const AiSettings& settings);

}  // namespace kb

// An object with the four keys (unknown keys skipped, missing ones defaulted), or an array of
// exactly the four values. Map keys are provider ids, values texts.
template <>
struct kb::json::Codec<kb::AiSettings> {
  static constexpr std::array<std::string_view, 4> keys{"provider", "models", "base_urls", "custom_prompt"};
  static Result<kb::AiSettings> read(const Json& value);
  static Json write(const kb::AiSettings& settings);
};
