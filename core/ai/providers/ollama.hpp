// A local Ollama server.
#pragma once

#include "core/ai/llm_provider.hpp"

namespace kb {

class OllamaProvider final : public LlmProvider {
 public:
  OllamaProvider(std::string base_url, std::string model, ProviderEndpoints endpoints)
      : base_url_(std::move(base_url)), model_(std::move(model)), endpoints_(std::move(endpoints)) {}
  Provider provider_kind() const override { return Provider::ollama; }
  const std::string& provider_model() const override { return model_; }
  std::expected<void, ProviderError> check() const override;
  std::expected<LlmAnswer, ProviderError> generate(const ClipPrompt& prompt) const override;

 private:
  std::string base_url_;
  std::string model_;
  ProviderEndpoints endpoints_;
};

// Equal, or equal once every trailing ":latest" is gone from both.
bool ollama_model_matches(std::string_view installed, std::string_view wanted);

}  // namespace kb
