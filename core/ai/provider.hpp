// The AI backend ids: the keychain account of each API key and the `provider` of AI-run records.
#pragma once

#include <array>
#include <string_view>

#include "core/util/json.hpp"

namespace kb {

enum class Provider { anthropic, openai, gemini, deepseek, ollama, openai_compatible };

inline constexpr std::array<Provider, 6> kAllProviders{Provider::anthropic, Provider::openai,
                                                        Provider::gemini,    Provider::deepseek,
                                                        Provider::ollama,    Provider::openai_compatible};

}  // namespace kb

template <>
struct kb::json::Enum<kb::Provider> {
  static constexpr std::string_view name = "Provider";
  static constexpr std::array<std::string_view, 6> ids{"anthropic", "openai", "gemini",
                                                       "deepseek",  "ollama", "openai_compatible"};
};

namespace kb {
inline std::string_view provider_id(Provider p) { return json::enum_id(p); }
}  // namespace kb
