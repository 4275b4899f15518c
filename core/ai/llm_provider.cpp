#include "core/ai/llm_provider.hpp"

#include "core/ai/providers/anthropic.hpp"
#include "core/ai/providers/chat_completions.hpp"
#include "core/ai/providers/gemini.hpp"
#include "core/ai/providers/ollama.hpp"
#include "core/ai/providers/openai.hpp"
#include "core/util/unicode.hpp"

namespace kb {

std::expected<std::unique_ptr<LlmProvider>, ProviderError> make_provider(ProviderConfig config,
                                                                         const ProviderEndpoints& endpoints) {
  const auto& defaults = provider_defaults(config.provider);
  bool cloud = config.provider == Provider::anthropic || config.provider == Provider::openai ||
               config.provider == Provider::gemini || config.provider == Provider::deepseek;
  if (cloud && config.api_key.empty()) return std::unexpected(ProviderError::Auth());

  std::string model(unicode::trim_white_space(config.model));
  if (model.empty()) {
    if (defaults.default_model.empty()) return std::unexpected(ProviderError::ModelNotFound("no model set"));
    model = std::string(defaults.default_model);
  }

  std::string base;
  if (config.base_url) base = std::string(unicode::trim_white_space(*config.base_url));
  if (base.empty()) base = std::string(defaults.default_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::unique_ptr<LlmProvider> out;
  switch (config.provider) {
    case Provider::anthropic:
      out = std::make_unique<AnthropicProvider>(std::move(config.api_key), std::move(model), endpoints);
      break;
    case Provider::openai:
      out = std::make_unique<OpenAiProvider>(std::move(config.api_key), std::move(model), endpoints);
      break;
    case Provider::gemini:
      out = std::make_unique<GeminiProvider>(std::move(config.api_key), std::move(model), endpoints);
      break;
    case Provider::deepseek:
      out = std::make_unique<DeepSeekProvider>(std::move(config.api_key), std::move(model), endpoints);
      break;
    case Provider::ollama:
      out = std::make_unique<OllamaProvider>(std::move(base), std::move(model), endpoints);
      break;
    case Provider::openai_compatible:
      out = std::make_unique<OpenAiCompatibleProvider>(std::move(base), std::move(config.api_key), std::move(model),
                                                       endpoints);
      break;
  }
  return out;
}

}  // namespace kb
