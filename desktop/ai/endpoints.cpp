#include "desktop/ai/endpoints.hpp"

#include <cstdlib>

#include "core/ai/llm_provider.hpp"
#include "core/net/loopback_override.hpp"

namespace kb {

ProviderEndpoints provider_endpoints_from(const std::function<const char*(const char*)>& lookup) {
  ProviderEndpoints e;
  // Only a test fake on this machine may stand in for a provider: a key must not go elsewhere.
  for (const auto& d : kProviderDefaults)
    if (d.base_variable)
      if (auto base = net::loopback_override(d.base_variable, lookup(d.base_variable))) e.base(d.provider) = *base;
  return e;
}

ProviderEndpoints provider_endpoints() {
  return provider_endpoints_from([](const char* name) { return std::getenv(name); });
}

}  // namespace kb
