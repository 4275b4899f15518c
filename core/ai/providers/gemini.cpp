// The generateContent API of Gemini.
#include "core/ai/llm_provider.hpp"

#include <array>

namespace kb {

using json::Json;

namespace {

class GeminiProvider final : public ProviderBase {
 public:
  using ProviderBase::ProviderBase;
  std::expected<void, ProviderError> check() const override;
  std::expected<LlmAnswer, ProviderError> generate(const ClipPrompt& prompt) const override;
};

}  // namespace

// Requests the one configured model instead of sending a prompt, so the check generates nothing.
// Only success or failure counts; the returned description of the model is dropped.
std::expected<void, ProviderError> GeminiProvider::check() const {
  auto url = endpoint() + "/models/" + net::encode_path_segment(model_);
  auto answer =
      send_json_request(with_key_header(new_request(http_client(endpoints_), "GET", url), "x-goog-api-key", api_key_));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<LlmAnswer, ProviderError> GeminiProvider::generate(const ClipPrompt& prompt) const {
  Json body = Json::object();
  body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", prompt.system_text}}})}};
  body["contents"] = Json::array({Json{{"role", "user"}, {"parts", Json::array({Json{{"text", prompt.user_text}}})}}});
  body["generationConfig"] = Json{{"responseMimeType", "application/json"},
                                  {"responseJsonSchema", prompt.answer_schema},
                                  {"maxOutputTokens", prompt.output_token_limit}};
  // The method suffix is joined on after the model name has been encoded, so its colon stays a
  // literal part of the URL.
  auto url = endpoint() + "/models/" + net::encode_path_segment(model_) + ":generateContent";
  auto request = with_key_header(new_request(http_client(endpoints_), "POST", url), "x-goog-api-key", api_key_);
  auto answer = send_json_request(with_json_body(std::move(request), body));
  if (!answer) return std::unexpected(answer.error());
  const Json& a = *answer;

  // A blocked prompt is reported at the top level of the answer. Testing it first keeps a refusal
  // from ending up as the "no candidates" error further down.
  if (text_member(a, {"promptFeedback", "blockReason"})) return std::unexpected(ProviderError::Refused());
  const Json* candidate = nullptr;
  // Only the first candidate is used. The pointer reaches into *answer, which therefore must stay
  // alive and unmoved until the parts have been read.
  if (const Json* list = member(a, {"candidates"}); list && list->is_array() && !list->empty()) candidate = &(*list)[0];
  if (candidate) {
    // The reason is tested before any text is read, because an answer cut off at the limit can
    // still carry half a JSON document and would then fail as a parse error instead of Truncated.
    // A missing reason, or one not named here, goes on to the parts.
    if (auto reason = text_member(*candidate, {"finishReason"})) {
      static constexpr std::array<std::string_view, 5> refusals{"SAFETY", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII",
                                                                "RECITATION"};
      for (auto r : refusals)
        if (*reason == r) return std::unexpected(ProviderError::Refused());
      if (*reason == "MAX_TOKENS") return std::unexpected(ProviderError::Truncated());
    }
  }
  const Json* parts = candidate ? member(*candidate, {"content", "parts"}) : nullptr;
  if (!parts || !parts->is_array()) return std::unexpected(ProviderError::Unexpected("no candidates"));
  std::string text;
  for (const auto& part : *parts) {
    // Parts marked as thoughts are the model's reasoning and would spoil the JSON if they were
    // joined in. A missing or non-boolean flag counts as answer text.
    if (const Json* thought = member(part, {"thought"}); thought && thought->is_boolean() && thought->get<bool>())
      continue;
    // Pieces are joined without a separator, since one document may be split across parts: `{"a":`
    // and `1}` become `{"a":1}`.
    if (auto piece = text_member(part, {"text"})) text += *piece;
  }
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());

  LlmAnswer out;
  out.json = std::move(*parsed);
  out.input_tokens = token_count(a, {"usageMetadata", "promptTokenCount"});
  // Thinking tokens are reported apart from the answer's tokens, so both are added: 200 and 50
  // give 250.
  out.output_tokens = token_sum({token_count(a, {"usageMetadata", "candidatesTokenCount"}),
                                 token_count(a, {"usageMetadata", "thoughtsTokenCount"})});
  out.model = text_member(a, {"modelVersion"}).value_or(model_);
  return out;
}

std::unique_ptr<LlmProvider> make_gemini_provider(ProviderSetup setup) {
  return std::make_unique<GeminiProvider>(std::move(setup));
}

}  // namespace kb
