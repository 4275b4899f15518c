// The two providers that speak the chat-completions protocol: DeepSeek's API, and any server the
// user points the application at.
#pragma once

#include "core/ai/llm_provider.hpp"

namespace kb {

class DeepSeekProvider final : public LlmProvider {
 public:
  DeepSeekProvider(std::string api_key, std::string model, ProviderEndpoints endpoints)
      : api_key_(std::move(api_key)), model_(std::move(model)), endpoints_(std::move(endpoints)) {}
  Provider provider_kind() const override { return Provider::deepseek; }
  const std::string& provider_model() const override { return model_; }
  std::expected<void, ProviderError> check() const override;
  std::expected<LlmAnswer, ProviderError> generate(const ClipPrompt& prompt) const override;

 private:
  std::string api_key_;
  std::string model_;
  ProviderEndpoints endpoints_;
};

class OpenAiCompatibleProvider final : public LlmProvider {
 public:
  OpenAiCompatibleProvider(std::string base_url, std::string api_key, std::string model, ProviderEndpoints endpoints)
      : base_url_(std::move(base_url)),
        api_key_(std::move(api_key)),
        model_(std::move(model)),
        endpoints_(std::move(endpoints)) {}
  Provider provider_kind() const override { return Provider::openai_compatible; }
  const std::string& provider_model() const override { return model_; }
  std::expected<void, ProviderError> check() const override;
  std::expected<LlmAnswer, ProviderError> generate(const ClipPrompt& prompt) const override;

 private:
  std::string base_url_;
  std::string api_key_;
  std::string model_;
  ProviderEndpoints endpoints_;
};

// The system text DeepSeek is given: the prompt's, then the schema and an example answer.
std::string deepseek_system_text(const ClipPrompt& prompt);
bool is_empty_completion(const json::Json& answer);
std::expected<LlmAnswer, ProviderError> parse_chat_completion(const json::Json& answer, const std::string& model);

}  // namespace kb
