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
  static constexpr auto ids = std::to_array<std::string_view>(
      {"anthropic", "openai", "gemini", "deepseek", "ollama", "openai_compatible"});
};

namespace kb {
inline std::string_view provider_id(Provider p) { return json::enum_id(p); }

// An id text, matched exactly; else the unknown-variant error listing every id.
inline json::Result<Provider> provider_from_str(std::string_view id) {
  return json::read<Provider>(json::Json(std::string(id)));
}
// The id as a string, or an object with one id key and a null value.
inline json::Result<Provider> provider_from_value(const json::Json& value) { return json::read<Provider>(value); }
inline json::Result<Provider> read_provider(std::string_view text) { return json::read_text<Provider>(text); }
// The id as a JSON string (the same inside compact and pretty output).
inline std::string write_provider(Provider p) { return "\"" + std::string(provider_id(p)) + "\""; }
inline std::string write_provider_pretty(Provider p) { return write_provider(p); }
// `"key":"id"`, a member inside a compact object.
inline std::string write_json_provider_field(std::string_view key, Provider p) {
  return *json::dump_compact(json::Json(std::string(key))) + ":" + write_provider(p);
}
}  // namespace kb
