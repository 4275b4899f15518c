#include "desktop/ai/endpoints.hpp"

#include <cstdlib>

#include "core/net/loopback_override.hpp"

namespace kb {

namespace {

void apply_override(std::string& base, const char* variable, const char* value) {
  // Only a test fake on this machine may stand in for a provider: a key must not go elsewhere.
  if (auto accepted = net::loopback_override(variable, value)) base = std::move(*accepted);
}

}  // namespace

ProviderEndpoints provider_endpoints_from(const std::function<const char*(const char*)>& lookup) {
  ProviderEndpoints e;
  apply_override(e.anthropic, kAnthropicBaseVariable, lookup(kAnthropicBaseVariable));
  apply_override(e.openai, kOpenAiBaseVariable, lookup(kOpenAiBaseVariable));
  apply_override(e.gemini, kGeminiBaseVariable, lookup(kGeminiBaseVariable));
  apply_override(e.deepseek, kDeepSeekBaseVariable, lookup(kDeepSeekBaseVariable));
  return e;
}

ProviderEndpoints provider_endpoints() {
  return provider_endpoints_from([](const char* name) { return std::getenv(name); });
}

}  // namespace kb
