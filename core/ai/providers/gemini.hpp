// The generateContent API of Gemini.
#pragma once

#include "core/ai/llm_provider.hpp"

namespace kb {

// Each instance owns its key, model name and endpoints, taken by value and moved in.
class GeminiProvider final : public LlmProvider {
 public:
  GeminiProvider(std::string api_key, std::string model, ProviderEndpoints endpoints)
      : api_key_(std::move(api_key)), model_(std::move(model)), endpoints_(std::move(endpoints)) {}
  Provider provider_kind() const override { return Provider::gemini; }
  // Returns a reference into the provider, so it must not be kept longer than the provider itself.
  const std::string& provider_model() const override { return model_; }
  std::expected<void, ProviderError> check() const override;
  std::expected<LlmAnswer, ProviderError> generate(const ClipPrompt& prompt) const override;

 private:
  std::string api_key_;
  std::string model_;
  ProviderEndpoints endpoints_;
};

}  // namespace kb
