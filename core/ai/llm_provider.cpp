/*
 * Makes a provider from the user's settings, filling blank ones from the provider's row of
 * defaults and refusing a missing key or model before any request is made.
 */
#include "core/ai/llm_provider.hpp"

#include "core/util/unicode.hpp"

namespace kb {

std::array<std::string, kProviderCount> fixed_endpoints() {
  std::array<std::string, kProviderCount> bases;
  // Placed by the provider's enum value, so the order of the rows doesn't matter.
  for (const auto& d : kProviderDefaults) bases[static_cast<std::size_t>(d.provider)] = std::string(d.fixed_endpoint);
  return bases;
}

std::expected<std::unique_ptr<LlmProvider>, ProviderError> make_provider(ProviderConfig config,
                                                                         const ProviderEndpoints& endpoints) {
  const auto& defaults = provider_defaults(config.provider);
  if (defaults.needs_key() && config.api_key.empty()) return std::unexpected(ProviderError::Auth());

  std::string model(unicode::trim_white_space(config.model));
  if (model.empty()) {
    if (defaults.default_model.empty()) return std::unexpected(ProviderError::ModelNotFound("no model set"));
    model = std::string(defaults.default_model);
  }

  std::string base;
  if (config.base_url) base = std::string(unicode::trim_white_space(*config.base_url));
  if (base.empty()) base = std::string(defaults.default_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();

  return defaults.make({std::move(config.api_key), std::move(model), std::move(base), endpoints, config.provider});
}

}  // namespace kb
