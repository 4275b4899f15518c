// The language-model backends. Their ids are the keychain account of each API key and the
// `provider` of AI-run records and price rows; what each one is lives in its row of
// `kProviderDefaults` (core/ai/llm_provider.hpp).
#pragma once

#include <array>
#include <string_view>

#include "core/util/json.hpp"

namespace kb {

enum class Provider { anthropic, openai, gemini, deepseek, ollama, openai_compatible };

}  // namespace kb

template <>
struct kb::json::Enum<kb::Provider> {
  static constexpr std::string_view name = "Provider";
  static constexpr auto ids =
      std::to_array<std::string_view>({"anthropic", "openai", "gemini", "deepseek", "ollama", "openai_compatible"});
};

namespace kb {
inline constexpr std::size_t kProviderCount = json::Enum<Provider>::ids.size();

inline std::string_view provider_id(Provider p) { return json::enum_id(p); }

// An id text, matched exactly; else the unknown-variant error listing every id.
inline json::Result<Provider> provider_from_str(std::string_view id) {
  return json::read<Provider>(json::Json(std::string(id)));
}
// The id as a string, or an object with one id key and a null value.
inline json::Result<Provider> provider_from_value(const json::Json& value) { return json::read<Provider>(value); }
}  // namespace kb
