#include "desktop/ai/endpoints.hpp"

#include <cstdlib>

#include "core/net/http.hpp"
#include "core/util/log.hpp"

namespace kb {

namespace {

void apply_override(std::string& base, const char* variable, const char* value) {
  if (!value || !*value) return;
  auto parts = net::parse_http_url(value);
  // Only a test fake on this machine may stand in for a provider: a key must not go elsewhere.
  if (!parts || !net::is_loopback_host(parts->host)) {
    log::app()->warn("ignoring {}: only loopback addresses are accepted", variable);
    return;
  }
  base = value;
  while (!base.empty() && base.back() == '/') base.pop_back();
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
